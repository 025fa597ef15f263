// SPDX-License-Identifier: BSD-3-Clause
/*
 * The driver's log, written through pcscd's own (its log_msg, so that it goes
 * wherever pcscd's --foreground, --debug and syslog settings send it), or to
 * stderr when no pcscd is there (the driver loaded by a test). What is said is
 * chosen by LIBKOLVW_ifdLogLevel, a sum of the KOLVW_LOG_* bits read once
 * (decimal or 0x hex); unset, errors and information. pcscd shows the
 * information and APDU lines only when started with --debug.
 */
#ifndef KOLVW_LOG_H
#define KOLVW_LOG_H

#include <stddef.h>
#include <stdint.h>

#define KOLVW_LOG_ERROR 1    /* refusals and failures, with their reason */
#define KOLVW_LOG_INFO 2     /* readers, cards arriving and going, probes, power */
#define KOLVW_LOG_COMM 4     /* APDUs, the data of PIN commands masked */
#define KOLVW_LOG_PERIODIC 8 /* every presence answer */
#define KOLVW_LOG_DEFAULT (KOLVW_LOG_ERROR | KOLVW_LOG_INFO)

/* Whether lines of level (one KOLVW_LOG_* bit) are written. */
int kolvw_log_enabled(int level);

void kolvw_log(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

/* An APDU at KOLVW_LOG_COMM, prefixed by what (e.g. "reader 10000 ->"). */
void kolvw_log_apdu(const char* what, const uint8_t* apdu, size_t length, int command);

/*
 * The hex text of an APDU for the log, the data field of a PIN command
 * (VERIFY, CHANGE REFERENCE DATA, RESET RETRY COUNTER: INS 20, 24, 2C in any
 * class) replaced by "**" per byte; responses are written as they are. The
 * text is cut at size - 1 characters. Returns out.
 */
char* format_apdu(const uint8_t* apdu, size_t length, int command, char* out, size_t size);

#endif
