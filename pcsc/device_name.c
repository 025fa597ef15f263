// SPDX-License-Identifier: BSD-3-Clause
/*
 * Parsing of the reader's configuration: the drive name and the '@' options
 * of DEVICENAME, or the drive a CHANNELID stands for (device_name.h). Every
 * byte is taken as pcscd's configuration file gave it: lengths are checked,
 * nothing is assumed terminated.
 */
#include "device_name.h"

#include <ctype.h>
#include <string.h>
#include <strings.h>

int normalise_drive(const char* name, char out[KOLVW_DRIVE_NAME_MAX + 1]) {
    size_t n = strlen(name);
    while (n > 0 &&
           (name[n - 1] == '\\' || name[n - 1] == '/' || isspace((unsigned char)name[n - 1]))) {
        --n;
    }
    if (n == 0 || n > KOLVW_DRIVE_NAME_MAX) {
        return 0;
    }
    if (isalpha((unsigned char)name[0]) && (n == 1 || (n == 2 && name[1] == ':'))) {
        out[0] = (char)toupper((unsigned char)name[0]);
        out[1] = ':';
        out[2] = '\0';
        return 1;
    }
    if (memchr(name, '\\', n) != NULL) {
        return 0; /* the library refuses backslashes in drive names */
    }
    memcpy(out, name, n);
    out[n] = '\0';
    return 1;
}

int usable_atr(const uint8_t* atr, uint32_t length) {
    return length >= 2 && length <= KOLVW_ATR_MAX && (atr[0] == 0x3B || atr[0] == 0x3F);
}

static int hex_digit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    c = (char)tolower((unsigned char)c);
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

/* Reads the hex bytes of an atr= value; 0 when it is no usable ATR, with
 * *why set. */
static int parse_atr(const char* text, size_t n, uint8_t atr[KOLVW_ATR_MAX], uint32_t* length,
                     const char** why) {
    uint32_t count = 0;
    for (size_t i = 0; i < n;) {
        if (text[i] == ':') {
            ++i;
            continue;
        }
        int high = hex_digit(text[i]);
        int low = i + 1 < n ? hex_digit(text[i + 1]) : -1;
        if (high < 0 || low < 0) {
            *why = "atr= holds something other than pairs of hex digits";
            return 0;
        }
        if (count == KOLVW_ATR_MAX) {
            *why = "atr= is longer than 33 bytes";
            return 0;
        }
        atr[count++] = (uint8_t)(high << 4 | low);
        i += 2;
    }
    *length = count;
    if (!usable_atr(atr, count)) {
        *why = "atr= is no ATR: it needs 2 to 33 bytes starting 3B or 3F";
        return 0;
    }
    return 1;
}

/* One "key=value" option of DEVICENAME; 0 for an unknown key or a bad value. */
static int apply_option(const char* item, size_t n, struct reader_config* out) {
    if (n >= 4 && memcmp(item, "atr=", 4) == 0) {
        return parse_atr(item + 4, n - 4, out->atr, &out->atr_length, &out->refusal);
    }
    out->refusal = "an unknown option (only atr= is known)";
    return 0;
}

int config_from_device_name(const char* name, uint32_t length, struct reader_config* out) {
    memset(out, 0, sizeof *out);
    const char* end = name + length;
    const char* options = memchr(name, '@', length);
    size_t given_length = options != NULL ? (size_t)(options - name) : length;
    char given[256]; /* trailing separators and blanks are trimmed later */
    out->slots = 1;
    if (given_length >= sizeof given) {
        out->refusal = "the drive name is too long";
        return 0;
    }
    memcpy(given, name, given_length);
    given[given_length] = '\0';
    if (memchr(given, '\0', given_length) != NULL) {
        out->refusal = "a NUL byte inside the drive name";
        return 0;
    }
    while (options != NULL) {
        const char* item = options + 1;
        options = memchr(item, '@', (size_t)(end - item));
        size_t n = options != NULL ? (size_t)(options - item) : (size_t)(end - item);
        if (!apply_option(item, n, out)) {
            return 0; /* an unknown option or a bad value: no reader */
        }
    }
    if (!normalise_drive(given, out->drive)) {
        out->refusal = "no usable drive name (empty, too long or with a backslash)";
        return 0;
    }
    /* pcscd takes a DEVICENAME that is no file only with a ':' in it */
    const char* d = out->drive;
    if (strcasecmp(d, "auto") == 0 || strcasecmp(d, "auto:") == 0 || strcmp(d, "*") == 0 ||
        strcmp(d, "*:") == 0) {
        out->drive[0] = '\0';
        out->slots = KOLVW_FOLLOW_SLOTS;
    }
    return 1;
}

int config_from_channel(unsigned long channel, const char* environment_drive,
                        struct reader_config* out) {
    memset(out, 0, sizeof *out);
    out->slots = 1;
    if (channel >= 4 && channel <= 26) {
        out->drive[0] = (char)('A' + channel - 1);
        out->drive[1] = ':';
        return 1;
    }
    if (environment_drive != NULL && environment_drive[0] != '\0') {
        if (!normalise_drive(environment_drive, out->drive)) {
            out->refusal = "BRIQ_IFD_DRIVE names no usable drive";
            return 0;
        }
    }
    return 1;
}
