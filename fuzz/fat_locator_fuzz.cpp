// SPDX-License-Identifier: BSD-3-Clause
// The FAT locator on volumes whose geometry, FAT chains and root entries come
// from the fuzzer. The input is read as fields so that the search reaches
// deep into the FAT structures instead of stopping at the boot signature.
// The oracle: the locator writes nothing, and an I/O area it reports is
// sector-aligned and lies inside the data region of the volume as its boot
// sector declares it, worked out here from the FAT rules alone.
#include <stdint.h>
#include <string.h>
#include <strings.h>

#include <vector>

#include "briq.h"
#include "channel/fat_locator.h"
#include "platform/posix/testing.h"
#include "mailbox.h"

namespace {

struct Input {
    const uint8_t* p;
    size_t n;
    uint8_t Byte() {
        if (n == 0) {
            return 0;
        }
        --n;
        return *p++;
    }
    uint16_t Word() { return static_cast<uint16_t>(Byte() | (Byte() << 8)); }
    uint32_t Long() { return Word() | (static_cast<uint32_t>(Word()) << 16); }
};

void Put16(std::vector<uint8_t>& v, size_t at, uint16_t x) {
    v[at] = static_cast<uint8_t>(x);
    v[at + 1] = static_cast<uint8_t>(x >> 8);
}

void Put32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
    Put16(v, at, static_cast<uint16_t>(x));
    Put16(v, at + 2, static_cast<uint16_t>(x >> 16));
}

uint64_t Get16(const std::vector<uint8_t>& v, size_t at) {
    return v[at] | (v[at + 1] << 8);
}

uint64_t Get32(const std::vector<uint8_t>& v, size_t at) {
    return Get16(v, at) | (Get16(v, at + 2) << 16);
}

BOOL WINAPI NoWrite(HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED) {
    __builtin_trap();  // the locator only reads
}

bool Tagged(const std::vector<uint8_t>& v, size_t at, const char* tag) {
    return at + 5 <= v.size() && strncasecmp(reinterpret_cast<const char*>(&v[at]), tag, 5) == 0;
}

// Whether [offset, offset + length) is a sector-aligned run of whole sectors
// inside the data region of the volume the image holds: behind the reserved
// sectors, the FATs and (FAT16) the root directory rounded up to whole
// sectors, before the end of the last cluster that both the volume's declared
// size and its FAT hold, on a cluster boundary, and below 2 GiB.
bool InsideDataRegion(const std::vector<uint8_t>& v, uint32_t offset, uint32_t length) {
    uint64_t part = 0;
    if (!Tagged(v, 54, "FAT16") && !Tagged(v, 82, "FAT32")) {
        part = Get32(v, 454);
    }
    size_t b = static_cast<size_t>(part) * 512;
    if (b + 512 > v.size()) {
        return false;  // the boot sector lies in the zeros beyond the image
    }
    bool fat32 = !Tagged(v, b + 54, "FAT16");
    uint64_t spc = v[b + 13];
    uint64_t fatSize = fat32 ? Get32(v, b + 36) : Get16(v, b + 22);
    uint64_t total = Get16(v, b + 19) != 0 ? Get16(v, b + 19) : Get32(v, b + 32);
    if (Get16(v, b + 11) != 512 || spc == 0 || (spc & (spc - 1)) != 0 || spc > 128 ||
        Get16(v, b + 14) == 0 || v[b + 16] == 0 || fatSize == 0) {
        return false;
    }
    uint64_t rootSectors = fat32 ? 0 : (Get16(v, b + 17) * 32 + 511) / 512;
    uint64_t dataStart = part + Get16(v, b + 14) + v[b + 16] * fatSize + rootSectors;
    uint64_t clusters = (part + total - dataStart) / spc;
    uint64_t fatClusters = fatSize * 512 / (fat32 ? 4 : 2) - 2;
    uint64_t dataEnd = dataStart + spc * (clusters < fatClusters ? clusters : fatClusters);
    uint64_t first = offset / 512;
    uint64_t end = (static_cast<uint64_t>(offset) + length) / 512;
    return part + total > dataStart && offset % 512 == 0 && length % 512 == 0 && length > 0 &&
           first >= dataStart && (first - dataStart) % spc == 0 && end <= dataEnd &&
           static_cast<uint64_t>(offset) + length <= 0x80000000ull;
}

// Puts a 16- or 32-bit FAT entry (first FAT) or directory bytes into the
// image where it lies inside; writes beyond the image are dropped (its reads
// give zeros there).
struct Volume {
    std::vector<uint8_t>& image;
    bool fat32;
    uint64_t fatStart;
    // Positions come from fields that may be anything, so they may wrap.
    bool Fits(uint64_t at, uint64_t n) const { return at < image.size() && image.size() - at >= n; }
    void Link(uint64_t cluster, uint32_t next) {
        uint64_t at = fatStart * 512 + cluster * (fat32 ? 4 : 2);
        if (Fits(at, 4)) {
            if (fat32) {
                Put32(image, at, next);
            } else {
                Put16(image, at, static_cast<uint16_t>(next));
            }
        }
    }
    void Entry(uint64_t sector, uint32_t index, uint32_t cluster) {
        uint64_t at = sector * 512 + (index % 16) * 32;
        if (Fits(at, 32)) {
            memcpy(&image[at], "SMART_IOCRD", 11);
            Put16(image, at + 20, static_cast<uint16_t>(cluster >> 16));
            Put16(image, at + 26, static_cast<uint16_t>(cluster));
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in = {data, size};
    uint8_t flags = in.Byte();
    bool partitioned = flags & 1;
    bool fat32 = flags & 2;
    bool raw = flags & 64;  // fields take any value, not only plausible ones
    uint32_t start = partitioned ? (in.Byte() % 64) + 1 : 0;
    // Small volumes: the image is 64 KiB, reads beyond give zeros.
    std::vector<uint8_t> image(64 * 1024, 0);
    size_t boot = static_cast<size_t>(start) * 512;
    if (partitioned) {
        Put32(image, 454, start);
        image[510] = 0x55;
        image[511] = 0xAA;
    }
    // A volume laid out as a formatter would, from the fuzzer's fields.
    uint32_t spc = raw ? in.Byte() : 1u << (in.Byte() % 8);
    uint32_t reserved = in.Byte() % 16;
    uint32_t fats = in.Byte() % 3;
    uint32_t rootEntries = raw ? in.Word() : fat32 ? 0 : in.Word() % 1024;
    uint32_t fatSize = in.Byte() % 8;
    uint32_t clusters = in.Word();
    uint64_t rootSectors = (rootEntries * 32 + 511) / 512;
    uint64_t meta = reserved + fats * fatSize + (fat32 ? 0 : rootSectors);
    uint64_t total = meta + static_cast<uint64_t>(clusters) * spc + in.Byte() % (spc + 1);
    Put16(image, boot + 11, (flags & 8) ? in.Word() : 512);  // bytes per sector
    image[boot + 13] = static_cast<uint8_t>(spc);
    Put16(image, boot + 14, static_cast<uint16_t>(reserved));
    image[boot + 16] = static_cast<uint8_t>(fats);
    Put16(image, boot + 17, static_cast<uint16_t>(rootEntries));
    if (flags & 32) {
        Put16(image, boot + 19, static_cast<uint16_t>(total));
    } else {
        Put32(image, boot + 32, static_cast<uint32_t>(total));
    }
    Put16(image, boot + (fat32 ? 36 : 22), static_cast<uint16_t>(fatSize));
    uint32_t rootCluster = raw ? in.Long() : 2 + in.Byte() % 8;
    Put32(image, boot + 44, rootCluster);
    memcpy(&image[boot + (fat32 ? 82 : 54)], fat32 ? "FAT32" : "FAT16", 5);
    image[boot + 510] = (flags & 4) ? 0 : 0x55;
    image[boot + 511] = 0xAA;

    // The root directory (a FAT32 root of one cluster) holding the I/O file,
    // whose first clusters lie in a run.
    Volume v = {image, fat32, start + reserved};
    uint64_t dataStart = start + meta;
    uint64_t rootStart =
        fat32 ? dataStart + (rootCluster - 2ull) * spc : start + meta - rootSectors;
    if (fat32) {
        v.Link(rootCluster, 0x0FFFFFFF);
    }
    uint32_t index = in.Byte();
    uint32_t fileCluster = raw ? in.Long() : 2 + in.Word() % (clusters + 1);
    v.Entry(rootStart + index / 16, index, fileCluster);
    uint32_t run = in.Byte() % 40;
    for (uint32_t k = 0; k < run; ++k) {
        v.Link(fileCluster + k, k + 1 < run ? fileCluster + k + 1 : 0x0FFFFFFF);
    }

    // The rest of the input: (offset, value) pairs written anywhere, so FAT
    // entries and directory entries take any value.
    while (in.n >= 4) {
        uint32_t at = (in.Word() * 4u) % (image.size() - 4);
        Put16(image, at, in.Word());
    }
    if (in.n > 0) {
        // A leftover names a directory entry "SMART_IOCRD" at a chosen place.
        uint32_t at = (in.Byte() * 512u + 32u * (flags >> 4)) % (image.size() - 32);
        memcpy(&image[at], "SMART_IOCRD", 11);
    }
    FuzzVolumeStart(image.data(), image.size());
    PlatformSetCall("WriteFile", reinterpret_cast<PlatformFn>(&NoWrite));
    uint32_t offset = 0xFFFFFFFF;
    uint32_t length = 0xFFFFFFFF;
    int result = LocateIoFileOnVolume(FuzzHandle(), &offset, &length);
    FuzzMailboxStop();
    bool sound =
        result == BRIQ_OK ? InsideDataRegion(image, offset, length) : offset == 0 && length == 0;
    if (!sound) {
        __builtin_trap();
    }
    return 0;
}
