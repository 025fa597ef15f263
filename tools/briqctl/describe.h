// SPDX-License-Identifier: BSD-3-Clause
/* Names for library results and meanings of ISO 7816-4 status words. */
#ifndef BRIQCTL_DESCRIBE_H
#define BRIQCTL_DESCRIBE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Enough for every text the two functions below produce. */
#define DESCRIBE_TEXT_MAX 96

/* "BRIQ_ERR_IO_AREA_NOT_FOUND (0x0F00000C)", "BRIQ_ERR_CARD_STATUS+0xE0
 * (0x0FF000E0)", "Win32 error 5 (ERROR_ACCESS_DENIED)", "Win32 error 1234" or "unknown result
 * (0x...)"; the names are those of BRIQDescribeResult.
 * Returns out. */
const char* describe_result(int32_t rc, char* out, size_t size);

/* The meaning of SW1 SW2 = sw, e.g. "success", "16 bytes available".
 * Returns out. */
const char* describe_sw(uint32_t sw, char* out, size_t size);

#ifdef __cplusplus
}
#endif

#endif
