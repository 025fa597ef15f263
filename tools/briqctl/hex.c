// SPDX-License-Identifier: BSD-3-Clause
/* APDUs in hex: parsing what the user typed and printing bytes. */
#include "hex.h"

#include <stdlib.h>

/* Converts between APDU bytes and their hex text. Parsing runs over the input twice with the same
   digit test: the first pass validates and counts, the second fills an array of exactly the
   counted size, relying on what the first has ruled out. The printing functions write straight to
   a stream and share one rule for which bytes may appear as characters. */
static int digit_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

static int is_separator(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v' || c == ':';
}

uint8_t* hex_parse_apdu(const char* text, size_t length, size_t* out_length, char* error,
                        size_t error_size) {
    /* Count first, so that a too long APDU is reported by its size and
     * nothing is allocated for bad input. */
    size_t digits = 0;
    for (size_t i = 0; i < length; ++i) {
        char c = text[i];
        if (digit_value(c) >= 0) {
            ++digits;
            continue;
        }
        if (!is_separator(c)) {
            /* Without the cast a char such as 0xC3 could be negative and print as 0xFFFFFFC3. */
            unsigned char u = (unsigned char)c;
            if (u > 0x20 && u < 0x7F) {
                snprintf(error, error_size, "bad hex character '%c' at position %zu", c, i + 1);
            } else {
                snprintf(error, error_size, "bad hex character 0x%02X at position %zu", u, i + 1);
            }
            return NULL;
        }
        /* A separator may stand only between whole bytes. */
        if (digits % 2 != 0) {
            /* The lone digit stands just before this separator, so its position counted from 1
               equals i: in "0 1" the separator has index 1 and the digit position 1. */
            snprintf(error, error_size, "odd number of hex digits (lone digit at position %zu)", i);
            return NULL;
        }
    }
    if (digits % 2 != 0) {
        snprintf(error, error_size, "odd number of hex digits (lone digit at position %zu)",
                 length);
        return NULL;
    }
    size_t bytes = digits / 2;
    /* Text made only of separators ends here too, so malloc is never asked for 0 bytes. */
    if (bytes == 0) {
        snprintf(error, error_size, "empty APDU");
        return NULL;
    }
    if (bytes > HEX_MAX_APDU) {
        snprintf(error, error_size, "APDU of %zu bytes is longer than %d bytes", bytes,
                 HEX_MAX_APDU);
        return NULL;
    }
    uint8_t* out = malloc(bytes);
    if (out == NULL) {
        snprintf(error, error_size, "out of memory");
        return NULL;
    }
    size_t n = 0;
    /* Holds the first digit of a pair, or -1 between pairs. For "A4" it becomes 10, then 10 << 4 |
       4 stores 0xA4. */
    int high = -1;
    for (size_t i = 0; i < length; ++i) {
        int v = digit_value(text[i]);
        /* Only separators can give -1 here, since the first pass has refused other characters. */
        if (v < 0) {
            continue;
        }
        if (high < 0) {
            high = v;
        } else {
            out[n++] = (uint8_t)(high << 4 | v);
            high = -1;
        }
    }
    *out_length = n;
    return out;
}

void hex_print(FILE* out, const uint8_t* bytes, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        fprintf(out, i == 0 ? "%02X" : " %02X", bytes[i]);
    }
}

char hex_printable(uint8_t byte) {
    if (byte < 0x20 || byte > 0x7E || byte == '"' || byte == '\\') {
        return '.';
    }
    return (char)byte;
}

void hex_dump(FILE* out, const char* prefix, const uint8_t* bytes, size_t length) {
    for (size_t line = 0; line < length; line += 16) {
        fprintf(out, "%s%04zX ", prefix, line);
        for (size_t i = line; i < line + 16; ++i) {
            /* Missing bytes are padded with three blanks, the width of " %02X", so the text column
               stays aligned. For 20 bytes the second line, 0010, has 4 bytes and 12 such gaps. */
            if (i < length) {
                fprintf(out, " %02X", bytes[i]);
            } else {
                fputs("   ", out);
            }
        }
        fputs("  |", out);
        for (size_t i = line; i < line + 16 && i < length; ++i) {
            fputc(hex_printable(bytes[i]), out);
        }
        fputs("|\n", out);
    }
}
