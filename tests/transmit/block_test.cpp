// SPDX-License-Identifier: BSD-3-Clause
// The variant-0x20 senders and their answer reader over a scripted mailbox.
#include <string>
#include <vector>

#include "briq.h"
#include "channel/command.h"
#include "frame/frame.h"
#include "frame/registry.h"
#include "platform/posix/testing.h"
#include "transmit/block.h"
#include "transmit/transmit_fixture.h"

namespace {

constexpr uint8_t kState = 0xA6;  // active, variant 0x20, raw code 6

// Bytes padded to whole words: 1 to 4 pad bytes, each holding the pad count.
Bytes Pad(const Bytes& data) {
    Bytes p = data;
    // The count is never 0: data that already fills whole words gets a full extra word, so the
    // last byte always tells how much to remove. Five bytes get three bytes of 03, four bytes get
    // four of 04.
    uint8_t pad = static_cast<uint8_t>(4 - data.size() % 4);
    p.insert(p.end(), pad, pad);
    return p;
}

// Each 4-byte word with its bytes in reverse order.
Bytes Reverse(const Bytes& words) {
    Bytes r(words.size());
    // A tail shorter than a word would stay zero, so callers pass padded data. Applying the
    // function twice restores the input, which lets the frame test use it to undo the wire order.
    for (size_t i = 0; i + 3 < words.size(); i += 4) {
        for (size_t j = 0; j < 4; ++j) {
            r[i + j] = words[i + 3 - j];
        }
    }
    return r;
}

// Rounds up to a multiple of 512: 512 stays 512, while 516 becomes 1024.
size_t WholeSectors(size_t n) {
    return (n + 511) / 512 * 512;
}

// The answer block as the card leaves it: response header, the length at
// 30-31, the padded answer word-reversed from byte 32.
Bytes BlockAnswer(uint16_t sequence, const Bytes& answer, uint8_t status = 0,
                  uint8_t state = kState, uint32_t processId = 0, int claimed = -1) {
    Bytes body = Reverse(Pad(answer));
    Bytes s = ResponseSector(state, status, sequence, {}, processId);
    // The longest answer comes from this sum: 8671 bytes pad to 8672, and with the 32 header bytes
    // fill exactly 8704, or 17 sectors. One byte more pads to 8676 and no longer fits.
    s.resize(WholeSectors(32 + body.size()), 0);
    // The length field holds the answer's size without padding. A claimed value of 0 or more
    // replaces it, which gives blocks whose length disagrees with their body.
    size_t n = claimed >= 0 ? static_cast<size_t>(claimed) : answer.size();
    s[30] = static_cast<uint8_t>(n >> 8);
    s[31] = static_cast<uint8_t>(n);
    std::copy(body.begin(), body.end(), s.begin() + 32);
    return s;
}

class BlockTest : public TransmitTest {
  protected:
    int Send(const Bytes& apdu, uint8_t* response, uint32_t* length, bool special = false,
             int longCommand = 0) {
        return SendWith(special ? SendBlockSpecial : SendBlock, 4, apdu, response, length,
                        longCommand);
    }
};

TEST_F(BlockTest, FramesAtTheBoundaries) {
    struct Case {
        bool special;
        uint32_t n;
        size_t size;  // bytes written: whole sectors
    } cases[] = {
        {false, 0, 512},   {false, 4, 512},    {false, 5, 512},     {false, 476, 512},
        {false, 477, 512}, {false, 480, 1024}, {false, 8704, 9216}, {true, 0, 512},
        {true, 480, 1024}, {true, 8208, 8704},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.n) + (c.special ? " special" : ""));
        uint16_t seq = NextSeq();
        Bytes apdu = Answer(c.n);
        Bytes w = WrittenFrame(c.special ? SendBlockSpecial : SendBlock, apdu,
                               {BlockAnswer(seq, {0x90, 0x00})});
        ASSERT_EQ(w.size(), c.size);
        Bytes padded = Pad(apdu);
        EXPECT_EQ(std::string(w.begin(), w.begin() + 16), "IO*WRITE*HEADER*");
        EXPECT_EQ(w[16], 0x01);
        EXPECT_EQ(w[17], 0xC0);
        for (int i : {18, 19, 20, 21, 28, 29}) {
            EXPECT_EQ(w[i], 0) << i;
        }
        EXPECT_EQ(ReadBe16(&w[22]), seq);
        EXPECT_EQ(ReadLe32(&w[24]), g_library.processId);
        EXPECT_EQ(ReadBe16(&w[30]), padded.size());
        // Unframed: later sectors carry data from their first byte on.
        EXPECT_EQ(Reverse(Bytes(w.begin() + 32, w.begin() + 32 + padded.size())), padded);
        for (size_t i = 32 + padded.size(); i < w.size(); ++i) {
            ASSERT_EQ(w[i], 0) << i;
        }
    }
}

TEST_F(BlockTest, WorkedExamplesByteForByte) {
    struct Case {
        Bytes apdu;
        Bytes wire;  // bytes 30 onward
    } cases[] = {
        {{}, {0x00, 0x04, 0x04, 0x04, 0x04, 0x04}},
        {{0x00, 0xA4, 0x04, 0x00}, {0x00, 0x08, 0x00, 0x04, 0xA4, 0x00, 0x04, 0x04, 0x04, 0x04}},
        {{0x00, 0x84, 0x00, 0x00, 0x08},
         {0x00, 0x08, 0x00, 0x00, 0x84, 0x00, 0x03, 0x03, 0x03, 0x08}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.apdu.size());
        uint16_t seq = NextSeq();
        // The card's 90 00: n = 2, its padded word 90 00 02 02 reversed.
        Bytes answer = ResponseSector(kState, 0, seq);
        answer[31] = 2;
        answer[32] = 0x02;
        answer[33] = 0x02;
        answer[34] = 0x00;
        answer[35] = 0x90;
        Script({answer});
        uint8_t response[4] = {0};
        uint32_t length = sizeof response;
        ASSERT_EQ(Send(c.apdu, response, &length), BRIQ_OK);
        EXPECT_EQ(Bytes(response, response + length), (Bytes{0x90, 0x00}));
        Bytes expected(512, 0);
        memcpy(expected.data(), "IO*WRITE*HEADER*", 16);
        Bytes header = CommandHeader(0x01, 0xC0, 0, 0, seq);
        std::copy(header.begin(), header.end(), expected.begin() + 16);
        std::copy(c.wire.begin(), c.wire.end(), expected.begin() + 30);
        ASSERT_EQ(io_.writes.size(), 1u);
        EXPECT_EQ(io_.writes[0].data, expected);
    }
}

TEST_F(BlockTest, RefusedArgumentsTouchNothing) {
    Bytes apdu = Answer(8705);
    uint32_t length = 0;
    struct Case {
        const char* what;
        bool special;
        HANDLE handle;
        const uint8_t* command;
        uint32_t commandLength;
        uint32_t ioType;
        uint32_t* length;
    } cases[] = {
        {"8705 bytes", false, ScriptedHandle(), apdu.data(), 8705, 4, &length},
        {"8209 bytes special", true, ScriptedHandle(), apdu.data(), 8209, 4, &length},
        {"null command", false, ScriptedHandle(), nullptr, 0, 4, &length},
        {"null length", true, ScriptedHandle(), apdu.data(), 8, 4, nullptr},
        {"IO type with its variant bits", false, ScriptedHandle(), apdu.data(), 8, 0x24, &length},
        {"IO type 1", true, ScriptedHandle(), apdu.data(), 8, 1, &length},
        {"null handle", false, nullptr, apdu.data(), 8, 4, &length},
        {"invalid handle", true, INVALID_HANDLE_VALUE, apdu.data(), 8, 4, &length},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ExpectRefused(c.special ? SendBlockSpecial : SendBlock, c.handle, c.ioType, c.command,
                      c.commandLength, c.length);
    }
}

TEST_F(BlockTest, ReaderRules) {
    const uint16_t seq = 0x2468;
    Bytes command = ResponseSector(kState, 0, seq);
    memcpy(command.data(), "IO*WRITE*HEADER*", 16);
    std::vector<ReaderCase> cases = {
        {"a two-byte answer", {BlockAnswer(seq, Answer(2))}, BRIQ_OK, 2, 1},
        {"the command, busy and error sectors are passed over",
         {command, BlockAnswer(seq, {}, 0x60), BlockAnswer(seq, {}, 0x6A),
          BlockAnswer(seq, Answer(300))},
         BRIQ_OK,
         300,
         4},
        {"an empty answer", {BlockAnswer(seq, {})}, BRIQ_OK, 0, 1},
        {"the longest answer", {BlockAnswer(seq, Answer(8671))}, BRIQ_OK, 8671, 1},
        {"an answer longer than the block",
         {BlockAnswer(seq, Answer(8), 0, kState, 0, 8672)},
         BRIQ_ERR_BAD_RESPONSE,
         0,
         1},
        {"the largest length field",
         {BlockAnswer(seq, Answer(8), 0, kState, 0, 0xFFFF)},
         BRIQ_ERR_BAD_RESPONSE,
         0,
         1},
        {"inactive card", {BlockAnswer(seq, Answer(2), 0, 0x26)}, BRIQ_ERR_CARD_NOT_ACTIVE, 0, 1},
        {"another process",
         {BlockAnswer(seq, Answer(2), 0, kState, g_library.processId + 1)},
         BRIQ_ERR_RESPONSE_MISMATCH,
         0,
         1},
        {"another exchange", {BlockAnswer(seq + 1, Answer(2))}, BRIQ_ERR_RESPONSE_MISMATCH, 0, 1},
    };
    ExpectReaderCases(cases, 8704, [&](uint8_t* buffer, uint32_t* length) {
        ExchangeContext x = Context(4);
        return ReadBlockResponse(&x, seq, buffer, length);
    });
}

// The plain fast plan reads all 8704 bytes at once, and the slow one starts with 1024. The special
// form reads no more than the command's own sectors, which also limits the answer: a one-sector
// command allows 479 bytes, since 480 would need 516 with padding and header. In the slow plan 991
// bytes fill the first 1024 exactly, while 992 need 1028 and so a second read of 1536.
TEST_F(BlockTest, PollingPlansReadSizesAndPauses) {
    struct Case {
        const char* what;
        bool special;
        uint32_t n;  // command length
        int longCommand;
        size_t answer;
        int result;
        std::vector<uint32_t> readSizes;
    } cases[] = {
        {"fast: the whole block at once", false, 5, 0, 2, BRIQ_OK, {8704}},
        {"mode 2 is fast", false, 5, 2, 2, BRIQ_OK, {8704}},
        {"slow: 1024 bytes after a pause", false, 5, 1, 2, BRIQ_OK, {1024}},
        {"slow: 991 bytes fit the first 1024", false, 5, 1, 991, BRIQ_OK, {1024}},
        {"slow: 992 bytes fetched with one more read", false, 5, 1, 992, BRIQ_OK, {1024, 1536}},
        {"slow: the longest answer", false, 5, 1, 8671, BRIQ_OK, {1024, 8704}},
        {"special fast, one-sector command", true, 5, 0, 479, BRIQ_OK, {512}},
        {"special fast, one-sector command: 480 refused",
         true,
         5,
         0,
         480,
         BRIQ_ERR_BAD_RESPONSE,
         {512}},
        {"special slow, one-sector command", true, 5, 1, 479, BRIQ_OK, {512}},
        {"special fast, two-sector command", true, 480, 0, 991, BRIQ_OK, {1024}},
        {"special slow, 17-sector command", true, 8208, 1, 8671, BRIQ_OK, {1024, 8704}},
        {"special slow, 17-sector command: 8672 refused",
         true,
         8208,
         1,
         8672,
         BRIQ_ERR_BAD_RESPONSE,
         {1024}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Script({BlockAnswer(NextSeq(), Answer(c.answer))});
        Bytes response(8704, 0);
        uint32_t length = static_cast<uint32_t>(response.size());
        EXPECT_EQ(Send(Answer(c.n), response.data(), &length, c.special, c.longCommand), c.result);
        EXPECT_EQ(io_.readSizes, c.readSizes);
        // Only the slow plan pauses, once per poll, before its read.
        EXPECT_EQ(PosixClockSleptMs(), c.longCommand == 1 ? 500u : 0u);
        if (c.result == BRIQ_OK) {
            ASSERT_EQ(length, c.answer);
            EXPECT_EQ(Bytes(response.begin(), response.begin() + length), Answer(c.answer));
        } else {
            EXPECT_EQ(length, 8704u);
        }
    }

    // The slow plan pauses before every read, the first included.
    uint16_t seq = NextSeq();
    Script({BlockAnswer(seq, {}, 0x60), BlockAnswer(seq, {}, 0x60), BlockAnswer(seq, Answer(2))});
    uint32_t length = 0;
    EXPECT_EQ(Send(Answer(5), nullptr, &length, false, 1), BRIQ_OK);
    EXPECT_EQ(io_.readSizes.size(), 3u);
    EXPECT_EQ(PosixClockSleptMs(), 1500u);
    EXPECT_EQ(PosixClockSleepCalls(), 3u);
}

// Status 0x6A is polled through until the plan runs out, and the 6A 82 in the block is not handed
// over. The fast plan gives up after 60000 reads without a pause, the slow one after 360 polls of
// 500 ms, which makes 180000 ms.
TEST_F(BlockTest, AnErrorStatusEndsAsATimeOut) {
    struct Case {
        bool special;
        int longCommand;
        size_t reads;
        uint64_t sleptMs;
    } cases[] = {{true, 0, 60000, 0}, {false, 1, 360, 180000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.longCommand);
        Script({BlockAnswer(NextSeq(), {0x6A, 0x82}, 0x6A)});
        uint32_t length = 0;
        EXPECT_EQ(Send(Answer(5), nullptr, &length, c.special, c.longCommand), BRIQ_ERR_IO);
        EXPECT_EQ(io_.readOffsets.size(), c.reads);
        EXPECT_EQ(PosixClockSleptMs(), c.sleptMs);
        EXPECT_EQ(length, 0u);
    }
}

TEST_F(BlockTest, SlowPlanTakesTheRestOnlyFromTheSameAnswer) {
    uint16_t seq = NextSeq();
    // 992 is the shortest answer that forces the slow plan into a second read.
    Bytes first = BlockAnswer(seq, Answer(992));
    Bytes changed = first;
    // Byte 23 is the low byte of the sequence number, so the second read no longer belongs to the
    // first. The result is a bad response, not the mismatch reported when the first read is
    // already foreign.
    changed[23] ^= 1;  // the mailbox now holds another exchange's answer
    Script({first, changed});
    uint32_t length = 0;
    EXPECT_EQ(Send(Answer(5), nullptr, &length, false, 1), BRIQ_ERR_BAD_RESPONSE);
    EXPECT_EQ(io_.readSizes, (std::vector<uint32_t>{1024, 1536}));
    EXPECT_EQ(length, 0u);
}

// The length receives the answer's true size even when the buffer is too small, and nothing is
// copied in that case. The command has gone out by then, so asking for the length with a null
// buffer also runs it on the card.
TEST_F(BlockTest, ResponseSizeRule) {
    struct Case {
        const char* what;
        size_t answer;
        bool nullBuffer;
        uint32_t capacity;
        int result;
    } cases[] = {
        {"null buffer asks the length", 600, true, 0, BRIQ_OK},
        {"exact capacity", 600, false, 600, BRIQ_OK},
        {"one byte short", 600, false, 599, BRIQ_ERR_BUFFER_TOO_SMALL},
        {"no minimum length: one byte", 1, false, 600, BRIQ_OK},
        {"no minimum length: nothing", 0, false, 600, BRIQ_OK},
    };
    for (bool special : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (special ? " (special)" : ""));
            Script({BlockAnswer(NextSeq(), Answer(c.answer))});
            Bytes response(600, 0);
            uint32_t length = c.capacity;
            // 700 bytes take two sectors: room for the answer in the special form.
            EXPECT_EQ(Send(Answer(700), c.nullBuffer ? nullptr : response.data(), &length, special),
                      c.result);
            EXPECT_EQ(length, c.answer);
            EXPECT_EQ(io_.writes.size(), 1u);
            if (c.result == BRIQ_OK && !c.nullBuffer) {
                EXPECT_EQ(Bytes(response.begin(), response.begin() + c.answer), Answer(c.answer));
            } else {
                EXPECT_EQ(response, Bytes(600, 0));
            }
        }
    }
}

TEST_F(BlockTest, ChannelFaultsAndPlaces) {
    ExpectChannelFaultsAndPlaces(SendBlock, Answer(600), 1024, [](uint16_t seq) {
        return BlockAnswer(seq, {0x90, 0x00});
    });
}

TEST_F(BlockTest, EveryAllocationFailureIsReportedAndReleased) {
    struct Case {
        const char* what;
        bool special;
        int longCommand;
    } cases[] = {{"plain", false, 0}, {"special", true, 0}, {"slow with a second read", false, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SweepAllocationFailures([&] { Script({BlockAnswer(NextSeq(), Answer(992))}); }, 992,
                                [&](uint8_t* response, uint32_t* length) {
                                    return Send(Answer(1000), response, length, c.special,
                                                c.longCommand);
                                });
    }
}

}  // namespace
