// SPDX-License-Identifier: BSD-3-Clause
// briqctl's hex parser on what a user might type (NUL bytes included, as a
// script line may hold them). The first byte sizes the message buffer. A
// parsed APDU printed and parsed again gives the same bytes.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "hex.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    size_t errorSize = data[0] % 129;  // 0 to 128
    std::vector<char> error(errorSize + 1, '\x5A');
    const char* text = reinterpret_cast<const char*>(data + 1);
    size_t n = 0;
    uint8_t* apdu = hex_parse_apdu(text, size - 1, &n, error.data(), errorSize);
    if (error[errorSize] != '\x5A') {
        __builtin_trap();  // the message ran past the size it was given
    }
    if (apdu == nullptr) {
        if (errorSize != 0 && memchr(error.data(), '\0', errorSize) == nullptr) {
            __builtin_trap();  // an unterminated message
        }
        return 0;
    }
    if (n < 1 || n > HEX_MAX_APDU) {
        __builtin_trap();
    }
    char* printed = nullptr;
    size_t printedLength = 0;
    FILE* out = open_memstream(&printed, &printedLength);
    if (out != nullptr) {
        hex_print(out, apdu, n);
        fputc('\n', out);
        hex_dump(out, "> ", apdu, n);
        fclose(out);
        // hex_print's part is the first line.
        size_t line = strcspn(printed, "\n");
        char again[16];
        size_t m = 0;
        uint8_t* reparsed = hex_parse_apdu(printed, line, &m, again, sizeof again);
        if (reparsed == nullptr || m != n || memcmp(reparsed, apdu, n) != 0) {
            __builtin_trap();
        }
        free(reparsed);
        free(printed);
    }
    for (size_t i = 0; i < n; ++i) {
        char c = hex_printable(apdu[i]);
        if (c < ' ' || c > '~' || c == '"' || c == '\\') {
            __builtin_trap();
        }
    }
    free(apdu);
    return 0;
}
