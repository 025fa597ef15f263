// Finds the I/O file "SMART_IO.CRD" in the root directory of a raw FAT16 or
// FAT32 volume.
#ifndef KOLV_CHANNEL_FAT_LOCATOR_H
#define KOLV_CHANNEL_FAT_LOCATOR_H

#include <stdint.h>

#include "platform/platform.h"

// *ioOffset receives the byte offset of the file's first cluster from the
// start of the volume (0 on failure). BRIQ_ERR_FAILED: no FAT16/FAT32 boot
// sector, directly or in the first partition, or a root-directory chain that
// is broken (a free, reserved or bad cluster, a loop); BRIQ_ERR_IO_AREA_NOT_FOUND:
// no such file, or one without clusters; read errors as ReadIoArea gives them
// (BRIQ_ERR_IO also for structures at 2 GiB or beyond).
int LocateIoFileOnVolume(HANDLE handle, uint32_t* ioOffset);

#endif  // KOLV_CHANNEL_FAT_LOCATOR_H
