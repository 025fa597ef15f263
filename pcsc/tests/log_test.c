// SPDX-License-Identifier: BSD-3-Clause
/*
 * The APDU text of the driver's log: PIN commands (VERIFY, CHANGE REFERENCE
 * DATA, RESET RETRY COUNTER) never show a byte after their header and Lc, in
 * short and extended form, whatever their class and however wrong their Lc;
 * other commands and every response are shown whole.
 */
#include <stdio.h>
#include <string.h>

#include "log.h"

int main(void) {
    static const struct {
        const char* what;
        unsigned char apdu[16];
        size_t length;
        int command;
        const char* text;
    } cases[] = {
        {"VERIFY",
         {0x00, 0x20, 0x00, 0x81, 0x04, 0x31, 0x32, 0x33, 0x34},
         9,
         1,
         "00 20 00 81 04 ** ** ** **"},
        {"VERIFY, proprietary class and Le",
         {0x80, 0x20, 0x00, 0x01, 0x02, 0x31, 0x32, 0x00},
         8,
         1,
         "80 20 00 01 02 ** ** **"},
        {"VERIFY, Lc shorter than the data",
         {0x00, 0x20, 0x00, 0x81, 0x01, 0x31, 0x32, 0x33},
         8,
         1,
         "00 20 00 81 01 ** ** **"},
        {"VERIFY, extended Lc",
         {0x00, 0x20, 0x00, 0x81, 0x00, 0x00, 0x02, 0x39, 0x38},
         9,
         1,
         "00 20 00 81 00 00 02 ** **"},
        {"VERIFY, retry counter query", {0x00, 0x20, 0x00, 0x81}, 4, 1, "00 20 00 81"},
        {"CHANGE REFERENCE DATA, chained",
         {0x10, 0x24, 0x00, 0x81, 0x04, 0x31, 0x32, 0x35, 0x36},
         9,
         1,
         "10 24 00 81 04 ** ** ** **"},
        {"RESET RETRY COUNTER",
         {0x00, 0x2C, 0x00, 0x81, 0x02, 0x11, 0x22},
         7,
         1,
         "00 2C 00 81 02 ** **"},
        {"SELECT", {0x00, 0xA4, 0x04, 0x00, 0x02, 0x31, 0x32}, 7, 1, "00 A4 04 00 02 31 32"},
        {"a response that happens to look like VERIFY",
         {0x00, 0x20, 0x31, 0x90, 0x00},
         5,
         0,
         "00 20 31 90 00"},
    };
    int failures = 0;
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        char text[64];
        format_apdu(cases[i].apdu, cases[i].length, cases[i].command, text, sizeof text);
        if (strcmp(text, cases[i].text) != 0) {
            fprintf(stderr, "%s: \"%s\", wanted \"%s\"\n", cases[i].what, text, cases[i].text);
            ++failures;
        }
    }
    /* A short buffer cuts the text between bytes, terminated. */
    static const unsigned char select[] = {0x00, 0xA4, 0x04, 0x00};
    char cut[8];
    format_apdu(select, sizeof select, 1, cut, sizeof cut);
    if (strcmp(cut, "00 A4") != 0) {
        fprintf(stderr, "cut text: \"%s\"\n", cut);
        ++failures;
    }
    if (failures != 0) {
        return 1;
    }
    printf("log: APDU text checked\n");
    return 0;
}
