// SPDX-License-Identifier: BSD-3-Clause
// The variant-0x10 senders and their answer reader over a scripted mailbox.
#include <string>
#include <vector>

#include "briq.h"
#include "channel/command.h"
#include "frame/frame.h"
#include "frame/registry.h"
#include "platform/posix/testing.h"
#include "transmit/chunked.h"
#include "transmit/transmit_fixture.h"

namespace {

constexpr uint8_t kState = 0x96;  // active, variant 0x10, raw code 6

// One answer sector. The first piece carries 0x9F and the answer's length in
// header bytes 29-31; later pieces their number in byte 20.
Bytes Piece(uint16_t sequence, uint8_t number, const Bytes& data, int total = -1,
            uint8_t status = 0, uint8_t state = kState, uint32_t processId = 0) {
    // The sector starts without data; piece number, total and payload are written over it below. A
    // total of -1 leaves bytes 29-31 as they are, which makes a later piece, while 0 is a real
    // announcement of an empty answer.
    Bytes s = ResponseSector(state, status, sequence, {}, processId);
    s[20] = number;
    s[21] = 0;
    if (total >= 0) {
        s[29] = 0x9F;
        s[30] = static_cast<uint8_t>(total >> 8);
        s[31] = static_cast<uint8_t>(total);
    }
    // The payload area is 512 - 32 = 480 bytes, so longer data is cut here. ReaderRules can
    // therefore announce 4321 bytes while supplying a single piece.
    for (size_t i = 0; i < data.size() && i < 480; ++i) {
        s[32 + i] = data[i];
    }
    return s;
}

// The answer cut into numbered 480-byte pieces as the card sends it.
std::vector<Bytes> Pieces(uint16_t sequence, const Bytes& answer) {
    std::vector<Bytes> pieces;
    size_t at = 0;
    uint8_t p = 1;
    // The body runs before the test so that an empty answer still yields one piece, announcing 0.
    // An answer of 1000 bytes gives pieces 1, 2 and 3 from offsets 0, 480 and 960, with 480, 480
    // and 40 bytes; piece 1 alone carries the total of 1000.
    do {
        Bytes part(answer.begin() + at, answer.begin() + std::min(answer.size(), at + 480));
        pieces.push_back(Piece(sequence, p, part, p == 1 ? static_cast<int>(answer.size()) : -1));
        at += 480;
        ++p;
    } while (at < answer.size());
    return pieces;
}

class ChunkedTest : public TransmitTest {
  protected:
    int Send(const Bytes& apdu, uint8_t* response, uint32_t* length, bool special = false,
             int longCommand = 0) {
        return SendWith(special ? SendChunkedSpecial : SendChunked, 4, apdu, response, length,
                        longCommand);
    }

    int Receive(uint16_t sequence, uint32_t readSize = 4608, uint32_t capacity = 4320,
                uint32_t timeoutMs = 60000) {
        answer_.assign(capacity, 0);
        length_ = capacity;
        ExchangeContext x = Context(4);
        return ReadChunkedResponse(&x, timeoutMs, sequence, readSize, answer_.data(), &length_);
    }

    Bytes answer_;
    uint32_t length_ = 0;
};

TEST_F(ChunkedTest, FramesAtTheBoundaries) {
    struct Case {
        uint32_t n;
        uint32_t lead;                 // stream bytes in the first header
        std::vector<uint16_t> counts;  // payload count per sector
    } cases[] = {
        {0, 0, {4}},
        {5, 1, {8}},
        {476, 0, {480}},
        {477, 1, {480}},
        {478, 2, {480}},
        {479, 3, {480}},
        {480, 0, {480, 4}},
        {957, 1, {480, 480}},
        {961, 1, {480, 480, 4}},
        {4092, 0, {480, 480, 480, 480, 480, 480, 480, 480, 256}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.n);
        uint16_t seq = NextSeq();
        Bytes apdu = Answer(c.n);
        Bytes w = WrittenFrame(SendChunked, apdu, Pieces(seq, {0x90, 0x00}));
        size_t sectors = c.counts.size();
        ASSERT_EQ(w.size(), sectors * 512);
        // What the card reassembles: the header's trailing bytes of sector 0,
        // then each sector's counted payload.
        Bytes wire(w.begin() + 32 - c.lead, w.begin() + 32);
        for (size_t k = 0; k < sectors; ++k) {
            const uint8_t* s = w.data() + k * 512;
            EXPECT_EQ(std::string(s, s + 16), "IO*WRITE*HEADER*");
            EXPECT_EQ(s[16], 0x01);
            EXPECT_EQ(s[17], 0xC0);
            EXPECT_EQ(s[18], 0);
            EXPECT_EQ(s[19], 0);
            EXPECT_EQ(ReadBe16(s + 20), c.counts[k]);
            EXPECT_EQ(ReadBe16(s + 22), seq);
            EXPECT_EQ(ReadLe32(s + 24), g_library.processId);
            uint32_t headerZeros = k == 0 ? 4 - c.lead : 4;
            for (uint32_t i = 0; i < headerZeros; ++i) {
                EXPECT_EQ(s[28 + i], 0) << k << "/" << i;
            }
            wire.insert(wire.end(), s + 32, s + 32 + c.counts[k]);
            for (uint32_t i = 32 + c.counts[k]; i < 512; ++i) {
                ASSERT_EQ(s[i], 0) << k << "/" << i;
            }
        }
        EXPECT_EQ(wire, CommandStream(apdu));
    }
}

TEST_F(ChunkedTest, WorkedExampleGetChallengeByteForByte) {
    uint16_t seq = NextSeq();
    Bytes answer = {1, 2, 3, 4, 5, 6, 7, 8, 0x90, 0x00};
    Script(Pieces(seq, answer));
    uint8_t response[16] = {0};
    uint32_t length = sizeof response;
    ASSERT_EQ(Send({0x00, 0x84, 0x00, 0x00, 0x08}, response, &length), BRIQ_OK);
    EXPECT_EQ(Bytes(response, response + length), answer);
    Bytes expected(512, 0);
    memcpy(expected.data(), "IO*WRITE*HEADER*", 16);
    Bytes header = CommandHeader(0x01, 0xC0, 0x00, 0x0008, seq);
    Bytes stream = {0x00, 0x00, 0x00, 0x9F, 0x00, 0x06, 0x00, 0x84, 0x00, 0x00, 0x08, 0x00};
    header.insert(header.end(), stream.begin(), stream.end());
    std::copy(header.begin(), header.end(), expected.begin() + 16);
    ASSERT_EQ(io_.writes.size(), 1u);
    EXPECT_EQ(io_.writes[0].offset, 0u);
    EXPECT_EQ(io_.writes[0].data, expected);
}

TEST_F(ChunkedTest, RefusedArgumentsTouchNothing) {
    Bytes apdu = Answer(8);
    Bytes tooLong = Answer(4093);
    uint32_t length = 0;
    struct Case {
        const char* what;
        HANDLE handle;
        const uint8_t* command;
        uint32_t commandLength;
        uint32_t ioType;
        uint32_t* length;
    } cases[] = {
        {"4093 bytes", ScriptedHandle(), tooLong.data(), 4093, 4, &length},
        {"null command", ScriptedHandle(), nullptr, 0, 4, &length},
        {"null length", ScriptedHandle(), apdu.data(), 8, 4, nullptr},
        {"another IO type", ScriptedHandle(), apdu.data(), 8, 3, &length},
        {"variant bits in the IO type", ScriptedHandle(), apdu.data(), 8, 0x14, &length},
        {"null handle", nullptr, apdu.data(), 8, 4, &length},
        {"invalid handle", INVALID_HANDLE_VALUE, apdu.data(), 8, 4, &length},
    };
    for (auto send : {SendChunked, SendChunkedSpecial}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            ExpectRefused(send, c.handle, c.ioType, c.command, c.commandLength, c.length);
        }
    }
}

TEST_F(ChunkedTest, ReaderRules) {
    const uint16_t seq = 0x4321;
    std::vector<Bytes> three = Pieces(seq, Answer(1000));  // 480 + 480 + 40
    std::vector<Bytes> nine = Pieces(seq, Answer(4320));
    Bytes firstZero = Piece(seq, 1, {}, 0);
    Bytes strangerTwo = Piece(seq + 1, 2, Answer(480));
    Bytes unmarked = three[1];
    memcpy(unmarked.data(), "IO*WRITE*HEADER*", 16);
    std::vector<ReaderCase> cases = {
        {"4320 bytes in nine pieces in one read", {Read(nine)}, BRIQ_OK, 4320, 1},
        {"pieces 1, 3, 2, then 3 again",
         {Read({three[0], three[2], three[1]}), three[2]},
         BRIQ_OK,
         1000,
         2},
        {"a later piece before the first is no first piece",
         {Read({three[1], three[0]}), Read({three[1], three[2]})},
         BRIQ_OK,
         1000,
         2},
        {"error-status and unmarked sectors among the pieces are passed over",
         {Read(
             {Marked(0x6A, kState), three[0], unmarked, three[1], Marked(0x01, kState), three[2]})},
         BRIQ_OK,
         1000,
         1},
        {"a later piece of another exchange is skipped",
         {Read({three[0], strangerTwo}), Read({three[1], three[2]})},
         BRIQ_OK,
         1000,
         2},
        {"busy reads do not count as idle",
         {Marked(0x60, kState), Marked(0x60, kState), Marked(0x60, kState), Marked(0x60, kState),
          Read(three)},
         BRIQ_OK,
         1000,
         5},
        {"a first piece announcing 0 never completes",
         {firstZero, Marked(0x6A, kState), Marked(0x6A, kState), Marked(0x6A, kState)},
         BRIQ_ERR_CARD_BUSY,
         0,
         4},
        {"the third idle read fails a read that would complete",
         {three[0], Marked(0x6A, kState), Marked(0x6A, kState), Read({three[1], three[2]})},
         BRIQ_ERR_CARD_BUSY,
         0,
         4},
        {"a busy sector last in read 2 keeps read 3 from counting",
         {three[0], Read({Marked(0x6A, kState), Marked(0x60, kState)}), Marked(0x6A, kState),
          Read({three[1], three[2]})},
         BRIQ_OK,
         1000,
         4},
        {"inactive card",
         {Piece(seq, 1, {0x90, 0x00}, 2, 0, 0x16)},
         BRIQ_ERR_CARD_NOT_ACTIVE,
         0,
         1},
        {"first piece of another process",
         {Piece(seq, 1, {0x90, 0x00}, 2, 0, kState, g_library.processId + 1)},
         BRIQ_ERR_RESPONSE_MISMATCH,
         0,
         1},
        {"first piece of another exchange",
         {Piece(seq - 1, 1, {0x90, 0x00}, 2)},
         BRIQ_ERR_RESPONSE_MISMATCH,
         0,
         1},
        {"the command still in the mailbox", {unmarked}, BRIQ_ERR_BAD_RESPONSE, 0, 1},
        {"a first piece announcing more than 4320 bytes",
         {Piece(seq, 1, Answer(480), 4321)},
         BRIQ_ERR_BAD_RESPONSE,
         0,
         1},
    };
    ExpectReaderCases(cases, 4320, [&](uint8_t* buffer, uint32_t* length) {
        ExchangeContext x = Context(4);
        return ReadChunkedResponse(&x, 60000, seq, 4608, buffer, length);
    });
}

// The plain sender reads nine sectors whatever the command's size. The special sender reads as
// many sectors as its command took, and that read size also limits the answer, up to 4320 bytes. A
// 480-byte APDU takes two sectors, so 1024 bytes pass: pieces 1 and 2 in the first read, 2 and 3
// in the second.
TEST_F(ChunkedTest, ReadSizeAndCapacityPerSender) {
    // Read k shows the pieces from k on, so a reader of s sectors sees pieces
    // k to k + s - 1: how many sectors a sender reads decides the polls.
    struct Case {
        const char* what;
        bool special;
        uint32_t n;
        size_t answer;
        int result;
        uint32_t readSize;
        size_t readsMade;
    } cases[] = {
        {"plain: nine sectors per read", false, 8, 512, BRIQ_OK, 4608, 1},
        {"plain: 4321 bytes refused", false, 8, 4321, BRIQ_ERR_BAD_RESPONSE, 4608, 1},
        {"special, one-sector command: one piece per read", true, 8, 512, BRIQ_OK, 512, 2},
        {"special, one-sector command: 513 bytes refused", true, 8, 513, BRIQ_ERR_BAD_RESPONSE, 512,
         1},
        {"special, two-sector command", true, 480, 1024, BRIQ_OK, 1024, 2},
        {"special, two-sector command: 1025 bytes refused", true, 480, 1025, BRIQ_ERR_BAD_RESPONSE,
         1024, 1},
        {"special, nine-sector command: 4320 in one read", true, 4092, 4320, BRIQ_OK, 4608, 1},
        {"special, nine-sector command: 4321 refused", true, 4092, 4321, BRIQ_ERR_BAD_RESPONSE,
         4608, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Bytes> pieces = Pieces(NextSeq(), Answer(c.answer));
        std::vector<Bytes> reads;
        for (size_t k = 0; k < pieces.size(); ++k) {
            reads.push_back(Read(std::vector<Bytes>(pieces.begin() + k, pieces.end())));
        }
        Script(reads);
        // Larger than any answer in the table, so a refusal comes from the sender's own limit and
        // not from the caller's buffer.
        Bytes response(4400, 0);
        uint32_t length = static_cast<uint32_t>(response.size());
        EXPECT_EQ(Send(Answer(c.n), response.data(), &length, c.special), c.result);
        EXPECT_EQ(io_.readOffsets.size(), c.readsMade);
        EXPECT_EQ(io_.readSizes, std::vector<uint32_t>(c.readsMade, c.readSize));
        if (c.result == BRIQ_OK) {
            ASSERT_EQ(length, c.answer);
            EXPECT_EQ(Bytes(response.begin(), response.begin() + length), Answer(c.answer));
        } else {
            // A refused answer leaves the caller's length and buffer as they were.
            EXPECT_EQ(length, 4400u);
            EXPECT_EQ(response[0], 0);
        }
    }
}

TEST_F(ChunkedTest, PollBudgetOnTheVirtualClock) {
    // Every read busy: one tick before each read, one read per tick of the
    // budget, then a time-out; the tick spins on the counter, no Sleep.
    Script({Marked(0x60, kState)});
    PosixClockResetCounters();
    uint64_t start = PosixClockNowUs();
    EXPECT_EQ(Receive(1, 512, 4320, 20), BRIQ_ERR_IO);
    EXPECT_EQ(io_.readOffsets.size(), 20u);
    EXPECT_GE(PosixClockNowUs() - start, 21u * POLL_INTERVAL_US);
    EXPECT_LT(PosixClockNowUs() - start, 21u * 2 * POLL_INTERVAL_US);
    EXPECT_EQ(PosixClockSleepCalls(), 0u);

    struct Case {
        int longCommand;
        size_t reads;
    } cases[] = {{0, 60000}, {1, 180000}, {2, 60000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.longCommand);
        Script({Marked(0x60, kState)});
        uint32_t length = 0;
        EXPECT_EQ(Send(Answer(4), nullptr, &length, true, c.longCommand), BRIQ_ERR_IO);
        EXPECT_EQ(io_.readOffsets.size(), c.reads);
        EXPECT_EQ(length, 0u);
    }
}

TEST_F(ChunkedTest, ResponseSizeRule) {
    Bytes data = Answer(600);  // two pieces
    struct Case {
        const char* what;
        bool nullBuffer;
        uint32_t capacity;
        int result;
    } cases[] = {
        {"null buffer asks the length", true, 0, BRIQ_OK},
        {"exact capacity", false, 600, BRIQ_OK},
        {"one byte short", false, 599, BRIQ_ERR_BUFFER_TOO_SMALL},
    };
    for (bool special : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (special ? " (special)" : ""));
            // A 957-byte command takes two sectors, room for the answer in
            // the special form too.
            Script({Read(Pieces(NextSeq(), data))});
            Bytes response(600, 0);
            uint32_t length = c.capacity;
            EXPECT_EQ(Send(Answer(957), c.nullBuffer ? nullptr : response.data(), &length, special),
                      c.result);
            // The full length is reported even when the buffer is too small, so the caller learns
            // how much room is needed.
            EXPECT_EQ(length, 600u);
            // The size is judged after the exchange. The card has already run the command when
            // BRIQ_ERR_BUFFER_TOO_SMALL comes back, so repeating the call would run it again.
            EXPECT_EQ(io_.writes.size(), 1u);
            if (c.result == BRIQ_OK && !c.nullBuffer) {
                EXPECT_EQ(response, data);
            } else {
                // No partial answer is copied into a buffer that is one byte short.
                EXPECT_EQ(response, Bytes(600, 0));
            }
        }
    }
}

TEST_F(ChunkedTest, ChannelFaultsAndPlaces) {
    ExpectChannelFaultsAndPlaces(SendChunked, Answer(480), 1024, [](uint16_t seq) {
        return Read(Pieces(seq, {0x90, 0x00}));
    });
}

TEST_F(ChunkedTest, EveryAllocationFailureIsReportedAndReleased) {
    for (bool special : {false, true}) {
        SCOPED_TRACE(special ? "special" : "plain");
        SweepAllocationFailures([&] { Script({Read(Pieces(NextSeq(), Answer(700)))}); }, 700,
                                [&](uint8_t* response, uint32_t* length) {
                                    return Send(Answer(957), response, length, special);
                                });
    }
}

}  // namespace
