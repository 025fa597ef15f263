// A card back end behind the controller: APDUs reach it unchanged in every frame family, its
// answers and its answer-to-reset come back unchanged, and its failures become the card's error
// answers instead of a stalled mailbox.
#include <functional>

#include "sim_test_util.h"

namespace {

using namespace simtest;
using briqsim::MediumConfig;

// Records what reaches the card and answers with a scripted response.
struct FakeCard {
    Bytes atr = {0x3B, 0x02, 0x14, 0x50};
    Bytes answer = {0xCA, 0xFE, 0x90, 0x00};
    bool fail = false;
    std::vector<Bytes> apdus;
    int coldResets = 0;
    int warmResets = 0;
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
            card->apdus.emplace_back(apdu, apdu + n);
            if (card->during) {
                card->during();
            }
            *r = card->answer;
            return !card->fail;
        };
    }
};

class BackEndTest : public SimTest {
  protected:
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
    EXPECT_EQ(Transmit({0x00, 0xB0, 0x00, 0x00, 0x10}), Bytes({0x6F, 0x00}));
    card_.fail = false;
    card_.answer = {0x90};  // too short to be an answer
    EXPECT_EQ(Transmit({0x00, 0xB0, 0x00, 0x00, 0x10}), Bytes({0x6F, 0x00}));
}

TEST_F(BackEndTest, MediumStaysUsableWhileTheCardWorksAndALaterCommandWins) {
    StartWith(0x80);
    SectorBytes seen{};
    card_.during = [&] { seen = ReadSector(); };
    EXPECT_EQ(Transmit({0x00, 0xB0, 0x00, 0x00, 0x02}), card_.answer);
    EXPECT_TRUE(HasResponseMarker(seen));
    EXPECT_EQ(Status(seen), briqsim::kStatusBusy) << "a poll meanwhile is answered busy";

    card_.during = [&] { Send(Block(0, 0xFE, 0x7777, {})); };
    Send(Type1Block({0x00, 0xB0, 0x00, 0x00, 0x02}, 0x1234));
    SectorBytes r = ReadSector();
    EXPECT_EQ(Sequence(r), 0x7777) << "the command written meanwhile is the one answered";
    EXPECT_EQ(Data(r), Bytes({0x4B, 0x53, 0x10, 0x00, 0x20, 0x01}));
}

}  // namespace
