// SPDX-License-Identifier: BSD-3-Clause
// The smart card's instructions, driven end to end through type-1 frames.
#include "sim_test_util.h"

namespace {

using namespace simtest;

// SelectByAid expects an FCI that spells out this name's length as 0x08 and the length around it
// as 0x0A, so a name of another size means changing both bytes there.
const Bytes kAid = {0xF0, 'K', 'O', 'L', 'V', 'S', 'I', 'M'};

class CardTest : public SimTest {
  protected:
    void SetUp() override { Start(); }

    // The name's size goes into a single Lc byte, so names of up to 255 bytes fit. Without Le the
    // command is one that sends data and expects none back; withLe appends 00, which asks for
    // whatever the card has.
    Bytes SelectAid(const Bytes& aid, uint8_t p2 = 0x00, bool withLe = false) {
        Bytes a = {0x00, 0xA4, 0x04, p2, static_cast<uint8_t>(aid.size())};
        a.insert(a.end(), aid.begin(), aid.end());
        if (withLe) {
            a.push_back(0x00);
        }
        return Transmit(a);
    }
    // The file id travels high byte first: 0x7F10 goes out as 7F 10 behind an Lc of 02.
    Bytes SelectFid(uint16_t fid, bool withLe = false) {
        Bytes a = {0x00,
                   0xA4,
                   0x00,
                   0x00,
                   0x02,
                   static_cast<uint8_t>(fid >> 8),
                   static_cast<uint8_t>(fid)};
        if (withLe) {
            a.push_back(0x00);
        }
        return Transmit(a);
    }
    // The offset is split over P1 and P2, so 300 becomes 01 2C. Offsets from 0x8000 up would set
    // the top bit of P1, which turns it into a short EF id; ReadBinary builds that form by hand.
    Bytes Read(uint16_t offset, uint8_t le) {
        return Transmit(
            {0x00, 0xB0, static_cast<uint8_t>(offset >> 8), static_cast<uint8_t>(offset), le});
    }
    // The order matters: the EF 0101 is found only once the application is selected. A failed
    // ASSERT here leaves this helper but not the test that called it, so later failures in that
    // test may only be a consequence.
    void SelectAppEf() {
        ASSERT_EQ(SelectAid(kAid), Sw(0x9000));
        ASSERT_EQ(SelectFid(0x0101), Sw(0x9000));
    }
};

// Expected content of the application's EF: byte 0 is 7, byte 1 is 38, byte 255 is 0xE8. As 31 is
// odd, the values do not repeat within 256 bytes, so a read from a slightly wrong offset shows up.
uint8_t EfByte(size_t i) {
    return static_cast<uint8_t>(i * 31 + 7);
}

// Builds a whole response: n content bytes starting at offset from, then the status word high byte
// first.
Bytes EfBytes(size_t from, size_t n, uint16_t sw) {
    Bytes b;
    for (size_t i = from; i < from + n; ++i) {
        b.push_back(EfByte(i));
    }
    b.push_back(static_cast<uint8_t>(sw >> 8));
    b.push_back(static_cast<uint8_t>(sw));
    return b;
}

TEST_F(CardTest, SelectByAid) {
    // The lengths nest: tag 84 holds the 8 name bytes, and tag 6F holds those plus the two bytes
    // of the inner tag and length, which makes 0x0A.
    Bytes fci = {0x6F, 0x0A, 0x84, 0x08};
    fci.insert(fci.end(), kAid.begin(), kAid.end());
    fci.insert(fci.end(), {0x90, 0x00});
    EXPECT_EQ(SelectAid(kAid, 0x00, true), fci);
    EXPECT_EQ(SelectAid(kAid, 0x0C, true), Sw(0x9000)) << "P2 0C asks for no data";
    EXPECT_EQ(SelectAid(kAid), Sw(0x9000)) << "no Le, no data";
    EXPECT_EQ(SelectAid(Bytes(kAid.begin(), kAid.end() - 1)), Sw(0x6A82)) << "partial name";
    EXPECT_EQ(SelectAid({0xA0, 0x00, 0x00, 0x00, 0x01}), Sw(0x6A82));
    EXPECT_EQ(SelectAid(kAid, 0x04), Sw(0x6A86));
}

TEST_F(CardTest, SelectByFileIdWalksTheTree) {
    EXPECT_EQ(SelectFid(0x0101), Sw(0x6A82)) << "the EF lives in the application";
    EXPECT_EQ(SelectFid(0x7F10), Sw(0x9000));
    // The 0x0B is 3 bytes for tag 82, 4 for tag 83 with the file id and 4 for tag 80 with the
    // size, where 01 2C is 300.
    EXPECT_EQ(SelectFid(0x0101, true), Bytes({0x62, 0x0B, 0x82, 0x01, 0x01, 0x83, 0x02, 0x01, 0x01,
                                              0x80, 0x02, 0x01, 0x2C, 0x90, 0x00}))
        << "FCP with the EF's 300 bytes";
    EXPECT_EQ(SelectFid(0x2F00), Sw(0x9000)) << "MF's children stay reachable";
    const std::string mfText = briqsim::kCardMfEfText;
    Bytes text(mfText.begin(), mfText.end());
    text.insert(text.end(), {0x90, 0x00});
    EXPECT_EQ(Read(0, static_cast<uint8_t>(mfText.size())), text);
    EXPECT_EQ(SelectFid(0x3F00), Sw(0x9000));
    EXPECT_EQ(Read(0, 1), Sw(0x6986)) << "selecting a DF leaves no current EF";
    // Lc is 1, so only half a file id arrives and the length is refused before a file is looked
    // up.
    EXPECT_EQ(Transmit({0x00, 0xA4, 0x00, 0x00, 0x01, 0x3F}), Sw(0x6700));
    EXPECT_EQ(Transmit({0x00, 0xA4, 0x08, 0x00, 0x02, 0x3F, 0x00}), Sw(0x6A86));
}

TEST_F(CardTest, ReadBinary) {
    EXPECT_EQ(Read(0, 4), Sw(0x6986));
    SelectAppEf();
    EXPECT_EQ(Read(0, 16), EfBytes(0, 16, 0x9000));
    // Only bytes 290 to 299 exist, so ten arrive with the warning 6282 instead of an error.
    EXPECT_EQ(Read(290, 16), EfBytes(290, 10, 0x6282)) << "end of file before Le bytes";
    EXPECT_EQ(Read(299, 1), EfBytes(299, 1, 0x9000));
    EXPECT_EQ(Read(300, 1), Sw(0x6B00));
    // Le 00 asks for up to 256 bytes. Here 200 are left, and coming up short is no warning because
    // no exact count was asked for.
    EXPECT_EQ(Read(100, 0), EfBytes(100, 200, 0x9000)) << "Le 00: whatever is left";
    // 256 content bytes plus the two status bytes, although the file has 300.
    EXPECT_EQ(Read(0, 0).size(), 258u);
    EXPECT_EQ(Transmit({0x00, 0xB0, 0x00, 0x20, 0x00, 0x00, 0x05}), EfBytes(32, 5, 0x9000))
        << "extended Le";
    EXPECT_EQ(Transmit({0x00, 0xB0, 0x81, 0x00, 0x01}), Sw(0x6A86)) << "short EF id";
    EXPECT_EQ(Transmit({0x00, 0xB0, 0x00, 0x00}), Sw(0x6700)) << "no Le";
}

TEST_F(CardTest, UpdateBinaryPersistsAcrossResets) {
    SelectAppEf();
    // Offset 0x0100 is 256, so this changes bytes 256 to 258.
    EXPECT_EQ(Transmit({0x00, 0xD6, 0x01, 0x00, 0x03, 0xDE, 0xAD, 0x01}), Sw(0x9000));
    EXPECT_EQ(Transmit({0x00, 0xD6, 0x01, 0x2A, 0x03, 0x01, 0x02, 0x03}), Sw(0x6A84))
        << "298 + 3 runs past the end";
    EXPECT_EQ(Transmit({0x00, 0xD6, 0x01, 0x2C, 0x01, 0x01}), Sw(0x6B00));
    EXPECT_EQ(Transmit({0x00, 0xD6, 0x00, 0x00, 0x01, 0x01, 0x00}), Sw(0x6700)) << "with Le";

    ASSERT_EQ(Status(Exchange(Block(0, 0x01, NextSeq(), {}))), 0);
    EXPECT_EQ(Read(0, 1), Sw(0x6986)) << "a reset drops the selection";
    SelectAppEf();
    // The read begins one byte before the update and ends one byte after it, so it proves that the
    // data survived the reset and that the neighbours were left alone.
    EXPECT_EQ(Read(255, 5), Bytes({EfByte(255), 0xDE, 0xAD, 0x01, EfByte(259), 0x90, 0x00}));
}

TEST_F(CardTest, GetChallengeFollowsTheSeededStream) {
    // splitmix64 from seed 0; its first two outputs are 0xE220A8397B1DCDAF, 0x6E789E6AA1B965F4.
    briqsim::DestroyMedium(medium_);
    // SetUp has already started a medium with the default configuration. The seed is part of the
    // configuration, so the test needs a new medium to make the stream start from 0.
    briqsim::MediumConfig cfg;
    cfg.card.challengeSeed = 0;
    Start(cfg);
    // Each 64-bit output is handed out lowest byte first, so 0x...397B1DCDAF yields AF CD 1D 7B
    // 39.
    EXPECT_EQ(Transmit({0x00, 0x84, 0x00, 0x00, 0x05}),
              Bytes({0xAF, 0xCD, 0x1D, 0x7B, 0x39, 0x90, 0x00}));
    // The three bytes left of the first output, A8 20 E2, come before F4 65 from the second.
    // Unused bytes are therefore kept between commands, not thrown away.
    EXPECT_EQ(Transmit({0x00, 0x84, 0x00, 0x00, 0x05}),
              Bytes({0xA8, 0x20, 0xE2, 0xF4, 0x65, 0x90, 0x00}));
    EXPECT_EQ(Transmit({0x00, 0x84, 0x00, 0x01, 0x08}), Sw(0x6A86));
    EXPECT_EQ(Transmit({0x00, 0x84, 0x00, 0x00}), Sw(0x6700));
}

TEST_F(CardTest, EchoReturnsCommandDataForEveryApduCase) {
    EXPECT_EQ(Transmit({0x80, 0x10, 0x00, 0x00}), Sw(0x9000));
    EXPECT_EQ(Transmit({0x80, 0x10, 0x00, 0x00, 0x10}), Sw(0x9000));
    // There is no Le here, yet the data still comes back, and the nonzero P1 and P2 are accepted.
    EXPECT_EQ(Transmit({0x80, 0x10, 0x12, 0x34, 0x02, 0xAB, 0xCD}),
              Bytes({0xAB, 0xCD, 0x90, 0x00}));
    Bytes ext = {0x80, 0x10, 0x00, 0x00, 0x00, 0x01, 0x2C};  // Lc 300
    for (int i = 0; i < 300; ++i) {
        ext.push_back(static_cast<uint8_t>(i));
    }
    ext.insert(ext.end(), {0x00, 0x00});  // Le 0000
    Bytes r = Transmit(ext);
    ASSERT_EQ(r.size(), 302u);
    // The command data starts behind four header bytes and the three bytes of extended Lc, hence
    // the 7.
    EXPECT_TRUE(std::equal(r.begin(), r.begin() + 300, ext.begin() + 7));
    EXPECT_EQ(r[300], 0x90);
}

TEST_F(CardTest, MalformedAndUnknownCommands) {
    struct Case {
        const char* what;
        Bytes apdu;
        uint16_t sw;
    };
    // The class is judged before the instruction: A4 under class 80 is an unknown instruction
    // (6D00), while the same A4 under class A0 fails on the class (6E00). In the length cases a
    // leading 00 behind the header marks extended lengths, and one more byte is too few to hold
    // one.
    const Case cases[] = {
        {"three bytes", {0x00, 0xA4, 0x00}, 0x6700},
        {"Lc beyond the data", {0x80, 0x10, 0x00, 0x00, 0x04, 0x01, 0x02}, 0x6700},
        {"data beyond Lc and Le", {0x80, 0x10, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00}, 0x6700},
        {"extended Lc of zero", {0x80, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}, 0x6700},
        {"six bytes, extended marker", {0x80, 0x10, 0x00, 0x00, 0x00, 0x01}, 0x6700},
        {"unknown instruction", {0x00, 0xCA, 0x00, 0x00, 0x00}, 0x6D00},
        {"unknown proprietary instruction", {0x80, 0xA4, 0x00, 0x00}, 0x6D00},
        {"unknown class", {0xA0, 0xA4, 0x00, 0x00}, 0x6E00},
        {"invalid class", {0xFF, 0x10, 0x00, 0x00}, 0x6E00},
    };
    // The cases share one card session, so a refused command must also leave the card able to
    // answer the next one.
    for (const Case& c : cases) {
        EXPECT_EQ(Transmit(c.apdu), Sw(c.sw)) << c.what;
    }
}

}  // namespace
