// SPDX-License-Identifier: BSD-3-Clause
/* APDUs in hex: parsing what the user typed and printing bytes. */
#ifndef BRIQCTL_HEX_H
#define BRIQCTL_HEX_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The longest command any IO type accepts; the library refuses longer
 * commands for the smaller types itself. */
#define HEX_MAX_APDU 8704

/* Parses text[0..length) as hex digit pairs, optionally separated by white
 * space and colons. On success returns a malloc'd array (*out_length bytes, 1 to
 * HEX_MAX_APDU). On failure returns NULL with a message in error. */
uint8_t* hex_parse_apdu(const char* text, size_t length, size_t* out_length, char* error,
                        size_t error_size);

/* Writes bytes as "00 A4 04 00" (nothing for length 0). */
void hex_print(FILE* out, const uint8_t* bytes, size_t length);

/* Writes bytes as offset, hex and printable columns, 16 bytes a line, each
 * line starting with prefix. */
void hex_dump(FILE* out, const char* prefix, const uint8_t* bytes, size_t length);

/* The byte as shown in the printable column: itself from space to '~' (except
 * '"' and '\\', which would need quoting), else '.'. */
char hex_printable(uint8_t byte);

#ifdef __cplusplus
}
#endif

#endif
