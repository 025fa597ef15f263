// SPDX-License-Identifier: BSD-3-Clause
// Type-4 answers as the knobs shape them, the recovery command, long-command mode, the same card
// behind every IO type, and a medium without a controller.
#include "sim_test_util.h"

namespace {

using namespace simtest;
using briqsim::CardKnobs;
using briqsim::MediumConfig;
using briqsim::OfferedSector;
using briqsim::OfferPiece;
using briqsim::OfferStatus;

// Puts the card into the active IO type 4 state of the given variant and leaves the knobs at their
// defaults; tests that need a shaped answer set cfg.knobs afterwards, before Start.
MediumConfig Type4Card(Variant v) {
    MediumConfig cfg;
    cfg.card.stateByte = Type4State(v);
    return cfg;
}

// Echo of `raw - 2` data bytes, answered with `raw` bytes.
Bytes EchoAnswering(size_t raw) {
    const size_t nc = raw - 2;
    Bytes a = {
        0x80, 0x10, 0x00, 0x00, 0x00, static_cast<uint8_t>(nc >> 8), static_cast<uint8_t>(nc)};
    for (size_t i = 0; i < nc; ++i) {
        a.push_back(static_cast<uint8_t>(i * 3 + 1));
    }
    return a;
}
Bytes EchoAnswer(const Bytes& echo) {
    Bytes r(echo.begin() + 7, echo.end());
    r.insert(r.end(), {0x90, 0x00});
    return r;
}

// Four pieces in either streamed layout.
size_t FourPieces(Variant v) {
    // The chunked layout carries more per piece: 1000 bytes take three pieces there and four in
    // the base layout, as Type4KnobTest counts them. It therefore needs a longer answer to reach
    // four.
    return v == Variant::kBase ? 900 : 1500;
}

// The text becomes the suffix of the generated test names, so it must be unique for each variant
// and free of spaces and punctuation, or GoogleTest rejects it.
const char* VariantName(Variant v) {
    return v == Variant::kBase ? "Base" : v == Variant::kChunked ? "Chunked" : "Block";
}

std::vector<OfferedSector> Repeat(OfferedSector o, size_t n) {
    return std::vector<OfferedSector>(n, o);
}
std::vector<OfferedSector> Join(std::initializer_list<std::vector<OfferedSector>> parts) {
    std::vector<OfferedSector> all;
    for (const auto& p : parts) {
        all.insert(all.end(), p.begin(), p.end());
    }
    return all;
}

// For the variants that answer in numbered pieces spread over several sectors. The block variant
// is left out because it consumes an offering one entry per poll and is tested on its own below.
class StreamedTest : public SimTest, public ::testing::WithParamInterface<Variant> {};

TEST_P(StreamedTest, OfferingDecidesWhatEachReadSees) {
    const Variant v = GetParam();
    // One host read covers r sectors and uses up as many entries of a long offering, which is why
    // the cases below count their padding in multiples of r.
    const size_t r = DefaultReadSectors(v);
    const auto p1 = OfferPiece(1), p2 = OfferPiece(2), p3 = OfferPiece(3), p4 = OfferPiece(4);
    const auto err = OfferStatus(0x6A), busy = OfferStatus(0x60);
    struct Case {
        const char* what;
        // An empty list means no shaping: the card offers its pieces in order.
        std::vector<OfferedSector> offering;
        HostResult::Code code;
        int reads;
    };
    // The host takes pieces in ascending order only. With 1 3 2 4 the first read yields 1 and 2,
    // and the offering starts over in the second read, which yields 3 and 4. In the last two cases
    // 1 + (r - 1) sectors fill read one and 2r fill reads two and three, so pieces 2 to 4 first
    // appear in read four. A single busy sector at the end of read two is what turns kCardBusy
    // into kOk.
    const Case cases[] = {
        {"in order", {}, HostResult::kOk, 1},
        {"1 3 2 4: the skipped pieces come round again", {p1, p3, p2, p4}, HostResult::kOk, 2},
        {"a piece repeated", {p1, p2, p2, p3, p4}, HostResult::kOk, 1},
        {"error and busy sectors between pieces",
         {err, p1, busy, p2, err, p3, p4},
         HostResult::kOk,
         1},
        {"a piece dropped", {p1, p2, p4}, HostResult::kCardBusy, 4},
        {"only a piece the answer lacks", {OfferPiece(9)}, HostResult::kCardBusy, 4},
        {"first piece, two reads with nothing usable, then the rest",
         Join({{p1}, Repeat(err, r - 1), Repeat(err, 2 * r), {p2, p3, p4}}), HostResult::kCardBusy,
         4},
        {"the same with a busy sector closing the second read",
         Join({{p1}, Repeat(err, r - 1), Repeat(err, r - 1), {busy}, Repeat(err, r), {p2, p3, p4}}),
         HostResult::kOk, 4},
    };
    const Bytes echo = EchoAnswering(FourPieces(v));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh medium for each case starts the offering at its first entry, whatever the case
        // before had used up.
        MediumConfig cfg = Type4Card(v);
        cfg.knobs.offering = c.offering;
        Start(cfg);
        HostResult got = Transmit4(v, echo);
        EXPECT_EQ(got.code, c.code) << ::testing::PrintToString(got);
        EXPECT_EQ(got.reads, c.reads);
        // A failed exchange has no complete answer to compare, so the code and the read count are
        // the whole check there.
        if (c.code == HostResult::kOk) {
            EXPECT_EQ(got.response, EchoAnswer(echo));
        }
        briqsim::DestroyMedium(medium_);
        // The handle is dead after DestroyMedium; clearing it keeps a dangling pointer out of the
        // fixture.
        medium_ = nullptr;
    }
}

TEST_P(StreamedTest, OfferedSectorsCarryTheirPieceNumbersAndStatuses) {
    const Variant v = GetParam();
    MediumConfig cfg = Type4Card(v);
    cfg.knobs.offering = {OfferStatus(0x6A), OfferPiece(1), OfferPiece(3), OfferPiece(2)};
    Start(cfg);
    const uint16_t seq = NextSeq();
    WriteBytes(0, Type4Frame(v, EchoAnswering(FourPieces(v)), seq));
    const Bytes got = ReadAt(0, 5 * 512);
    const size_t mark = v == Variant::kBase ? 256 : 29;
    EXPECT_EQ(std::memcmp(&got[0], "RESPONSE*FROM*IO", 16), 0);
    EXPECT_EQ(got[19], 0x6A);
    EXPECT_NE(got[mark], 0x9F) << "a status sector carries no piece";
    EXPECT_EQ(got[512 + mark], 0x9F);
    EXPECT_EQ(got[1024 + 20], 3);
    EXPECT_EQ(got[1536 + 20], 2);
    for (size_t k = 0; k < 4; ++k) {
        EXPECT_EQ(Be16(&got[512 * k + 22]), seq);
    }
    EXPECT_NE(std::memcmp(&got[2048], "RESPONSE*FROM*IO", 16), 0)
        << "piece 4 is not offered, and behind the offer the mailbox reads as stored";
}

TEST_P(StreamedTest, IdleCardMakesNoProgress) {
    const Variant v = GetParam();
    MediumConfig cfg = Type4Card(v);
    // An idle card is not a busy one: its sector has the response marker and status 0 but no 0x9F,
    // so the host sees a valid header that brings it no further.
    cfg.knobs.stayIdle = true;
    Start(cfg);
    HostResult got = Transmit4(v, {0x00, 0x84, 0x00, 0x00, 0x08});
    EXPECT_EQ(got.code, HostResult::kCardBusy) << ::testing::PrintToString(got);
    EXPECT_EQ(got.reads, 4) << "the third idle read ends it";
    SectorBytes s = ReadSector();
    EXPECT_TRUE(HasResponseMarker(s));
    EXPECT_EQ(Status(s), 0);
    EXPECT_NE(s[v == Variant::kBase ? 256 : 29], 0x9F);
}

INSTANTIATE_TEST_SUITE_P(Variants, StreamedTest,
                         ::testing::Values(Variant::kBase, Variant::kChunked),
                         [](const auto& info) { return VariantName(info.param); });

TEST_F(SimTest, BlockOfferingIsOneEntryPerPoll) {
    MediumConfig cfg = Type4Card(Variant::kBlock);
    // Each poll sees the next entry: error, busy, then the block, hence three reads. The single
    // read after the exchange finds the error status again because the list has wrapped.
    cfg.knobs.offering = {OfferStatus(0x6A), OfferStatus(0x60), OfferPiece(1)};
    Start(cfg);
    const Bytes echo = EchoAnswering(700);  // a block of two sectors
    HostResult got = Transmit4(Variant::kBlock, echo);
    EXPECT_EQ(got.code, HostResult::kOk) << ::testing::PrintToString(got);
    EXPECT_EQ(got.reads, 3);
    EXPECT_EQ(got.response, EchoAnswer(echo));
    EXPECT_EQ(Status(ReadSector()), 0x6A) << "the entries come round again";

    CardKnobs k;
    k.offering = {OfferStatus(0x6A)};
    SetKnobs(k);
    EXPECT_EQ(Transmit4(Variant::kBlock, echo, 30).code, HostResult::kTimeout)
        << "an error status is never taken for the answer";
    // Resetting first drops the error offering, so that only the idle setting shapes the next
    // answer.
    k = {};
    k.stayIdle = true;
    SetKnobs(k);
    EXPECT_EQ(Transmit4(Variant::kBlock, echo, 30).code, HostResult::kTimeout);
    // An idle block card reports busy, whereas an idle streamed card reports status 0 without a
    // piece.
    EXPECT_EQ(Status(ReadSector()), 0x60);
}

TEST_F(SimTest, ShapedAnswersCountDown) {
    MediumConfig cfg = Type4Card(Variant::kBase);
    // Piece 2 is missing, so an answer shaped by this list cannot be completed. With shapedAnswers
    // at 1 that hits the first exchange only, and the second one succeeds although the list is
    // still set.
    cfg.knobs.offering = {OfferPiece(1), OfferPiece(3), OfferPiece(4)};
    cfg.knobs.shapedAnswers = 1;
    Start(cfg);
    const Bytes echo = EchoAnswering(FourPieces(Variant::kBase));
    EXPECT_EQ(Transmit4(Variant::kBase, echo).code, HostResult::kCardBusy);
    CardKnobs k;
    ASSERT_EQ(briqsim::GetCardKnobs(medium_, &k), briqsim::kOk);
    EXPECT_EQ(k.shapedAnswers, 0);
    EXPECT_EQ(k.offering.size(), 3u) << "the offering itself stays";
    HostResult got = Transmit4(Variant::kBase, echo);
    EXPECT_EQ(got.code, HostResult::kOk);
    EXPECT_EQ(got.response, EchoAnswer(echo));
}

// ---- The knobs of every IO type on type-4 answers -----------------------------------------------

class Type4KnobTest : public SimTest, public ::testing::WithParamInterface<Variant> {};

TEST_P(Type4KnobTest, EarlierKnobsShapeEveryPiece) {
    const Variant v = GetParam();
    const bool block = v == Variant::kBlock;
    const Bytes echo = EchoAnswering(1000);  // several pieces, or a two-sector block
    struct Case {
        const char* what;
        CardKnobs knobs;
        // The variants fail differently: a streamed read gives up after reads without progress,
        // while a block read keeps polling until it times out.
        HostResult::Code streamed, blockCode;
    };
    CardKnobs forced, sequence, pid, never, busy;
    forced.forcedStatus = 0x6A;
    sequence.answerSequence = 0x7777;
    pid.answerPid = 0xCAFEF00D;
    never.neverAnswer = true;
    busy.alwaysBusy = true;
    // A card that never answers leaves the command frame in the mailbox. The streamed host reads
    // that as a bad response, the block host as nothing to take yet. Foreign ids are refused as a
    // mismatch in both.
    const Case cases[] = {
        {"forced status", forced, HostResult::kCardBusy, HostResult::kTimeout},
        {"foreign sequence", sequence, HostResult::kMismatch, HostResult::kMismatch},
        {"foreign pid", pid, HostResult::kMismatch, HostResult::kMismatch},
        {"never answers", never, HostResult::kBadResponse, HostResult::kTimeout},
        {"always busy", busy, HostResult::kTimeout, HostResult::kTimeout},
    };
    Start(Type4Card(v));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The knobs must be in place before the frame is written, since they shape the answer to
        // that command. The medium is shared by all cases, so each call also replaces the knobs of
        // the case before.
        SetKnobs(c.knobs);
        // Taking the sequence number by hand lets the raw read and ReadType4 look at the answer to
        // one and the same command.
        const uint16_t seq = NextSeq();
        const Bytes frame = Type4Frame(v, echo, seq);
        WriteBytes(0, frame);
        const Bytes seen = ReadAt(0, DefaultReadSectors(v) * 512);
        HostResult got = ReadType4(v, seq, 30);
        EXPECT_EQ(got.code, block ? c.blockCode : c.streamed) << ::testing::PrintToString(got);
        if (c.knobs.neverAnswer) {
            // The mailbox still holds the frame byte for byte, so there are no answer headers to
            // check and the rest of the round is skipped.
            EXPECT_TRUE(std::equal(frame.begin(), frame.end(), seen.begin()));
            continue;
        }
        // Every piece, or the block's one header, carries what the knob says.
        const size_t pieces = block ? 1 : v == Variant::kBase ? 4 : 3;
        // Sector k starts at byte 512 * k. The second sector of a block is left out because it
        // holds data without a header.
        for (size_t k = 0; k < pieces; ++k) {
            const uint8_t* s = &seen[512 * k];
            // A negative value means the knob is off, so 0 counts as a status that can be forced.
            if (c.knobs.forcedStatus >= 0) {
                EXPECT_EQ(s[19], 0x6A) << "sector " << k;
            }
            if (c.knobs.answerSequence) {
                EXPECT_EQ(Be16(s + 22), 0x7777) << "sector " << k;
            }
            if (c.knobs.answerPid) {
                EXPECT_EQ(Le32(s + 24), 0xCAFEF00Du) << "sector " << k;
            }
        }
        // A busy answer is one sector long, even where the real answer would need several.
        if (c.knobs.alwaysBusy) {
            EXPECT_EQ(seen[19], 0x60);
            EXPECT_NE(std::memcmp(&seen[512], "RESPONSE*FROM*IO", 16), 0) << "no piece behind it";
        }
    }
    // Default knobs on the same medium show that none of the failed exchanges left the card unable
    // to answer.
    SetKnobs({});
    HostResult got = Transmit4(v, echo);
    EXPECT_EQ(got.code, HostResult::kOk);
    EXPECT_EQ(got.response, EchoAnswer(echo));
}

TEST_P(Type4KnobTest, BusyRepliesAndDelayComeBeforeTheAnswer) {
    const Variant v = GetParam();
    MediumConfig cfg = Type4Card(v);
    cfg.knobs.busyReplies = 2;
    Start(cfg);
    const Bytes echo = EchoAnswering(1000);
    HostResult got = Transmit4(v, echo);
    EXPECT_EQ(got.code, HostResult::kOk) << ::testing::PrintToString(got);
    EXPECT_EQ(got.reads, 3);
    EXPECT_EQ(got.response, EchoAnswer(echo));

    CardKnobs k;
    k.answerDelayUs = 3000;
    SetKnobs(k);
    const uint16_t seq = NextSeq();
    WriteBytes(0, Type4Frame(v, echo, seq));
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(Status(ReadSector()), 0x60);
    }
    now_ += 3000;
    got = ReadType4(v, seq, 5);
    EXPECT_EQ(got.code, HostResult::kOk);
    EXPECT_EQ(got.reads, 1);

    // Ids put in by the knobs go into headers only, never into a block's data.
    k = {};
    k.answerSequence = static_cast<uint16_t>(seq_ + 1);
    k.answerPid = kPid;
    SetKnobs(k);
    got = Transmit4(v, echo);
    EXPECT_EQ(got.code, HostResult::kOk);
    EXPECT_EQ(got.response, EchoAnswer(echo));
}

TEST_P(Type4KnobTest, InactiveCardAnswersWithoutRunningTheApdu) {
    const Variant v = GetParam();
    MediumConfig cfg = Type4Card(v);
    cfg.card.stateByte = Type4State(v, false);
    Start(cfg);
    // Selects file 01 01. The later read of one byte needs a selected file, so 69 86 proves that
    // this command did not reach the card's file system.
    const Bytes selectEf = {0x00, 0xA4, 0x00, 0x00, 0x02, 0x01, 0x01};
    HostResult got = Transmit4(v, selectEf);
    EXPECT_EQ(got.code, HostResult::kNotActive) << ::testing::PrintToString(got);
    ASSERT_EQ(briqsim::SetCardStateByte(medium_, Type4State(v)), briqsim::kOk);
    EXPECT_EQ(Transmit4(v, {0x00, 0xB0, 0x00, 0x00, 0x01}).response, Sw(0x6986))
        << "nothing was selected while inactive";
}

INSTANTIATE_TEST_SUITE_P(Variants, Type4KnobTest,
                         ::testing::Values(Variant::kBase, Variant::kChunked, Variant::kBlock),
                         [](const auto& info) { return VariantName(info.param); });

// ---- Recovery command ------------------------------------------------------------------------

class RecoveryTest : public SimTest, public ::testing::WithParamInterface<Variant> {};

TEST_P(RecoveryTest, StalledAnswerIsSentAgainWithoutRunningTheApduTwice) {
    const Variant v = GetParam();
    MediumConfig cfg = Type4Card(v);
    cfg.knobs.stayIdle = true;
    // Stalls one answer only; with more, the recovery below could stall as well.
    cfg.knobs.shapedAnswers = 1;
    Start(cfg);
    const Bytes challenge = {0x00, 0x84, 0x00, 0x00, 0x10};
    HostResult stalled = Transmit4(v, challenge, 30);
    // The exact code depends on the variant: a streamed read ends as busy, a block read times out.
    EXPECT_NE(stalled.code, HostResult::kOk);

    HostResult first = Transmit4(v, {briqsim::kRecoveryApdu});
    ASSERT_EQ(first.code, HostResult::kOk) << ::testing::PrintToString(first);
    // Sixteen challenge bytes and the two status bytes.
    ASSERT_EQ(first.response.size(), 18u);
    HostResult again = Transmit4(v, {briqsim::kRecoveryApdu});
    EXPECT_EQ(again.response, first.response) << "asked twice, sent twice";
    EXPECT_EQ(CardStatus().recoveries, 2u);
    // A new challenge must differ, which shows that the recovery repeated a kept answer and that
    // ordinary commands still run.
    HostResult next = Transmit4(v, challenge);
    EXPECT_NE(next.response, first.response);

    // The stalled answer was the card's first challenge: a type-1 card with the same seed agrees.
    briqsim::DestroyMedium(medium_);
    // The second card counts how often the first one drew a challenge. Had the recovery run the
    // command again, first.response would be the second challenge of the seed and the comparison
    // would fail.
    Start();
    EXPECT_EQ(Transmit(challenge), first.response);
    EXPECT_EQ(Transmit(challenge), next.response);
}

TEST_P(RecoveryTest, WithoutAnAnswerToRepeatTheByteGoesToTheCard) {
    const Variant v = GetParam();
    Start(Type4Card(v));
    const Bytes recovery = {briqsim::kRecoveryApdu};
    // With nothing to repeat, the single byte is handled as an APDU, which is too short and gets
    // 67 00. It does not count as a recovery.
    EXPECT_EQ(Transmit4(v, recovery).response, Sw(0x6700));
    EXPECT_EQ(CardStatus().recoveries, 0u);

    const Bytes selectMf = {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x3F, 0x00};
    struct Reset {
        const char* what;
        Bytes block;
    };
    for (const Reset& r : {Reset{"cold reset", Block(0, 0x01, 0, {})},
                           Reset{"warm reset", Block(1, 0x40, 0, {0x41})},
                           Reset{"controller reset", Block(0, 0xFF, 0, {})}}) {
        SCOPED_TRACE(r.what);
        // Gives the card an answer worth repeating in each round. Without the reset that follows,
        // the recovery byte would bring back 90 00 instead of 67 00.
        EXPECT_EQ(Transmit4(v, selectMf).response, Sw(0x9000));
        EXPECT_EQ(Status(Exchange(r.block)), 0);
        EXPECT_EQ(Transmit4(v, recovery).response, Sw(0x6700)) << "a reset forgets the answer";
    }
}

INSTANTIATE_TEST_SUITE_P(Variants, RecoveryTest,
                         ::testing::Values(Variant::kBase, Variant::kChunked, Variant::kBlock),
                         [](const auto& info) { return VariantName(info.param); });

TEST_F(SimTest, RecoveryByteIsAnOrdinaryApduOnSingleSectorFrames) {
    Start();
    // Leaves an answer that could be repeated, so the 67 00 below shows that the recovery byte has
    // no special meaning outside type-4 frames.
    EXPECT_EQ(Transmit({0x00, 0xA4, 0x00, 0x0C, 0x02, 0x3F, 0x00}), Sw(0x9000));
    EXPECT_EQ(Transmit({briqsim::kRecoveryApdu}), Sw(0x6700));
    EXPECT_EQ(CardStatus().recoveries, 0u);
}

// ---- Long-command mode -----------------------------------------------------------------------

TEST_F(SimTest, LongCommandModeIsRecordedWithEachSector) {
    Start(Type4Card(Variant::kBase));
    EXPECT_EQ(Status(Exchange(Block(1, 0xEE, 1, {0xFF, 0xFF, 0xFF}))), 0);
    const Bytes echo = EchoAnswering(600);
    HostResult got = Transmit4(Variant::kBase, echo);
    EXPECT_EQ(got.response, EchoAnswer(echo));
    EXPECT_EQ(Status(Exchange(Block(1, 0xEE, 2, {0x00, 0x40, 0x00}))), 0);
    EXPECT_FALSE(CardStatus().longCommandMode);

    std::vector<briqsim::CommandRecord> log;
    ASSERT_EQ(briqsim::GetCommandLog(medium_, &log), briqsim::kOk);
    std::vector<bool> modes;
    for (const auto& rec : log) {
        modes.push_back(rec.longCommandMode);
    }
    EXPECT_EQ(modes, std::vector<bool>({false, true, true, true, true}))
        << "switch on, three frame sectors, switch off";
}

// ---- One card behind every frame -------------------------------------------------------------

TEST_F(SimTest, SameScriptGetsTheSameAnswersOnEveryIoType) {
    const std::vector<Bytes> script = {
        {0x00, 0xA4, 0x04, 0x00, 0x08, 0xF0, 'K', 'O', 'L', 'V', 'S', 'I', 'M', 0x00},
        {0x00, 0xA4, 0x00, 0x00, 0x02, 0x01, 0x01, 0x00},
        {0x00, 0xB0, 0x00, 0x10, 0x20},
        {0x00, 0xD6, 0x00, 0x12, 0x04, 0xDE, 0xAD, 0xBE, 0xEF},
        {0x00, 0xB0, 0x00, 0x10, 0x08},
        {0x00, 0xB0, 0x01, 0x2C, 0x10},  // past the end of the 300 bytes: 6B 00
        {0x00, 0xB0, 0x01, 0x28, 0x10},  // four bytes left: 62 82
        {0x00, 0x84, 0x00, 0x00, 0x08},
        {0x80, 0x10, 0x00, 0x00, 0x03, 0x01, 0x02, 0x03, 0x00},
        {0x00, 0xA4, 0x00, 0x00, 0x02, 0x55, 0x55},
        {0x00, 0xCA, 0x00, 0x00, 0x00},
        {0x90, 0x10, 0x00, 0x00},
    };
    struct Card {
        const char* name;
        int ioType;
        Variant variant;
    };
    const Card cards[] = {
        {"type 1", 1, Variant::kBase},           {"type 2", 2, Variant::kBase},
        {"type 3", 3, Variant::kBase},           {"type 4", 4, Variant::kBase},
        {"type 4 / 0x10", 4, Variant::kChunked}, {"type 4 / 0x20", 4, Variant::kBlock}};
    std::vector<Bytes> reference;
    for (const Card& card : cards) {
        SCOPED_TRACE(card.name);
        const uint8_t rawType[] = {0, 0, 1, 3};
        MediumConfig cfg;
        cfg.card.stateByte = card.ioType == 4 ? Type4State(card.variant)
                                              : static_cast<uint8_t>(0x80 | rawType[card.ioType]);
        Start(cfg);
        std::vector<Bytes> answers;
        for (const Bytes& apdu : script) {
            if (card.ioType == 4) {
                HostResult r = Transmit4(card.variant, apdu);
                EXPECT_EQ(r.code, HostResult::kOk);
                answers.push_back(r.response);
            } else {
                answers.push_back(Transmit(apdu, card.ioType));
            }
        }
        if (reference.empty()) {
            reference = answers;
        }
        for (size_t i = 0; i < script.size(); ++i) {
            EXPECT_EQ(answers[i], reference[i]) << "APDU " << i;
        }
        briqsim::DestroyMedium(medium_);
        medium_ = nullptr;
    }
    auto ef = [](size_t i) { return static_cast<uint8_t>(i * 31 + 7); };
    EXPECT_EQ(reference[4],
              Bytes({ef(16), ef(17), 0xDE, 0xAD, 0xBE, 0xEF, ef(22), ef(23), 0x90, 0x00}));
    EXPECT_EQ(reference[5], Sw(0x6B00));
    EXPECT_EQ(reference[6].size(), 6u);
}

// ---- No controller ---------------------------------------------------------------------------

class NoControllerTest : public SimTest, public ::testing::WithParamInterface<Box> {};

TEST_P(NoControllerTest, MailboxIsPlainStorage) {
    MediumConfig cfg = Type4Card(Variant::kBase);
    cfg.knobs.noController = true;
    Start(cfg, GetParam());
    // A well-formed command sector: with a controller it would be executed and logged, so reading
    // it back unchanged shows that nobody acted on it.
    const SectorBytes sector = CommandSector(Block(0, 0xFD, 1, {}));
    const Bytes probe(sector.begin(), sector.end());
    WriteBytes(0, probe);
    EXPECT_EQ(ReadAt(0, 512), probe);
    const Bytes frame = BaseFrame(EchoAnswering(1000), 2);
    WriteBytes(0, frame);
    EXPECT_EQ(ReadAt(0, frame.size()), frame) << "a type-4 frame is stored as written";
    std::vector<briqsim::CommandRecord> log;
    ASSERT_EQ(briqsim::GetCommandLog(medium_, &log), briqsim::kOk);
    EXPECT_TRUE(log.empty());

    // With the controller back, stored data stays as it is until the next command.
    SetKnobs({});
    // The frame written while the controller was off is not run afterwards; it takes a new write
    // to start a command.
    EXPECT_EQ(ReadAt(0, frame.size()), frame);
    HostResult got = Transmit4(Variant::kBase, EchoAnswering(20));
    EXPECT_EQ(got.code, HostResult::kOk);

    // Switched off mid-answer: the answer is no longer shown, and what is written meanwhile is
    // what the mailbox holds when the controller comes back.
    CardKnobs k;
    k.noController = true;
    SetKnobs(k);
    EXPECT_FALSE(HasResponseMarker(ReadSector()));
    // Written while the answer is hidden, so it must replace that answer for good: switching the
    // controller back on shows these bytes and not the earlier response.
    WriteBytes(0, probe);
    SetKnobs({});
    EXPECT_EQ(ReadAt(0, 512), probe);
    EXPECT_TRUE(log.empty());
}

INSTANTIATE_TEST_SUITE_P(BothMailboxes, NoControllerTest,
                         ::testing::Values(Box::kFile, Box::kVolume), [](const auto& info) {
                             return info.param == Box::kFile ? "File" : "Volume";
                         });

}  // namespace
