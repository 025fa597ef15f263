// SPDX-License-Identifier: BSD-3-Clause
// APDU frames of every IO type: the single-sector frames of types 1 to 3 and the multi-sector
// frames of type 4 in the layouts of its three variants. Each family has its own decoder and
// encoder; FindFrameCodec picks one from the command header and the card's state.
#include <algorithm>

#include "sim_internal.h"

namespace briqsim::internal {
namespace {

// Command blocks sit behind the 16-byte write marker; a sector holds 496 bytes of them.
constexpr size_t kBlockSize = kSectorSize - 16;
constexpr size_t kHeaderSize = 16;

const uint8_t* Block(const uint8_t* sector) {
    return sector + 16;
}

// Header fields every APDU frame fixes: selector, frame kind, reserved byte, parameters.
bool HeaderIs(const uint8_t* b, uint8_t selector) {
    return b[0] == selector && b[1] == 0 && b[2] == 0 && AllZero(b + 12, 4);
}

// IO type 1: the APDU as payload.
uint8_t DecodeType1(const uint8_t* sectors, size_t, size_t* consumed, std::vector<uint8_t>* apdu) {
    const uint8_t* b = Block(sectors);
    *consumed = 1;
    size_t len = Be16(b + 4);
    if (!HeaderIs(b, 0) || len > kBlockSize - kHeaderSize) {
        return kStatusBadHeader;
    }
    if (!AllZero(b + kHeaderSize + len, kBlockSize - kHeaderSize - len)) {
        return kStatusBadFrame;
    }
    apdu->assign(b + kHeaderSize, b + kHeaderSize + len);
    return kStatusDone;
}

// IO type 2: FF, the five header bytes, 00, the body behind the header, 00. The code says
// whether response data is expected ('F') or not ('E'), and must agree with the APDU.
uint8_t DecodeType2(const uint8_t* sectors, size_t, size_t* consumed, std::vector<uint8_t>* apdu) {
    const uint8_t* b = Block(sectors);
    *consumed = 1;
    size_t declared = Be16(b + 4);
    if (!HeaderIs(b, 1) || declared > kBlockSize - kHeaderSize || declared < 7 || declared == 8) {
        return kStatusBadHeader;
    }
    const uint8_t* p = b + kHeaderSize;
    if (!AllZero(p + declared, kBlockSize - kHeaderSize - declared)) {
        return kStatusBadFrame;
    }
    if (p[0] != 0xFF || p[6] != 0) {
        return kStatusBadFrame;
    }
    const bool expectsData = b[3] == kCmdApduType2F;
    const uint8_t p3 = p[5];
    if (declared == 7) {
        // Four or five bytes. 'E' cannot tell a case-1 APDU from one with P3 = 0; the card
        // gets it as case 1. 'F' is a five-byte APDU whose P3 is its Le.
        if (expectsData) {
            if (p3 == 0) {
                return kStatusBadFrame;
            }
            apdu->assign(p + 1, p + 6);
        } else {
            apdu->assign(p + 1, p + 5);
        }
        return kStatusDone;
    }
    const size_t length = declared - 3;  // APDU length, at least 6
    if (p[declared - 1] != 0) {
        return kStatusBadFrame;
    }
    if (expectsData != (size_t{p3} + 5 < length)) {
        return kStatusBadFrame;
    }
    apdu->assign(p + 1, p + 6);
    apdu->insert(apdu->end(), p + 7, p + 7 + (length - 5));
    return kStatusDone;
}

// IO type 3: 9F, the APDU length, the APDU; the header's length field stays 0.
uint8_t DecodeType3(const uint8_t* sectors, size_t, size_t* consumed, std::vector<uint8_t>* apdu) {
    const uint8_t* b = Block(sectors);
    *consumed = 1;
    if (!HeaderIs(b, 1) || Be16(b + 4) != 0) {
        return kStatusBadHeader;
    }
    const uint8_t* p = b + kHeaderSize;
    size_t len = Be16(p + 1);
    if (p[0] != 0x9F || len > kBlockSize - kHeaderSize - 3) {
        return kStatusBadFrame;
    }
    if (!AllZero(p + 3 + len, kBlockSize - kHeaderSize - 3 - len)) {
        return kStatusBadFrame;
    }
    apdu->assign(p + 3, p + 3 + len);
    return kStatusDone;
}

// Types 1 and 2: the raw response is the response data.
void EncodeSingleSector(const ResponseFields& f, const std::vector<uint8_t>& response,
                        std::vector<uint8_t>* out) {
    out->assign(kSectorSize, 0);
    FillResponseHeader(out->data(), f, static_cast<uint16_t>(response.size()));
    std::copy(response.begin(), response.end(), out->begin() + 32);
}

// Type 3: 9F and its own length field in front of the raw response.
void EncodeType3(const ResponseFields& f, const std::vector<uint8_t>& response,
                 std::vector<uint8_t>* out) {
    out->assign(kSectorSize, 0);
    FillResponseHeader(out->data(), f, static_cast<uint16_t>(response.size() + 3));
    (*out)[32] = 0x9F;
    PutBe16(out->data() + 33, static_cast<uint32_t>(response.size()));
    std::copy(response.begin(), response.end(), out->begin() + 35);
}

// ---- IO type 4 -------------------------------------------------------------------------------

// Largest APDUs and answers the type-4 layouts carry.
constexpr size_t kMaxStreamApdu = 4092;    // base and 0x10: at most 16 pieces / 9 chunks
constexpr size_t kMaxBlockApdu = 8704;     // 0x20
constexpr size_t kMaxBaseResponse = 4096;  // what a base reader assembles
constexpr size_t kMaxChunkResponse = 4320;
constexpr size_t kMaxBlockResponse = 8671;  // padded, behind the header, in 17 sectors
constexpr size_t kPieceSize = 256;
constexpr size_t kChunkSize = 480;
constexpr uint8_t kStreamMark = 0x9F;

size_t CeilDiv(size_t a, size_t b) {
    return (a + b - 1) / b;
}

// 01 C0 00 00 opens the header of every type-4 sector.
bool Type4Lead(const uint8_t* b) {
    return b[0] == 0x01 && b[1] == 0xC0 && b[2] == 0 && b[3] == 0;
}

// Sector k of a streamed frame repeats the first sector's header apart from the payload count
// and, in sector 0 of the 0x10 layout, the stream bytes in its last bytes.
uint8_t CheckStreamSector(const uint8_t* sector, const uint8_t* first, size_t count) {
    if (std::memcmp(sector, kWriteMarker, 16) != 0) {
        return kStatusBadFrame;
    }
    const uint8_t* b = Block(sector);
    if (!Type4Lead(b) || std::memcmp(b + 6, first + 6, 6) != 0 || Be16(b + 4) != count) {
        return kStatusBadHeader;
    }
    return kStatusDone;
}

// Sectors of a streamed frame refused before its size is known: the first and those behind it
// that carry the same frame kind, sequence number and process id, so that none of them is taken
// for a command of its own.
size_t RefusedRun(const uint8_t* sectors, size_t count) {
    size_t k = 1;
    while (k < count) {
        const uint8_t* s = sectors + k * kSectorSize;
        if (std::memcmp(s, kWriteMarker, 16) != 0 || std::memcmp(s + 17, sectors + 17, 3) != 0 ||
            std::memcmp(s + 22, sectors + 22, 6) != 0) {
            break;
        }
        ++k;
    }
    return k;
}

// Base variant: the stream 9F, n + 1, the APDU, 00, in 256-byte pieces in the second half of
// each sector. A one-piece stream is followed by a sector with payload count 0.
uint8_t DecodeBase(const uint8_t* sectors, size_t count, size_t* consumed,
                   std::vector<uint8_t>* apdu) {
    const uint8_t* b = Block(sectors);
    *consumed = RefusedRun(sectors, count);
    if (!Type4Lead(b) || !AllZero(b + 12, 4)) {
        return kStatusBadHeader;
    }
    const uint8_t* piece = sectors + kPieceSize;
    const size_t field = Be16(piece + 1);
    if (piece[0] != kStreamMark || field == 0) {
        return kStatusBadFrame;
    }
    const size_t total = field + 3;  // n + 4
    const size_t pieces = CeilDiv(total, kPieceSize);
    *consumed = std::max<size_t>(pieces, 2);
    if (field - 1 > kMaxStreamApdu) {
        *consumed = std::min(*consumed, count);
        return kStatusBadFrame;
    }
    if (count < *consumed) {
        return kStatusDone;
    }

    std::vector<uint8_t> stream;
    for (size_t k = 0; k < *consumed; ++k) {
        const uint8_t* s = sectors + k * kSectorSize;
        const size_t have = k < pieces ? std::min(kPieceSize, total - k * kPieceSize) : 0;
        if (uint8_t st = CheckStreamSector(s, b, have)) {
            return st;
        }
        if (!AllZero(s + 28, 4)) {
            return kStatusBadHeader;
        }
        if (!AllZero(s + 32, kPieceSize - 32)) {
            return kStatusBadFrame;
        }
        if (!AllZero(s + kPieceSize + have, kPieceSize - have)) {
            return kStatusBadFrame;
        }
        stream.insert(stream.end(), s + kPieceSize, s + kPieceSize + have);
    }
    if (stream.back() != 0) {
        return kStatusBadFrame;
    }
    apdu->assign(stream.begin() + 3, stream.end() - 1);
    return kStatusDone;
}

// Variant 0x10: the same stream, its first n mod 4 bytes in the last bytes of the first header,
// the rest in 480-byte chunks behind the headers.
uint8_t DecodeChunked(const uint8_t* sectors, size_t count, size_t* consumed,
                      std::vector<uint8_t>* apdu) {
    const uint8_t* b = Block(sectors);
    *consumed = RefusedRun(sectors, count);
    if (!Type4Lead(b) || b[12] != 0) {
        return kStatusBadHeader;
    }
    // The stream starts 32 - a bytes into the sector, a being the APDU length mod 4.
    size_t a = 0;
    while (a < 3 && sectors[29 + a] == 0) {
        ++a;
    }
    a = 3 - a;
    const uint8_t* start = sectors + 32 - a;
    const size_t field = Be16(start + 1);
    if (start[0] != kStreamMark || field == 0 || (field - 1) % 4 != a) {
        return kStatusBadFrame;
    }
    const size_t region = field + 3 - a;  // T: the stream behind the header, a multiple of 4
    const size_t chunks = CeilDiv(region, kChunkSize);
    *consumed = chunks;
    if (field - 1 > kMaxStreamApdu) {
        *consumed = std::min(*consumed, count);
        return kStatusBadFrame;
    }
    if (count < chunks) {
        return kStatusDone;
    }

    std::vector<uint8_t> stream(start, sectors + 32);
    for (size_t k = 0; k < chunks; ++k) {
        const uint8_t* s = sectors + k * kSectorSize;
        const size_t have = std::min(kChunkSize, region - k * kChunkSize);
        if (uint8_t st = CheckStreamSector(s, b, have)) {
            return st;
        }
        if (k > 0 && !AllZero(s + 28, 4)) {
            return kStatusBadHeader;
        }
        if (!AllZero(s + 32 + have, kChunkSize - have)) {
            return kStatusBadFrame;
        }
        stream.insert(stream.end(), s + 32, s + 32 + have);
    }
    if (stream.back() != 0) {
        return kStatusBadFrame;
    }
    apdu->assign(stream.begin() + 3, stream.end() - 1);
    return kStatusDone;
}

// Reverses the bytes of each 32-bit word.
void ReverseWords(uint8_t* p, size_t n) {
    for (size_t i = 0; i + 4 <= n; i += 4) {
        std::swap(p[i], p[i + 3]);
        std::swap(p[i + 1], p[i + 2]);
    }
}

// Variant 0x20: one block, marker in its first sector only; P at header bytes 14-15, then the
// APDU and 1 to 4 pad bytes of the pad's value, word-reversed.
uint8_t DecodeBlock(const uint8_t* sectors, size_t count, size_t* consumed,
                    std::vector<uint8_t>* apdu) {
    const uint8_t* b = Block(sectors);
    *consumed = 1;
    const size_t padded = Be16(b + 14);
    if (!Type4Lead(b) || !AllZero(b + 4, 2) || !AllZero(b + 12, 2) || padded == 0 ||
        padded % 4 != 0) {
        return kStatusBadHeader;
    }
    const size_t size = CeilDiv(32 + padded, kSectorSize) * kSectorSize;
    *consumed = size / kSectorSize;
    if (padded > kMaxBlockApdu + 4) {
        *consumed = std::min(*consumed, count);
        return kStatusBadHeader;
    }
    if (count < *consumed) {
        return kStatusDone;
    }

    std::vector<uint8_t> data(sectors + 32, sectors + 32 + padded);
    ReverseWords(data.data(), data.size());
    const uint8_t pad = data.back();
    if (pad < 1 || pad > 4 ||
        !std::all_of(data.end() - pad, data.end(), [pad](uint8_t v) { return v == pad; })) {
        return kStatusBadFrame;
    }
    if (padded - pad > kMaxBlockApdu || !AllZero(sectors + 32 + padded, size - 32 - padded)) {
        return kStatusBadFrame;
    }
    data.resize(padded - pad);
    *apdu = std::move(data);
    return kStatusDone;
}

// Type-4 response sectors carry the piece number in byte 20 (1 for the first piece).
void FillPieceHeader(uint8_t* s, const ResponseFields& f, size_t piece) {
    FillResponseHeader(s, f, static_cast<uint16_t>(piece << 8));
}

// Base answer: 9F, L, the response, in 256-byte pieces in the second half of each sector.
void EncodeBase(const ResponseFields& f, const std::vector<uint8_t>& response,
                std::vector<uint8_t>* out) {
    std::vector<uint8_t> stream = {kStreamMark};
    stream.resize(3);
    PutBe16(stream.data() + 1, static_cast<uint32_t>(response.size()));
    stream.insert(stream.end(), response.begin(), response.end());
    const size_t pieces = CeilDiv(stream.size(), kPieceSize);
    out->assign(pieces * kSectorSize, 0);
    for (size_t p = 0; p < pieces; ++p) {
        uint8_t* s = out->data() + p * kSectorSize;
        FillPieceHeader(s, f, p + 1);
        const size_t n = std::min(kPieceSize, stream.size() - p * kPieceSize);
        std::memcpy(s + kPieceSize, stream.data() + p * kPieceSize, n);
    }
}

// 0x10 answer: 9F and L in the first header's last bytes, the response in 480-byte chunks.
void EncodeChunked(const ResponseFields& f, const std::vector<uint8_t>& response,
                   std::vector<uint8_t>* out) {
    const size_t pieces = std::max<size_t>(1, CeilDiv(response.size(), kChunkSize));
    out->assign(pieces * kSectorSize, 0);
    for (size_t p = 0; p < pieces; ++p) {
        uint8_t* s = out->data() + p * kSectorSize;
        FillPieceHeader(s, f, p + 1);
        const size_t from = p * kChunkSize;
        const size_t n = std::min(kChunkSize, response.size() - std::min(from, response.size()));
        std::copy_n(response.begin() + from, n, s + 32);
    }
    (*out)[29] = kStreamMark;
    PutBe16(out->data() + 30, static_cast<uint32_t>(response.size()));
}

// 0x20 answer: n at bytes 30-31, the response padded by the command's rule and word-reversed.
void EncodeBlock(const ResponseFields& f, const std::vector<uint8_t>& response,
                 std::vector<uint8_t>* out) {
    const size_t n = response.size();
    const size_t padded = 4 * (n / 4 + 1);
    out->assign(CeilDiv(32 + padded, kSectorSize) * kSectorSize, 0);
    FillResponseHeader(out->data(), f, 0);
    PutBe16(out->data() + 30, static_cast<uint32_t>(n));
    uint8_t* data = out->data() + 32;
    std::copy(response.begin(), response.end(), data);
    std::fill(data + n, data + padded, static_cast<uint8_t>(padded - n));
    ReverseWords(data, padded);
}

constexpr FrameCodec kType1{1, kSectorSize - 32, false, DecodeType1, EncodeSingleSector};
constexpr FrameCodec kType2{2, kSectorSize - 32, false, DecodeType2, EncodeSingleSector};
constexpr FrameCodec kType3{3, kSectorSize - 35, false, DecodeType3, EncodeType3};
constexpr FrameCodec kType4Base{4, kMaxBaseResponse, true, DecodeBase, EncodeBase};
constexpr FrameCodec kType4Chunked{4, kMaxChunkResponse, true, DecodeChunked, EncodeChunked};
constexpr FrameCodec kType4Block{4, kMaxBlockResponse, false, DecodeBlock, EncodeBlock};

}  // namespace

void FillResponseHeader(uint8_t* s, const ResponseFields& f, uint16_t dataLength) {
    std::memcpy(s, kResponseMarker, 16);
    s[16] = s[17] = 0;
    s[18] = f.state;
    s[19] = f.status;
    PutBe16(s + 20, dataLength);
    PutBe16(s + 22, f.sequence);
    PutLe32(s + 24, f.pid);
}

const FrameCodec* FindFrameCodec(const uint8_t* block, uint8_t stateByte) {
    if (block[1] == 0xC0 && block[3] == 0) {
        switch (stateByte & 0x70) {
            case 0x10:
                return &kType4Chunked;
            case 0x20:
                return &kType4Block;
            default:
                return &kType4Base;
        }
    }
    if (block[1] != 0) {
        return nullptr;
    }
    switch (block[3]) {
        case kCmdApduType1:
            return &kType1;
        case kCmdApduType2E:
        case kCmdApduType2F:
            return &kType2;
        case kCmdApduType3:
            return &kType3;
        default:
            return nullptr;
    }
}

uint8_t FamilyOfState(uint8_t stateByte) {
    switch (stateByte & 0x0F) {
        case 1:
            return 2;
        case 3:
            return 3;
        case 6:
            return 4;
        default:
            return 1;
    }
}

}  // namespace briqsim::internal
