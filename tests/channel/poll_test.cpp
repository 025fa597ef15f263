// SPDX-License-Identifier: BSD-3-Clause
#include <vector>

#include "briq.h"
#include "channel/command.h"
#include "frame/frame.h"
#include "frame/registry.h"
#include "support/scripted_io.h"
#include "support/standin.h"

namespace {

class PollTest : public StandInTest {
  protected:
    void SetUp() override {
        PosixClockSetVirtual(true);
        StartScriptedIo(&io_);
    }

    // length_ is the capacity on the way in and the data length on the way out, so it is set
    // afresh for each call. A capacity must not exceed the 512 bytes of buffer_. ioType_ and
    // buffer_ keep their values from one call to the next.
    int Poll(int dataCommand, uint32_t timeoutMs, int sequence, uint32_t capacity = 512) {
        length_ = capacity;
        return PollResponse(dataCommand, ScriptedHandle(), ACCESS_FILE, 0, timeoutMs, sequence,
                            &ioType_, buffer_, &length_);
    }

    ScriptedIo io_;
    // A value no test expects from decoding, so an untouched output can be told from a written
    // one.
    uint32_t ioType_ = 0xDEAD;
    uint8_t buffer_[512] = {0};
    uint32_t length_ = 0;
};

TEST_F(PollTest, BusyRepliesCostOnePollEach) {
    io_.reads.push_back(ResponseSector(0x80, STATUS_BUSY, 7));
    io_.reads.push_back(ResponseSector(0x80, STATUS_BUSY, 7));
    io_.reads.push_back(ResponseSector(0x81, 0, 7, {0xAA, 0xBB, 0x90, 0x00}));
    ASSERT_EQ(Poll(1, 60000, 7), BRIQ_OK);
    EXPECT_EQ(io_.readOffsets.size(), 3u);
    EXPECT_EQ(length_, 4u);
    EXPECT_EQ(buffer_[0], 0xAA);
    EXPECT_EQ(buffer_[3], 0x00);
    EXPECT_EQ(ioType_, 2u);
}

TEST_F(PollTest, BudgetIsTimeoutOverTickInPolls) {
    // The single queued sector is served again for each further read, so the card stays busy for
    // good. With a tick of 1 ms, a timeout of 50 ms allows 50 reads.
    io_.reads.push_back(ResponseSector(0x80, STATUS_BUSY, 1));
    EXPECT_EQ(Poll(1, 50, 1), BRIQ_ERR_IO);
    EXPECT_EQ(io_.readOffsets.size(), 50u);
    EXPECT_EQ(ioType_, 0xDEADu);
    // Less than one tick: one tick is waited and nothing is read.
    io_.readOffsets.clear();
    uint64_t before = PosixClockNowUs();
    EXPECT_EQ(Poll(1, 0, 1), BRIQ_ERR_IO);
    EXPECT_TRUE(io_.readOffsets.empty());
    EXPECT_GE(PosixClockNowUs() - before, 1000u);
}

TEST_F(PollTest, ChecksRunInOrderAndTheFirstFailureDecides) {
    const uint32_t otherPid = g_library.processId + 1;
    // Rows carry several faults at once, and the result names the check that wins. In the third
    // row the state is inactive, the sequence is 4 instead of 5 and the process is foreign. A data
    // command stops at the inactive card, while the same sector under a control command gets as
    // far as the mismatch.
    struct Case {
        const char* what;
        int dataCommand;
        std::vector<uint8_t> sector;
        int result;
    } cases[] = {
        {"status E0", 1, ResponseSector(0x00, 0xE0, 5, {}, otherPid), BRIQ_ERR_CARD_STATUS + 0xE0},
        {"status 01", 0, ResponseSector(0x80, 0x01, 5), BRIQ_ERR_CARD_STATUS + 1},
        {"data command on inactive card", 1, ResponseSector(0x00, 0, 4, {}, otherPid),
         BRIQ_ERR_CARD_NOT_ACTIVE},
        {"foreign process", 0, ResponseSector(0x00, 0, 4, {}, otherPid),
         BRIQ_ERR_RESPONSE_MISMATCH},
        {"other sequence", 1, ResponseSector(0x80, 0, 4), BRIQ_ERR_RESPONSE_MISMATCH},
        {"control command on inactive card", 0, ResponseSector(0x00, 0, 5, {0x90, 0x00}), BRIQ_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        io_.reads.clear();
        io_.reads.push_back(c.sector);
        EXPECT_EQ(Poll(c.dataCommand, 60000, 5), c.result);
    }
}

TEST_F(PollTest, CommandStillInTheMailboxEndsThePollAtOnce) {
    // The sector still bears the marker of a write, so it is no reply at all. It ends the poll
    // after one read, where a busy status would be polled again.
    std::vector<uint8_t> sector(512, 0);
    memcpy(sector.data(), "IO*WRITE*HEADER*", 16);
    io_.reads.push_back(sector);
    EXPECT_EQ(Poll(1, 60000, 1), BRIQ_ERR_BAD_RESPONSE);
    EXPECT_EQ(io_.readOffsets.size(), 1u);
}

TEST_F(PollTest, IoTypeIsDecodedFromTheCardState) {
    // State 0x93 gives 0x13: the low digit 3 stays 3 and the 0x10 bit is carried over. State 0xA6
    // gives 0x24, as digit 6 becomes type 4 and 0x20 is kept. State 0x05 gives 0, but 0x85 gives
    // 1.
    struct Case {
        uint8_t state;
        int dataCommand;
        uint32_t ioType;
    } cases[] = {{0x93, 0, 0x13}, {0x85, 0, 1}, {0x85, 1, 1},    {0x05, 0, 0}, {0x00, 0, 1},
                 {0x02, 0, 1},    {0x86, 1, 4}, {0xA6, 0, 0x24}, {0x81, 1, 2}, {0x8F, 1, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        io_.reads.clear();
        io_.reads.push_back(ResponseSector(c.state, 0, 9));
        ASSERT_EQ(Poll(c.dataCommand, 60000, 9), BRIQ_OK);
        EXPECT_EQ(ioType_, c.ioType);
    }
}

TEST_F(PollTest, DataLengthIsBoundedBySectorAndCapacity) {
    io_.reads.push_back(ResponseSector(0x80, 0, 0));  // sequence 0 is compared like any other
    ASSERT_EQ(Poll(1, 60000, 0), BRIQ_OK);
    EXPECT_EQ(length_, 0u);

    std::vector<uint8_t> claims481 = ResponseSector(0x80, 0, 3);
    // The length lies in bytes 20 and 21, high byte first: 0x01E1 is 256 + 225, one more than the
    // 480 accepted below.
    claims481[20] = 0x01;
    claims481[21] = 0xE1;  // 481
    io_.reads.clear();
    io_.reads.push_back(claims481);
    EXPECT_EQ(Poll(1, 60000, 3), BRIQ_ERR_BAD_RESPONSE);
    EXPECT_EQ(length_, 512u);  // left as it was

    io_.reads.clear();
    // 65 bytes fit the sector but not the capacity of 64 passed to Poll.
    io_.reads.push_back(ResponseSector(0x80, 0, 3, std::vector<uint8_t>(65, 0x3B)));
    EXPECT_EQ(Poll(0, 60000, 3, 64), BRIQ_ERR_BAD_RESPONSE);
    io_.reads.clear();
    io_.reads.push_back(ResponseSector(0x80, 0, 3, std::vector<uint8_t>(480, 0x3B)));
    ASSERT_EQ(Poll(0, 60000, 3), BRIQ_OK);
    EXPECT_EQ(length_, 480u);
    EXPECT_EQ(buffer_[479], 0x3B);
}

TEST_F(PollTest, TickSpinsOnTheCounterOrSleepsWithoutOne) {
    PosixClockResetCounters();
    uint64_t before = PosixClockNowUs();
    WaitTick(1);
    EXPECT_GE(PosixClockNowUs() - before, 1000u);
    EXPECT_EQ(PosixClockSleepCalls(), 0u);
    LONGLONG frequency = g_library.counterFrequency;
    // A frequency of 0 stands for having no counter. g_library is shared, so the real value goes
    // back right after the one tick this is meant to affect.
    g_library.counterFrequency = 0;
    WaitTick(1);
    g_library.counterFrequency = frequency;
    EXPECT_EQ(PosixClockSleepCalls(), 1u);
    EXPECT_EQ(PosixClockSleptMs(), 1u);
}

TEST_F(PollTest, ArgumentAndAllocationFailures) {
    uint32_t length = 512;
    EXPECT_EQ(PollResponse(1, ScriptedHandle(), ACCESS_FILE, 0, 100, 1, nullptr, buffer_, &length),
              BRIQ_ERR_INVALID_PARAMETER);
    EXPECT_EQ(PollResponse(1, ScriptedHandle(), ACCESS_FILE, 0, 100, 1, &ioType_, buffer_, nullptr),
              BRIQ_ERR_INVALID_PARAMETER);
    // Makes the first allocation fail. As no read is recorded, the allocation must come before
    // polling starts.
    FailAllocationAt(1);
    EXPECT_EQ(Poll(1, 100, 1), BRIQ_ERR_NO_MEMORY);
    EXPECT_TRUE(io_.readOffsets.empty());
}

}  // namespace
