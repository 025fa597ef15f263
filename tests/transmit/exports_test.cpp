// SPDX-License-Identifier: BSD-3-Clause
// The transmit exports over a scripted mailbox: dispatch, long-command
// bracket, busy recovery, pauses and the status-word split.
#include <algorithm>
#include <string>
#include <vector>

#include "briq.h"
#include "channel/command.h"
#include "frame/frame.h"
#include "frame/registry.h"
#include "transmit/transmit_fixture.h"

namespace {

class ExportsTest : public TransmitTest {
  protected:
    void TearDown() override {
        UnregisterDevice(ScriptedHandle());
        StandInTest::TearDown();
    }
    void Register(uint32_t ioType) {
        UnregisterDevice(ScriptedHandle());
        ASSERT_EQ(RegisterDevice(ScriptedHandle(), "X9:", ACCESS_FILE, 0), BRIQ_OK);
        ASSERT_EQ(SetIoType(ScriptedHandle(), ioType), BRIQ_OK);
        Script({});
    }
    // Command code (or, for type-4 frames, the stream's first APDU byte) of write i.
    uint8_t Code(size_t i) const { return io_.writes.at(i).data[16 + 3]; }
};

TEST_F(ExportsTest, TimeoutIsTriedOnceThenPauses) {
    Register(1);
    io_.reads.push_back(Marked(STATUS_BUSY, 0x80));
    uint8_t apdu[] = {0x00, 0xB0, 0x00, 0x00, 0x02};
    uint32_t length = 0;
    EXPECT_EQ(BRIQTransmitEx(ScriptedHandle(), apdu, 5, 0, nullptr, &length), BRIQ_ERR_IO);
    EXPECT_EQ(io_.writes.size(), 1u);
    EXPECT_EQ(io_.readOffsets.size(), 60000u);
    EXPECT_EQ(PosixClockSleptMs(), 500u);
}

TEST_F(ExportsTest, CallerSideResultsDoNotPause) {
    Register(1);
    io_.reads.push_back(ResponseSector(0x80, 0, NextSeq(), {1, 2, 3, 0x90, 0x00}));
    uint8_t apdu[] = {0x00, 0xB0, 0x00, 0x00, 0x03};
    uint8_t response[4];
    uint32_t length = sizeof response;
    EXPECT_EQ(BRIQTransmitEx(ScriptedHandle(), apdu, 5, 0, response, &length),
              BRIQ_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 5u);
    EXPECT_EQ(BRIQTransmitEx(ScriptedHandle(), apdu, 3, 0, response, &length),
              BRIQ_ERR_INVALID_PARAMETER);
    io_.reads.clear();
    io_.reads.push_back(ResponseSector(0x00, 0, NextSeq(), {0x90, 0x00}));
    EXPECT_EQ(BRIQTransmitEx(ScriptedHandle(), apdu, 5, 0, response, &length),
              BRIQ_ERR_CARD_NOT_ACTIVE);
    EXPECT_EQ(PosixClockSleptMs(), 0u);
}

TEST_F(ExportsTest, BaseVariantBusyGetsTwoRecoveryCommandsThenFails) {
    Register(4);
    io_.reads.push_back(Marked(0x6A, 0x86));  // marked, not busy, no piece: idle reads
    uint8_t apdu[] = {0x00, 0x84, 0x00, 0x00, 0x08};
    uint32_t length = 0;
    EXPECT_EQ(BRIQTransmitEx(ScriptedHandle(), apdu, 5, 0, nullptr, &length), BRIQ_ERR_FAILED);
    ASSERT_EQ(io_.writes.size(), 3u);
    for (size_t i = 1; i < 3; ++i) {
        // The recovery command's stream: 0x9F, length 2, 0x37, 0x00.
        const Bytes& w = io_.writes[i].data;
        EXPECT_EQ(Bytes(w.begin() + 256, w.begin() + 261), (Bytes{0x9F, 0x00, 0x02, 0x37, 0x00}));
    }
    EXPECT_EQ(PosixClockSleptMs(), 500u * 3);
    EXPECT_EQ(PosixClockSleepCalls(), 3u);
}

TEST_F(ExportsTest, ChunkedSpecialSendsTheRecoveryThroughThePlainSender) {
    Register(0x14);
    io_.reads.push_back(Marked(0x6A, 0x96));  // idle: the answer stalls
    uint8_t apdu[] = {0x00, 0x84, 0x00, 0x00, 0x08};
    uint32_t length = 0;
    EXPECT_EQ(BRIQTransmitSpecialEx(ScriptedHandle(), apdu, 5, 0, nullptr, &length),
              BRIQ_ERR_FAILED);
    ASSERT_EQ(io_.writes.size(), 3u);
    // The special sender reads one sector per poll for this short frame, the
    // plain one reads 4608 bytes: four idle reads each before it gives up.
    std::vector<uint32_t> expected = {512,  512,  512,  512,  4608, 4608,
                                      4608, 4608, 4608, 4608, 4608, 4608};
    EXPECT_EQ(io_.readSizes, expected);
    EXPECT_EQ(PosixClockSleptMs(), 500u * 3);
}

TEST_F(ExportsTest, FirstRecoveryAnswerIsTheAnswer) {
    Register(0x14);
    // Three idle reads fail the APDU; the recovery command then gets a whole
    // one-piece answer: 0x9F and the length in bytes 29-31, data from 32.
    io_.reads.push_back(Marked(0x6A, 0x96));
    io_.reads.push_back(Marked(0x6A, 0x96));
    io_.reads.push_back(Marked(0x6A, 0x96));
    io_.reads.push_back(Marked(0x6A, 0x96));
    uint16_t recoverySeq = static_cast<uint16_t>(NextSeq() + 1);
    Bytes answer = ResponseSector(0x96, 0, recoverySeq, {0xCA, 0xFE, 0x90, 0x00});
    answer[29] = 0x9F;
    answer[30] = 0;
    answer[31] = 4;
    io_.reads.push_back(answer);
    uint8_t apdu[] = {0x00, 0x84, 0x00, 0x00, 0x08};
    uint8_t response[8];
    uint32_t length = sizeof response;
    ASSERT_EQ(BRIQTransmitEx(ScriptedHandle(), apdu, 5, 0, response, &length), BRIQ_OK);
    EXPECT_EQ(Bytes(response, response + length), (Bytes{0xCA, 0xFE, 0x90, 0x00}));
    EXPECT_EQ(io_.writes.size(), 2u);
    EXPECT_EQ(PosixClockSleptMs(), 500u);  // before the recovery, none after it
}

TEST_F(ExportsTest, NoLongCommandModeOnVariant20) {
    Register(0x24);
    io_.failReads = true;
    uint8_t apdu[] = {0x00, 0xB0, 0x00, 0x00, 0x02};
    uint32_t length = 0;
    BRIQTransmitEx(ScriptedHandle(), apdu, 5, 1, nullptr, &length);
    ASSERT_EQ(io_.writes.size(), 1u);  // the block only, no 0xEE around it
    EXPECT_EQ(io_.writes[0].data.size() % 512, 0u);
    EXPECT_NE(Code(0), 0xEE);
}

TEST_F(ExportsTest, LongCommandModeBracketsTheApdu) {
    Register(2);
    // Every read answers the long-mode switch; the APDU itself fails.
    uint16_t seq = NextSeq();
    io_.reads.push_back(ResponseSector(0x81, 0, seq));         // mode on
    io_.reads.push_back(ResponseSector(0x81, 0x6F, seq + 1));  // the APDU fails
    io_.reads.push_back(ResponseSector(0x81, 0, seq + 2));     // mode off
    uint8_t apdu[] = {0x00, 0xB0, 0x00, 0x00, 0x02};
    uint32_t length = 0;
    EXPECT_EQ(BRIQTransmitEx(ScriptedHandle(), apdu, 5, 1, nullptr, &length),
              BRIQ_ERR_CARD_STATUS + 0x6F);
    ASSERT_EQ(io_.writes.size(), 3u);
    EXPECT_EQ(Code(0), 0xEE);
    EXPECT_EQ(io_.writes[0].data[16 + 16], 0xFF);
    EXPECT_EQ(Code(1), 0x46);
    EXPECT_EQ(Code(2), 0xEE);
    EXPECT_EQ(io_.writes[2].data[16 + 17], 0x40);
    EXPECT_EQ(PosixClockSleptMs(), 500u);
}

TEST_F(ExportsTest, LongCommandUsesTheLongTimeout) {
    Register(2);
    uint16_t seq = NextSeq();
    io_.reads.push_back(ResponseSector(0x81, 0, seq));  // mode on
    io_.reads.push_back(Marked(STATUS_BUSY, 0x81));     // then busy for ever
    uint8_t apdu[] = {0x00, 0xB0, 0x00, 0x00, 0x02};
    uint32_t length = 0;
    EXPECT_EQ(BRIQTransmitEx(ScriptedHandle(), apdu, 5, 1, nullptr, &length), BRIQ_ERR_IO);
    // one read for mode on, 180000 for the APDU, then mode off times out too
    EXPECT_EQ(io_.readOffsets.size(), 1u + 180000 + 60000);
    ASSERT_EQ(io_.writes.size(), 3u);
    EXPECT_EQ(Code(2), 0xEE);
}

TEST_F(ExportsTest, SpecialExportsNeverSwitchLongCommandMode) {
    Register(1);
    io_.reads.push_back(Marked(STATUS_BUSY, 0x80));
    uint8_t apdu[] = {0x00, 0xB0, 0x00, 0x00, 0x02};
    uint32_t length = 0;
    EXPECT_EQ(BRIQTransmitSpecialEx(ScriptedHandle(), apdu, 5, 1, nullptr, &length), BRIQ_ERR_IO);
    ASSERT_EQ(io_.writes.size(), 1u);
    EXPECT_EQ(Code(0), 0x08);
    EXPECT_EQ(io_.readOffsets.size(), 180000u);  // but the long time-out
}

TEST_F(ExportsTest, StatusWordIsSplitOff) {
    Register(1);
    uint8_t apdu[] = {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x3F, 0x01};
    struct Case {
        const char* what;
        Bytes raw;
        bool nullBuffer;
        uint32_t capacity;
        int result;
        uint32_t length;
        uint32_t statusWord;
    } cases[] = {
        {"status word only", {0x6A, 0x82}, false, 16, BRIQ_OK, 0, 0x6A82},
        {"data and status", {0xAA, 0xBB, 0x90, 0x00}, false, 2, BRIQ_OK, 2, 0x9000},
        {"null buffer", {0xAA, 0xBB, 0x90, 0x00}, true, 0, BRIQ_OK, 2, 0x9000},
        {"too small, status already set",
         {0xAA, 0xBB, 0x61, 0x10},
         false,
         1,
         BRIQ_ERR_BUFFER_TOO_SMALL,
         2,
         0x6110},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        io_.reads.clear();
        io_.reads.push_back(ResponseSector(0x80, 0, NextSeq(), c.raw));
        uint8_t response[16];
        uint32_t length = c.capacity;
        uint32_t sw = 0;
        EXPECT_EQ(BRIQTransmit(ScriptedHandle(), apdu, sizeof apdu, 0,
                               c.nullBuffer ? nullptr : response, &length, &sw),
                  c.result);
        EXPECT_EQ(length, c.length);
        EXPECT_EQ(sw, c.statusWord);
    }
    // A missing out-parameter is refused before anything is sent.
    io_.writes.clear();
    uint32_t length = 0;
    uint32_t sw = 0;
    EXPECT_EQ(BRIQTransmit(ScriptedHandle(), apdu, sizeof apdu, 0, nullptr, nullptr, &sw),
              BRIQ_ERR_INVALID_PARAMETER);
    EXPECT_EQ(BRIQTransmit(ScriptedHandle(), apdu, sizeof apdu, 0, nullptr, &length, nullptr),
              BRIQ_ERR_INVALID_PARAMETER);
    EXPECT_EQ(BRIQTransmitSpecial(ScriptedHandle(), apdu, sizeof apdu, 0, nullptr, nullptr, &sw),
              BRIQ_ERR_INVALID_PARAMETER);
    EXPECT_EQ(
        BRIQTransmitSpecial(ScriptedHandle(), apdu, sizeof apdu, 0, nullptr, &length, nullptr),
        BRIQ_ERR_INVALID_PARAMETER);
    EXPECT_EQ(BRIQTransmitEx(ScriptedHandle(), apdu, sizeof apdu, 0, nullptr, nullptr),
              BRIQ_ERR_INVALID_PARAMETER);
    EXPECT_EQ(BRIQTransmitSpecialEx(ScriptedHandle(), apdu, sizeof apdu, 0, nullptr, nullptr),
              BRIQ_ERR_INVALID_PARAMETER);
    EXPECT_TRUE(io_.writes.empty());
}

// Every sender refuses a missing response length before it writes.
TEST_F(ExportsTest, NullResponseLengthOnEveryRoute) {
    uint8_t apdu[] = {0x00, 0xB0, 0x00, 0x00, 0x02};
    for (uint32_t ioType : {0x01u, 0x02u, 0x03u, 0x04u, 0x14u, 0x24u}) {
        for (bool special : {false, true}) {
            SCOPED_TRACE(std::to_string(ioType) + (special ? " special" : ""));
            Register(ioType);
            int32_t rc = special
                             ? BRIQTransmitSpecialEx(ScriptedHandle(), apdu, 5, 0, nullptr, nullptr)
                             : BRIQTransmitEx(ScriptedHandle(), apdu, 5, 0, nullptr, nullptr);
            EXPECT_EQ(rc, BRIQ_ERR_INVALID_PARAMETER);
            EXPECT_TRUE(io_.writes.empty());
            EXPECT_EQ(PosixClockSleptMs(), 0u);
        }
    }
}

// Type 4 answers have no minimum length: variant 0x20 states any length, and
// the pieces of the other variants may announce a total of 1. An answer too
// short to hold a status word is an I/O error of the exports that split it.
TEST_F(ExportsTest, AnswerShorterThanAStatusWord) {
    struct Case {
        const char* what;
        uint32_t ioType;
        bool special;
        size_t bytes;
    } cases[] = {
        {"block, one byte", 0x24, false, 1}, {"block, none", 0x24, false, 0},
        {"block, one byte", 0x24, true, 1},  {"pieces, one byte", 0x04, false, 1},
        {"pieces, one byte", 0x04, true, 1}, {"chunks, one byte", 0x14, false, 1},
        {"chunks, one byte", 0x14, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.what) + (c.special ? " special" : ""));
        Register(c.ioType);
        // The answer sector to the next command.
        auto answer = [&] {
            Bytes s;
            if (c.ioType == 0x24) {
                // Length at 30-31, the word-reversed padded answer from 32.
                s = ResponseSector(0xA6, 0, NextSeq());
                s[31] = static_cast<uint8_t>(c.bytes);
                Bytes word = c.bytes == 1 ? Bytes{3, 3, 3, 0x90} : Bytes{4, 4, 4, 4};
                std::copy(word.begin(), word.end(), s.begin() + 32);
            } else if (c.ioType == 0x04) {
                // Piece 1: the stream 0x9F, total, data from byte 256.
                s = ResponseSector(0x86, 0, NextSeq());
                s[20] = 1;
                Bytes stream = {0x9F, 0x00, 0x01, 0x90};
                std::copy(stream.begin(), stream.end(), s.begin() + 256);
            } else {
                // Piece 1: 0x9F and the total at 29-31, data from 32.
                s = ResponseSector(0x96, 0, NextSeq(), {0x90});
                s[20] = 1;
                s[29] = 0x9F;
                s[30] = 0;
                s[31] = 1;
            }
            io_.reads.clear();
            io_.reads.push_back(s);
        };
        uint8_t apdu[] = {0x00, 0xB0, 0x00, 0x00, 0x01};
        uint8_t response[16];
        uint32_t length = sizeof response;
        uint32_t sw = 0x1234;
        answer();
        int32_t rc = c.special
                         ? BRIQTransmitSpecial(ScriptedHandle(), apdu, 5, 0, response, &length, &sw)
                         : BRIQTransmit(ScriptedHandle(), apdu, 5, 0, response, &length, &sw);
        EXPECT_EQ(rc, BRIQ_ERR_IO);
        EXPECT_EQ(sw, 0x1234u);
        // The exchange itself delivers the short answer.
        answer();
        length = sizeof response;
        rc = c.special ? BRIQTransmitSpecialEx(ScriptedHandle(), apdu, 5, 0, response, &length)
                       : BRIQTransmitEx(ScriptedHandle(), apdu, 5, 0, response, &length);
        ASSERT_EQ(rc, BRIQ_OK);
        EXPECT_EQ(length, c.bytes);
    }
}

// Records the sizes of library allocations to see the response buffer chosen.
std::vector<size_t> g_sizes;
void* RecordingMalloc(size_t size) {
    g_sizes.push_back(size);
    return malloc(size);
}

TEST_F(ExportsTest, ResponseBufferFollowsTheIoType) {
    struct Case {
        uint32_t ioType;
        size_t buffer;
    } cases[] = {{0x24, 8704}, {0x14, 4320}, {0x04, 4096}, {0x01, 512}, {0x03, 512}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ioType);
        Register(c.ioType);
        io_.failReads = true;  // the exchange itself does not matter here
        g_sizes.clear();
        PlatformSetCall("malloc", reinterpret_cast<PlatformFn>(&RecordingMalloc));
        uint8_t apdu[] = {0x00, 0xB0, 0x00, 0x00, 0x02};
        uint32_t length = 0;
        uint32_t sw = 0;
        BRIQTransmit(ScriptedHandle(), apdu, 5, 0, nullptr, &length, &sw);
        PlatformSetCall("malloc", nullptr);
        io_.failReads = false;
        ASSERT_FALSE(g_sizes.empty());
        // The first allocation is the response buffer (AllocZeroed adds its
        // alignment room).
        EXPECT_GE(g_sizes[0], c.buffer);
        EXPECT_LT(g_sizes[0], c.buffer + 1024);
    }
}

// A variant-0x10 answer longer than the base variant's longest still reaches
// the caller of the plain export.
TEST_F(ExportsTest, LongChunkedAnswerFitsThePlainExport) {
    for (uint32_t n : {4097u, 4320u}) {
        SCOPED_TRACE(n);
        Register(0x14);
        Bytes raw(n);
        for (uint32_t i = 0; i < n; ++i) {
            raw[i] = static_cast<uint8_t>(i * 5 + 1);
        }
        Bytes read;
        for (uint32_t at = 0, p = 1; at < n; at += 480, ++p) {
            Bytes piece(raw.begin() + at, raw.begin() + std::min(n, at + 480));
            Bytes s = ResponseSector(0x86, 0, NextSeq(), piece);
            s[20] = static_cast<uint8_t>(p);
            s[21] = 0;
            if (p == 1) {
                s[29] = 0x9F;
                s[30] = static_cast<uint8_t>(n >> 8);
                s[31] = static_cast<uint8_t>(n);
            }
            read.insert(read.end(), s.begin(), s.end());
        }
        io_.reads.push_back(read);
        Bytes response(4400);
        uint32_t length = static_cast<uint32_t>(response.size());
        uint32_t sw = 0;
        ASSERT_EQ(BRIQTransmit(ScriptedHandle(), raw.data(), 5, 0, response.data(), &length, &sw),
                  BRIQ_OK);
        ASSERT_EQ(length, n - 2);
        EXPECT_EQ(Bytes(response.begin(), response.begin() + length),
                  Bytes(raw.begin(), raw.end() - 2));
        EXPECT_EQ(sw, static_cast<uint32_t>(raw[n - 2]) * 256 + raw[n - 1]);
    }
}

TEST_F(ExportsTest, UnregisteredHandleTakesNoLock) {
    int handles = PosixHandleCount();
    uint8_t apdu[] = {0x00, 0xB0, 0x00, 0x00, 0x02};
    uint32_t length = 0;
    uint32_t sw = 0;
    BRIQ_HANDLE h = reinterpret_cast<BRIQ_HANDLE>(0x4321);
    EXPECT_EQ(BRIQTransmitEx(h, apdu, 5, 0, nullptr, &length), BRIQ_ERR_FAILED);
    EXPECT_EQ(BRIQTransmitSpecialEx(h, apdu, 5, 0, nullptr, &length), BRIQ_ERR_FAILED);
    EXPECT_EQ(BRIQTransmit(h, apdu, 5, 0, nullptr, &length, &sw), BRIQ_ERR_FAILED);
    EXPECT_EQ(BRIQTransmitSpecial(h, apdu, 5, 0, nullptr, &length, &sw), BRIQ_ERR_FAILED);
    EXPECT_EQ(PosixHandleCount(), handles);
    EXPECT_TRUE(io_.writes.empty());
}

}  // namespace
