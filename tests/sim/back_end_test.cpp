// SPDX-License-Identifier: BSD-3-Clause
// A card back end behind the controller: APDUs reach it unchanged in every frame family, its
// answers and its answer-to-reset come back unchanged, and its failures become the card's error
// answers instead of a stalled mailbox. An answer the frame cannot carry, or an answer-to-reset
// no card can give, is refused, never cut or passed on.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "sim_test_util.h"

namespace {

using namespace simtest;
using briqsim::MediumConfig;

// Records what reaches the card and answers with a scripted response.
struct FakeCard {
    Bytes atr = {0x3B, 0x02, 0x14, 0x50};
    Bytes answer = {0xCA, 0xFE, 0x90, 0x00};
    bool fail = false;
    bool echo = false;  // answer each APDU with itself instead of answer
    std::mutex mu;      // apdus, for a card that works on two commands at once
    std::vector<Bytes> apdus;
    int coldResets = 0;
    int warmResets = 0;
    // Called after the APDU has been recorded and before the answer is handed over. When empty it
    // is skipped.
    std::function<void()> during;  // runs inside the card's work on an APDU
    briqsim::CardBackEnd backEnd;

    FakeCard() {
        backEnd.ctx = this;
        backEnd.coldReset = [](void* ctx, std::vector<uint8_t>* out) {
            auto* card = static_cast<FakeCard*>(ctx);
            ++card->coldResets;
            *out = card->atr;
            return !card->fail;
        };
        backEnd.warmReset = [](void* ctx) {
            auto* card = static_cast<FakeCard*>(ctx);
            ++card->warmResets;
            return !card->fail;
        };
        backEnd.transmit = [](void* ctx, const uint8_t* apdu, size_t n, std::vector<uint8_t>* r) {
            auto* card = static_cast<FakeCard*>(ctx);
            {
                std::lock_guard<std::mutex> lock(card->mu);
                card->apdus.emplace_back(apdu, apdu + n);
            }
            if (card->during) {
                card->during();
            }
            *r = card->echo ? Bytes(apdu, apdu + n) : card->answer;
            return !card->fail;
        };
    }
};

class BackEndTest : public SimTest {
  protected:
    // The configuration gets the back end's address, and the callbacks read card_ when they run. A
    // test may therefore change the answer or the fail flag after the start.
    void StartWith(uint8_t stateByte) {
        MediumConfig cfg;
        cfg.card.stateByte = stateByte;
        cfg.card.backEnd = &card_.backEnd;
        Start(cfg);
    }
    FakeCard card_;
};

TEST_F(BackEndTest, ApdusAndAnswersPassUnchangedInEveryShortFrame) {
    const Bytes select = {0x00, 0xA4, 0x04, 0x00, 0x07, 0xA0, 0, 0, 0, 0x79, 0x01, 0x00, 0x00};
    for (int type : {1, 2, 3}) {
        SCOPED_TRACE(type);
        // card_ outlives the medium of each round, so without this the APDUs of earlier types
        // would still be counted.
        card_.apdus.clear();
        StartWith(type == 1 ? 0x80 : type == 2 ? 0x81 : 0x83);
        EXPECT_EQ(Transmit(select, type), card_.answer);
        ASSERT_EQ(card_.apdus.size(), 1u);
        EXPECT_EQ(card_.apdus[0], select);
        briqsim::DestroyMedium(medium_);
        medium_ = nullptr;
    }
}

TEST_F(BackEndTest, BlockFrameCarriesALongAnswerUnchanged) {
    card_.answer.assign(3000, 0);
    for (size_t i = 0; i < card_.answer.size(); ++i) {
        card_.answer[i] = static_cast<uint8_t>(i * 7);
    }
    card_.answer.push_back(0x90);
    card_.answer.push_back(0x00);
    StartWith(Type4State(Variant::kBlock));
    const Bytes read = {0x00, 0xB0, 0x00, 0x00, 0x00, 0x0B, 0xB8};
    const uint16_t seq = NextSeq();
    WriteBytes(0, BlockFrame(read, seq));
    HostResult r = ReadBlock(seq, 17, 5);
    ASSERT_EQ(r.code, HostResult::kOk);
    EXPECT_EQ(r.response, card_.answer);
    ASSERT_EQ(card_.apdus.size(), 1u);
    EXPECT_EQ(card_.apdus[0], read);
}

TEST_F(BackEndTest, ColdResetGivesTheBackEndsAtrAndWarmResetReachesIt) {
    StartWith(0x80);
    SectorBytes r = Exchange(Block(0, 0x01, 1, {}));
    EXPECT_EQ(Status(r), 0);
    EXPECT_EQ(Data(r), card_.atr);
    EXPECT_EQ(Status(Exchange(Block(1, 0x40, 2, {0x41}))), 0);
    // A warm reset succeeds without data; only the cold one carries the answer-to-reset.
    EXPECT_EQ(Data(ReadSector()), Bytes{});
    EXPECT_EQ(card_.coldResets, 1);
    EXPECT_EQ(card_.warmResets, 1);
    EXPECT_EQ(CardStatus().resetCommands, 2u);
}

TEST_F(BackEndTest, FailingBackEndGivesErrorAnswersAtOnce) {
    card_.fail = true;
    StartWith(0x80);
    SectorBytes cold = Exchange(Block(0, 0x01, 1, {}));
    EXPECT_EQ(Status(cold), briqsim::kStatusCardFailed);
    EXPECT_EQ(DataLength(cold), 0u);
    EXPECT_EQ(Status(Exchange(Block(1, 0x40, 2, {0x41}))), briqsim::kStatusCardFailed);
    EXPECT_EQ(CardStatus().coldResets, 0u);
    EXPECT_EQ(CardStatus().resetCommands, 2u) << "refused resets are still counted";
    // The failure reaches the host as an ordinary two-byte answer, 6F 00, not as an error of the
    // frame.
    EXPECT_EQ(Transmit({0x00, 0xB0, 0x00, 0x00, 0x10}), Bytes({0x6F, 0x00}));
    card_.fail = false;
    // One byte cannot hold a status word. The back end reports success this time, so the length
    // alone leads to 6F 00.
    card_.answer = {0x90};  // too short to be an answer
    EXPECT_EQ(Transmit({0x00, 0xB0, 0x00, 0x00, 0x10}), Bytes({0x6F, 0x00}));
}

TEST_F(BackEndTest, MediumStaysUsableWhileTheCardWorksAndALaterCommandWins) {
    StartWith(0x80);
    SectorBytes seen{};
    // Runs inside the back end's transmit, so the sector is read while the command is still being
    // worked on. The result is kept and checked after Transmit has returned.
    card_.during = [&] { seen = ReadSector(); };
    EXPECT_EQ(Transmit({0x00, 0xB0, 0x00, 0x00, 0x02}), card_.answer);
    EXPECT_TRUE(HasResponseMarker(seen));
    EXPECT_EQ(Status(seen), briqsim::kStatusBusy) << "a poll meanwhile is answered busy";

    // Writes a second command, numbered 0x7777, while the one numbered 0x1234 is in work. The
    // answer to the first must not overwrite that of the second, so the read below finds 0x7777.
    card_.during = [&] { Send(Block(0, 0xFE, 0x7777, {})); };
    Send(Type1Block({0x00, 0xB0, 0x00, 0x00, 0x02}, 0x1234));
    SectorBytes r = ReadSector();
    EXPECT_EQ(Sequence(r), 0x7777) << "the command written meanwhile is the one answered";
    EXPECT_EQ(Data(r), Bytes({0x4B, 0x53, 0x10, 0x00, 0x20, 0x01}));
}

// An answer of n bytes ending in 90 00, its data bytes unlike a status word.
Bytes AnswerOf(size_t n) {
    Bytes a(n - 2, 0xAB);
    a.push_back(0x90);
    a.push_back(0x00);
    return a;
}

TEST_F(BackEndTest, ShortFrameAnswerIsCarriedUpToItsRoomAndRefusedBeyondIt) {
    const Bytes read = {0x00, 0xB0, 0x00, 0x00, 0x00};
    struct Case {
        int type;
        uint8_t state;
        size_t room;  // raw answer bytes the response sector carries
    };
    for (const Case& c : {Case{1, 0x80, 480}, Case{2, 0x81, 480}, Case{3, 0x83, 477}}) {
        SCOPED_TRACE(c.type);
        StartWith(c.state);
        card_.answer = AnswerOf(c.room);
        EXPECT_EQ(Transmit(read, c.type), card_.answer);
        card_.answer = AnswerOf(c.room + 1);
        SectorBytes r = Exchange(FrameFor(c.type, read, NextSeq()));
        EXPECT_EQ(Status(r), briqsim::kStatusAnswerTooLong);
        EXPECT_EQ(RawResponse(c.type, r), Bytes{}) << "no part of the answer is passed on";
        if (c.type == 3) {
            EXPECT_EQ(r[32], 0x9F) << "a type-3 host passes over a sector without the mark";
        }
        briqsim::DestroyMedium(medium_);
        medium_ = nullptr;
    }
}

TEST_F(BackEndTest, Type4AnswerIsCarriedUpToItsRoomAndRefusedBeyondIt) {
    const Bytes read = {0x00, 0xB0, 0x00, 0x00, 0x00, 0x00, 0x00};
    struct Case {
        Variant variant;
        size_t room;
    };
    for (const Case& c :
         {Case{Variant::kBase, 4096}, Case{Variant::kChunked, 4320}, Case{Variant::kBlock, 8671}}) {
        SCOPED_TRACE(testing::PrintToString(c.variant));
        StartWith(Type4State(c.variant));
        card_.answer = AnswerOf(c.room);
        HostResult whole = Transmit4(c.variant, read);
        ASSERT_EQ(whole.code, HostResult::kOk);
        EXPECT_EQ(whole.response, card_.answer);
        card_.answer = AnswerOf(c.room + 1);
        const uint16_t seq = NextSeq();
        WriteBytes(0, Type4Frame(c.variant, read, seq));
        SectorBytes first = ReadSector();
        EXPECT_EQ(Status(first), briqsim::kStatusAnswerTooLong);
        EXPECT_EQ(Sequence(first), seq);
        EXPECT_NE(ReadType4(c.variant, seq, 10).code, HostResult::kOk);
        briqsim::DestroyMedium(medium_);
        medium_ = nullptr;
    }
}

TEST_F(BackEndTest, RecoveryOfAnAnswerTooLongForTheNewFrameIsRefused) {
    // The built-in card: a long answer in the block layout, fetched again in the base layout
    // (smaller) after the card's state byte changed without a reset.
    MediumConfig cfg;
    cfg.card.stateByte = Type4State(Variant::kBlock);
    Start(cfg);
    Bytes echo = {briqsim::kEchoCla, briqsim::kEchoIns, 0x00, 0x00, 0x00, 0x17, 0x70};
    echo.resize(echo.size() + 6000, 0xAB);
    HostResult big = Transmit4(Variant::kBlock, echo);
    ASSERT_EQ(big.code, HostResult::kOk);
    ASSERT_EQ(big.response.size(), 6002u);
    ASSERT_EQ(briqsim::SetCardStateByte(medium_, Type4State(Variant::kBase)), briqsim::kOk);
    const uint16_t seq = NextSeq();
    WriteBytes(0, Type4Frame(Variant::kBase, {briqsim::kRecoveryApdu}, seq));
    EXPECT_EQ(Status(ReadSector()), briqsim::kStatusAnswerTooLong);
    EXPECT_EQ(CardStatus().recoveries, 1u);
}

TEST_F(BackEndTest, AnswerToResetThatNoCardCanGiveIsRefused) {
    Bytes longest = {0x3B};
    longest.resize(33, 0x11);
    Bytes tooLong = longest;
    tooLong.push_back(0x11);
    struct Case {
        Bytes atr;
        bool taken;
    };
    for (const Case& c : {Case{longest, true}, Case{{0x3F, 0x00}, true}, Case{tooLong, false},
                          Case{{0x6A, 0x82}, false}, Case{{0x3B}, false}, Case{{}, false}}) {
        SCOPED_TRACE(testing::PrintToString(c.atr));
        card_.atr = c.atr;
        StartWith(0x80);
        SectorBytes r = Exchange(Block(0, 0x01, 1, {}));
        if (c.taken) {
            EXPECT_EQ(Status(r), 0);
            EXPECT_EQ(Data(r), c.atr);
        } else {
            EXPECT_EQ(Status(r), briqsim::kStatusCardFailed);
            EXPECT_EQ(DataLength(r), 0u);
            EXPECT_EQ(CardStatus().coldResets, 0u);
        }
        briqsim::DestroyMedium(medium_);
        medium_ = nullptr;
    }
}

// The card still works on a first APDU when a second arrives and goes to the card as well: the
// first one's answer, when it comes, is dropped; the poll shows the second one's.
TEST_F(BackEndTest, AnswerOfAnApduThatALaterApduReplacedIsDropped) {
    card_.echo = true;
    StartWith(0x80);
    const Bytes first = {0x00, 0xB0, 0x00, 0x00, 0x01};
    const Bytes second = {0x00, 0xB0, 0x00, 0x00, 0x02};
    std::mutex mu;
    std::condition_variable cv;
    bool firstAtCard = false, secondAtCard = false, releaseSecond = false;
    std::thread later;
    card_.during = [&] {
        std::unique_lock<std::mutex> lock(mu);
        // Told apart under the lock: the second APDU may reach the card before
        // this thread has stored the thread that sends it.
        if (!firstAtCard) {  // the first APDU: send the second meanwhile
            firstAtCard = true;
            lock.unlock();
            later = std::thread([&] { Send(Type1Block(second, 0x2222)); });
            lock.lock();
            cv.wait(lock, [&] { return secondAtCard; });
            return;  // the first answer comes while the second is still at the card
        }
        secondAtCard = true;
        cv.notify_all();
        cv.wait(lock, [&] { return releaseSecond; });
    };
    Send(Type1Block(first, 0x1111));
    SectorBytes meanwhile = ReadSector();
    EXPECT_EQ(Status(meanwhile), briqsim::kStatusBusy);
    EXPECT_EQ(Sequence(meanwhile), 0x2222);
    {
        std::lock_guard<std::mutex> lock(mu);
        releaseSecond = true;
    }
    cv.notify_all();
    later.join();
    SectorBytes r = ReadSector();
    EXPECT_EQ(Status(r), 0);
    EXPECT_EQ(Sequence(r), 0x2222);
    EXPECT_EQ(Data(r), second);
    ASSERT_EQ(card_.apdus.size(), 2u);
}

// The host's recovery byte while the card still works on its type-4 APDU: the APDU's answer,
// when it comes, answers the recovery command; the byte never reaches the card.
TEST_F(BackEndTest, RecoveryWhileTheCardWorksGetsTheAnswerOfTheApdu) {
    StartWith(Type4State(Variant::kBase));
    const Bytes earlier = card_.answer;
    ASSERT_EQ(Transmit4(Variant::kBase, {0x00, 0xB0, 0x00, 0x00, 0x01}).response, earlier);
    card_.apdus.clear();
    card_.answer = {0x12, 0x34, 0x90, 0x00};  // not the earlier APDU's, which is no answer now
    const uint16_t recovery = 0x3737;
    card_.during = [&] {
        card_.during = nullptr;
        WriteBytes(0, Type4Frame(Variant::kBase, {briqsim::kRecoveryApdu}, recovery));
        EXPECT_EQ(Status(ReadSector()), briqsim::kStatusBusy);
    };
    const Bytes read = {0x00, 0xB0, 0x00, 0x00, 0x02};
    WriteBytes(0, Type4Frame(Variant::kBase, read, NextSeq()));
    HostResult r = ReadType4(Variant::kBase, recovery);
    ASSERT_EQ(r.code, HostResult::kOk);
    EXPECT_EQ(r.response, card_.answer);
    EXPECT_EQ(card_.apdus, std::vector<Bytes>{read}) << "the recovery byte reached the card";
    EXPECT_EQ(CardStatus().recoveries, 1u);
}

}  // namespace
