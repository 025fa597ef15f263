// SPDX-License-Identifier: BSD-3-Clause
// FAT volume images made with the real tools (mkfs.fat, mtools).
#ifndef KOLV_TESTS_FAT_IMAGE_H
#define KOLV_TESTS_FAT_IMAGE_H

#include <stdint.h>

#include <string>

struct FatImageOptions {
    int fatBits = 32;          // 16 or 32
    bool partitioned = false;  // MBR with the volume as first partition at sector 8192
    uint32_t sizeMiB = 0;      // 0: the smallest sensible size for fatBits
    bool withIoFile = true;    // SMART_IO.CRD in the root directory
    uint32_t ioFileSize = 64 * 1024;
};

// Writes the image to path; false (with a message on stderr) when a tool fails.
bool MakeFatImage(const std::string& path, const FatImageOptions& options);

#endif  // KOLV_TESTS_FAT_IMAGE_H
