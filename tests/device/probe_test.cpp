// SPDX-License-Identifier: BSD-3-Clause
#include <string>
#include <vector>

#include "briq.h"
#include "device/probe.h"
#include "frame/frame.h"
#include "frame/registry.h"
#include "support/scripted_io.h"
#include "support/standin.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Builds a reply sector for the probe. A name must have at least 12 characters, as exactly 12 are
// copied to byte 40 without a terminator. Bytes 29 and 30 are the priming indicators, and leaving
// both 0 makes a variant card look unprimed.
Bytes ProbeReply(uint8_t state, uint8_t status = 0, const char* name = nullptr, uint8_t b29 = 0,
                 uint8_t b30 = 0) {
    // The probe compares neither sequence nor process id.
    Bytes s = ResponseSector(state, status, 0xBEEF, {}, 1);
    if (name != nullptr) {
        memcpy(&s[40], name, 12);
    }
    s[29] = b29;
    s[30] = b30;
    return s;
}

class ProbeTest : public StandInTest {
protected:
    void SetUp() override {
        PosixClockSetVirtual(true);
        PosixClockResetCounters();
        StartScriptedIo(&io_);
    }
    int Probe(int connecting, int accessMode = ACCESS_FILE, uint32_t ioOffset = 0) {
        return ProbeCard(ScriptedHandle(), connecting, accessMode, ioOffset, &active_, &ioType_);
    }
    ScriptedIo io_;
    // Start values that no reply in these tests decodes to, so an output that was never set is
    // noticed.
    int active_ = -1;
    uint32_t ioType_ = 0xDEAD;
};

// Bit 7 gives the active flag, bits 4 to 6 pass into the type unchanged, and the low four bits go
// through a table. For 0x96 that is active, 0x10 kept and 6 mapped to 4, so 0x14. Low values 0 and
// 2 give 1 on an active card but 0 on an inactive one.
TEST_F(ProbeTest, CardStateIsDecodedWithTheProbesOwnTable) {
    struct Case {
        uint8_t state;
        int active;
        uint32_t ioType;
    } cases[] = {{0x80, 1, 1},    {0x00, 0, 0},    {0x02, 0, 0},    {0x82, 1, 1},
                 {0x81, 1, 2},    {0x03, 0, 3},    {0x86, 1, 4},    {0x85, 1, 0},
                 {0x96, 1, 0x14}, {0xA6, 1, 0x24}, {0xB6, 1, 0x34}, {0x45, 0, 0x40}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        io_.reads.clear();
        io_.writes.clear();
        // Primed, so that connecting does not start a priming run.
        io_.reads.push_back(ProbeReply(c.state, 0, "SMART_IO.CRD", 1, 1));
        ASSERT_EQ(Probe(1), BRIQ_OK);
        EXPECT_EQ(active_, c.active);
        EXPECT_EQ(ioType_, c.ioType);
        ASSERT_EQ(io_.writes.size(), 1u);  // 0xB6: neither validation nor priming
    }
}

TEST_F(ProbeTest, ProbeBlockIsTheFirmwareCommand) {
    io_.reads.push_back(ProbeReply(0x80));
    // Worked out before the probe, which takes the next sequence number. The cast makes 0xFFFF
    // wrap to 0.
    uint16_t seq = static_cast<uint16_t>(g_library.sequence + 1);
    ASSERT_EQ(Probe(0, ACCESS_VOLUME, 4096), BRIQ_OK);
    ASSERT_EQ(io_.writes.size(), 1u);
    EXPECT_EQ(io_.writes[0].offset, 4096u);
    const Bytes& s = io_.writes[0].data;
    uint32_t pid = g_library.processId;
    // The two numbers use opposite byte orders: a sequence of 0x1234 is stored as 12 34, a process
    // id of 0x1234 as 34 12 00 00.
    Bytes header = {0, 0, 0, 0xFD, 0, 0, static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq),
                    static_cast<uint8_t>(pid), static_cast<uint8_t>(pid >> 8),
                    static_cast<uint8_t>(pid >> 16), static_cast<uint8_t>(pid >> 24), 0, 0, 0, 0};
    EXPECT_EQ(Bytes(s.begin() + 16, s.begin() + 32), header);
    EXPECT_EQ(io_.readOffsets, (std::vector<uint32_t>{4096}));
    EXPECT_EQ(PosixClockSleptMs(), 20u);
}

TEST_F(ProbeTest, ListingChecksTheVariantCardsFileName) {
    io_.reads.push_back(ProbeReply(0x96, 0, "SMART_IO.CRD"));
    EXPECT_EQ(Probe(0), BRIQ_OK);
    io_.reads.clear();
    // Differs only in the last character, so a comparison that stopped short of 12 would miss it.
    io_.reads.push_back(ProbeReply(0x96, 0, "SMART_IO.CRX"));
    PosixClockResetCounters();
    io_.writes.clear();
    EXPECT_EQ(Probe(0), BRIQ_ERR_BAD_RESPONSE);
    EXPECT_EQ(io_.writes.size(), 2u);              // two attempts
    EXPECT_EQ(PosixClockSleptMs(), 20u + 20 + 20 + 20);  // a poll and a pause each
    // Connecting does not look at the name.
    io_.reads.clear();
    // One indicator byte is set to keep this connect from starting a priming run.
    io_.reads.push_back(ProbeReply(0xA6, 0, "NOT THE NAME", 1, 0));
    EXPECT_EQ(Probe(1), BRIQ_OK);
}

TEST_F(ProbeTest, BusyIsWaitedForOnlyWhileConnecting) {
    io_.reads.push_back(ProbeReply(0x80, 0x60));
    EXPECT_EQ(Probe(0), BRIQ_OK);  // decoded at once
    EXPECT_EQ(io_.readOffsets.size(), 1u);
    EXPECT_EQ(active_, 1);

    io_.readOffsets.clear();
    io_.reads.clear();
    io_.reads.push_back(ProbeReply(0x81, 0x60));  // busy for ever
    EXPECT_EQ(Probe(1), BRIQ_OK);
    // The wait has a limit: after 9000 reads the last reply is decoded although it is still busy,
    // and 0x81 gives type 2.
    EXPECT_EQ(io_.readOffsets.size(), 9000u);
    EXPECT_EQ(ioType_, 2u);
}

// A connecting probe tries once and then pauses 500 ms. A listing probe tries twice with a 20 ms
// poll and a 20 ms pause each, 80 ms in all.
TEST_F(ProbeTest, FailedAttemptsPauseByPlan) {
    io_.failReads = true;
    PosixClockResetCounters();
    EXPECT_EQ(Probe(1), BRIQ_ERR_IO);
    EXPECT_EQ(PosixClockSleptMs(), 20u + 500);
    PosixClockResetCounters();
    EXPECT_EQ(Probe(0), BRIQ_ERR_IO);
    EXPECT_EQ(PosixClockSleptMs(), 2u * (20 + 20));
    PosixClockResetCounters();
    // A null handle is refused before any attempt, so no time is slept.
    EXPECT_EQ(ProbeCard(nullptr, 1, ACCESS_FILE, 0, &active_, &ioType_),
              BRIQ_ERR_INVALID_PARAMETER);
    EXPECT_EQ(PosixClockSleptMs(), 0u);
}

// The priming commands are written at rising offsets, 1024 bytes apart for 0xA6 and 512 for 0x96.
// With 0x96 at 8192 in volume mode, the first goes to 8192 and the eleventh to 8192 + 10 * 512 =
// 13312.
TEST_F(ProbeTest, UnprimedVariantCardIsPrimedWhileConnecting) {
    struct Case {
        uint8_t state;
        int accessMode;
        uint32_t ioOffset;
        uint32_t step;
    } cases[] = {{0xA6, ACCESS_FILE, 4096, 1024},
                 {0xA6, ACCESS_VOLUME, 1u << 20, 1024},
                 {0x96, ACCESS_FILE, 0, 512},
                 {0x96, ACCESS_VOLUME, 8192, 512}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        io_.reads.clear();
        io_.writes.clear();
        io_.readOffsets.clear();
        io_.reads.push_back(ProbeReply(c.state));
        ASSERT_EQ(Probe(1, c.accessMode, c.ioOffset), BRIQ_OK);
        ASSERT_EQ(io_.writes.size(), 12u);  // the probe and 11 priming commands
        // In file mode offsets count from the start of the file, so the 4096 passed by the first
        // case must be ignored.
        uint32_t start = c.accessMode == ACCESS_FILE ? 0 : c.ioOffset;
        for (uint32_t i = 1; i <= 11; ++i) {
            const ScriptedWrite& w = io_.writes[i];
            EXPECT_EQ(w.offset, start + (i - 1) * c.step);
            EXPECT_EQ(w.data[16 + 3], 0xFD);
            // This byte tells a priming command from the plain probe, which has 0 here.
            EXPECT_EQ(w.data[16 + 12], 0x42);
            // Bytes 22 and 23 hold the sequence number: the whole priming run shares one instead
            // of taking a new one for each command.
            EXPECT_EQ(Bytes(w.data.begin() + 22, w.data.begin() + 24),
                      Bytes(io_.writes[1].data.begin() + 22, io_.writes[1].data.begin() + 24));
        }
        // Every priming poll reads at the base of the I/O area.
        uint32_t base = c.accessMode == ACCESS_FILE ? 0 : c.ioOffset;
        for (uint32_t offset : io_.readOffsets) {
            EXPECT_EQ(offset, base);
        }
    }
    // Either indicator byte set: no priming.
    for (int which : {29, 30}) {
        io_.reads.clear();
        io_.writes.clear();
        // The comparisons become 1 or 0, so each pass sets just one of the two bytes.
        io_.reads.push_back(ProbeReply(0x96, 0, nullptr, which == 29, which == 30));
        ASSERT_EQ(Probe(1), BRIQ_OK);
        EXPECT_EQ(io_.writes.size(), 1u);
    }
}

}  // namespace
