// SPDX-License-Identifier: BSD-3-Clause
// IO type 4 frames in the three variant layouts: command sectors built by hand, answers read back
// the way a host reads them.
#include "sim_test_util.h"

namespace {

using namespace simtest;
using briqsim::MediumConfig;

// The state byte chooses the variant and marks the card active. efSize has to cover what a test
// reads or writes in the file, so the tests of long answers pass 5000 or 9000.
MediumConfig Type4Card(Variant v, uint32_t efSize = 300) {
    MediumConfig cfg;
    cfg.card.stateByte = Type4State(v);
    cfg.card.efSize = efSize;
    return cfg;
}

struct Echo {
    Bytes apdu;
    Bytes expected;  // raw response
};

// An echo APDU of exactly n bytes (short form up to 260, extended beyond) and its answer. n = 0
// reaches the card as no APDU at all, which it refuses.
Echo EchoOfLength(size_t n) {
    if (n < 4) {
        return {Bytes(n, 0x80), Sw(0x6700)};
    }
    Bytes a = {0x80, 0x10, 0x00, 0x00};
    size_t nc = 0;
    if (n > 260) {
        nc = n - 7;
        a.insert(a.end(), {0x00, static_cast<uint8_t>(nc >> 8), static_cast<uint8_t>(nc)});
    } else if (n > 4) {
        nc = n - 5;
        a.push_back(static_cast<uint8_t>(nc));
    }
    Bytes data;
    for (size_t i = 0; i < nc; ++i) {
        data.push_back(static_cast<uint8_t>(i * 13 + 5));
    }
    a.insert(a.end(), data.begin(), data.end());
    data.insert(data.end(), {0x90, 0x00});
    return {a, data};
}

// The three bytes at the end are an extended Le: 4092 is sent as 00 0F FC.
Bytes ReadBinaryExt(uint16_t offset, size_t le) {
    return {0x00,
            0xB0,
            static_cast<uint8_t>(offset >> 8),
            static_cast<uint8_t>(offset),
            0x00,
            static_cast<uint8_t>(le >> 8),
            static_cast<uint8_t>(le)};
}

Bytes EfBytes(size_t from, size_t n) {
    Bytes b;
    for (size_t i = from; i < from + n; ++i) {
        b.push_back(static_cast<uint8_t>(i * 31 + 7));
    }
    return b;
}

Bytes Plus9000(Bytes b) {
    b.insert(b.end(), {0x90, 0x00});
    return b;
}

// SELECT by application name, then by file identifier 01 01. READ and UPDATE BINARY work on the
// selected file, so tests that use them run both first.
const Bytes kSelectApp = {0x00, 0xA4, 0x04, 0x00, 0x08, 0xF0, 'K', 'O', 'L', 'V', 'S', 'I', 'M'};
const Bytes kSelectEf = {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x01, 0x01};

class Type4Test : public SimTest {
  protected:
    size_t LoggedSectors() {
        std::vector<briqsim::CommandRecord> log;
        EXPECT_EQ(briqsim::GetCommandLog(medium_, &log), briqsim::kOk);
        // Clearing after the count makes each call report just the sectors logged since the one
        // before, which lets a loop check every frame separately.
        briqsim::ClearCommandLog(medium_);
        return log.size();
    }
    void SelectAppEf(Variant v) {
        // A failure here leaves the helper but not the test, whose later reads would then fail
        // too.
        ASSERT_EQ(Transmit4(v, kSelectApp).response, Sw(0x9000));
        ASSERT_EQ(Transmit4(v, kSelectEf).response, Sw(0x9000));
    }
    // Writes a frame, returns the first sector of the answer.
    SectorBytes AnswerTo(const Bytes& frame) {
        WriteBytes(0, frame);
        return ReadSector();
    }
};

struct LengthCase {
    size_t n;
    size_t sectors;  // of the command frame
};

// ---- Base variant ------------------------------------------------------------------------------

TEST_F(Type4Test, BaseFrameLayoutMatchesTheWorkedCases) {
    // The builder below is what every base test relies on; pin it to the format's own bytes.
    Bytes f = BaseFrame({}, 0x0102);
    // An empty APDU has a stream of four bytes, one piece, yet the frame has two sectors.
    ASSERT_EQ(f.size(), 1024u);
    EXPECT_EQ(Bytes(f.begin() + 16, f.begin() + 20), Bytes({0x01, 0xC0, 0x00, 0x00}));
    EXPECT_EQ(Be16(&f[20]), 4);
    EXPECT_EQ(Bytes(f.begin() + 256, f.begin() + 260), Bytes({0x9F, 0x00, 0x01, 0x00}));
    EXPECT_EQ(Be16(&f[512 + 20]), 0);
    // The empty second sector still carries the sequence, as the card compares it across the
    // frame.
    EXPECT_EQ(Be16(&f[512 + 22]), 0x0102);

    // 253 bytes plus four make 257, one more than a piece holds. The frame is no longer than for
    // 252 bytes, but its second sector now has a count of 1.
    f = BaseFrame(Bytes(253, 0x11), 1);
    ASSERT_EQ(f.size(), 1024u);
    EXPECT_EQ(Be16(&f[20]), 256);
    EXPECT_EQ(Be16(&f[512 + 20]), 1);
    EXPECT_EQ(f[512 + 256], 0x00) << "the second sector holds only the zero byte";
}

TEST_F(Type4Test, BaseCommandsOfEveryLengthReachTheCard) {
    Start(Type4Card(Variant::kBase));
    // Lengths on both sides of a piece boundary: 252 gives a stream of 256, 508 gives 512, and 509
    // gives 513 and so a third sector. 4092 fills all 16 sectors.
    for (LengthCase c :
         {LengthCase{0, 2}, {4, 2}, {5, 2}, {252, 2}, {253, 2}, {508, 2}, {509, 3}, {4092, 16}}) {
        SCOPED_TRACE(c.n);
        Echo e = EchoOfLength(c.n);
        ASSERT_EQ(e.apdu.size(), c.n);
        HostResult r = Transmit4(Variant::kBase, e.apdu);
        EXPECT_EQ(r.code, HostResult::kOk) << ::testing::PrintToString(r);
        // Even the longest case echoes 4085 bytes and 90 00, below the 4093 that one poll of 16
        // sectors can bring.
        EXPECT_EQ(r.reads, 1);
        EXPECT_EQ(r.response, e.expected);
        // The empty second sector of a short frame is logged as well, which is why the smallest
        // count is 2.
        EXPECT_EQ(LoggedSectors(), c.sectors);
    }
}

TEST_F(Type4Test, BaseCommandLongerThanTheFormatIsRefused) {
    Start(Type4Card(Variant::kBase));
    // One byte over the limit: the stream is 4097 bytes long and spills into a 17th sector.
    Bytes frame = BaseFrame(EchoOfLength(4093).apdu, 9);
    ASSERT_EQ(frame.size(), 17u * 512);
    SectorBytes r = AnswerTo(frame);
    EXPECT_TRUE(HasResponseMarker(r));
    EXPECT_EQ(Status(r), 0x83);
    EXPECT_EQ(Sequence(r), 9);
    EXPECT_EQ(LoggedSectors(), 17u) << "the whole frame is taken, not answered sector by sector";
    // A reader skips sectors with error statuses, so it sees a card that makes no progress.
    EXPECT_EQ(ReadType4(Variant::kBase, 9).code, HostResult::kCardBusy);
}

TEST_F(Type4Test, BaseAnswerComesInNumberedPieces) {
    Start(Type4Card(Variant::kBase));
    Echo e = EchoOfLength(307);  // 300 data bytes: L = 302, two pieces
    WriteBytes(0, BaseFrame(e.apdu, 0x4711));
    // One read of 16 sectors, so both pieces come from the same poll.
    Bytes got = ReadAt(0, 16 * 512);
    const uint8_t* p1 = &got[0];
    const uint8_t* p2 = &got[512];
    EXPECT_EQ(std::memcmp(p1, "RESPONSE*FROM*IO", 16), 0);
    EXPECT_EQ(p1[18], 0x86);
    EXPECT_EQ(p1[19], 0);
    EXPECT_EQ(Be16(p1 + 22), 0x4711);
    EXPECT_EQ(Le32(p1 + 24), kPid);
    EXPECT_EQ(p1[256], 0x9F);
    EXPECT_EQ(Be16(p1 + 257), 302);
    // The first piece holds 253 of the 302 bytes, which leaves 49 for the second. Everything
    // behind those has to be zero.
    EXPECT_TRUE(std::equal(p1 + 259, p1 + 512, e.expected.begin()));
    EXPECT_EQ(std::memcmp(p2, "RESPONSE*FROM*IO", 16), 0);
    EXPECT_EQ(p2[19], 0);
    EXPECT_EQ(p2[20], 2);
    EXPECT_EQ(Be16(p2 + 22), 0x4711);
    EXPECT_TRUE(std::equal(p2 + 256, p2 + 256 + 49, e.expected.begin() + 253));
    EXPECT_TRUE(std::all_of(p2 + 256 + 49, p2 + 512, [](uint8_t b) { return b == 0; }));
    EXPECT_NE(std::memcmp(&got[1024], "RESPONSE*FROM*IO", 16), 0) << "only two pieces";
}

TEST_F(Type4Test, BaseAnswersBeyondSixteenPiecesNeedASecondRead) {
    Start(Type4Card(Variant::kBase, 5000));
    // The file must be selected before the reads below; its 5000 bytes are enough for each Le, so
    // a shorter answer comes from the format's limit.
    SelectAppEf(Variant::kBase);
    struct Case {
        size_t le;
        size_t raw;
        int reads;
    };
    // 4093 raw bytes fill 16 pieces; 4094 need a 17th; 4096 is the most a reader assembles.
    for (Case c : {Case{4091, 4093, 1}, {4092, 4094, 2}, {4095, 4096, 2}}) {
        SCOPED_TRACE(c.le);
        HostResult r = Transmit4(Variant::kBase, ReadBinaryExt(0, c.le));
        ASSERT_EQ(r.code, HostResult::kOk) << ::testing::PrintToString(r);
        EXPECT_EQ(r.reads, c.reads);
        // Built from raw and not from le because the last case is cut: an Le of 4095 would give
        // 4097 raw bytes, the limit is 4096, and so 4094 file bytes come back with the status
        // word.
        EXPECT_EQ(r.response, Plus9000(EfBytes(0, c.raw - 2)));
    }
}

TEST_F(Type4Test, SplitReadsContinueTheSameWindow) {
    Start(Type4Card(Variant::kBase, 5000));
    SelectAppEf(Variant::kBase);
    WriteBytes(0, BaseFrame(ReadBinaryExt(0, 4092), 77));  // 17 pieces
    Bytes first = ReadAt(0, 8 * 512);
    Bytes second = ReadAt(8 * 512, 8 * 512);  // not a poll: the rest of the same window
    EXPECT_EQ(first[256], 0x9F);
    for (size_t k = 1; k < 8; ++k) {
        EXPECT_EQ(first[512 * k + 20], k + 1);
    }
    for (size_t k = 0; k < 8; ++k) {
        EXPECT_EQ(second[512 * k + 20], k + 9);
    }
    SectorBytes next = ReadSector();
    EXPECT_EQ(next[20], 17) << "the next poll goes on behind the last sector read";
    EXPECT_EQ(ReadSector()[256], 0x9F) << "then the offer starts over";
}

// ---- Variant 0x10 ------------------------------------------------------------------------------

TEST_F(Type4Test, ChunkedFrameLayoutMatchesTheWorkedCases) {
    Bytes f = ChunkedFrame({}, 1);
    // With an APDU length that is a multiple of 4, nothing goes into the header and the 9F stands
    // at byte 32.
    ASSERT_EQ(f.size(), 512u);
    EXPECT_EQ(Be16(&f[20]), 4);
    EXPECT_EQ(Bytes(f.begin() + 28, f.begin() + 36), Bytes({0, 0, 0, 0, 0x9F, 0x00, 0x01, 0x00}));

    const Bytes five = {0x00, 0x84, 0x00, 0x00, 0x08};
    f = ChunkedFrame(five, 1);
    // Nine stream bytes, one of them in front of byte 32, so the count covers the other 8 and the
    // 9F moves to byte 31.
    EXPECT_EQ(Be16(&f[20]), 8);
    EXPECT_EQ(Bytes(f.begin() + 28, f.begin() + 40),
              Bytes({0, 0, 0, 0x9F, 0x00, 0x06, 0x00, 0x84, 0x00, 0x00, 0x08, 0x00}));

    // A stream of 484 with nothing in the header: 480 bytes fill the first chunk and four are left
    // for the second.
    f = ChunkedFrame(Bytes(480, 0x22), 1);
    ASSERT_EQ(f.size(), 1024u);
    EXPECT_EQ(Be16(&f[20]), 480);
    EXPECT_EQ(Be16(&f[512 + 20]), 4);
}

TEST_F(Type4Test, ChunkedCommandsOfEveryLengthReachTheCard) {
    Start(Type4Card(Variant::kChunked));
    // 4 to 7 go through the four possible alignments. 476 to 479 all leave exactly 480 bytes
    // behind the header, because the odd bytes move in front of byte 32; 480 is the first length
    // to need a second sector. 957 and 958 fill two sectors in the same way, and 960 needs a
    // third.
    for (LengthCase c : {LengthCase{0, 1},
                         {4, 1},
                         {5, 1},
                         {6, 1},
                         {7, 1},
                         {476, 1},
                         {477, 1},
                         {478, 1},
                         {479, 1},
                         {480, 2},
                         {957, 2},
                         {958, 2},
                         {960, 3},
                         {4092, 9}}) {
        SCOPED_TRACE(c.n);
        Echo e = EchoOfLength(c.n);
        HostResult r = Transmit4(Variant::kChunked, e.apdu);
        EXPECT_EQ(r.code, HostResult::kOk) << ::testing::PrintToString(r);
        EXPECT_EQ(r.response, e.expected);
        EXPECT_EQ(LoggedSectors(), c.sectors);
    }
    // This frame has nine sectors, just like the one for 4092 bytes, so the refusal comes from the
    // length and not from the sector count.
    SectorBytes r = AnswerTo(ChunkedFrame(EchoOfLength(4093).apdu, 5));
    EXPECT_EQ(Status(r), 0x83) << "4093 bytes is more than the format carries";
    EXPECT_EQ(r[29], 0x9F) << "refusals keep the family's layout";
}

TEST_F(Type4Test, ChunkedAnswersFillNinePiecesAndFollowTheReadSize) {
    Start(Type4Card(Variant::kChunked, 5000));
    SelectAppEf(Variant::kChunked);

    uint16_t seq = NextSeq();
    WriteBytes(0, ChunkedFrame(ReadBinaryExt(0, 4318), seq));  // 4320 raw bytes: nine pieces
    Bytes got = ReadAt(0, 9 * 512);
    EXPECT_EQ(got[29], 0x9F);
    EXPECT_EQ(Be16(&got[30]), 4320);
    EXPECT_EQ(got[8 * 512 + 20], 9);
    // The read above has already taken all nine pieces. The offer then starts over, so the same
    // answer can be read again from its first piece in one poll.
    HostResult r = ReadPieces(Variant::kChunked, seq, 9, 5);
    ASSERT_EQ(r.code, HostResult::kOk) << ::testing::PrintToString(r);
    EXPECT_EQ(r.reads, 1);
    EXPECT_EQ(r.response, Plus9000(EfBytes(0, 4318)));

    // A reader that takes one sector per poll gets one piece per poll.
    seq = NextSeq();
    WriteBytes(0, ChunkedFrame(ReadBinaryExt(0, 498), seq));  // 500 raw bytes: two pieces
    // The third argument is the number of sectors per poll. The second poll counts as idle, which
    // stays within the reader's limit.
    r = ReadPieces(Variant::kChunked, seq, 1, 5);
    ASSERT_EQ(r.code, HostResult::kOk) << ::testing::PrintToString(r);
    EXPECT_EQ(r.reads, 2);
    EXPECT_EQ(r.response, Plus9000(EfBytes(0, 498)));

    // Longer reads are cut to what nine pieces hold.
    r = Transmit4(Variant::kChunked, ReadBinaryExt(0, 4500));
    ASSERT_EQ(r.code, HostResult::kOk);
    EXPECT_EQ(r.response, Plus9000(EfBytes(0, 4318)));
}

TEST_F(Type4Test, StreamFramesThatBreakTheirLayoutAreRefused) {
    // Takes the frame by value, so each case changes one byte of a fresh copy.
    auto edit = [](Bytes f, size_t at, uint8_t v) {
        f[at] = v;
        return f;
    };
    // The stream is 604 bytes long. The base frame splits it into 256, 256 and 92, so its closing
    // zero lies at 1024 + 256 + 91. The chunked frame splits it into 480 and 124, so byte 1023 is
    // far behind the payload.
    const Bytes apdu = EchoOfLength(600).apdu;
    const Bytes base = BaseFrame(apdu, 3), chunked = ChunkedFrame(apdu, 3);
    struct Case {
        const char* what;
        Variant v;
        Bytes frame;
        uint8_t status;
    };
    // In these cases 0x82 answers a header field that doesn't fit (selector, count, sequence,
    // pid), and 0x83 a marker or stream that doesn't.
    const Case cases[] = {
        {"base: second sector's sequence", Variant::kBase, edit(base, 512 + 23, 4), 0x82},
        {"base: payload count", Variant::kBase, edit(base, 512 + 21, 0xFF), 0x82},
        {"base: stream mark", Variant::kBase, edit(base, 256, 0x9E), 0x83},
        {"base: bytes before the payload", Variant::kBase, edit(base, 100, 1), 0x83},
        {"base: trailing byte", Variant::kBase, edit(base, 1024 + 256 + 91, 1), 0x83},
        {"base: marker of a later sector", Variant::kBase, edit(base, 1024, 'X'), 0x83},
        {"0x10: selector", Variant::kChunked, edit(chunked, 16, 0), 0x82},
        {"0x10: misaligned stream", Variant::kChunked, edit(chunked, 31, 0x9F), 0x83},
        {"0x10: pid of a later sector", Variant::kChunked, edit(chunked, 512 + 24, 0), 0x82},
        {"0x10: bytes behind the payload", Variant::kChunked, edit(chunked, 1023, 1), 0x83},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The variant belongs to the card, so each case needs a medium of its own. It is destroyed
        // at the end of the round, before the next Start overwrites the pointer.
        Start(Type4Card(c.v));
        SectorBytes r = AnswerTo(c.frame);
        EXPECT_EQ(Status(r), c.status);
        // The first sector's sequence is reported, also in the case where the second sector says
        // 4.
        EXPECT_EQ(Sequence(r), 3);
        briqsim::DestroyMedium(medium_);
        // TearDown destroys medium_ once more after the last round, so the old pointer must not
        // remain.
        medium_ = nullptr;
    }
}

// ---- Variant 0x20 ------------------------------------------------------------------------------

TEST_F(Type4Test, BlockFrameLayoutMatchesTheWorkedCases) {
    Bytes f = BlockFrame({}, 1);
    ASSERT_EQ(f.size(), 512u);
    EXPECT_EQ(Be16(&f[30]), 4);
    // Nothing to send still means a whole word of padding, so P is 4 and not 0.
    EXPECT_EQ(Bytes(f.begin() + 32, f.begin() + 36), Bytes({4, 4, 4, 4}));
    f = BlockFrame({0x00, 0xA4, 0x04, 0x00}, 1);
    // The APDU fills one word, reversed to 00 04 A4 00, and a full word of 04 follows.
    EXPECT_EQ(Bytes(f.begin() + 32, f.begin() + 40),
              Bytes({0x00, 0x04, 0xA4, 0x00, 0x04, 0x04, 0x04, 0x04}));
    // 476 and 477 both pad to 480, which with the 32 header bytes fills one sector exactly. 480
    // pads to 484 and spills into a second.
    EXPECT_EQ(BlockFrame(Bytes(476, 1), 1).size(), 512u);
    EXPECT_EQ(BlockFrame(Bytes(477, 1), 1).size(), 512u);
    EXPECT_EQ(BlockFrame(Bytes(480, 1), 1).size(), 1024u);
}

TEST_F(Type4Test, WorkedBlockExampleAnswersLikeEveryOtherFrame) {
    // 00 84 00 00 08 as the format spells it out, sequence 0x0033.
    SectorBytes cmd{};
    std::memcpy(cmd.data(), "IO*WRITE*HEADER*", 16);
    // Written by hand from byte 16 on, so it checks BlockFrame independently. P is 8: the words 00
    // 84 00 00 and 08 03 03 03 are stored reversed, as 00 00 84 00 and 03 03 03 08.
    const uint8_t header[] = {0x01, 0xC0, 0,    0,    0,    0,    0x00, 0x33,
                              0x78, 0x56, 0x34, 0x12, 0,    0,    0x00, 0x08,
                              0x00, 0x00, 0x84, 0x00, 0x03, 0x03, 0x03, 0x08};
    std::memcpy(cmd.data() + 16, header, sizeof header);
    EXPECT_EQ(Bytes(cmd.begin(), cmd.end()), BlockFrame({0x00, 0x84, 0x00, 0x00, 0x08}, 0x33));

    Start(Type4Card(Variant::kBlock));
    WriteAt(0, cmd.data(), cmd.size());
    Bytes got = ReadAt(0, 17 * 512);
    EXPECT_EQ(std::memcmp(got.data(), "RESPONSE*FROM*IO", 16), 0);
    EXPECT_EQ(got[18], 0xA6);
    EXPECT_EQ(got[19], 0);
    EXPECT_EQ(Be16(&got[22]), 0x33);
    EXPECT_EQ(Le32(&got[24]), kPid);
    EXPECT_EQ(Be16(&got[30]), 10);  // eight bytes and 90 00, padded to 12
    // Copied out before the reversal, so got keeps the bytes as they were read and the zero check
    // below still works on it.
    Bytes words(got.begin() + 32, got.begin() + 44);
    ReverseWords(words.data(), words.size());
    // The answer's last word: the status in its first half, then two pad bytes that each say 2.
    EXPECT_EQ(Bytes(words.begin() + 8, words.end()), Bytes({0x90, 0x00, 0x02, 0x02}));
    EXPECT_TRUE(std::all_of(got.begin() + 44, got.begin() + 512, [](uint8_t b) { return b == 0; }));

    // The same challenge as a type-1 card with the same seed gives.
    briqsim::DestroyMedium(medium_);
    // Start replaces medium_, so the first medium had to be destroyed before. The bytes can be
    // equal because on both media this is the first challenge after creation, under the default
    // seed.
    Start();
    EXPECT_EQ(Transmit({0x00, 0x84, 0x00, 0x00, 0x08}), Bytes(words.begin(), words.begin() + 10));
}

TEST_F(Type4Test, BlockCommandsOfEveryLengthReachTheCard) {
    Start(Type4Card(Variant::kBlock));
    // 8208 is the most a host's special sender frames; the card itself takes up to 8704.
    for (LengthCase c :
         {LengthCase{0, 1}, {4, 1}, {5, 1}, {476, 1}, {477, 1}, {480, 2}, {8208, 17}, {8209, 17}}) {
        SCOPED_TRACE(c.n);
        Echo e = EchoOfLength(c.n);
        HostResult r = Transmit4(Variant::kBlock, e.apdu);
        EXPECT_EQ(r.code, HostResult::kOk) << ::testing::PrintToString(r);
        EXPECT_EQ(r.response, e.expected);
        // 8208 and 8209 bytes both pad to 8212, and 8244 bytes with the header need 17 sectors.
        EXPECT_EQ(LoggedSectors(), c.sectors);
    }
}

TEST_F(Type4Test, LongestBlockCommandAndAnswerRoundTrip) {
    Start(Type4Card(Variant::kBlock, 9000));
    SelectAppEf(Variant::kBlock);
    ASSERT_EQ(briqsim::ClearCommandLog(medium_), briqsim::kOk);
    // UPDATE BINARY of 8697 bytes: an APDU of 8704, the longest the block carries.
    Bytes update = {0x00, 0xD6, 0x00, 0x00, 0x00, 0x21, 0xF9};
    Bytes data;
    for (size_t i = 0; i < 8697; ++i) {
        data.push_back(static_cast<uint8_t>(i ^ (i >> 8) ^ 0x5A));
    }
    update.insert(update.end(), data.begin(), data.end());
    ASSERT_EQ(update.size(), 8704u);
    ASSERT_EQ(BlockFrame(update, 1).size(), 18u * 512);
    EXPECT_EQ(Transmit4(Variant::kBlock, update).response, Sw(0x9000));
    EXPECT_EQ(LoggedSectors(), 18u);

    // 8671 raw bytes is the longest answer; a longer read is cut to it.
    HostResult r = Transmit4(Variant::kBlock, ReadBinaryExt(0, 8700));
    ASSERT_EQ(r.code, HostResult::kOk) << ::testing::PrintToString(r);
    EXPECT_EQ(r.response, Plus9000(Bytes(data.begin(), data.begin() + 8669)));
    r = Transmit4(Variant::kBlock, ReadBinaryExt(8669, 28));
    EXPECT_EQ(r.response, Plus9000(Bytes(data.begin() + 8669, data.end())));

    // 8705 bytes pad to the same P as 8704 but are more than the card takes.
    update.push_back(0xEE);
    update[5] = 0x21, update[6] = 0xFA;
    ASSERT_EQ(briqsim::ClearCommandLog(medium_), briqsim::kOk);
    const uint16_t seq = NextSeq();
    WriteBytes(0, BlockFrame(update, seq));
    EXPECT_EQ(LoggedSectors(), 18u);
    SectorBytes refused = ReadSector();
    EXPECT_EQ(Status(refused), 0x83);
    EXPECT_EQ(ReadBlock(seq, 17, 20).code, HostResult::kTimeout)
        << "a block reader waits for a status-0 answer that never comes";
}

TEST_F(Type4Test, BlockAnswerIsPaddedByTheCommandRule) {
    Start(Type4Card(Variant::kBlock));
    struct Case {
        Bytes apdu;
        Bytes words;  // bytes 32 on, as read
    };
    // Two bytes are padded with two to a single word. Four already fill a word, so a second one
    // holding just 04 follows, as in a command.
    const Case cases[] = {
        {{0x00, 0xA4, 0x00, 0x0C, 0x02, 0x3F, 0x00}, {0x02, 0x02, 0x00, 0x90}},  // 90 00
        {{0x80, 0x10, 0x00, 0x00, 0x02, 0xAB, 0xCD},                             // AB CD 90 00
         {0x00, 0x90, 0xCD, 0xAB, 0x04, 0x04, 0x04, 0x04}},
    };
    for (const Case& c : cases) {
        WriteBytes(0, BlockFrame(c.apdu, 1));
        Bytes got = ReadAt(0, 512);
        EXPECT_EQ(Bytes(got.begin() + 32, got.begin() + 32 + c.words.size()), c.words);
        // The byte right behind the padding has to be zero, which catches an answer with a word
        // too many.
        EXPECT_EQ(got[32 + c.words.size()], 0);
    }
}

TEST_F(Type4Test, BlockFramesThatBreakTheirLayoutAreRefused) {
    const Bytes apdu = {0x80, 0x10, 0x00, 0x00, 0x01, 0x42};  // pad 2, P 8
    // Changes P alone and leaves the block as built for P = 8, so header and contents disagree.
    auto withP = [&](size_t p) {
        Bytes f = BlockFrame(apdu, 6);
        PutBe16(&f[30], p);
        return f;
    };
    auto edit = [&](size_t at, uint8_t v) {
        Bytes f = BlockFrame(apdu, 6);
        f[at] = v;
        return f;
    };
    struct Case {
        const char* what;
        Bytes frame;
        uint8_t status;
    };
    // Reversed, the last word is 02 02 42 01, so bytes 36 and 37 are the padding and byte 40 is
    // the first behind the block. 8712 is one word over 8708, the P of the longest APDU.
    // Impossible header values give 0x82, bad contents 0x83.
    const Case cases[] = {
        {"P not a whole number of words", withP(6), 0x82},
        {"P of 0", withP(0), 0x82},
        {"P past the largest block", withP(8712), 0x82},
        {"length field of the header", edit(21, 8), 0x82},
        {"pad bytes disagree", edit(36, 0x03), 0x83},
        {"pad value over 4", edit(36, 0x05), 0x83},
        {"bytes behind the padded APDU", edit(40, 1), 0x83},
    };
    // One medium serves all cases, so they also show that a refused frame does not keep the next
    // one from being judged by itself.
    Start(Type4Card(Variant::kBlock));
    for (const Case& c : cases) {
        SectorBytes r = AnswerTo(c.frame);
        EXPECT_EQ(Status(r), c.status) << c.what;
        EXPECT_EQ(Sequence(r), 6) << c.what;
    }
}

// ---- Frames spread over several writes -------------------------------------------------------

class SplitWriteTest : public Type4Test,
                       public ::testing::WithParamInterface<std::tuple<Variant, Box>> {};

TEST_P(SplitWriteTest, FrameWrittenSectorBySectorIsAnsweredWhenComplete) {
    const auto [variant, box] = GetParam();
    Start(Type4Card(variant), box);
    // 1500 bytes take six sectors in the base variant, four in 0x10 and three in 0x20, so each
    // variant is seen incomplete at least twice.
    Echo e = EchoOfLength(1500);
    const uint16_t seq = NextSeq();
    const Bytes frame = Type4Frame(variant, e.apdu, seq);
    ASSERT_GE(frame.size(), 3u * 512);
    for (size_t at = 0; at < frame.size(); at += 512) {
        WriteAt(at, &frame[at], 512);
        // After the last sector nothing is read here: that would already be a poll of the finished
        // answer, which is left to the reader below.
        if (at + 512 < frame.size()) {
            SectorBytes r = ReadSector();
            ASSERT_EQ(Status(r), 0x60) << "busy while the frame is incomplete, sector " << at / 512;
            // The sequence is known from the first sector on, so a host can tell that the busy
            // answer belongs to its own frame.
            EXPECT_EQ(Sequence(r), seq);
        }
    }
    HostResult r = ReadType4(variant, seq);
    EXPECT_EQ(r.code, HostResult::kOk) << ::testing::PrintToString(r);
    EXPECT_EQ(r.response, e.expected);

    std::vector<briqsim::CommandRecord> log;
    ASSERT_EQ(briqsim::GetCommandLog(medium_, &log), briqsim::kOk);
    ASSERT_EQ(log.size(), frame.size() / 512);
    for (size_t k = 0; k < log.size(); ++k) {
        // Offsets count from the start of the mailbox, also for the volume box, where the sectors
        // were written at base_ plus the offset.
        EXPECT_EQ(log[k].offset, 512 * k);
        EXPECT_TRUE(std::equal(log[k].sector.begin(), log[k].sector.end(), &frame[512 * k]));
    }
}

TEST_P(SplitWriteTest, FrameInterruptedByOtherDataIsRefused) {
    const auto [variant, box] = GetParam();
    Start(Type4Card(variant), box);
    const Bytes frame = Type4Frame(variant, EchoOfLength(1500).apdu, 21);
    // Two sectors, one fewer than the shortest of the three frames, so the card is still waiting
    // for more.
    WriteAt(0, frame.data(), 1024);
    Bytes junk(512, 0x33);
    // Lands inside the mailbox, far behind the frame and without a write marker. It overwrites no
    // sector of the frame, yet it ends the collecting.
    WriteAt(64 * 512, junk.data(), junk.size());
    SectorBytes r = ReadSector();
    // Not 0x60: the card gives the frame up at once and does not stay busy waiting for the rest.
    EXPECT_EQ(Status(r), 0x83);
    EXPECT_EQ(Sequence(r), 21);
}

// Three variants and two boxes make six runs of each test above.
INSTANTIATE_TEST_SUITE_P(Variants, SplitWriteTest,
                         ::testing::Combine(::testing::Values(Variant::kBase, Variant::kChunked,
                                                              Variant::kBlock),
                                            ::testing::Values(Box::kFile, Box::kVolume)),
                         [](const auto& info) {
                             // Builds names such as ChunkedVolume. Googletest requires them to be
                             // unique and without spaces or punctuation, so a new variant or box
                             // needs a word of its own here.
                             const Variant v = std::get<0>(info.param);
                             return std::string(v == Variant::kBase      ? "Base"
                                                : v == Variant::kChunked ? "Chunked"
                                                                         : "Block") +
                                    (std::get<1>(info.param) == Box::kFile ? "File" : "Volume");
                         });

}  // namespace
