// SPDX-License-Identifier: BSD-3-Clause
// The mailbox on the card: whole 512-byte sectors written to and read from the
// I/O area, which is the start of the I/O file or a place on the raw volume.
#ifndef KOLV_CHANNEL_SECTOR_IO_H
#define KOLV_CHANNEL_SECTOR_IO_H

#include <stdint.h>

#include "platform/platform.h"

#define SECTOR_SIZE 512u
#define MARKER_SIZE 16u
// Data bytes one framed sector carries behind the write marker.
#define FRAMED_SECTOR_DATA (SECTOR_SIZE - MARKER_SIZE)

extern const char kWriteMarker[MARKER_SIZE + 1];     // "IO*WRITE*HEADER*"
extern const char kResponseMarker[MARKER_SIZE + 1];  // "RESPONSE*FROM*IO"

// Reads *length bytes (a whole number of sectors) at offset 0 when accessMode
// is ACCESS_FILE, else at ioOffset. On success *length is the number of bytes
// read, always all that was asked for: a read that comes back short (or
// empty, at the end of the file) is BRIQ_ERR_FAILED. With checkMarker the data must begin with the
// response marker, else BRIQ_ERR_BAD_RESPONSE (buffer and *length still hold what was read).
// Capacities that are not a whole number of sectors are refused
// (BRIQ_ERR_INVALID_PARAMETER), so nothing lands beyond the caller's buffer.
int ReadIoArea(HANDLE handle, int accessMode, uint32_t ioOffset, int checkMarker, uint8_t* buffer,
               uint32_t* length);

// Writes size bytes at offset. Framed: the data is taken in 512-byte strides,
// the first 496 bytes of each sent behind a write marker; size modulo 512 must
// then be 1 to 496 so the last stride fits its sector (other sizes are refused
// with BRIQ_ERR_INVALID_PARAMETER). Raw: size must be a multiple of 512.
// The write goes to the offset passed; in ACCESS_VOLUME only when all its
// sectors lie inside the I/O area admitted for the handle, else BRIQ_ERR_IO
// and nothing is written. In ACCESS_FILE the handle is the I/O file itself.
// A write that moves fewer bytes than its sectors is BRIQ_ERR_IO.
int WriteIoArea(HANDLE handle, int accessMode, uint32_t offset, int framed, const uint8_t* data,
                uint32_t size);

// The part of a raw volume that WriteIoArea may write to on handle: the I/O
// file's clusters as the locator found them, offset and length in bytes.
// Admitting again replaces the area; BRIQ_ERR_NO_MEMORY when it cannot be
// kept. A volume handle without an area takes no write at all.
int AdmitVolumeIoArea(HANDLE handle, uint32_t offset, uint32_t length);
// Drops the handle's area, if any. Called before the handle is closed, as its
// value may name another volume afterwards.
void RevokeVolumeIoArea(HANDLE handle);

// Reverses the byte order of each 32-bit word; source and destination may be
// the same block.
void SwapWords(const uint8_t* source, uint8_t* destination, uint32_t wordCount);

#endif  // KOLV_CHANNEL_SECTOR_IO_H
