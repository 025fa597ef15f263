// SPDX-License-Identifier: BSD-3-Clause
// Helpers for the simulator's tests: command blocks built byte by byte from the wire formats,
// and a fixture that plays the host side of a mailbox.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "briq_sim.h"

namespace simtest {

using Bytes = std::vector<uint8_t>;
using SectorBytes = std::array<uint8_t, 512>;

// The builders use this pid by default and the type 4 readers insist on it, so a frame sent with
// another pid would be read back as kMismatch. Its four bytes differ, which makes a wrong byte
// order visible.
constexpr uint32_t kPid = 0x12345678;

inline uint16_t Be16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
// Each byte is widened before the shift: a plain uint8_t becomes a signed int, and a p[3] of 0x80
// or more would be shifted into its sign bit. The pid is little-endian, while lengths and
// sequences are big-endian.
inline uint32_t Le32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// CommandHeader (16 bytes) followed by the payload. declared is the header's length field.
inline Bytes Block(uint8_t selector, uint8_t code, uint16_t seq, const Bytes& payload,
                   int declared = -1, uint32_t pid = kPid) {
    Bytes b(16, 0);
    b[0] = selector;
    b[3] = code;
    uint16_t len = static_cast<uint16_t>(declared < 0 ? payload.size() : declared);
    b[4] = static_cast<uint8_t>(len >> 8);
    b[5] = static_cast<uint8_t>(len);
    b[6] = static_cast<uint8_t>(seq >> 8);
    b[7] = static_cast<uint8_t>(seq);
    for (int i = 0; i < 4; ++i) {
        b[8 + i] = static_cast<uint8_t>(pid >> (8 * i));
    }
    b.resize(16 + payload.size());  // not insert(): GCC 12 -O2 warns falsely on it here
    std::copy(payload.begin(), payload.end(), b.begin() + 16);
    return b;
}

// APDU frames of IO types 1 to 3.
inline Bytes Type1Block(const Bytes& apdu, uint16_t seq) {
    return Block(0, 0x08, seq, apdu);
}

inline Bytes Type2Block(const Bytes& apdu, uint16_t seq) {
    const size_t n = apdu.size();
    const bool f = (n == 5 && apdu[4] != 0) || (n > 5 && size_t{apdu[4]} + 5 < n);
    Bytes p = {0xFF};
    for (size_t i = 0; i < 5; ++i) {
        p.push_back(i < n ? apdu[i] : 0);
    }
    p.push_back(0);
    if (n > 5) {
        p.insert(p.end(), apdu.begin() + 5, apdu.end());
        p.push_back(0);
    }
    return Block(1, f ? 0x46 : 0x45, seq, p);
}

inline Bytes Type3Block(const Bytes& apdu, uint16_t seq) {
    // The true length travels here, behind the 9F, because the block header declares 0.
    Bytes p = {0x9F, static_cast<uint8_t>(apdu.size() >> 8), static_cast<uint8_t>(apdu.size())};
    p.insert(p.end(), apdu.begin(), apdu.end());
    // Fills the block to 496 bytes, all the room a sector has behind its marker. The resize would
    // also cut an APDU of more than 477 bytes, as three bytes go to the mark and length.
    p.resize(496 - 16, 0);
    return Block(1, 0x48, seq, p, 0);
}

inline Bytes FrameFor(int ioType, const Bytes& apdu, uint16_t seq) {
    switch (ioType) {
        case 2:
            return Type2Block(apdu, seq);
        case 3:
            return Type3Block(apdu, seq);
        // Type 1 and every number without a case of its own end up here.
        default:
            return Type1Block(apdu, seq);
    }
}

// One framed sector: the write marker, then the block.
inline SectorBytes CommandSector(const Bytes& block) {
    SectorBytes s{};
    std::memcpy(s.data(), "IO*WRITE*HEADER*", 16);
    // A block of more than 496 bytes is cut without notice; behind a shorter one the sector stays
    // zero.
    std::memcpy(s.data() + 16, block.data(), std::min<size_t>(block.size(), 496));
    return s;
}

// Response fields.
inline uint8_t State(const SectorBytes& s) {
    return s[18];
}
inline uint8_t Status(const SectorBytes& s) {
    return s[19];
}
inline uint16_t DataLength(const SectorBytes& s) {
    return Be16(&s[20]);
}
inline uint16_t Sequence(const SectorBytes& s) {
    return Be16(&s[22]);
}
inline uint32_t Pid(const SectorBytes& s) {
    return Le32(&s[24]);
}
inline bool HasResponseMarker(const SectorBytes& s) {
    return std::memcmp(s.data(), "RESPONSE*FROM*IO", 16) == 0;
}
inline Bytes Data(const SectorBytes& s) {
    return Bytes(s.begin() + 32, s.begin() + 32 + std::min<size_t>(DataLength(s), 480));
}
// Raw response (data + SW1 SW2) in the format of the IO type.
inline Bytes RawResponse(int ioType, const SectorBytes& s) {
    if (ioType != 3) {
        return Data(s);
    }
    EXPECT_EQ(s[32], 0x9F);
    return Bytes(s.begin() + 35, s.begin() + 35 + std::min<size_t>(Be16(&s[33]), 477));
}

// ---- IO type 4, framed and read back as a host does ------------------------------------------

enum class Variant { kBase, kChunked, kBlock };  // variant bits 0, 0x10, 0x20
// Googletest finds this overload by argument type and uses it in failure messages and parameter
// listings.
inline void PrintTo(Variant v, std::ostream* os) {
    *os << (v == Variant::kBase ? "base" : v == Variant::kChunked ? "0x10" : "0x20");
}

inline uint8_t Type4State(Variant v, bool active = true) {
    const uint8_t variant = v == Variant::kChunked ? 0x10 : v == Variant::kBlock ? 0x20 : 0;
    // An active card has 0x86 for the base variant, 0x96 for 0x10 and 0xA6 for 0x20. Without the
    // top bit the readers below report kNotActive.
    return static_cast<uint8_t>((active ? 0x80 : 0) | variant | 6);
}

// Keeps just the low 16 bits of v, so callers must stay below 65536.
inline void PutBe16(uint8_t* p, size_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

// Bytes 16-27 of every type-4 command sector: 01 C0 00 00, payload count, sequence, pid.
inline void Type4Header(uint8_t* sector, size_t count, uint16_t seq, uint32_t pid) {
    std::memcpy(sector, "IO*WRITE*HEADER*", 16);
    sector[16] = 0x01;
    sector[17] = 0xC0;
    PutBe16(sector + 20, count);
    PutBe16(sector + 22, seq);
    for (int i = 0; i < 4; ++i) {
        sector[24 + i] = static_cast<uint8_t>(pid >> (8 * i));
    }
}

// 9F, n + 1, the APDU, 00.
inline Bytes CommandStream(const Bytes& apdu) {
    Bytes s = {0x9F, 0, 0};
    // The length counts the closing zero as well. A five-byte APDU gives 9F 00 06, the five bytes
    // and 00, so the stream is always four bytes longer than the APDU.
    PutBe16(&s[1], apdu.size() + 1);
    s.insert(s.end(), apdu.begin(), apdu.end());
    s.push_back(0);
    return s;
}

// Base variant: 256-byte pieces in the second half of each sector; one piece takes two sectors.
inline Bytes BaseFrame(const Bytes& apdu, uint16_t seq, uint32_t pid = kPid) {
    const Bytes stream = CommandStream(apdu);
    const size_t pieces = (stream.size() + 255) / 256;
    // A single piece still takes two sectors, the second with a count of 0. 252 APDU bytes make a
    // stream of 256, one piece; 253 make 257 and fill a second piece with one byte. Both frames
    // are 1024 bytes long.
    const size_t sectors = pieces == 1 ? 2 : pieces;
    Bytes f(sectors * 512, 0);
    for (size_t k = 0; k < sectors; ++k) {
        const size_t n = k < pieces ? std::min<size_t>(256, stream.size() - 256 * k) : 0;
        Type4Header(&f[512 * k], n, seq, pid);
        // The start is capped at the end of the stream. For the empty second sector of a short
        // frame, 256 * k would lie beyond it, and forming such an iterator is undefined even when
        // no byte is copied.
        std::copy_n(stream.begin() + std::min(stream.size(), 256 * k), n,
                    f.begin() + 512 * k + 256);
    }
    return f;
}

// Variant 0x10: the first n mod 4 stream bytes end the first header, the rest follows in
// 480-byte chunks behind the headers.
inline Bytes ChunkedFrame(const Bytes& apdu, uint16_t seq, uint32_t pid = kPid) {
    const Bytes stream = CommandStream(apdu);
    // The stream is four bytes longer than the APDU, so taking n mod 4 bytes off leaves a multiple
    // of 4 for the chunks. A five-byte APDU has a stream of 9: one byte goes to the header and 8
    // follow.
    const size_t a = apdu.size() % 4;
    const size_t t = stream.size() - a;
    const size_t sectors = (t + 479) / 480;
    Bytes f(sectors * 512, 0);
    for (size_t k = 0; k < sectors; ++k) {
        const size_t n = std::min<size_t>(480, t - 480 * k);
        Type4Header(&f[512 * k], n, seq, pid);
        std::copy_n(stream.begin() + a + 480 * k, n, f.begin() + 512 * k + 32);
    }
    // These bytes end right before byte 32, so the stream runs on without a gap into the first
    // chunk. At most three of them fill bytes 29 to 31, clear of the pid that ends at 27.
    std::copy_n(stream.begin(), a, f.begin() + 32 - a);
    return f;
}

// Running it twice restores the input, so the same function builds commands and decodes answers:
// 00 A4 04 00 becomes 00 04 A4 00 and back. A tail of fewer than four bytes is left as it is.
inline void ReverseWords(uint8_t* p, size_t n) {
    for (size_t i = 0; i + 4 <= n; i += 4) {
        std::swap(p[i], p[i + 3]);
        std::swap(p[i + 1], p[i + 2]);
    }
}

// Variant 0x20: one block, marker once; P at 30-31, the APDU and pad bytes word-reversed.
inline Bytes BlockFrame(const Bytes& apdu, uint16_t seq, uint32_t pid = kPid) {
    // Between 1 and 4, never 0: an APDU that already fills its words gets a whole word of 04. The
    // last pad byte therefore always tells how much to remove.
    const size_t pad = 4 - apdu.size() % 4;
    const size_t padded = apdu.size() + pad;
    // Rounds header and padded APDU up to whole sectors: 476 bytes pad to 480 and just fill one,
    // 480 pad to 484 and need two.
    Bytes f((padded + 32 + 511) / 512 * 512, 0);
    Type4Header(f.data(), 0, seq, pid);
    PutBe16(&f[30], padded);
    std::copy(apdu.begin(), apdu.end(), f.begin() + 32);
    std::fill_n(f.begin() + 32 + apdu.size(), pad, static_cast<uint8_t>(pad));
    // Has to follow the padding, because the last word mixes APDU and pad bytes: 08 03 03 03 goes
    // out as 03 03 03 08.
    ReverseWords(&f[32], padded);
    return f;
}

inline Bytes Type4Frame(Variant v, const Bytes& apdu, uint16_t seq) {
    switch (v) {
        case Variant::kChunked:
            return ChunkedFrame(apdu, seq);
        case Variant::kBlock:
            return BlockFrame(apdu, seq);
        default:
            return BaseFrame(apdu, seq);
    }
}

// Sectors a host reads per poll: 16 (base), 9 (0x10), 17 (0x20).
inline size_t DefaultReadSectors(Variant v) {
    return v == Variant::kBase ? 16 : v == Variant::kChunked ? 9 : 17;
}

// What a host's reader made of the polls.
struct HostResult {
    // Starts as kTimeout, which ReadBlock relies on when it runs out of polls.
    enum Code { kOk, kCardBusy, kTimeout, kBadResponse, kNotActive, kMismatch } code = kTimeout;
    Bytes response;
    int reads = 0;
};
inline void PrintTo(const HostResult& r, std::ostream* os) {
    // Indexed by the code, so the order must follow the enum.
    static const char* const names[] = {"ok",        "card busy",  "timeout",
                                        "bad reply", "not active", "mismatch"};
    *os << names[r.code] << " after " << r.reads << " reads, " << r.response.size() << " bytes";
}

// The clock handed to the medium. ctx points to the fixture's now_, so simulated time moves just
// when a test changes that field.
inline uint64_t ReadClock(void* ctx) {
    return *static_cast<uint64_t*>(ctx);
}

enum class Box { kFile, kVolume };
inline void PrintTo(Box b, std::ostream* os) {
    *os << (b == Box::kFile ? "file" : "volume");
}

// Host side of one mailbox of a simulated medium, on a virtual clock.
class SimTest : public ::testing::Test {
  protected:
    // A test that destroys the medium itself must clear or replace medium_, or it would be
    // destroyed twice.
    void TearDown() override { briqsim::DestroyMedium(medium_); }

    // Builds the medium; the file mailbox is created as the host would (0x7F000 zero bytes).
    void Start(briqsim::MediumConfig config = {}, Box box = Box::kFile) {
        // Replaces whatever clock the caller put into the config. Start does not release an
        // earlier medium, so a test that calls it again destroys the old one first.
        config.nowUs = ReadClock;
        config.clockCtx = &now_;
        medium_ = briqsim::CreateMedium(config);
        ASSERT_NE(medium_, nullptr);
        box_ = box;
        if (box == Box::kFile) {
            ASSERT_EQ(briqsim::FileOpen(medium_, "KOLV_IO.CRD", true, 0x6, &file_), briqsim::kOk);
            Bytes zeros(0x7F000, 0);
            // Writing the zeros also gives the file its full size. They carry no write marker, so
            // they are not a command.
            ASSERT_EQ(briqsim::FileWrite(medium_, file_, 0, zeros.data(), zeros.size(), nullptr),
                      briqsim::kOk);
        } else {
            ASSERT_EQ(briqsim::MailboxOffsetInVolume(medium_, &base_, nullptr), briqsim::kOk);
        }
    }

    void WriteAt(uint64_t offset, const uint8_t* data, size_t n) {
        int r = box_ == Box::kFile
                    ? briqsim::FileWrite(medium_, file_, offset, data, n, nullptr)
                    : briqsim::VolumeWrite(medium_, base_ + offset, data, n, nullptr);
        // A failure leaves this helper but not the test that called it.
        ASSERT_EQ(r, briqsim::kOk);
    }

    // Not a passive look: on a type 4 card a read at offset 0 is a poll, and the next poll may
    // continue behind it.
    SectorBytes ReadSector(uint64_t offset = 0) {
        SectorBytes s{};
        size_t done = 0;
        int r = box_ == Box::kFile
                    ? briqsim::FileRead(medium_, file_, offset, s.data(), s.size(), &done)
                    : briqsim::VolumeRead(medium_, base_ + offset, s.data(), s.size(), &done);
        EXPECT_EQ(r, briqsim::kOk);
        EXPECT_EQ(done, s.size());
        return s;
    }

    void Send(const Bytes& block, uint64_t offset = 0) {
        SectorBytes s = CommandSector(block);
        WriteAt(offset, s.data(), s.size());
    }

    SectorBytes Exchange(const Bytes& block) {
        Send(block);
        return ReadSector();
    }

    // The first number is 1. Transmit compares the answer with seq_, so no other number may be
    // drawn in between.
    uint16_t NextSeq() { return ++seq_; }

    // An APDU in the frame of ioType; expects a clean controller status and returns the raw
    // response.
    Bytes Transmit(const Bytes& apdu, int ioType = 1) {
        SectorBytes s = Exchange(FrameFor(ioType, apdu, NextSeq()));
        EXPECT_EQ(Status(s), 0) << "controller refused the frame";
        EXPECT_EQ(Sequence(s), seq_);
        return RawResponse(ioType, s);
    }

    // All n bytes are asked for in one call, which the card sees as one poll. A short read
    // shortens the result, so callers can't count on n bytes.
    Bytes ReadAt(uint64_t offset, size_t n) {
        Bytes b(n);
        size_t done = 0;
        int r = box_ == Box::kFile
                    ? briqsim::FileRead(medium_, file_, offset, b.data(), n, &done)
                    : briqsim::VolumeRead(medium_, base_ + offset, b.data(), n, &done);
        EXPECT_EQ(r, briqsim::kOk);
        b.resize(done);
        return b;
    }

    void WriteBytes(uint64_t offset, const Bytes& data) {
        WriteAt(offset, data.data(), data.size());
    }

    // Reader of numbered pieces (base and 0x10): polls from the first sector, counts a read as
    // idle when the previous one saw no busy sector, gives up after the third idle read.
    HostResult ReadPieces(Variant v, uint16_t seq, size_t sectorsPerRead, int maxReads) {
        const bool base = v == Variant::kBase;
        const size_t unit = base ? 256 : 480;
        size_t total = 0, expected = 0, received = 0, last = 0;
        bool awaiting = true, busy = true;
        int idle = 0;
        HostResult out;
        for (out.reads = 1; out.reads <= maxReads; ++out.reads) {
            const Bytes buf = ReadAt(0, sectorsPerRead * 512);
            if (buf.size() < 512 || std::memcmp(buf.data(), "RESPONSE*FROM*IO", 16) != 0) {
                out.code = HostResult::kBadResponse;
                return out;
            }
            if (!busy) {
                ++idle;
            }
            for (size_t at = 0; at + 512 <= buf.size(); at += 512) {
                const uint8_t* s = &buf[at];
                if (std::memcmp(s, "RESPONSE*FROM*IO", 16) != 0) {
                    continue;
                }
                if (s[19] == 0x60) {
                    busy = true;
                    continue;
                }
                busy = false;
                if (s[19] != 0) {
                    continue;
                }
                if (awaiting) {
                    if (s[base ? 256 : 29] != 0x9F) {
                        continue;
                    }
                    if (!(s[18] & 0x80)) {
                        out.code = HostResult::kNotActive;
                        return out;
                    }
                    total = Be16(s + (base ? 257 : 30));
                    if (Le32(s + 24) != kPid || Be16(s + 22) != seq) {
                        out.code = HostResult::kMismatch;
                        return out;
                    }
                    const size_t first = std::min(total, base ? size_t{253} : size_t{480});
                    out.response.assign(s + (base ? 259 : 32), s + (base ? 259 : 32) + first);
                    expected = base ? (total + 3 + 255) / 256 : (total + 479) / 480;
                    received = last = 1;
                    awaiting = false;
                } else {
                    if (Be16(s + 22) != seq || s[20] != last + 1) {
                        continue;
                    }
                    const size_t done = out.response.size();
                    const size_t n = std::min(unit, total - done);
                    out.response.insert(out.response.end(), s + (base ? 256 : 32),
                                        s + (base ? 256 : 32) + n);
                    ++received;
                    ++last;
                }
                if (received >= expected) {
                    break;
                }
            }
            if (idle > 2) {
                out.code = HostResult::kCardBusy;
                return out;
            }
            if (received != 0 && total != 0 && received >= expected) {
                out.code = HostResult::kOk;
                return out;
            }
        }
        out.reads = maxReads;
        out.code = HostResult::kTimeout;
        return out;
    }

    // Reader of the 0x20 block: waits for status 0 in the first sector, then takes the block.
    HostResult ReadBlock(uint16_t seq, size_t sectorsPerRead, int maxReads) {
        HostResult out;
        for (out.reads = 1; out.reads <= maxReads; ++out.reads) {
            Bytes buf = ReadAt(0, sectorsPerRead * 512);
            if (std::memcmp(buf.data(), "RESPONSE*FROM*IO", 16) != 0 || buf[19] != 0) {
                continue;
            }
            const size_t n = Be16(&buf[30]);
            const size_t padded = 4 * (n / 4 + 1);
            if (!(buf[18] & 0x80)) {
                out.code = HostResult::kNotActive;
            } else if (Le32(&buf[24]) != kPid || Be16(&buf[22]) != seq) {
                out.code = HostResult::kMismatch;
            } else if (32 + padded > buf.size()) {
                out.code = HostResult::kBadResponse;
            } else {
                ReverseWords(&buf[32], padded);
                out.response.assign(buf.begin() + 32, buf.begin() + 32 + n);
                out.code = HostResult::kOk;
            }
            return out;
        }
        out.reads = maxReads;
        return out;
    }

    HostResult ReadType4(Variant v, uint16_t seq, int maxReads = 50) {
        return v == Variant::kBlock ? ReadBlock(seq, DefaultReadSectors(v), maxReads)
                                    : ReadPieces(v, seq, DefaultReadSectors(v), maxReads);
    }

    // One APDU in the variant's frame, written in one go and read back as a host does.
    HostResult Transmit4(Variant v, const Bytes& apdu, int maxReads = 50) {
        const uint16_t seq = NextSeq();
        WriteBytes(0, Type4Frame(v, apdu, seq));
        return ReadType4(v, seq, maxReads);
    }

    briqsim::CardStatus CardStatus() {
        briqsim::CardStatus st;
        EXPECT_EQ(briqsim::GetCardStatus(medium_, &st), briqsim::kOk);
        return st;
    }

    void SetKnobs(const briqsim::CardKnobs& knobs) {
        ASSERT_EQ(briqsim::SetCardKnobs(medium_, knobs), briqsim::kOk);
    }

    briqsim::Medium* medium_ = nullptr;
    briqsim::FileId file_ = 0;
    // Set for the volume mailbox alone; file_ is its counterpart for the file mailbox.
    uint64_t base_ = 0;
    Box box_ = Box::kFile;
    uint64_t now_ = 1000000;
    // The last number handed out by NextSeq.
    uint16_t seq_ = 0;
};

inline Bytes Sw(uint16_t sw) {
    return {static_cast<uint8_t>(sw >> 8), static_cast<uint8_t>(sw)};
}

}  // namespace simtest
