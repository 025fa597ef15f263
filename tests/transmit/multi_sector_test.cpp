// SPDX-License-Identifier: BSD-3-Clause
// The base type-4 sender and its answer reader over a scripted mailbox.
#include <string>
#include <vector>

#include "briq.h"
#include "channel/command.h"
#include "frame/frame.h"
#include "frame/registry.h"
#include "transmit/multi_sector.h"
#include "transmit/transmit_fixture.h"

namespace {

constexpr uint8_t kState = 0x86;  // active, base variant, raw code 6

// One answer sector: a piece of the answer stream behind the header.
Bytes Piece(uint16_t sequence, uint8_t number, const Bytes& payload, uint8_t status = 0,
            uint8_t state = kState) {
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

class MultiSectorTest : public TransmitTest {
  protected:
    int Send(const Bytes& apdu, uint8_t* response, uint32_t* length, int longCommand = 0) {
        return SendWith(SendMultiSector, 4, apdu, response, length, longCommand);
    }
    int Receive(uint16_t sequence, uint32_t timeoutMs = 60000) {
        length_ = 0;
        answer_.assign(4096, 0);
        ExchangeContext x = Context(4);
        return ReadMultiSectorResponse(&x, timeoutMs, sequence, answer_.data(), &length_);
    }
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
        uint16_t seq = NextSeq();
        Bytes apdu = Answer(c.n);
        Bytes w = WrittenFrame(SendMultiSector, apdu, Pieces(seq, {0x90, 0x00}));
        ASSERT_EQ(w.size(), c.sectors * 512);
        Bytes stream = CommandStream(apdu);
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
    ExchangeContext typeThree = Context(3);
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
    Script(Pieces(NextSeq(), answer));
    length = 9;
    EXPECT_EQ(Send({0x00, 0x84, 0x00, 0x00, 0x08}, response, &length), BRIQ_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 10u);
}

TEST_F(MultiSectorTest, ReaderRules) {
    const uint16_t seq = 0x1234;
    std::vector<Bytes> four = Pieces(seq, Answer(900));   // 4 pieces
    std::vector<Bytes> full = Pieces(seq, Answer(4093));  // 16 pieces
    std::vector<Bytes> over = Pieces(seq, Answer(4094));  // 17 pieces
    std::vector<Bytes> overFirst(over.begin(), over.begin() + 16);
    Bytes firstZero = Piece(seq, 1, {0x9F, 0x00, 0x00});
    std::vector<ReaderCase> cases = {
        {"pieces 1, 3, 2, 4 in one read take 1 and 2",
         {Read({four[0], four[2], four[1], four[3]}), Read({four[2], four[3]})},
         BRIQ_OK,
         900,
         2},
        {"4093 bytes in one read", {Read(full)}, BRIQ_OK, 4093, 1},
        {"4094 bytes need a second read", {Read(overFirst), Read({over[16]})}, BRIQ_OK, 4094, 2},
        {"a first piece announcing 0 never completes",
         {Read({firstZero}), Marked(0x6A, kState), Marked(0x6A, kState), Marked(0x6A, kState)},
         BRIQ_ERR_CARD_BUSY,
         0,
         4},
        {"a piece offered after an empty answer is not taken",
         {Read({firstZero}), four[1], Marked(0x6A, kState), Marked(0x6A, kState)},
         BRIQ_ERR_CARD_BUSY,
         0,
         4},
        {"the third idle read fails a read that would complete",
         {Read({four[0]}), Marked(0x6A, kState), Marked(0x6A, kState),
          Read({four[1], four[2], four[3]})},
         BRIQ_ERR_CARD_BUSY,
         0,
         4},
        {"a busy sector keeps a read from counting as idle",
         {Read({four[0]}), Read({Marked(0x6A, kState), Marked(0x60, kState)}), Marked(0x6A, kState),
          Read({four[1], four[2], four[3]})},
         BRIQ_OK,
         900,
         4},
        {"an error sector before the pieces is passed over",
         {Read({Marked(0x6A, kState), four[0], four[1], four[2], four[3]})},
         BRIQ_OK,
         900,
         1},
    };
    ExpectReaderCases(cases, 4096, [&](uint8_t* buffer, uint32_t* length) {
        ExchangeContext x = Context(4);
        return ReadMultiSectorResponse(&x, 60000, seq, buffer, length);
    });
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
        Script({c.sector});
        EXPECT_EQ(Receive(seq), c.result);
    }
    Bytes foreign = Piece(seq, 1, {0x9F, 0, 2, 0x90, 0});
    for (int i = 0; i < 4; ++i) {
        foreign[24 + i] ^= 0xFF;
    }
    Script({foreign});
    EXPECT_EQ(Receive(seq), BRIQ_ERR_RESPONSE_MISMATCH);
    // An always-busy card: exactly timeoutMs / tick reads.
    Script({Marked(0x60, kState)});
    EXPECT_EQ(Receive(seq, 20), BRIQ_ERR_IO);
    EXPECT_EQ(io_.readOffsets.size(), 20u);
}

TEST_F(MultiSectorTest, EveryAllocationFailureIsReleased) {
    SweepAllocationFailures(
        [&] {
            Script(Pieces(NextSeq(), {0x90, 0x00}));
        },
        [&] {
            uint32_t length = 0;
            return Send({0x00, 0xB0, 0x00, 0x00, 0x00}, nullptr, &length);
        });
}

}  // namespace
