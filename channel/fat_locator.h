// SPDX-License-Identifier: BSD-3-Clause
// Finds the I/O file "SMART_IO.CRD" in the root directory of a raw FAT16 or
// FAT32 volume, on a volume whose geometry has been checked against the FAT
// rules before any position is computed from it.
#ifndef KOLV_CHANNEL_FAT_LOCATOR_H
#define KOLV_CHANNEL_FAT_LOCATOR_H

#include <stdint.h>

#include "platform/platform.h"

// The longest I/O area the locator reports: more than the largest run of
// command sectors the library writes from the I/O offset (a priming run spans
// 10.5 KiB), so the FAT is not walked further than any write can reach.
#define IO_AREA_REACH (64u * 1024)

// *ioOffset receives the byte offset of the file's first cluster from the
// start of the volume, *ioLength the bytes of the file's clusters that follow
// one another on the volume from there (at least one cluster, at most
// IO_AREA_REACH); both 0 on failure. BRIQ_ERR_FAILED: no FAT16/FAT32 boot
// sector, directly or in the first partition; a boot sector that breaks the
// FAT rules (bytes per sector other than 512, sectors per cluster not a power
// of two up to 128, no reserved sector, no FAT, an empty FAT, a FAT32 volume
// with FAT16 root entries or FAT16 FAT size, regions beyond the volume's
// declared end); a cluster chain that is broken (a free, reserved or bad
// cluster, one outside the volume or its FAT, a loop), or an I/O file whose
// first cluster lies outside the volume; BRIQ_ERR_IO_AREA_NOT_FOUND: no such
// file, or one without clusters; read errors as ReadIoArea gives them
// (BRIQ_ERR_IO also for structures at 2 GiB or beyond). Nothing is written.
int LocateIoFileOnVolume(HANDLE handle, uint32_t* ioOffset, uint32_t* ioLength);

#endif  // KOLV_CHANNEL_FAT_LOCATOR_H
