#include <string>
#include <vector>

#include "briq.h"
#include "channel/command.h"
#include "frame/frame.h"
#include "frame/registry.h"
#include "support/scripted_io.h"
#include "support/standin.h"
#include "transmit/multi_sector.h"

namespace {

using Bytes = std::vector<uint8_t>;

// One answer sector: a piece of the answer stream behind the header.
Bytes Piece(uint16_t sequence, uint8_t number, const Bytes& payload, uint8_t status = 0,
            uint8_t state = 0x86) {
    Bytes s = ResponseSector(state, status, sequence);
    s[20] = number;
    s[21] = 0;
    for (size_t i = 0; i < payload.size() && i < 256; ++i) {
        s[256 + i] = payload[i];
    }
    return s;
}

// The answer stream (0x9F, length, data) cut into numbered pieces.
std::vector<Bytes> Pieces(uint16_t sequence, const Bytes& answer) {
    Bytes stream = {0x9F, static_cast<uint8_t>(answer.size() >> 8),
                    static_cast<uint8_t>(answer.size())};
    stream.insert(stream.end(), answer.begin(), answer.end());
    std::vector<Bytes> pieces;
    for (size_t at = 0, p = 1; at < stream.size(); at += 256, ++p) {
        Bytes part(stream.begin() + at, stream.begin() + std::min(stream.size(), at + 256));
        pieces.push_back(Piece(sequence, static_cast<uint8_t>(p), part));
    }
    return pieces;
}

// Several sectors as one read.
Bytes Read(const std::vector<Bytes>& sectors) {
    Bytes r;
    for (const Bytes& s : sectors) {
        r.insert(r.end(), s.begin(), s.end());
    }
    return r;
}

Bytes Answer(size_t n) {
    Bytes a(n);
    for (size_t i = 0; i < n; ++i) {
        a[i] = static_cast<uint8_t>(i * 7 + 3);
    }
    return a;
}

Bytes Marked(uint8_t status) {
    return ResponseSector(0x86, status, 0);
}

class MultiSectorTest : public StandInTest {
  protected:
    void SetUp() override {
        PosixClockSetVirtual(true);
        StartScriptedIo(&io_);
    }
    uint16_t NextSeq() const { return static_cast<uint16_t>(g_library.sequence + 1); }
    int Send(const Bytes& apdu, uint8_t* response, uint32_t* length, int longCommand = 0) {
        static const uint8_t kNone[1] = {0};
        ExchangeContext x = {ScriptedHandle(), ACCESS_FILE, 0, 4, longCommand};
        return SendMultiSector(&x, apdu.empty() ? kNone : apdu.data(),
                               static_cast<uint32_t>(apdu.size()), response, length);
    }
    int Receive(uint16_t sequence, uint32_t timeoutMs = 60000) {
        length_ = 0;
        answer_.assign(4096, 0);
        ExchangeContext x = {ScriptedHandle(), ACCESS_FILE, 0, 4, 0};
        return ReadMultiSectorResponse(&x, timeoutMs, sequence, answer_.data(), &length_);
    }
    ScriptedIo io_;
    Bytes answer_;
    uint32_t length_ = 0;
};

TEST_F(MultiSectorTest, FramesAtTheBoundaries) {
    struct Case {
        uint32_t n;
        uint32_t sectors;
        std::vector<uint16_t> counts;  // payload count per sector
    } cases[] = {
        {0, 2, {4, 0}},
        {252, 2, {256, 0}},
        {253, 2, {256, 1}},
        {4092,
         16,
         {256, 256, 256, 256, 256, 256, 256, 256, 256, 256, 256, 256, 256, 256, 256, 256}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.n);
        io_.writes.clear();
        io_.reads.clear();
        uint16_t seq = NextSeq();
        for (const Bytes& p : Pieces(seq, {0x90, 0x00})) {
            io_.reads.push_back(p);
        }
        Bytes apdu = Answer(c.n);
        uint32_t length = 0;
        ASSERT_EQ(Send(apdu, nullptr, &length), BRIQ_OK);
        EXPECT_EQ(length, 2u);
        ASSERT_EQ(io_.writes.size(), 1u);
        const Bytes& w = io_.writes[0].data;
        ASSERT_EQ(w.size(), c.sectors * 512);
        Bytes stream = {0x9F, static_cast<uint8_t>((c.n + 1) >> 8), static_cast<uint8_t>(c.n + 1)};
        stream.insert(stream.end(), apdu.begin(), apdu.end());
        stream.push_back(0);
        for (uint32_t k = 0; k < c.sectors; ++k) {
            const uint8_t* s = w.data() + k * 512;
            EXPECT_EQ(std::string(s, s + 16), "IO*WRITE*HEADER*");
            EXPECT_EQ(s[16], 0x01);
            EXPECT_EQ(s[17], 0xC0);
            EXPECT_EQ(s[19], 0);
            EXPECT_EQ(ReadBe16(s + 20), c.counts[k]);
            EXPECT_EQ(ReadBe16(s + 22), seq);
            EXPECT_EQ(ReadLe32(s + 24), g_library.processId);
            for (int i = 28; i < 256; ++i) {
                ASSERT_EQ(s[i], 0) << k << "/" << i;
            }
            for (uint32_t i = 0; i < 256; ++i) {
                size_t at = k * 256 + i;
                ASSERT_EQ(s[256 + i], at < stream.size() ? stream[at] : 0) << k << "/" << i;
            }
        }
    }
    uint32_t length = 0;
    EXPECT_EQ(Send(Answer(4093), nullptr, &length), BRIQ_ERR_INVALID_PARAMETER);
    ExchangeContext typeThree = {ScriptedHandle(), ACCESS_FILE, 0, 3, 0};
    EXPECT_EQ(SendMultiSector(&typeThree, nullptr, 0, nullptr, &length),
              BRIQ_ERR_INVALID_PARAMETER);
}

TEST_F(MultiSectorTest, WorkedExampleGetChallenge) {
    uint16_t seq = NextSeq();
    Bytes answer = {1, 2, 3, 4, 5, 6, 7, 8, 0x90, 0x00};
    for (const Bytes& p : Pieces(seq, answer)) {
        io_.reads.push_back(p);
    }
    uint8_t response[16];
    uint32_t length = sizeof response;
    ASSERT_EQ(Send({0x00, 0x84, 0x00, 0x00, 0x08}, response, &length), BRIQ_OK);
    EXPECT_EQ(Bytes(response, response + length), answer);
    const Bytes& w = io_.writes[0].data;
    EXPECT_EQ(Bytes(w.begin() + 256, w.begin() + 265),
              (Bytes{0x9F, 0x00, 0x06, 0x00, 0x84, 0x00, 0x00, 0x08, 0x00}));
    io_.reads.clear();
    for (const Bytes& p : Pieces(NextSeq(), answer)) {
        io_.reads.push_back(p);
    }
    length = 9;
    EXPECT_EQ(Send({0x00, 0x84, 0x00, 0x00, 0x08}, response, &length), BRIQ_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 10u);
}

TEST_F(MultiSectorTest, ReaderRules) {
    const uint16_t seq = 0x1234;
    struct Case {
        const char* what;
        std::vector<Bytes> reads;
        int result;
        size_t answerLength;
        size_t readsMade;
    };
    std::vector<Bytes> four = Pieces(seq, Answer(900));   // 4 pieces
    std::vector<Bytes> full = Pieces(seq, Answer(4093));  // 16 pieces
    std::vector<Bytes> over = Pieces(seq, Answer(4094));  // 17 pieces
    std::vector<Bytes> overFirst(over.begin(), over.begin() + 16);
    Bytes firstZero = Piece(seq, 1, {0x9F, 0x00, 0x00});
    std::vector<Case> cases = {
        {"pieces 1, 3, 2, 4 in one read take 1 and 2",
         {Read({four[0], four[2], four[1], four[3]}), Read({four[2], four[3]})},
         BRIQ_OK,
         900,
         2},
        {"4093 bytes in one read", {Read(full)}, BRIQ_OK, 4093, 1},
        {"4094 bytes need a second read", {Read(overFirst), Read({over[16]})}, BRIQ_OK, 4094, 2},
        {"a first piece announcing 0 never completes",
         {Read({firstZero}), Marked(0x6A), Marked(0x6A), Marked(0x6A)},
         BRIQ_ERR_CARD_BUSY,
         0,
         4},
        {"a piece offered after an empty answer is not taken",
         {Read({firstZero}), four[1], Marked(0x6A), Marked(0x6A)},
         BRIQ_ERR_CARD_BUSY,
         0,
         4},
        {"the third idle read fails a read that would complete",
         {Read({four[0]}), Marked(0x6A), Marked(0x6A), Read({four[1], four[2], four[3]})},
         BRIQ_ERR_CARD_BUSY,
         0,
         4},
        {"a busy sector keeps a read from counting as idle",
         {Read({four[0]}), Read({Marked(0x6A), Marked(0x60)}), Marked(0x6A),
          Read({four[1], four[2], four[3]})},
         BRIQ_OK,
         900,
         4},
        {"an error sector before the pieces is passed over",
         {Read({Marked(0x6A), four[0], four[1], four[2], four[3]})},
         BRIQ_OK,
         900,
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        io_.reads.clear();
        io_.readOffsets.clear();
        for (const Bytes& r : c.reads) {
            io_.reads.push_back(r);
        }
        EXPECT_EQ(Receive(seq), c.result);
        EXPECT_EQ(io_.readOffsets.size(), c.readsMade);
        if (c.result == BRIQ_OK) {
            ASSERT_EQ(length_, c.answerLength);
            EXPECT_EQ(Bytes(answer_.begin(), answer_.begin() + length_), Answer(c.answerLength));
        }
    }
}

TEST_F(MultiSectorTest, FirstPieceChecksAndTimeout) {
    const uint16_t seq = 77;
    struct Case {
        const char* what;
        Bytes sector;
        int result;
    } cases[] = {
        {"inactive card", Piece(seq, 1, {0x9F, 0, 2, 0x90, 0}, 0, 0x06), BRIQ_ERR_CARD_NOT_ACTIVE},
        {"other sequence", Piece(seq + 1, 1, {0x9F, 0, 2, 0x90, 0}), BRIQ_ERR_RESPONSE_MISMATCH},
        {"announces more than 4096 bytes", Piece(seq, 1, {0x9F, 0x10, 0x01}),
         BRIQ_ERR_BAD_RESPONSE},
        {"no response marker", Bytes(512, 0), BRIQ_ERR_BAD_RESPONSE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        io_.reads.clear();
        io_.reads.push_back(c.sector);
        EXPECT_EQ(Receive(seq), c.result);
    }
    Bytes foreign = Piece(seq, 1, {0x9F, 0, 2, 0x90, 0});
    for (int i = 0; i < 4; ++i) {
        foreign[24 + i] ^= 0xFF;
    }
    io_.reads.clear();
    io_.reads.push_back(foreign);
    EXPECT_EQ(Receive(seq), BRIQ_ERR_RESPONSE_MISMATCH);
    // An always-busy card: exactly timeoutMs / tick reads.
    io_.reads.clear();
    io_.readOffsets.clear();
    io_.reads.push_back(Marked(0x60));
    EXPECT_EQ(Receive(seq, 20), BRIQ_ERR_IO);
    EXPECT_EQ(io_.readOffsets.size(), 20u);
}

TEST_F(MultiSectorTest, EveryAllocationFailureIsReleased) {
    for (int n = 1;; ++n) {
        SCOPED_TRACE(n);
        io_.reads.clear();
        for (const Bytes& p : Pieces(NextSeq(), {0x90, 0x00})) {
            io_.reads.push_back(p);
        }
        FailAllocationAt(n);
        uint32_t length = 0;
        int rc = Send({0x00, 0xB0, 0x00, 0x00, 0x00}, nullptr, &length);
        int live = LiveAllocations();
        StopAllocationFaults();
        EXPECT_EQ(live, 0);
        if (rc == BRIQ_OK) {
            break;
        }
        EXPECT_EQ(rc, BRIQ_ERR_NO_MEMORY);
        ASSERT_LT(n, 20);
    }
}

}  // namespace
