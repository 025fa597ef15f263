// SPDX-License-Identifier: BSD-3-Clause
#include "fat_image.h"

#include <stdio.h>

#include <fstream>
#include <vector>

#include "support/temp_dir.h"

namespace {

constexpr uint32_t kPartitionStart = 8192;

// Writes byte by byte, lowest first, whatever the host's byte order: 8192 becomes 00 20 00 00.
void PutLe32(unsigned char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<unsigned char>(v >> (8 * i));
    }
}

}  // namespace

bool MakeFatImage(const std::string& path, const FatImageOptions& options) {
    uint32_t sizeMiB = options.sizeMiB != 0 ? options.sizeMiB : (options.fatBits == 32 ? 40 : 16);
    uint64_t volumeSectors = static_cast<uint64_t>(sizeMiB) * 2048;
    uint64_t offsetSectors = options.partitioned ? kPartitionStart : 0;
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        if (!out) {
            return false;
        }
    }
    // A partitioned 40 MiB volume has 81920 sectors, so the file gets (8192 + 81920) * 512 =
    // 46137344 bytes.
    std::string total = std::to_string((offsetSectors + volumeSectors) * 512);
    if (!RunCommand("truncate -s " + total + " '" + path + "'")) {
        return false;
    }
    std::string mkfs =
        "mkfs.fat -F " + std::to_string(options.fatBits) + " -s 1 -n KOLVTEST -i 12345678";
    if (options.partitioned) {
        mkfs += " --offset " + std::to_string(offsetSectors);
    }
    // mkfs.fat counts in blocks of 1024 bytes, hence half the sectors.
    mkfs += " '" + path + "' " + std::to_string(volumeSectors / 2) + " >/dev/null";
    if (!RunCommand(mkfs)) {
        fprintf(stderr, "mkfs.fat failed: %s\n", mkfs.c_str());
        return false;
    }
    if (options.partitioned) {
        // A one-entry MBR: FAT32 LBA (0x0C) or FAT16 LBA (0x0E) at sector 8192.
        std::vector<unsigned char> mbr(512, 0);
        unsigned char* entry = &mbr[446];
        entry[4] = options.fatBits == 32 ? 0x0C : 0x0E;
        PutLe32(entry + 8, static_cast<uint32_t>(offsetSectors));
        PutLe32(entry + 12, static_cast<uint32_t>(volumeSectors));
        mbr[510] = 0x55;
        mbr[511] = 0xAA;
        // Opening for both reading and writing keeps the formatted contents; output alone would
        // empty the file.
        std::fstream io(path, std::ios::binary | std::ios::in | std::ios::out);
        io.write(reinterpret_cast<const char*>(mbr.data()), 512);
    }
    if (options.withIoFile) {
        TempDir scratch;
        std::string file =
            scratch.WriteFile("SMART_IO.CRD", std::vector<unsigned char>(options.ioFileSize, 0));
        std::string image = "'" + path + "'";
        if (options.partitioned) {
            // mtools wants the offset in bytes: 8192 * 512 = 4194304.
            image += "@@" + std::to_string(offsetSectors * 512);
        }
        if (!RunCommand("MTOOLS_SKIP_CHECK=1 mcopy -i " + image + " '" + file +
                        "' ::SMART_IO.CRD")) {
            fprintf(stderr, "mcopy failed\n");
            return false;
        }
    }
    return true;
}
