// SPDX-License-Identifier: BSD-3-Clause
// Controller behaviour as a host sees it through a mailbox: command sectors written, response
// sectors read back.
#include "sim_test_util.h"

namespace {

using namespace simtest;
using briqsim::CardKnobs;
using briqsim::MediumConfig;

// ---- Behaviour that must hold for both mailboxes ---------------------------------------------

class MailboxTest : public SimTest, public ::testing::WithParamInterface<Box> {};

TEST_P(MailboxTest, AnswersProbeAndKeepsTheAnswerUntilTheNextCommand) {
    Start({}, GetParam());
    Bytes probe = Block(0, 0xFD, 0x1234, {});
    SectorBytes r = Exchange(probe);
    EXPECT_TRUE(HasResponseMarker(r));
    EXPECT_EQ(State(r), 0x80);
    EXPECT_EQ(Status(r), 0);
    EXPECT_EQ(Sequence(r), 0x1234);
    EXPECT_EQ(Pid(r), kPid);
    EXPECT_EQ(Data(r), Bytes({'S', 'I', 'M', ' ', '1', '.', '0', '0'}));
    // Reading does not use up the answer; it stays in the first sector until another write there
    // or another command replaces it.
    EXPECT_EQ(ReadSector(), r) << "a stale answer reads the same";

    SectorBytes r2 = Exchange(Block(0, 0xFE, 0x1235, {}));
    EXPECT_EQ(Sequence(r2), 0x1235);
    EXPECT_EQ(Data(r2), Bytes({0x4B, 0x53, 0x10, 0x00, 0x20, 0x01}));
}

TEST_P(MailboxTest, LogsEveryCommandSectorWithItsOffset) {
    Start({}, GetParam());
    SectorBytes a = CommandSector(Block(0, 0xFD, 1, {}));
    // The final 0 makes the header announce no payload although a byte follows, which is why this
    // command is refused with 0x83 below. It must be logged all the same.
    SectorBytes b = CommandSector(Block(0, 0xFD, 2, {0x42}, 0));  // junk behind the header
    Send(Block(0, 0xFD, 1, {}));
    Send(Block(0, 0xFD, 2, {0x42}, 0), 3 * 512);
    Bytes data(512, 0x5A);  // not a command: not logged
    WriteAt(1024, data.data(), data.size());

    std::vector<briqsim::CommandRecord> log;
    ASSERT_EQ(briqsim::GetCommandLog(medium_, &log), briqsim::kOk);
    ASSERT_EQ(log.size(), 2u);
    // Each log record names the mailbox it came through, so the expected kind follows the test
    // parameter.
    const auto kind =
        GetParam() == Box::kFile ? briqsim::MailboxKind::kFile : briqsim::MailboxKind::kVolume;
    EXPECT_EQ(log[0].mailbox, kind);
    EXPECT_EQ(log[0].offset, 0u);
    EXPECT_EQ(log[0].sector, a);
    EXPECT_EQ(log[1].offset, 3u * 512);
    EXPECT_EQ(log[1].sector, b);
    // The command was written to the fourth sector, but its answer is read from the first: answers
    // appear at offset 0 wherever the command landed.
    EXPECT_EQ(Status(ReadSector()), 0x83) << "the second command was answered, and refused";

    ASSERT_EQ(briqsim::ClearCommandLog(medium_), briqsim::kOk);
    // The vector still holds two records at this point, so the call has to replace its content and
    // not append to it.
    ASSERT_EQ(briqsim::GetCommandLog(medium_, &log), briqsim::kOk);
    EXPECT_TRUE(log.empty());
}

TEST_P(MailboxTest, OrdinaryDataIsStoredAndReplacesTheAnswer) {
    Start({}, GetParam());
    Exchange(Block(0, 0xFD, 1, {}));
    Bytes data(512);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<uint8_t>(i);
    }
    // Offset 2048 is outside the first sector, so the block is simply stored and the probe's
    // answer remains readable at offset 0.
    WriteAt(2048, data.data(), data.size());
    EXPECT_TRUE(HasResponseMarker(ReadSector())) << "data elsewhere leaves the answer";
    SectorBytes s = ReadSector(2048);
    EXPECT_TRUE(std::equal(s.begin(), s.end(), data.begin()));

    // Without a command in it, a write to the first sector ends the answer and reads back as plain
    // data. A host can thus restore what the sector held before.
    WriteAt(0, data.data(), data.size());
    s = ReadSector();
    EXPECT_TRUE(std::equal(s.begin(), s.end(), data.begin())) << "a saved sector put back";
}

INSTANTIATE_TEST_SUITE_P(BothMailboxes, MailboxTest, ::testing::Values(Box::kFile, Box::kVolume),
                         [](const auto& info) {
                             return info.param == Box::kFile ? "File" : "Volume";
                         });

TEST_F(SimTest, SeveralCommandSectorsInOneWriteAreAnsweredInOrder) {
    Start();
    SectorBytes two[2] = {CommandSector(Block(0, 0xFE, 7, {})),
                          CommandSector(Block(0, 0xFD, 8, {}))};
    WriteAt(0, two[0].data(), 1024);
    // Only the later answer remains visible. Its length of 8 is the probe's version text, where
    // the 0xFE command before it would have given 6.
    SectorBytes r = ReadSector();
    EXPECT_EQ(Sequence(r), 8);
    EXPECT_EQ(DataLength(r), 8);
    std::vector<briqsim::CommandRecord> log;
    briqsim::GetCommandLog(medium_, &log);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1].offset, 512u);
}

// ---- Probe and priming -----------------------------------------------------------------------

TEST_F(SimTest, ProbeNamesTheIoFileOnVariantCardsOnly) {
    struct Case {
        uint8_t state;
        bool named;
    };
    // Naming does not depend on the active bit, since 0x26 has bit 7 clear and is still named.
    // With the low digit 6, bit 4 alone (0x96) or bit 5 alone (0xA6, 0x26) gives the name, but
    // both together (0xB6) do not.
    for (Case c : {Case{0x80, false}, Case{0x96, true}, Case{0xA6, true}, Case{0x26, true},
                   Case{0xB6, false}}) {
        SCOPED_TRACE(c.state);
        MediumConfig cfg;
        cfg.card.stateByte = c.state;
        cfg.card.primed = true;
        Start(cfg);
        SectorBytes r = Exchange(Block(0, 0xFD, 1, {}));
        EXPECT_EQ(State(r), c.state);
        EXPECT_EQ(std::string(r.begin() + 32, r.begin() + 40), "SIM 1.00");
        // The answer's data starts at byte 32: eight bytes of version text, then twelve for the
        // name. When the name is present the length is 8 + 12 = 20; otherwise the field stays
        // zero.
        std::string name(r.begin() + 40, r.begin() + 52);
        EXPECT_EQ(name, c.named ? "SMART_IO.CRD" : std::string(12, '\0'));
        EXPECT_EQ(DataLength(r), c.named ? 20 : 8);
        // Bytes 29 and 30 are the priming indicator. Since the configuration declares the card
        // primed, it is set from the first answer on, whether or not a name is given.
        EXPECT_EQ(r[29], 0x50);
        EXPECT_EQ(r[30], 0x01);
        briqsim::DestroyMedium(medium_);
        // Each pass starts a medium of its own. Clearing the pointer keeps the fixture from
        // holding on to a destroyed one after the last pass.
        medium_ = nullptr;
    }
}

TEST_F(SimTest, ElevenPrimingWritesSetTheIndicator) {
    MediumConfig cfg;
    cfg.card.stateByte = 0xA6;
    cfg.card.ioFileName = "OTHER.NAME";
    Start(cfg);
    SectorBytes r = Exchange(Block(0, 0xFD, 1, {}));
    EXPECT_EQ(r[29], 0);
    EXPECT_EQ(r[30], 0);
    // The explicit length of 12 keeps the two padding zeros, where a plain C string would end
    // after the ten characters of the name.
    EXPECT_EQ(std::string(r.begin() + 40, r.begin() + 52), std::string("OTHER.NAME\0\0", 12));

    Bytes priming = Block(0, 0xFD, 2, {});
    // This byte turns an ordinary probe into a priming write. Other nonzero values are not taken:
    // RefusesMalformedCommandBlocks sees 0x41 refused with 0x82.
    priming[12] = 0x42;
    // The writes go to offsets 0, 1024 and so on up to 10240, with the same sequence number
    // throughout, so neither a changed offset nor a repeated sequence restarts the count. The
    // indicator must stay clear for ten writes and appear in the answer to the eleventh.
    for (int k = 0; k < 11; ++k) {
        Send(priming, k * 1024);
        r = ReadSector();
        EXPECT_EQ(Status(r), 0);
        EXPECT_EQ(Sequence(r), 2);
        bool done = k == 10;
        EXPECT_EQ(r[29], done ? 0x50 : 0) << "after write " << k + 1;
        EXPECT_EQ(r[30], done ? 0x01 : 0);
    }
    EXPECT_TRUE(CardStatus().primed);
    EXPECT_EQ(CardStatus().primingWritesSeen, 11u);
    // A plain probe without the parameter shows that the indicator belongs to the card and not
    // just to the last priming answer.
    r = Exchange(Block(0, 0xFD, 3, {}));
    EXPECT_EQ(r[29], 0x50);
}

// ---- Controller commands ---------------------------------------------------------------------

TEST_F(SimTest, LongCommandModeFollowsItsSwitch) {
    Start();
    // These are the two accepted payloads. 0xEC is used here to turn the mode on, while 0xEE takes
    // either payload and goes in both directions.
    const Bytes on = {0xFF, 0xFF, 0xFF}, off = {0x00, 0x40, 0x00};
    EXPECT_EQ(Status(Exchange(Block(0, 0xEC, 1, on))), 0);
    EXPECT_TRUE(CardStatus().longCommandMode);
    EXPECT_EQ(Status(Exchange(Block(1, 0xEE, 2, off))), 0);
    EXPECT_FALSE(CardStatus().longCommandMode);
    // The mode is turned on again so that the refused payload and the reset that follow both have
    // something to change.
    EXPECT_EQ(Status(Exchange(Block(1, 0xEE, 3, on))), 0);
    EXPECT_TRUE(CardStatus().longCommandMode);
    // An unknown payload is refused with 0x85 and must not touch the mode.
    EXPECT_EQ(Status(Exchange(Block(1, 0xEE, 4, {0x01, 0x02, 0x03}))), 0x85);
    EXPECT_TRUE(CardStatus().longCommandMode);
    EXPECT_EQ(Status(Exchange(Block(0, 0xFF, 5, {}))), 0);
    EXPECT_FALSE(CardStatus().longCommandMode) << "a controller reset ends the mode";
}

TEST_F(SimTest, ControllerResetCanFail) {
    MediumConfig cfg;
    cfg.knobs.controllerResetStatus = 0x6F;
    Start(cfg);
    SectorBytes r = Exchange(Block(0, 0xFF, 9, {}));
    // The configured status replaces success, but the answer still carries the sequence number of
    // the command.
    EXPECT_EQ(Status(r), 0x6F);
    EXPECT_EQ(Sequence(r), 9);
}

TEST_F(SimTest, RefusesMalformedCommandBlocks) {
    Start();
    // Takes the block by value, so each case alters its own copy. A position behind the end grows
    // the block with zeros first, which keeps the write in bounds.
    auto withByte = [](Bytes b, size_t at, uint8_t v) {
        if (b.size() <= at) {
            b.resize(at + 1, 0);
        }
        b[at] = v;
        return b;
    };
    struct Case {
        const char* what;
        Bytes block;
        uint8_t status;
    };
    // The status tells which check failed: 0x81 an unknown code, 0x82 a header field, 0x83 bytes
    // behind the announced payload, 0x84 the frame kind and 0x85 the payload's content. The two
    // 0xC0 cases differ only in the code byte: with 0x00 the frame itself is refused, with 0x08
    // the code is.
    const Case cases[] = {
        {"unknown code", Block(0, 0x99, 1, {}), 0x81},
        {"type-4 frame on a type-1 card", withByte(Block(1, 0x00, 1, {}), 1, 0xC0), 0x84},
        {"type-4 frame kind with a command code", withByte(Block(1, 0x08, 1, {}), 1, 0xC0), 0x81},
        {"reserved byte", withByte(Block(0, 0xFD, 1, {}), 2, 1), 0x82},
        {"parameter byte", withByte(Block(0, 0xFE, 1, {}), 14, 1), 0x82},
        {"probe parameter other than B", withByte(Block(0, 0xFD, 1, {}), 12, 0x41), 0x82},
        {"selector of 0xFE", Block(1, 0xFE, 1, {}), 0x82},
        {"selector of 0xEE", Block(0, 0xEE, 1, {0xFF, 0xFF, 0xFF}), 0x82},
        {"selector of 0x40", Block(0, 0x40, 1, {0x41}), 0x82},
        {"payload length of 0xEC", Block(0, 0xEC, 1, {0xFF, 0xFF}), 0x82},
        {"bytes behind the payload", Block(0, 0x01, 1, {0x00, 0x07}, 0), 0x83},
        {"warm reset payload", Block(1, 0x40, 1, {0x27}), 0x85},
    };
    for (const Case& c : cases) {
        SectorBytes r = Exchange(c.block);
        EXPECT_EQ(Status(r), c.status) << c.what;
        // A refusal must still carry the caller's sequence number and process id, or a host could
        // not match it to its command.
        EXPECT_EQ(Sequence(r), 1) << c.what;
        EXPECT_EQ(Pid(r), kPid) << c.what;
    }
    // Some of the refused blocks carry the reset codes 0x01 and 0x40, so the counters prove that
    // nothing was carried out before the checks were done.
    EXPECT_EQ(CardStatus().coldResets, 0u);
    EXPECT_EQ(CardStatus().warmResets, 0u);
}

// ---- Resets ----------------------------------------------------------------------------------

TEST_F(SimTest, ColdResetActivatesAndAnswersWithTheAtr) {
    MediumConfig cfg;
    cfg.card.stateByte = 0x00;
    Start(cfg);
    // A probe reports the inactive state without changing it; only the reset below sets bit 7.
    EXPECT_EQ(State(Exchange(Block(0, 0xFD, 1, {}))), 0x00);
    SectorBytes r = Exchange(Block(0, 0x01, 2, {}));
    EXPECT_EQ(Status(r), 0);
    EXPECT_EQ(State(r), 0x80);
    Bytes atr = Data(r);
    ASSERT_EQ(atr.size(), 14u);
    EXPECT_EQ(atr[0], 0x3B);
    uint8_t check = 0;
    // The XOR skips the initial byte 0x3B and runs through the check byte at the end, which is
    // chosen to bring the result to 0.
    for (size_t i = 1; i < atr.size(); ++i) {
        check ^= atr[i];
    }
    EXPECT_EQ(check, 0) << "T=1 is offered, so the check byte must balance";
    EXPECT_EQ(CardStatus().coldResets, 1u);
}

TEST_F(SimTest, ResetCanChangeTheCardState) {
    // The bytes run from 0xC0 to 0xFF and do not form a real ATR. They show that a configured one
    // is passed through unparsed at its full 64 bytes.
    Bytes atr(64);
    for (size_t i = 0; i < atr.size(); ++i) {
        atr[i] = static_cast<uint8_t>(0xC0 + i);
    }
    MediumConfig cfg;
    cfg.card.stateByte = 0x00;
    cfg.card.atr = atr;
    cfg.knobs.stateAfterReset = 0x83;
    Start(cfg);
    SectorBytes r = Exchange(Block(0, 0x01, 1, {}));
    EXPECT_EQ(State(r), 0x83);
    EXPECT_EQ(Data(r), atr);
    // A later probe sees the same state, so the knob changes the card itself and not just the
    // reset's answer.
    EXPECT_EQ(State(Exchange(Block(0, 0xFD, 2, {}))), 0x83);
}

TEST_F(SimTest, ColdResetPendingIsCompletedByTheWarmResetSteps) {
    MediumConfig cfg;
    cfg.card.stateByte = 0x03;
    // With this status the cold reset is left pending: no ATR is returned, bit 7 stays clear and
    // the reset is not counted.
    cfg.knobs.coldResetStatus = 0xE0;
    Start(cfg);
    SectorBytes r = Exchange(Block(0, 0x01, 1, {}));
    EXPECT_EQ(Status(r), 0xE0);
    EXPECT_EQ(DataLength(r), 0);
    EXPECT_EQ(State(r), 0x03) << "not reset yet";

    // The first step activates the card, taking the state from 0x03 to 0x83, and returns no ATR.
    r = Exchange(Block(1, 0x40, 2, {0x41}));
    EXPECT_EQ(Status(r), 0);
    EXPECT_EQ(State(r), 0x83);
    EXPECT_EQ(DataLength(r), 0);
    r = Exchange(Block(1, 0x41, 3, {0x27}));
    EXPECT_EQ(Status(r), 0);
    // 0x41 is the payload of the first step, not of this one, so the second step refuses it.
    EXPECT_EQ(Status(Exchange(Block(1, 0x41, 4, {0x41}))), 0x85);
    EXPECT_EQ(CardStatus().coldResets, 0u);
    // Both steps together count as one warm reset, and the refused attempt adds nothing.
    EXPECT_EQ(CardStatus().warmResets, 1u);
}

// ---- Knobs -----------------------------------------------------------------------------------

TEST_F(SimTest, BusyRepliesCountReadsOfTheFirstSector) {
    MediumConfig cfg;
    cfg.knobs.busyReplies = 3;
    Start(cfg);
    Send(Block(0, 0xFE, 0x0101, {}));
    for (int i = 0; i < 3; ++i) {
        SectorBytes r = ReadSector();
        EXPECT_TRUE(HasResponseMarker(r));
        EXPECT_EQ(Status(r), 0x60) << "read " << i;
        EXPECT_EQ(Sequence(r), 0x0101);
        EXPECT_EQ(DataLength(r), 0);
        ReadSector(512);  // other sectors are not polls
    }
    SectorBytes r = ReadSector();
    EXPECT_EQ(Status(r), 0);
    EXPECT_EQ(DataLength(r), 6);
    EXPECT_EQ(Status(ReadSector()), 0) << "the answer stays";
    // Exchange returns what it reads without waiting out busy replies, so this 0x60 is the first
    // of three new ones.
    EXPECT_EQ(Status(Exchange(Block(0, 0xFE, 2, {}))), 0x60) << "each command starts over";
}

TEST_F(SimTest, AnswerDelayRunsOnTheVirtualClock) {
    MediumConfig cfg;
    cfg.knobs.answerDelayUs = 5000;
    cfg.knobs.busyReplies = 1;
    Start(cfg);
    Send(Block(0, 0xFD, 1, {}));
    // The clock stands still here, so these polls cannot end the delay. They do not use up the one
    // owed busy reply either.
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(Status(ReadSector()), 0x60);
    }
    now_ += 4999;
    EXPECT_EQ(Status(ReadSector()), 0x60);
    // At exactly 5000 microseconds the delay is over. The first read then delivers the owed busy
    // reply and the second one the answer.
    now_ += 1;
    EXPECT_EQ(Status(ReadSector()), 0x60) << "then the busy reply owed";
    EXPECT_EQ(Status(ReadSector()), 0);
}

TEST_F(SimTest, CardThatStaysBusyOrNeverAnswers) {
    Start();
    CardKnobs k;
    k.alwaysBusy = true;
    SetKnobs(k);
    Send(Block(0, 0xFD, 1, {}));
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(Status(ReadSector()), 0x60);
    }
    // The answer was held back, not lost: clearing the knob reveals it without sending the command
    // again.
    SetKnobs({});
    EXPECT_EQ(Status(ReadSector()), 0);

    // Resetting the knobs first drops alwaysBusy, so that neverAnswer acts alone.
    k = {};
    k.neverAnswer = true;
    SetKnobs(k);
    SectorBytes cmd = CommandSector(Block(0, 0xFE, 2, {}));
    WriteAt(0, cmd.data(), cmd.size());
    // There is no response marker to find here; the host reads back its own command, which differs
    // from a busy reply.
    EXPECT_EQ(ReadSector(), cmd) << "the command as written";
    EXPECT_EQ(ReadSector(), cmd);
    SetKnobs({});
    // As with the busy card, the command was processed and its answer appears once the knob is
    // cleared.
    EXPECT_EQ(Sequence(ReadSector()), 2);
}

TEST_F(SimTest, ForeignIdsAndForcedStatusShapeTheAnswer) {
    Start();
    CardKnobs k;
    k.answerPid = 0xCAFEF00D;
    k.answerSequence = 0x7777;
    k.forcedStatus = 0x6A;
    k.busyReplies = 1;
    SetKnobs(k);
    Send(Block(0, 0xFE, 5, {}));
    // The forced status applies to the final answer only; a busy reply keeps 0x60.
    SectorBytes busy = ReadSector();
    EXPECT_EQ(Status(busy), 0x60);
    SectorBytes r = ReadSector();
    EXPECT_EQ(Status(r), 0x6A);
    EXPECT_EQ(Pid(r), 0xCAFEF00Du);
    EXPECT_EQ(Sequence(r), 0x7777);
    // Forcing an error status leaves the command's six data bytes in place.
    EXPECT_EQ(DataLength(r), 6);

    SetKnobs({});
    r = Exchange(Block(0, 0xFE, 6, {}));
    EXPECT_EQ(Status(r), 0);
    EXPECT_EQ(Pid(r), kPid);
    EXPECT_EQ(Sequence(r), 6);
}

TEST_F(SimTest, InactiveCardAnswersDataCommandsWithBitSevenClear) {
    for (int type : {1, 2, 3}) {
        SCOPED_TRACE(type);
        // The state bytes 0, 1 and 3 stand for types 1, 2 and 3 with bit 7 clear.
        const uint8_t raw = type == 1 ? 0 : type == 2 ? 1 : 3;
        MediumConfig cfg;
        cfg.card.stateByte = raw;
        Start(cfg);
        // An update that must not reach the card.
        Bytes selectEf = {0x00, 0xA4, 0x00, 0x00, 0x02, 0x01, 0x01};
        SectorBytes r = Exchange(FrameFor(type, selectEf, 1));
        EXPECT_EQ(Status(r), 0);
        EXPECT_EQ(State(r), raw);
        EXPECT_TRUE(RawResponse(type, r).empty());
        // Type 3 frames bring three bytes of their own even when there is no card response inside,
        // so the length is not zero there.
        EXPECT_EQ(DataLength(r), type == 3 ? 3 : 0);

        // Setting bit 7 directly makes the card active without a reset, so what follows runs on
        // the same card session.
        ASSERT_EQ(briqsim::SetCardStateByte(medium_, 0x80 | raw), briqsim::kOk);
        EXPECT_EQ(Transmit({0x00, 0xB0, 0x00, 0x00, 0x01}, type), Sw(0x6986))
            << "nothing was selected while inactive";
        briqsim::DestroyMedium(medium_);
        medium_ = nullptr;
    }
}

}  // namespace
