// SPDX-License-Identifier: BSD-3-Clause
/*
 * The driver's log (log.h): the level, pcscd's log function when the driver
 * runs inside pcscd, and the one place where APDUs are made text, PINs masked.
 */
#include "log.h"

#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

/* pcscd exports its log function to drivers (pcsc-lite's debuglog.h). Weak,
 * so that the driver also loads where nothing defines it. */
extern void log_msg(const int priority, const char* fmt, ...)
    __attribute__((weak, format(printf, 2, 3)));

/* pcsc-lite's priorities (debuglog.h). */
enum { PCSC_PRIORITY_DEBUG = 0, PCSC_PRIORITY_INFO = 1, PCSC_PRIORITY_ERROR = 2 };

static int g_level;
static pthread_once_t g_level_once = PTHREAD_ONCE_INIT;

static void read_level(void) {
    const char* text = getenv("LIBKOLVW_ifdLogLevel");
    char* end = NULL;
    unsigned long level = text != NULL ? strtoul(text, &end, 0) : 0;
    g_level = text != NULL && end != text && *end == '\0' ? (int)(level & 0xFF) : KOLVW_LOG_DEFAULT;
}

int kolvw_log_enabled(int level) {
    pthread_once(&g_level_once, read_level);
    return (g_level & level) != 0;
}

void kolvw_log(int level, const char* format, ...) {
    if (!kolvw_log_enabled(level)) {
        return;
    }
    char line[512];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    int priority = level == KOLVW_LOG_ERROR  ? PCSC_PRIORITY_ERROR
                   : level == KOLVW_LOG_INFO ? PCSC_PRIORITY_INFO
                                             : PCSC_PRIORITY_DEBUG;
    if (log_msg != NULL) {
        log_msg(priority, "kolvw: %s", line);
    } else {
        fprintf(stderr, "kolvw: %s\n", line);
    }
}

static int is_pin_command(const uint8_t* apdu, size_t length) {
    return length >= 2 && (apdu[1] == 0x20 || apdu[1] == 0x24 || apdu[1] == 0x2C);
}

/* Where a PIN command's secret starts: after the header and its short (one
 * byte) or extended (three bytes) Lc. Everything from there to the end is
 * hidden, Le included, so that no Lc, however wrong, shows a PIN byte. */
static size_t secret_start(const uint8_t* apdu, size_t length) {
    return length > 7 && apdu[4] == 0 ? 7 : 5;
}

char* format_apdu(const uint8_t* apdu, size_t length, int command, char* out, size_t size) {
    size_t hide_from =
        command && is_pin_command(apdu, length) ? secret_start(apdu, length) : length;
    if (size == 0) {
        return out;
    }
    size_t used = 0;
    out[0] = '\0';
    for (size_t i = 0; i < length && used + 3 < size; ++i) {
        const char* gap = i == 0 ? "" : " ";
        if (i >= hide_from) {
            used += (size_t)snprintf(out + used, size - used, "%s**", gap);
        } else {
            used += (size_t)snprintf(out + used, size - used, "%s%02X", gap, apdu[i]);
        }
    }
    return out;
}

void kolvw_log_apdu(const char* what, const uint8_t* apdu, size_t length, int command) {
    if (!kolvw_log_enabled(KOLVW_LOG_COMM)) {
        return;
    }
    char text[3 * 64 + 1];
    format_apdu(apdu, length < 64 ? length : 64, command, text, sizeof text);
    kolvw_log(KOLVW_LOG_COMM, "%s %s%s (%zu bytes)", what, text, length > 64 ? " ..." : "", length);
}
