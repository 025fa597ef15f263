// SPDX-License-Identifier: BSD-3-Clause
// How results and status words are shown: the texts other tools and the demo
// grep for.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "briq.h"
#include "describe.h"

namespace {

// The std::string is built before text goes out of scope, so the result stays valid even where
// describe_result returns a pointer into that buffer.
std::string Result(int32_t rc) {
    char text[DESCRIBE_TEXT_MAX];
    return describe_result(rc, text, sizeof text);
}

std::string Sw(uint32_t sw) {
    char text[DESCRIBE_TEXT_MAX];
    return describe_sw(sw, text, sizeof text);
}

// The expected text is put together from the constant itself, so a renamed or renumbered code
// still has to be shown under its current name and value.
TEST(DescribeResult, EveryPublicCodeByItsOwnName) {
// #code takes the argument as spelled, before macro expansion, so each row pairs the value with
// the name written in the source.
#define NAMED(code) \
    { code, #code }
    const struct {
        int32_t code;
        const char* name;
    } cases[] = {
        NAMED(BRIQ_OK),
        NAMED(BRIQ_ERR_INVALID_PARAMETER),
        NAMED(BRIQ_ERR_FAILED),
        NAMED(BRIQ_ERR_NO_MEMORY),
        NAMED(BRIQ_ERR_BUFFER_TOO_SMALL),
        NAMED(BRIQ_ERR_IO),
        NAMED(BRIQ_ERR_CARD_NOT_ACTIVE),
        NAMED(BRIQ_ERR_BAD_RESPONSE),
        NAMED(BRIQ_ERR_RESPONSE_MISMATCH),
        NAMED(BRIQ_ERR_IO_AREA_NOT_FOUND),
        NAMED(BRIQ_ERR_WRITE_PROTECTED),
        NAMED(BRIQ_ERR_NO_DEVICE),
    };
#undef NAMED
    for (const auto& c : cases) {
        // "0x", eight hex digits and the terminator take 11 bytes, so 16 are enough.
        char value[16];
        snprintf(value, sizeof value, "0x%08X", static_cast<unsigned>(c.code));
        EXPECT_EQ(Result(c.code), std::string(c.name) + " (" + value + ")");
    }
}

TEST(DescribeResult, CardStatusWin32AndUnknownCodes) {
    const struct {
        int32_t code;
        const char* text;
    } cases[] = {
        {0x0F00000C, "BRIQ_ERR_IO_AREA_NOT_FOUND (0x0F00000C)"},
        {0x0FF000E0, "BRIQ_ERR_CARD_STATUS+0xE0 (0x0FF000E0)"},
        {0x0FF00001, "BRIQ_ERR_CARD_STATUS+0x01 (0x0FF00001)"},
        {0x0FF000FF, "BRIQ_ERR_CARD_STATUS+0xFF (0x0FF000FF)"},
        // Status byte 0 is no card status.
        {0x0FF00000, "unknown result (0x0FF00000)"},
        {5, "Win32 error 5 (ERROR_ACCESS_DENIED)"},
        {206, "Win32 error 206 (ERROR_FILENAME_EXCED_RANGE)"},
        {288, "Win32 error 288 (ERROR_NOT_OWNER)"},
        {1234, "Win32 error 1234"},
        {0x0EFFFFFF, "Win32 error 251658239"},
        {0x0F000009, "unknown result (0x0F000009)"},
        {0x0FFF0001, "unknown result (0x0FFF0001)"},
        {-1, "unknown result (0xFFFFFFFF)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Result(c.code), c.text) << std::hex << c.code;
    }
}

// Exact meanings are mixed with fallbacks for their class: 0x6A86 has its own text, 0x6A99 gets
// the general one. Where the low byte is a length, 0x10 reads as 16 and 0x00 as 256. In 0x63C2 the
// last digit is the counter, 2. 0x10000 no longer fits in 16 bits.
TEST(DescribeSw, Iso7816Meanings) {
    const struct {
        uint32_t sw;
        const char* text;
    } cases[] = {
        {0x9000, "success"},
        {0x6110, "16 bytes available"},
        {0x6100, "256 bytes available"},
        {0x6C08, "wrong Le, 8 expected"},
        {0x6C00, "wrong Le, 256 expected"},
        {0x6281, "warning: part of returned data may be corrupted"},
        {0x6282, "warning: end of file or record reached before reading Le bytes"},
        {0x6210, "warning: triggering by the card"},
        {0x62F1, "warning: state unchanged"},
        {0x6300, "warning: no information given, state changed"},
        {0x63C2, "warning: counter 2"},
        {0x6310, "warning: state changed"},
        {0x6581, "execution error: memory failure"},
        {0x6700, "wrong length"},
        {0x6882, "secure messaging not supported"},
        {0x6982, "security status not satisfied"},
        {0x6985, "conditions of use not satisfied"},
        {0x6A82, "file not found"},
        {0x6A86, "incorrect parameters P1-P2"},
        {0x6A99, "wrong parameters P1-P2"},
        {0x6B00, "wrong parameters P1-P2"},
        {0x6D00, "instruction not supported"},
        {0x6E00, "class not supported"},
        {0x6F00, "no precise diagnosis"},
        {0x9123, "application-specific status"},
        {0x1234, "unknown status word"},
        {0x10000, "not a status word"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Sw(c.sw), c.text) << std::hex << c.sw;
    }
}

}  // namespace
