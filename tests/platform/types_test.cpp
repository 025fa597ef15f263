// SPDX-License-Identifier: BSD-3-Clause
// The stand-in's Win32 types keep the widths and signs they have on Windows,
// whatever the host's long is: the library's arithmetic on them, and a caller
// that tests an HRESULT for failure by its sign, mean the same on every host.
#include <type_traits>

#include <gtest/gtest.h>

#include "platform/platform.h"

namespace {

struct TypeCase {
    const char* name;
    size_t size;
    bool isSigned;
    size_t windowsSize;
    bool windowsSigned;
};

#define TYPE_CASE(type, size, isSigned) \
    { #type, sizeof(type), std::is_signed_v < type>, size, isSigned }

TEST(Win32TypesTest, WidthsAndSignsAreThoseOfWindows) {
    const TypeCase cases[] = {
        TYPE_CASE(BYTE, 1, false), TYPE_CASE(WORD, 2, false),    TYPE_CASE(DWORD, 4, false),
        TYPE_CASE(LONG, 4, true),  TYPE_CASE(ULONG, 4, false),   TYPE_CASE(UINT, 4, false),
        TYPE_CASE(BOOL, 4, true),  TYPE_CASE(LONGLONG, 8, true), TYPE_CASE(HRESULT, 4, true),
    };
    for (const TypeCase& c : cases) {
        EXPECT_EQ(c.size, c.windowsSize) << c.name;
        EXPECT_EQ(c.isSigned, c.windowsSigned) << c.name;
    }
    EXPECT_LT(E_FAIL, 0);  // a failure code has its top bit set
    EXPECT_EQ(sizeof(LARGE_INTEGER), 8u);
}

}  // namespace
