// Helpers for the simulator's tests: command blocks built byte by byte from the wire formats,
// and a fixture that plays the host side of a mailbox.
#pragma once

#include <gtest/gtest.h>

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

constexpr uint32_t kPid = 0x12345678;

inline uint16_t Be16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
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
    for (int i = 0; i < 4; ++i)
        b[8 + i] = static_cast<uint8_t>(pid >> (8 * i));
    b.insert(b.end(), payload.begin(), payload.end());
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
    for (size_t i = 0; i < 5; ++i)
        p.push_back(i < n ? apdu[i] : 0);
    p.push_back(0);
    if (n > 5) {
        p.insert(p.end(), apdu.begin() + 5, apdu.end());
        p.push_back(0);
    }
    return Block(1, f ? 0x46 : 0x45, seq, p);
}

inline Bytes Type3Block(const Bytes& apdu, uint16_t seq) {
    Bytes p = {0x9F, static_cast<uint8_t>(apdu.size() >> 8), static_cast<uint8_t>(apdu.size())};
    p.insert(p.end(), apdu.begin(), apdu.end());
    p.resize(496 - 16, 0);
    return Block(1, 0x48, seq, p, 0);
}

inline Bytes FrameFor(int ioType, const Bytes& apdu, uint16_t seq) {
    switch (ioType) {
        case 2:
            return Type2Block(apdu, seq);
        case 3:
            return Type3Block(apdu, seq);
        default:
            return Type1Block(apdu, seq);
    }
}

// One framed sector: the write marker, then the block.
inline SectorBytes CommandSector(const Bytes& block) {
    SectorBytes s{};
    std::memcpy(s.data(), "IO*WRITE*HEADER*", 16);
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
    if (ioType != 3)
        return Data(s);
    EXPECT_EQ(s[32], 0x9F);
    return Bytes(s.begin() + 35, s.begin() + 35 + std::min<size_t>(Be16(&s[33]), 477));
}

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
    void TearDown() override { briqsim::DestroyMedium(medium_); }

    // Builds the medium; the file mailbox is created as the host would (0x7F000 zero bytes).
    void Start(briqsim::MediumConfig config = {}, Box box = Box::kFile) {
        config.nowUs = ReadClock;
        config.clockCtx = &now_;
        medium_ = briqsim::CreateMedium(config);
        ASSERT_NE(medium_, nullptr);
        box_ = box;
        if (box == Box::kFile) {
            ASSERT_EQ(briqsim::FileOpen(medium_, "KOLV_IO.CRD", true, 0x6, &file_), briqsim::kOk);
            Bytes zeros(0x7F000, 0);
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
        ASSERT_EQ(r, briqsim::kOk);
    }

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

    uint16_t NextSeq() { return ++seq_; }

    // An APDU in the frame of ioType; expects a clean controller status and returns the raw
    // response.
    Bytes Transmit(const Bytes& apdu, int ioType = 1) {
        SectorBytes s = Exchange(FrameFor(ioType, apdu, NextSeq()));
        EXPECT_EQ(Status(s), 0) << "controller refused the frame";
        EXPECT_EQ(Sequence(s), seq_);
        return RawResponse(ioType, s);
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
    uint64_t base_ = 0;
    Box box_ = Box::kFile;
    uint64_t now_ = 1000000;
    uint16_t seq_ = 0;
};

inline Bytes Sw(uint16_t sw) {
    return {static_cast<uint8_t>(sw >> 8), static_cast<uint8_t>(sw)};
}

}  // namespace simtest
