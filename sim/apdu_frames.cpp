// APDU frames of the single-sector IO types. Each family has its own decoder and encoder so
// further families (the multi-sector type-4 frames) slot into FindFrameCodec.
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
    if (!HeaderIs(b, 0) || len > kBlockSize - kHeaderSize)
        return kStatusBadHeader;
    if (!AllZero(b + kHeaderSize + len, kBlockSize - kHeaderSize - len))
        return kStatusBadFrame;
    apdu->assign(b + kHeaderSize, b + kHeaderSize + len);
    return kStatusDone;
}

// IO type 2: FF, the five header bytes, 00, the body behind the header, 00. The code says
// whether response data is expected ('F') or not ('E'), and must agree with the APDU.
uint8_t DecodeType2(const uint8_t* sectors, size_t, size_t* consumed, std::vector<uint8_t>* apdu) {
    const uint8_t* b = Block(sectors);
    *consumed = 1;
    size_t declared = Be16(b + 4);
    if (!HeaderIs(b, 1) || declared > kBlockSize - kHeaderSize || declared < 7 || declared == 8)
        return kStatusBadHeader;
    const uint8_t* p = b + kHeaderSize;
    if (!AllZero(p + declared, kBlockSize - kHeaderSize - declared))
        return kStatusBadFrame;
    if (p[0] != 0xFF || p[6] != 0)
        return kStatusBadFrame;
    const bool expectsData = b[3] == kCmdApduType2F;
    const uint8_t p3 = p[5];
    if (declared == 7) {
        // Four or five bytes. 'E' cannot tell a case-1 APDU from one with P3 = 0; the card
        // gets it as case 1. 'F' is a five-byte APDU whose P3 is its Le.
        if (expectsData) {
            if (p3 == 0)
                return kStatusBadFrame;
            apdu->assign(p + 1, p + 6);
        } else {
            apdu->assign(p + 1, p + 5);
        }
        return kStatusDone;
    }
    const size_t length = declared - 3;  // APDU length, at least 6
    if (p[declared - 1] != 0)
        return kStatusBadFrame;
    if (expectsData != (size_t{p3} + 5 < length))
        return kStatusBadFrame;
    apdu->assign(p + 1, p + 6);
    apdu->insert(apdu->end(), p + 7, p + 7 + (length - 5));
    return kStatusDone;
}

// IO type 3: 9F, the APDU length, the APDU; the header's length field stays 0.
uint8_t DecodeType3(const uint8_t* sectors, size_t, size_t* consumed, std::vector<uint8_t>* apdu) {
    const uint8_t* b = Block(sectors);
    *consumed = 1;
    if (!HeaderIs(b, 1) || Be16(b + 4) != 0)
        return kStatusBadHeader;
    const uint8_t* p = b + kHeaderSize;
    size_t len = Be16(p + 1);
    if (p[0] != 0x9F || len > kBlockSize - kHeaderSize - 3)
        return kStatusBadFrame;
    if (!AllZero(p + 3 + len, kBlockSize - kHeaderSize - 3 - len))
        return kStatusBadFrame;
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

constexpr FrameCodec kType1{1, kSectorSize - 32, DecodeType1, EncodeSingleSector};
constexpr FrameCodec kType2{2, kSectorSize - 32, DecodeType2, EncodeSingleSector};
constexpr FrameCodec kType3{3, kSectorSize - 35, DecodeType3, EncodeType3};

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

const FrameCodec* FindFrameCodec(const uint8_t* block) {
    if (block[1] != 0)
        return nullptr;  // 0xC0: type-4 frames, not modelled yet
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
