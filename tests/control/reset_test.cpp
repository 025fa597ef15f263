// SPDX-License-Identifier: BSD-3-Clause
#include <string>
#include <vector>

#include "briq.h"
#include "control/controller.h"
#include "control/reset.h"
#include "frame/registry.h"
#include "support/sim_device.h"

namespace {

using Bytes = std::vector<uint8_t>;
using briqsim::MakeCardState;

// A connected handle whose recorded IoType the test sets.
class ResetTest : public SimDeviceTest {
  protected:
    // Log and sleep counters are cleared last, so that commands and pauses from connecting are not
    // counted. The function returns void because the ASSERT macros need that.
    void Connect(const briqsim::MediumConfig& config, uint32_t recordedType) {
        d_ = Attach('E', config);
        ASSERT_EQ(BRIQConnectDev("E:", &handle_), BRIQ_OK);
        ASSERT_EQ(SetIoType(handle_, recordedType), BRIQ_OK);
        briqsim::ClearCommandLog(d_->medium);
        PosixClockResetCounters();
    }
    // The handle goes first, while the drive is still attached. It is null if the test has already
    // disconnected it.
    void TearDown() override {
        if (handle_ != nullptr) {
            BRIQDisconnectDev(handle_);
        }
        SimDeviceTest::TearDown();
    }
    uint32_t Recorded() {
        uint32_t t = 0;
        EXPECT_EQ(GetIoType(handle_, &t), BRIQ_OK);
        return t;
    }
    SimDrive* d_ = nullptr;
    BRIQ_HANDLE handle_ = nullptr;
};

Bytes Atr13() {
    return {0x3B, 0x8A, 0x80, 0x01, 0x4B, 0x4F, 0x4C, 0x56, 0x20, 0x53, 0x49, 0x4D, 0x99};
}

TEST_F(ResetTest, SequencePerRecordedType) {
    // Recorded types 0 and 1 start with command 0x01, the others go straight to the warm reset
    // 0x40. A 0xE0 status on 0x01 is no failure but leads on to the warm reset, and type 3 adds
    // 0x41 as a second step. Only an unknown type is replaced by what the reply shows; a recorded
    // 1 stays 1 even when the card now reports type 3. After a warm reset the answer length is 0.
    struct Case {
        const char* what;
        uint32_t recorded;
        uint8_t cardState;   // after the reset
        uint8_t coldStatus;  // status of the 0x01 reply
        Bytes commands;      // what reaches the card
        uint32_t answer;     // answer length the caller gets
        uint32_t stored;     // recorded IoType afterwards
        uint64_t sleptMs;
    } cases[] = {
        {"unknown type learns type 1", 0, MakeCardState(true, 0, 0), 0, {0x01}, 13, 1, 0},
        {"unknown type, 0xE0: type 2 and a warm reset",
         0,
         MakeCardState(true, 0, 1),
         0xE0,
         {0x01, 0x40},
         0,
         2,
         300 + 100 + 100},
        {"type 1 stays 1, 0xE0 leads to 0x40 then 0x41 for type 3",
         1,
         MakeCardState(true, 0, 3),
         0xE0,
         {0x01, 0x40, 0x41},
         0,
         1,
         500},
        {"type 1 whose new value carries variant bits: no warm reset",
         1,
         MakeCardState(true, 0x10, 6),
         0,
         {0x01},
         13,
         1,
         0},
        {"type 3: warm reset only", 3, MakeCardState(true, 0, 3), 0, {0x40, 0x41}, 0, 3, 500},
        {"type 2: warm reset, one step", 2, MakeCardState(true, 0, 1), 0, {0x40}, 0, 2, 500},
        {"type 4 with variant bits: warm reset",
         0x24,
         MakeCardState(true, 0x20, 6),
         0,
         {0x40},
         0,
         0x24,
         500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        briqsim::MediumConfig config = SimConfig(c.cardState);
        config.card.atr = Atr13();
        config.card.primed = true;
        config.knobs.coldResetStatus = c.coldStatus;
        Connect(config, c.recorded);
        uint8_t answer[64];
        uint32_t length = sizeof answer;
        // The capacity of 64 exceeds the 13 bytes of the answer, so the length that comes back is
        // the real one and not a limit.
        ASSERT_EQ(BRIQResetCard(handle_, answer, &length), BRIQ_OK);
        EXPECT_EQ(Commands(d_), c.commands);
        EXPECT_EQ(length, c.answer);
        if (c.answer == 13) {
            EXPECT_EQ(Bytes(answer, answer + 13), Atr13());
        }
        EXPECT_EQ(Recorded(), c.stored);
        EXPECT_EQ(PosixClockSleptMs(), c.sleptMs);
        BRIQDisconnectDev(handle_);
        // Keeps TearDown from disconnecting the same handle again. The drive is then taken out of
        // drives_ and detached, because the next row attaches its own as E.
        handle_ = nullptr;
        drives_.pop_back();
        DetachSimCard(d_);
    }
}

TEST_F(ResetTest, WarmResetBlocksAreExact) {
    Connect(SimConfig(MakeCardState(true, 0, 3)), 3);
    ASSERT_EQ(BRIQResetCard(handle_, nullptr, nullptr), BRIQ_OK);
    std::vector<briqsim::CommandRecord> log = Log(d_);
    ASSERT_EQ(log.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        // The command block starts behind the 16-byte marker. b[3] is the command, b[5] the
        // payload length and b[16] the first payload byte.
        const uint8_t* b = log[i].sector.data() + 16;
        EXPECT_EQ(b[0], 1);
        EXPECT_EQ(b[3], i == 0 ? 0x40 : 0x41);
        EXPECT_EQ(b[4], 0);
        EXPECT_EQ(b[5], 1);
        // Command 0x40 carries the single byte 0x41, which is also the number of the second
        // command; that one carries 0x27.
        EXPECT_EQ(b[16], i == 0 ? 0x41 : 0x27);
        EXPECT_EQ(b[17], 0);
    }
    // Each block has its own sequence number.
    EXPECT_NE(memcmp(log[0].sector.data() + 22, log[1].sector.data() + 22, 2), 0);
}

TEST_F(ResetTest, AnswerSizeRule) {
    briqsim::MediumConfig config = SimConfig(MakeCardState(true, 0, 0));
    config.card.atr = Atr13();
    Connect(config, 0);
    uint8_t answer[8];
    uint32_t length = sizeof answer;
    // The card has been reset by the time the answer proves too long. The call reports the needed
    // 13 in length, and calling again with a larger buffer resets the card once more.
    EXPECT_EQ(BRIQResetCard(handle_, answer, &length), BRIQ_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 13u);
    EXPECT_EQ(PosixClockSleptMs(), 0u);  // a caller-side error: no pause
    length = 0;
    // A null buffer with a length asks for the size only, so a capacity of 0 is no error here.
    EXPECT_EQ(BRIQResetCard(handle_, nullptr, &length), BRIQ_OK);
    EXPECT_EQ(length, 13u);
    EXPECT_EQ(BRIQResetCard(handle_, nullptr, nullptr), BRIQ_OK);
    // Without a length nothing is reported, not even into a buffer given.
    memset(answer, '#', sizeof answer);
    EXPECT_EQ(BRIQResetCard(handle_, answer, nullptr), BRIQ_OK);
    EXPECT_EQ(answer[0], '#');
    EXPECT_EQ(Commands(d_), (Bytes{0x01, 0x01, 0x01, 0x01}));  // each call reset the card
}

TEST_F(ResetTest, AnswerLongerThanSixtyFourBytesIsRefused) {
    briqsim::MediumConfig config = SimConfig(MakeCardState(true, 0, 0));
    // One byte over the limit. The caller's 128 bytes would hold it, so the refusal does not
    // depend on the capacity, and it leaves both the length and the recorded type alone.
    config.card.atr = Bytes(65, 0x3B);
    Connect(config, 0);
    uint8_t answer[128];
    uint32_t length = sizeof answer;
    EXPECT_EQ(BRIQResetCard(handle_, answer, &length), BRIQ_ERR_BAD_RESPONSE);
    EXPECT_EQ(length, sizeof answer);
    EXPECT_EQ(Recorded(), 0u);
    EXPECT_EQ(PosixClockSleptMs(), 500u);
}

TEST_F(ResetTest, FailuresPauseAndKeepTheRecordedType) {
    Connect(SimConfig(MakeCardState(true, 0, 0)), 0);
    briqsim::CardKnobs knobs;
    // Unlike 0xE0, this status ends the reset. It comes back added to BRIQ_ERR_CARD_STATUS.
    knobs.forcedStatus = 0x6F;
    briqsim::SetCardKnobs(d_->medium, knobs);
    EXPECT_EQ(BRIQResetCard(handle_, nullptr, nullptr), BRIQ_ERR_CARD_STATUS + 0x6F);
    EXPECT_EQ(PosixClockSleptMs(), 500u);
    EXPECT_EQ(Recorded(), 0u);
    SetIoType(handle_, 3);
    PosixClockResetCounters();
    EXPECT_EQ(BRIQResetCard(handle_, nullptr, nullptr), BRIQ_ERR_CARD_STATUS + 0x6F);
    // Type 3 takes the warm path, which sleeps 300 ms before its first command fails; the pause
    // after a failure adds 500. The two 100 ms waits of a successful warm reset are not reached.
    EXPECT_EQ(PosixClockSleptMs(), 300u + 500);
    EXPECT_EQ(BRIQResetCard(reinterpret_cast<BRIQ_HANDLE>(0x77), nullptr, nullptr),
              BRIQ_ERR_FAILED);
}

TEST_F(ResetTest, ControllerQueriesFollowTheSizeRule) {
    briqsim::MediumConfig config = SimConfig(MakeCardState(true, 0, 0));
    config.card.firmware = {'F', 'W', ' ', '2', '.', '0', '1'};
    config.card.flashId = {0xEC, 0xD3, 0x51, 0x95};
    Connect(config, 1);
    uint32_t length = 0;
    ASSERT_EQ(BRIQGetFirmwareVer(handle_, nullptr, &length), BRIQ_OK);
    EXPECT_EQ(length, 7u);
    EXPECT_EQ(Commands(d_), (Bytes{0xFD}));  // sent for the size query too
    uint8_t buffer[16];
    // length still holds the 7 from the size query and now serves as the capacity, which is just
    // enough.
    ASSERT_EQ(BRIQGetFirmwareVer(handle_, buffer, &length), BRIQ_OK);
    EXPECT_EQ(Bytes(buffer, buffer + 7), config.card.firmware);
    // One byte short of the four: the call fails, but reports 4 so that the caller can retry.
    length = 3;
    EXPECT_EQ(BRIQGetFlashID(handle_, buffer, &length), BRIQ_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 4u);
    EXPECT_EQ(PosixClockSleptMs(), 0u);
    length = 4;
    ASSERT_EQ(BRIQGetFlashID(handle_, buffer, &length), BRIQ_OK);
    EXPECT_EQ(Bytes(buffer, buffer + 4), config.card.flashId);
    // These queries insist on a length and refuse before sending anything, whereas BRIQResetCard
    // accepts a null one.
    EXPECT_EQ(BRIQGetFlashID(handle_, buffer, nullptr), BRIQ_ERR_INVALID_PARAMETER);
    EXPECT_EQ(BRIQGetFirmwareVer(handle_, buffer, nullptr), BRIQ_ERR_INVALID_PARAMETER);
    EXPECT_EQ(Commands(d_), (Bytes{0xFD, 0xFD, 0xFE, 0xFE}));  // not sent without a length
    briqsim::CardKnobs knobs;
    knobs.forcedStatus = 0x21;
    briqsim::SetCardKnobs(d_->medium, knobs);
    EXPECT_EQ(BRIQGetFirmwareVer(handle_, buffer, &length), BRIQ_ERR_CARD_STATUS + 0x21);
    EXPECT_EQ(PosixClockSleptMs(), 500u);
}

TEST_F(ResetTest, ControllerResetModes) {
    briqsim::MediumConfig config = SimConfig(MakeCardState(true, 0, 0));
    Connect(config, 0);
    EXPECT_EQ(BRIQResetController(handle_, BRIQ_RESET_CONTROLLER), BRIQ_OK);
    EXPECT_EQ(Commands(d_), (Bytes{0xFF}));
    briqsim::ClearCommandLog(d_->medium);
    EXPECT_EQ(BRIQResetController(handle_, BRIQ_RESET_CONTROLLER_AND_CARD), BRIQ_OK);
    EXPECT_EQ(Commands(d_), (Bytes{0xFF, 0x01}));
    // The card reset ran as for an unknown type and recorded what it learned.
    EXPECT_EQ(Recorded(), 1u);
    // A failing controller reset is followed by the card reset all the same.
    briqsim::CardKnobs knobs;
    knobs.controllerResetStatus = 0x33;
    briqsim::SetCardKnobs(d_->medium, knobs);
    briqsim::ClearCommandLog(d_->medium);
    PosixClockResetCounters();
    // With type 1 the card reset is a lone 0x01 without sleeps, so the 500 ms counted below come
    // from the failed controller reset alone.
    SetIoType(handle_, 1);
    // The result is that of the card reset. The controller's 0x33 leaves no trace but the pause;
    // the same status is returned when only the controller is reset, as below.
    EXPECT_EQ(BRIQResetController(handle_, BRIQ_RESET_CONTROLLER_AND_CARD), BRIQ_OK);
    EXPECT_EQ(Commands(d_), (Bytes{0xFF, 0x01}));
    EXPECT_EQ(PosixClockSleptMs(), 500u);
    PosixClockResetCounters();
    EXPECT_EQ(BRIQResetController(handle_, BRIQ_RESET_CONTROLLER), BRIQ_ERR_CARD_STATUS + 0x33);
    EXPECT_EQ(PosixClockSleptMs(), 500u);
}

TEST_F(ResetTest, LongCommandModeBlocks) {
    Connect(SimConfig(MakeCardState(true, 0, 0)), 1);
    int32_t mode = 0;
    uint32_t offset = 0;
    uint32_t ioType = 0;
    // Fetches the access mode and offset of the connected handle, since SetLongCommandMode takes
    // these and the type as arguments instead of looking them up.
    ASSERT_EQ(GetDeviceChannel(handle_, &mode, &offset, &ioType), BRIQ_OK);
    ASSERT_EQ(SetLongCommandMode(handle_, mode, offset, 1, 1), BRIQ_OK);
    briqsim::CardStatus status;
    briqsim::GetCardStatus(d_->medium, &status);
    EXPECT_TRUE(status.longCommandMode);
    std::vector<briqsim::CommandRecord> log = Log(d_);
    ASSERT_EQ(log.size(), 1u);
    const uint8_t* b = log[0].sector.data() + 16;
    EXPECT_EQ(b[0], 0);
    EXPECT_EQ(b[3], 0xEC);
    EXPECT_EQ(b[5], 3);
    // Three payload bytes, as b[5] says. For type 1, switching on sends 0xFF three times under
    // command 0xEC.
    EXPECT_EQ(Bytes(b + 16, b + 19), (Bytes{0xFF, 0xFF, 0xFF}));
    ASSERT_EQ(SetLongCommandMode(handle_, mode, offset, 1, 0), BRIQ_OK);
    briqsim::GetCardStatus(d_->medium, &status);
    EXPECT_FALSE(status.longCommandMode);
    // The 0xEE form, for any other type (the card refuses it as the wrong
    // family here, but the block is what goes out).
    briqsim::ClearCommandLog(d_->medium);
    PosixClockResetCounters();
    SetLongCommandMode(handle_, mode, offset, 4, 0);
    log = Log(d_);
    ASSERT_EQ(log.size(), 1u);
    b = log[0].sector.data() + 16;
    EXPECT_EQ(b[0], 1);
    EXPECT_EQ(b[3], 0xEE);
    EXPECT_EQ(b[5], 3);
    // Type 4 with the mode switched off sends 00 40 00 under command 0xEE.
    EXPECT_EQ(Bytes(b + 16, b + 19), (Bytes{0x00, 0x40, 0x00}));
    EXPECT_EQ(SetLongCommandMode(nullptr, mode, offset, 4, 0), BRIQ_ERR_INVALID_PARAMETER);
}

TEST_F(ResetTest, EveryAllocationFailureInTheCardExports) {
    // Type 3 makes the reset export go through both warm steps, so allocations in the second one
    // are hit too.
    briqsim::MediumConfig config = SimConfig(MakeCardState(true, 0, 3));
    Connect(config, 3);
    struct Export {
        const char* name;
        int32_t (*call)(BRIQ_HANDLE);
    } exports[] = {
        {"reset", [](BRIQ_HANDLE h) { return BRIQResetCard(h, nullptr, nullptr); }},
        {"firmware",
         [](BRIQ_HANDLE h) {
             uint8_t b[64];
             uint32_t n = sizeof b;
             return BRIQGetFirmwareVer(h, b, &n);
         }},
        {"controller", [](BRIQ_HANDLE h) { return BRIQResetController(h, 2); }},
    };
    for (const Export& e : exports) {
        // Fails the first allocation, then the second, and so on until the call succeeds because
        // the failing one lies past its last. An export with three allocations would fail for n =
        // 1 to 3 and end the loop at 4. Each round must leave no live allocation and no extra
        // handle, whether it succeeds or not.
        for (int n = 1;; ++n) {
            SCOPED_TRACE(std::string(e.name) + " allocation " + std::to_string(n));
            int handles = PosixHandleCount();
            FailAllocationAt(n);
            int32_t rc = e.call(handle_);
            int live = LiveAllocations();
            StopAllocationFaults();
            EXPECT_EQ(live, 0);
            EXPECT_EQ(PosixHandleCount(), handles);
            if (rc == BRIQ_OK) {
                break;
            }
            EXPECT_EQ(rc, BRIQ_ERR_NO_MEMORY);
            // Stops the test if an export still fails at n = 20, where the loop might otherwise
            // run for ever. An export that comes to need more allocations needs a higher bound.
            ASSERT_LT(n, 20);
        }
    }
}

}  // namespace
