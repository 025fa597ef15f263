// SPDX-License-Identifier: BSD-3-Clause
// String helpers of user32 and the Windows C run-time. The ANSI code page of
// the stand-in is ASCII-compatible: bytes from 0x80 are left as they are.
#include <stdarg.h>
#include <stdio.h>

#include "win32.h"

namespace {

int Lower(unsigned char c) {
    return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c;
}

}  // namespace

int WINAPIV wsprintfA(LPSTR buffer, LPCSTR format, ...) {
    // wsprintfA writes at most 1024 bytes, terminator included.
    va_list args;
    va_start(args, format);
    int n = vsnprintf(buffer, 1024, format, args);
    va_end(args);
    if (n < 0) {
        buffer[0] = '\0';
        return 0;
    }
    return n > 1023 ? 1023 : n;
}

unsigned char* _mbsupr(unsigned char* text) {
    if (text == nullptr) {
        return nullptr;
    }
    for (unsigned char* p = text; *p != 0; ++p) {
        if (*p >= 'a' && *p <= 'z') {
            *p = static_cast<unsigned char>(*p - 'a' + 'A');
        }
    }
    return text;
}

int _strnicmp(const char* a, const char* b, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        int ca = Lower(static_cast<unsigned char>(a[i]));
        int cb = Lower(static_cast<unsigned char>(b[i]));
        if (ca != cb) {
            return ca - cb;
        }
        if (ca == 0) {
            return 0;
        }
    }
    return 0;
}

int _memicmp(const void* a, const void* b, size_t count) {
    const unsigned char* pa = static_cast<const unsigned char*>(a);
    const unsigned char* pb = static_cast<const unsigned char*>(b);
    for (size_t i = 0; i < count; ++i) {
        int ca = Lower(pa[i]);
        int cb = Lower(pb[i]);
        if (ca != cb) {
            return ca - cb;
        }
    }
    return 0;
}
