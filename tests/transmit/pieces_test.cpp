// SPDX-License-Identifier: BSD-3-Clause
// The assembly of numbered answer pieces, for both formats that use it: the
// pieces are cut from an answer as the card sends them, and whatever the
// card offers, nothing lands outside the announced total.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "briq.h"
#include "transmit/chunked.h"
#include "transmit/multi_sector.h"
#include "transmit/pieces.h"
#include "transmit/transmit_fixture.h"

namespace {

constexpr uint8_t kPadding = 0xA5;  // sector bytes behind the end of a piece
constexpr uint8_t kUntouched = 0xEE;
constexpr size_t kGuard = 64;

// Piece number of an answer of total bytes, as a base-variant card sends it:
// the stream 0x9F, length, data cut into 256-byte pieces from sector byte 256.
// A number beyond the stream gives a sector of padding.
Bytes BaseSector(const Bytes& answer, uint32_t total, uint32_t number) {
    Bytes stream = {0x9F, static_cast<uint8_t>(total >> 8), static_cast<uint8_t>(total)};
    stream.insert(stream.end(), answer.begin(), answer.end());
    Bytes s(512, kPadding);
    for (size_t i = 0; i < 256; ++i) {
        size_t at = (number - 1) * 256 + i;
        if (number >= 1 && at < stream.size()) {
            s[256 + i] = stream[at];
        }
    }
    return s;
}

// The same for variant 0x10: 0x9F and the length at sector bytes 29-31,
// 480 answer bytes per piece from byte 32.
Bytes ChunkedSector(const Bytes& answer, uint32_t total, uint32_t number) {
    Bytes s(512, kPadding);
    s[29] = 0x9F;
    s[30] = static_cast<uint8_t>(total >> 8);
    s[31] = static_cast<uint8_t>(total);
    for (size_t i = 0; i < 480; ++i) {
        size_t at = (number - 1) * 480 + i;
        if (number >= 1 && at < answer.size()) {
            s[32 + i] = answer[at];
        }
    }
    return s;
}

struct Case {
    const char* what;
    bool chunked;
    uint32_t capacity;
    uint32_t total;               // announced by piece 1
    std::vector<uint32_t> later;  // numbers offered after piece 1
    std::string taken;            // per later offer: T taken, - not
    bool allIn;
};

TEST(PieceAssembly, CasesOfBothFormats) {
    const Case cases[] = {
        {"base, in order", false, 4096, 900, {2, 3, 4}, "TTT", true},
        {"base, one piece", false, 4096, 253, {2}, "-", true},
        {"base, the last piece one byte", false, 4096, 254, {2}, "T", true},
        {"base, the last piece shorter than a piece", false, 4096, 300, {2}, "T", true},
        {"base, 4093 bytes fill sixteen pieces",
         false,
         4096,
         4093,
         {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17},
         "TTTTTTTTTTTTTTT-",
         true},
        {"base, the full 4096 bytes take seventeen",
         false,
         4096,
         4096,
         {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18},
         "TTTTTTTTTTTTTTTT-",
         true},
        {"base, an empty answer followed by more pieces", false, 4096, 0, {2, 3, 2}, "---", true},
        {"base, gaps and repeats wait for the next piece",
         false,
         4096,
         900,
         {3, 2, 2, 4, 1, 3, 4},
         "-T---TT",
         true},
        {"base, numbers that only match after wrapping",
         false,
         4096,
         900,
         {0, 256, 257, 258, 2, 3, 4},
         "----TTT",
         true},
        {"base, pieces beyond the total", false, 4096, 600, {2, 3, 4, 5}, "TT--", true},
        {"base, incomplete", false, 4096, 900, {2, 4}, "T-", false},
        {"chunked, in order", true, 4320, 1000, {2, 3}, "TT", true},
        {"chunked, nine pieces", true, 4320, 4320, {2, 3, 4, 5, 6, 7, 8, 9, 10}, "TTTTTTTT-", true},
        {"chunked, the last piece shorter than a piece", true, 4320, 961, {2, 3}, "TT", true},
        {"chunked, an empty answer followed by more pieces", true, 4320, 0, {1, 2, 3}, "---", true},
        {"chunked, one whole piece and nothing after it", true, 4320, 480, {2, 1}, "--", true},
        {"chunked, within a small capacity", true, 512, 512, {2, 3}, "T-", true},
        {"chunked, numbers that only match after wrapping",
         true,
         4320,
         1000,
         {0, 257, 2, 259, 3},
         "--T-T",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const PieceFormat* format = c.chunked ? &kChunkedPieces : &kMultiSectorPieces;
        Bytes answer = Answer(c.total);
        auto sector = [&](uint32_t number) {
            return c.chunked ? ChunkedSector(answer, c.total, number)
                             : BaseSector(answer, c.total, number);
        };
        Bytes buffer(c.capacity + kGuard, kUntouched);
        PieceAssembly a;
        StartAssembly(&a, format, buffer.data(), c.capacity);
        EXPECT_FALSE(AllPiecesIn(&a));
        EXPECT_FALSE(TakeLaterPiece(&a, 2, sector(2).data()));  // nothing before piece 1
        ASSERT_EQ(TakeFirstPiece(&a, c.total, sector(1).data()), BRIQ_OK);
        ASSERT_EQ(c.later.size(), c.taken.size());
        for (size_t i = 0; i < c.later.size(); ++i) {
            SCOPED_TRACE(c.later[i]);
            EXPECT_EQ(TakeLaterPiece(&a, c.later[i], sector(c.later[i]).data()), c.taken[i] == 'T');
        }
        EXPECT_EQ(AllPiecesIn(&a), c.allIn);
        if (c.allIn) {
            EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + c.total), answer);
        }
        for (size_t i = c.total; i < buffer.size(); ++i) {
            ASSERT_EQ(buffer[i], kUntouched) << "byte " << i << " behind the total";
        }
    }
}

TEST(PieceAssembly, TotalsBeyondTheCapacityAreRefused) {
    const struct {
        const PieceFormat* format;
        uint32_t capacity;
        uint32_t total;
    } cases[] = {
        {&kMultiSectorPieces, 4096, 4097},   {&kMultiSectorPieces, 4096, 0xFFFF},
        {&kChunkedPieces, 4320, 4321},       {&kChunkedPieces, 512, 513},
        {&kMultiSectorPieces, 0xFFFF, 4097},  // the format's own limit holds whatever is asked
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.total);
        Bytes buffer(c.capacity, kUntouched);
        Bytes sector(512, kPadding);
        PieceAssembly a;
        StartAssembly(&a, c.format, buffer.data(), c.capacity);
        EXPECT_EQ(TakeFirstPiece(&a, c.total, sector.data()), BRIQ_ERR_BAD_RESPONSE);
        EXPECT_FALSE(AllPiecesIn(&a));
        EXPECT_FALSE(TakeLaterPiece(&a, 2, sector.data()));
        EXPECT_EQ(buffer, Bytes(c.capacity, kUntouched));
    }
}

}  // namespace
