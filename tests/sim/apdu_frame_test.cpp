// SPDX-License-Identifier: BSD-3-Clause
// APDU frames of IO types 1 to 3: what the controller takes from a frame and how it answers.
#include "sim_test_util.h"

namespace {

using namespace simtest;
using briqsim::MediumConfig;

// Types 1, 2 and 3 give the state bytes 0x80, 0x81 and 0x83; any other argument is treated like 3.
MediumConfig CardOfType(int ioType) {
    MediumConfig cfg;
    cfg.card.stateByte = static_cast<uint8_t>(0x80 | (ioType == 1 ? 0 : ioType == 2 ? 1 : 3));
    return cfg;
}

Bytes EchoApdu(size_t n, bool withLe) {
    Bytes a = {0x80, 0x10, 0x00, 0x00, static_cast<uint8_t>(n)};
    for (size_t i = 0; i < n; ++i) {
        a.push_back(static_cast<uint8_t>(i * 7 + 1));
    }
    if (withLe) {
        a.push_back(0x00);
    }
    return a;
}

// Appends the status word high byte first, 0x9000 as 90 00. The data is taken by value, so the
// caller's bytes stay as they are.
Bytes WithSw(Bytes data, uint16_t sw) {
    data.push_back(static_cast<uint8_t>(sw >> 8));
    data.push_back(static_cast<uint8_t>(sw));
    return data;
}

class FrameTest : public SimTest, public ::testing::WithParamInterface<int> {};

TEST_P(FrameTest, LongestApduRoundTripsThroughTheEcho) {
    const int type = GetParam();
    Start(CardOfType(type));
    // Longest APDU the frame holds: 480 bytes for type 1, 477 for types 2 and 3.
    const size_t apduLength = type == 1 ? 480 : 477;
    Bytes apdu = EchoApdu(255, false);
    Bytes ext = {0x80, 0x10, 0x00, 0x00, 0x00};
    size_t nc = apduLength - 7;
    ext.push_back(static_cast<uint8_t>(nc >> 8));
    ext.push_back(static_cast<uint8_t>(nc));
    for (size_t i = 0; i < nc; ++i) {
        ext.push_back(static_cast<uint8_t>(i ^ 0xA5));
    }
    ASSERT_EQ(ext.size(), apduLength);

    Bytes expected(ext.begin() + 7, ext.end());
    EXPECT_EQ(Transmit(ext, type), WithSw(expected, 0x9000));
    EXPECT_EQ(Transmit(apdu, type), WithSw(Bytes(apdu.begin() + 5, apdu.end()), 0x9000));
}

TEST_P(FrameTest, ResponseLayoutOfTheFamily) {
    const int type = GetParam();
    Start(CardOfType(type));
    SectorBytes r = Exchange(FrameFor(type, EchoApdu(3, true), 0x4242));
    EXPECT_EQ(Status(r), 0);
    EXPECT_EQ(Sequence(r), 0x4242);
    EXPECT_EQ(Pid(r), kPid);
    // The three echoed bytes and the status word make 5 in all. Type 3 puts its mark at byte 32, a
    // big-endian length at 33 and the data from 35; the other two keep the length in the header
    // and start the data at 32.
    const Bytes expect = {0x01, 0x08, 0x0F, 0x90, 0x00};
    if (type == 3) {
        EXPECT_EQ(r[32], 0x9F);
        EXPECT_EQ(Be16(&r[33]), 5);
        EXPECT_TRUE(std::equal(expect.begin(), expect.end(), r.begin() + 35));
    } else {
        EXPECT_EQ(DataLength(r), 5);
        EXPECT_TRUE(std::equal(expect.begin(), expect.end(), r.begin() + 32));
    }
}

TEST_P(FrameTest, OtherFamiliesFramesAreRefused) {
    const int type = GetParam();
    Start(CardOfType(type));
    for (int other : {1, 2, 3}) {
        if (other == type) {
            continue;
        }
        SectorBytes r = Exchange(FrameFor(other, EchoApdu(1, true), 3));
        EXPECT_EQ(Status(r), 0x84) << "frame of type " << other;
        if (other == 3) {
            EXPECT_EQ(r[32], 0x9F) << "refusals keep the family's mark";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(IoTypes, FrameTest, ::testing::Values(1, 2, 3),
                         [](const auto& info) { return "Type" + std::to_string(info.param); });

TEST_F(SimTest, TypeFourCardRefusesSingleSectorFrames) {
    MediumConfig cfg;
    // A value CardOfType cannot produce, which is why this case stands outside the parameterised
    // tests.
    cfg.card.stateByte = 0x86;
    Start(cfg);
    EXPECT_EQ(Status(Exchange(Type1Block(EchoApdu(1, true), 1))), 0x84);
}

// Type 2 carries no APDU length: the card must rebuild the APDU from L and the code.
TEST_F(SimTest, TypeTwoFramesRebuildTheApdu) {
    Start(CardOfType(2));
    // Case 1 (4 bytes, code E, L = 7): SELECT MF by an empty FID list.
    Bytes selectMf = {0x00, 0xA4, 0x00, 0x00};
    // Built only to check its layout; Transmit then sends the same APDU. The block is 16 bytes
    // plus L, here 16 + 7 = 23, and 16 + 11 = 27 for case 4 below.
    Bytes block = Type2Block(selectMf, 1);
    ASSERT_EQ(block[3], 0x45);
    ASSERT_EQ(block.size(), 23u);
    EXPECT_EQ(Transmit(selectMf, 2), Sw(0x9000));

    // Case 3 (length = 5 + Lc, code E): select the application EF, update it.
    EXPECT_EQ(Transmit({0x00, 0xA4, 0x00, 0x00, 0x02, 0x7F, 0x10}, 2), Sw(0x9000));
    EXPECT_EQ(Transmit({0x00, 0xA4, 0x00, 0x0C, 0x02, 0x01, 0x01}, 2), Sw(0x9000));
    block = Type2Block({0x00, 0xD6, 0x00, 0x00, 0x02, 0xAA, 0xBB}, 2);
    ASSERT_EQ(block[3], 0x45);
    ASSERT_EQ(block.size(), 26u);
    // The read that follows expects AA BB back, so it depends on this update and on the two
    // selects before it.
    EXPECT_EQ(Transmit({0x00, 0xD6, 0x00, 0x00, 0x02, 0xAA, 0xBB}, 2), Sw(0x9000));

    // Case 2 (5 bytes, P3 = Le, code F).
    EXPECT_EQ(Transmit({0x00, 0xB0, 0x00, 0x00, 0x03}, 2), Bytes({0xAA, 0xBB, 0x45, 0x90, 0x00}));

    // Case 4 (Lc data and Le, code F, L = 11).
    block = Type2Block({0x80, 0x10, 0x00, 0x00, 0x02, 0x3F, 0x00, 0x00}, 4);
    ASSERT_EQ(block[3], 0x46);
    ASSERT_EQ(block.size(), 27u);
    EXPECT_EQ(Transmit({0x80, 0x10, 0x00, 0x00, 0x02, 0x3F, 0x00, 0x00}, 2),
              Bytes({0x3F, 0x00, 0x90, 0x00}));

    // Lc larger than the data (code E): the card sees the six bytes and refuses their length.
    EXPECT_EQ(Transmit({0x00, 0xD6, 0x00, 0x00, 0x05, 0xAA}, 2), Sw(0x6700));
}

TEST_F(SimTest, TypeTwoFramesThatBreakTheirRuleAreRefused) {
    Start(CardOfType(2));
    auto edit = [](Bytes b, size_t at, uint8_t v) {
        b[at] = v;
        return b;
    };
    const Bytes case4 = Type2Block({0x80, 0x10, 0x00, 0x00, 0x02, 0x3F, 0x00, 0x00}, 1);
    const Bytes case2 = Type2Block({0x00, 0xB0, 0x00, 0x00, 0x03}, 1);
    struct Case {
        const char* what;
        Bytes block;
        uint8_t status;
    };
    const Case cases[] = {
        {"code E on an APDU with Le", edit(case4, 3, 0x45), 0x83},
        {"code F with P3 = 0", edit(edit(case2, 21, 0x00), 3, 0x46), 0x83},
        {"no FF lead byte", edit(case4, 16, 0x00), 0x83},
        {"byte 22 not zero", edit(case4, 22, 0x01), 0x83},
        {"trailing byte not zero", edit(case4, 26, 0x01), 0x83},
        {"L = 8", edit(case2, 5, 8), 0x82},
        {"selector 0", edit(case2, 0, 0), 0x82},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Status(Exchange(c.block)), c.status) << c.what;
    }
}

TEST_F(SimTest, TypeThreeFrameLimits) {
    Start(CardOfType(3));
    Bytes tooLong = Type3Block(EchoApdu(1, true), 1);
    // Bytes 17 and 18 hold the APDU length, high byte first. 0x01DE is one more than the 477 bytes
    // the frame can hold.
    tooLong[17] = 0x01, tooLong[18] = 0xDE;  // 478
    SectorBytes r = Exchange(tooLong);
    EXPECT_EQ(Status(r), 0x83);
    EXPECT_EQ(r[32], 0x9F);

    Bytes declared = Type3Block(EchoApdu(1, true), 2);
    declared[5] = 7;  // the family leaves the header's length at 0
    EXPECT_EQ(Status(Exchange(declared)), 0x82);

    Bytes junk = Type3Block(EchoApdu(1, true), 3);
    // Far behind the short APDU, in padding that has to stay zero. The block must be at least 496
    // bytes long for this index.
    junk[495] = 1;
    EXPECT_EQ(Status(Exchange(junk)), 0x83);
}

TEST_F(SimTest, TypeOneJunkBehindTheApduIsRefused) {
    Start(CardOfType(1));
    Bytes b = Type1Block(EchoApdu(2, true), 1);
    // The byte is added after the block was built, so the length in the header does not cover it.
    b.push_back(0x01);
    SectorBytes s = CommandSector(b);
    WriteAt(0, s.data(), s.size());
    EXPECT_EQ(Status(ReadSector()), 0x83);
    // 481 is one more than the 480 bytes of a type 1 frame. This is refused with 0x82, whereas the
    // stray byte above gives 0x83.
    EXPECT_EQ(Status(Exchange(Block(0, 0x08, 2, {}, 481))), 0x82);
}

// A response never outgrows the family's sector: 480 raw bytes for types 1 and 2, 477 for 3.
TEST_F(SimTest, ReadsAreCutToTheFamilysCapacity) {
    for (int type : {1, 3}) {
        SCOPED_TRACE(type);
        MediumConfig cfg = CardOfType(type);
        // Larger than the 500 bytes asked for, so the frame's capacity sets the limit and not the
        // end of the file.
        cfg.card.efSize = 1000;
        Start(cfg);
        Transmit({0x00, 0xA4, 0x04, 0x00, 0x08, 0xF0, 'K', 'O', 'L', 'V', 'S', 'I', 'M'}, type);
        Transmit({0x00, 0xA4, 0x00, 0x0C, 0x02, 0x01, 0x01}, type);
        Bytes r = Transmit({0x00, 0xB0, 0x00, 0x00, 0x00, 0x01, 0xF4}, type);  // Le 500
        // The status word counts towards the capacity, so 478 data bytes arrive for type 1 and 475
        // for type 3.
        ASSERT_EQ(r.size(), type == 1 ? 480u : 477u);
        EXPECT_EQ(r[r.size() - 2], 0x90);
        // 10 * 31 + 7 is 317, which leaves 0x3D in a byte. The cut must not shift the data.
        EXPECT_EQ(r[10], static_cast<uint8_t>(10 * 31 + 7));
        briqsim::DestroyMedium(medium_);
        // Each round starts a medium of its own; clearing the pointer keeps the destroyed one from
        // being used again.
        medium_ = nullptr;
    }
}

}  // namespace
