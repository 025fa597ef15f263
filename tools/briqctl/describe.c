// SPDX-License-Identifier: BSD-3-Clause
/* Names for library results and meanings of ISO 7816-4 status words. */
#include "describe.h"

#include <stdio.h>
#include <string.h>

#include "briq.h"

/* The names come from the library's own table (briq.h); this only adds the
 * hexadecimal value and the status byte or Win32 number. */
const char* describe_result(int32_t rc, char* out, size_t size) {
    BRIQ_RESULT_TEXT text = BRIQDescribeResult(rc);
    if (BRIQ_IS_CARD_STATUS(rc)) {
        snprintf(out, size, "%s+0x%02X (0x%08X)", text.name, (unsigned)rc & 0xFFu, (unsigned)rc);
    } else if (rc > 0 && rc < 0x0F000000) {
        /* Raw Win32 codes pass through the lock exports unchanged. */
        if (strcmp(text.name, "Win32 error") != 0) {
            snprintf(out, size, "Win32 error %ld (%s)", (long)rc, text.name);
        } else {
            snprintf(out, size, "Win32 error %ld", (long)rc);
        }
    } else if (strcmp(text.name, "unknown result") == 0) {
        snprintf(out, size, "unknown result (0x%08X)", (unsigned)rc);
    } else {
        snprintf(out, size, "%s (0x%08X)", text.name, (unsigned)rc);
    }
    return out;
}

/* Status words with one fixed meaning. */
static const struct {
    /* SW1 in the high byte, SW2 in the low one. Words that carry a number in SW2 (61xx, 6Cxx,
       63Cx) have no entry, because describe_sw answers them before it scans this table. */
    uint16_t sw;
    const char* text;
} kExact[] = {
    {0x9000, "success"},
    {0x6200, "warning: no information given, state unchanged"},
    {0x6281, "warning: part of returned data may be corrupted"},
    {0x6282, "warning: end of file or record reached before reading Le bytes"},
    {0x6283, "warning: selected file deactivated"},
    {0x6284, "warning: file control information not formatted"},
    {0x6285, "warning: selected file in termination state"},
    {0x6286, "warning: no input data available from a sensor"},
    {0x6300, "warning: no information given, state changed"},
    {0x6381, "warning: file filled up by the last write"},
    {0x6400, "execution error: state unchanged"},
    {0x6401, "execution error: immediate response required by the card"},
    {0x6500, "execution error: state changed"},
    {0x6581, "execution error: memory failure"},
    {0x6700, "wrong length"},
    {0x6800, "functions in CLA not supported"},
    {0x6881, "logical channel not supported"},
    {0x6882, "secure messaging not supported"},
    {0x6883, "last command of the chain expected"},
    {0x6884, "command chaining not supported"},
    {0x6900, "command not allowed"},
    {0x6981, "command incompatible with file structure"},
    {0x6982, "security status not satisfied"},
    {0x6983, "authentication method blocked"},
    {0x6984, "reference data not usable"},
    {0x6985, "conditions of use not satisfied"},
    {0x6986, "command not allowed, no current EF"},
    {0x6987, "expected secure messaging data objects missing"},
    {0x6988, "incorrect secure messaging data objects"},
    {0x6A00, "wrong parameters P1-P2"},
    {0x6A80, "incorrect parameters in the command data field"},
    {0x6A81, "function not supported"},
    {0x6A82, "file not found"},
    {0x6A83, "record not found"},
    {0x6A84, "not enough memory space in the file"},
    {0x6A85, "Nc inconsistent with TLV structure"},
    {0x6A86, "incorrect parameters P1-P2"},
    {0x6A87, "Nc inconsistent with parameters P1-P2"},
    {0x6A88, "referenced data or reference data not found"},
    {0x6A89, "file already exists"},
    {0x6A8A, "DF name already exists"},
    {0x6B00, "wrong parameters P1-P2"},
    {0x6D00, "instruction not supported"},
    {0x6E00, "class not supported"},
    {0x6F00, "no precise diagnosis"},
};

/* Meanings by SW1 alone, for SW2 values without an entry above. */
static const struct {
    /* 61 and 6C are absent because describe_sw returns before reaching this table for them; 90 to
       9F are handled by a range test after it. */
    uint8_t sw1;
    const char* text;
} kBySw1[] = {
    {0x62, "warning: state unchanged"},
    {0x63, "warning: state changed"},
    {0x64, "execution error: state unchanged"},
    {0x65, "execution error: state changed"},
    {0x66, "security-related issue"},
    {0x67, "wrong length"},
    {0x68, "functions in CLA not supported"},
    {0x69, "command not allowed"},
    {0x6A, "wrong parameters P1-P2"},
    {0x6B, "wrong parameters P1-P2"},
    {0x6D, "instruction not supported"},
    {0x6E, "class not supported"},
    {0x6F, "no precise diagnosis"},
};

const char* describe_sw(uint32_t sw, char* out, size_t size) {
    unsigned sw1 = (sw >> 8) & 0xFFu;
    unsigned sw2 = sw & 0xFFu;
    /* Has to come before the tests on sw1, which is masked to eight bits: 0x16110 would otherwise
       pass for 6110 and read "16 bytes available". */
    if (sw > 0xFFFF) {
        snprintf(out, size, "not a status word");
        return out;
    }
    /* SW2 counts bytes here; 00 stands for 256. */
    unsigned count = sw2 == 0 ? 256 : sw2;
    /* 6110 gives "16 bytes available", and 6100 gives 256. */
    if (sw1 == 0x61) {
        snprintf(out, size, "%u bytes available", count);
        return out;
    }
    if (sw1 == 0x6C) {
        snprintf(out, size, "wrong Le, %u expected", count);
        return out;
    }
    /* The high half of SW2 must be C and the low half is the counter, 0 to 15: 63C2 gives
       "warning: counter 2". Other 63xx words, such as 6381, go on to the tables. */
    if (sw1 == 0x63 && (sw2 & 0xF0u) == 0xC0u) {
        snprintf(out, size, "warning: counter %u", sw2 & 0x0Fu);
        return out;
    }
    for (size_t i = 0; i < sizeof kExact / sizeof kExact[0]; ++i) {
        if (kExact[i].sw == sw) {
            snprintf(out, size, "%s", kExact[i].text);
            return out;
        }
    }
    /* Covers 6202 to 6280. 6201 and values from 6287 up fall through to the general text for 62. */
    if (sw1 == 0x62 && sw2 >= 0x02 && sw2 <= 0x80) {
        snprintf(out, size, "warning: triggering by the card");
        return out;
    }
    /* A word such as 6A8F, with no exact entry, gets the text of its class: "wrong parameters
       P1-P2". */
    for (size_t i = 0; i < sizeof kBySw1 / sizeof kBySw1[0]; ++i) {
        if (kBySw1[i].sw1 == sw1) {
            snprintf(out, size, "%s", kBySw1[i].text);
            return out;
        }
    }
    /* 9000 has already been answered as "success", so this leaves 9001 to 9FFF. */
    if (sw1 >= 0x90 && sw1 <= 0x9F) {
        snprintf(out, size, "application-specific status");
        return out;
    }
    snprintf(out, size, "unknown status word");
    return out;
}
