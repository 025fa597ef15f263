// SPDX-License-Identifier: BSD-3-Clause
// FAT16 / FAT32 image writer: just enough of a file system for a host to find SMART_IO.CRD the
// way it would on a freshly formatted card (boot sector, FSInfo, two FATs, root directory).
#include <algorithm>
#include <cstdio>

#include "sim_internal.h"

namespace briqsim::internal {
namespace {

// Builds a complete FAT16 or FAT32 volume as a sparse map of sectors and gives byte-range access
// to it. BuildFatImage settles the geometry and the root entries first, and starts writing through
// SectorAt only once everything fits. A sector never touched has no map entry: ReadSectors
// supplies zeros for it and WriteSectors creates it on demand. The I/O file gets its clusters and
// directory entry but no data, so it reads as zeros until something is written there. Its byte
// range is recorded in the image so that callers can recognise accesses to it.
constexpr uint64_t kPartitionStart = 8192;
constexpr uint32_t kVolumeId = 0x4B534D31;
// 2024-01-01 12:00:00 in FAT encoding.
constexpr uint16_t kFatDate = ((2024 - 1980) << 9) | (1 << 5) | 1;
constexpr uint16_t kFatTime = 12 << 11;

// An existing sector comes back with its contents intact, so several calls can fill in one sector.
// BuildFatImage keeps such pointers while it adds further sectors, so the map must not move its
// elements on insertion.
uint8_t* SectorAt(VolumeImage* image, uint64_t lba) {
    auto it = image->sectors.try_emplace(lba).first;  // value-initialised: zeros
    return it->second.data();
}

// Pads with spaces and cuts off text that is too long; no terminating zero is written. "KOLVSIM"
// in a width of 8 ends in one space.
void PutText(uint8_t* p, const char* text, size_t width) {
    size_t n = std::strlen(text);
    std::memset(p, ' ', width);
    std::memcpy(p, text, std::min(n, width));
}

uint8_t ShortNameChecksum(const uint8_t* name11) {
    uint8_t sum = 0;
    for (int i = 0; i < 11; ++i) {
        sum = static_cast<uint8_t>(((sum & 1) << 7) + (sum >> 1) + name11[i]);
    }
    return sum;
}

using DirEntry = std::array<uint8_t, 32>;

// name11 must supply 11 bytes in on-disk form, padded with spaces and without a dot.
DirEntry ShortEntry(const char* name11, uint8_t attributes, uint32_t cluster, uint32_t size) {
    DirEntry e{};
    std::memcpy(e.data(), name11, 11);
    e[11] = attributes;
    PutLe16(&e[14], kFatTime);
    PutLe16(&e[16], kFatDate);
    PutLe16(&e[18], kFatDate);
    // The cluster number is stored in two halves: 0x00012345 puts 0x0001 here and 0x2345 at offset
    // 26.
    PutLe16(&e[20], cluster >> 16);
    PutLe16(&e[22], kFatTime);
    PutLe16(&e[24], kFatDate);
    PutLe16(&e[26], cluster & 0xFFFF);
    PutLe32(&e[28], size);
    return e;
}

// The single long-name entry of a name of at most 13 characters.
DirEntry LongNameEntry(const char* name, uint8_t checksum) {
    static constexpr int kCharOffsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    DirEntry e{};
    // Sequence number 1 combined with 0x40, the mark of the last long-name entry; one entry is
    // both first and last.
    e[0] = 0x41;
    e[11] = 0x0F;
    e[13] = checksum;
    size_t n = std::strlen(name);
    for (size_t i = 0; i < 13; ++i) {
        // One zero ends the name and 0xFFFF fills the rest. A 12-character name gets the
        // terminator but no filler, a 13-character name neither.
        uint16_t c = i < n ? static_cast<uint8_t>(name[i]) : (i == n ? 0x0000 : 0xFFFF);
        PutLe16(&e[kCharOffsets[i]], c);
    }
    return e;
}

}  // namespace

bool BuildFatImage(const VolumeConfig& config, VolumeImage* image) {
    const bool fat32 = config.fat == FatKind::kFat32;
    const uint64_t partStart = config.partitioned ? kPartitionStart : 0;
    const uint32_t fsSectors = config.fsSectors ? config.fsSectors : (fat32 ? 131072 : 32768);
    const uint32_t spc = config.sectorsPerCluster ? config.sectorsPerCluster : (fat32 ? 1 : 4);
    if (spc > 128 || (spc & (spc - 1)) != 0) {
        return false;
    }

    const uint32_t reserved = fat32 ? 32 : 4;
    const uint32_t numFats = 2;
    const uint32_t rootEntryCount =
        fat32 ? 0 : (config.rootEntryCount ? config.rootEntryCount : 512);
    // A count that does not fill its last sector still occupies all of it.
    const uint32_t rootSectors = (rootEntryCount * 32 + kSectorSize - 1) / kSectorSize;
    const uint32_t entryBytes = fat32 ? 4 : 2;

    // The FAT must describe every cluster behind it; grow it until it does.
    uint32_t fatSectors = 1;
    uint64_t clusters = 0;
    for (;;) {
        uint64_t overhead = uint64_t{reserved} + numFats * uint64_t{fatSectors} + rootSectors;
        if (overhead >= fsSectors) {
            return false;
        }
        clusters = (fsSectors - overhead) / spc;
        uint64_t need = ((clusters + 2) * entryBytes + kSectorSize - 1) / kSectorSize;
        if (need <= fatSectors) {
            break;
        }
        fatSectors = static_cast<uint32_t>(need);
    }
    if (fat32 ? (clusters < 65525 || clusters > 0x0FFFFFF5)
              : (clusters < 4085 || clusters > 65524)) {
        return false;
    }

    // Root directory content: label, fillers, then the file.
    std::vector<DirEntry> entries;
    entries.push_back(ShortEntry("KOLV SIM   ", 0x08, 0, 0));
    for (uint32_t i = 0; i < config.rootFillerEntries; ++i) {
        char name[12];
        std::snprintf(name, sizeof name, "?FIL%04uTXT", i % 10000);
        DirEntry e = ShortEntry(name, 0x20, 0, 0);
        e[0] = 0xE5;  // deleted
        entries.push_back(e);
    }
    const uint32_t clusterBytes = spc * kSectorSize;
    const uint64_t rootClusters =
        fat32 ? std::max<uint64_t>(1, (entries.size() + 2) * 32 / clusterBytes + 1) : 0;
    if (!fat32 && entries.size() + 2 > rootEntryCount) {
        return false;
    }
    const uint32_t fileCluster = static_cast<uint32_t>(fat32 ? 2 + rootClusters : 2);
    uint64_t fileClusters = 0;
    if (config.withIoFile) {
        if (config.ioFileSize < kSectorSize) {
            return false;
        }
        fileClusters = (uint64_t{config.ioFileSize} + clusterBytes - 1) / clusterBytes;
        if (config.ioFileLongName) {
            static const char kAlias[] = "SMART_~1CRD";
            entries.push_back(LongNameEntry(
                kVolumeMailboxName, ShortNameChecksum(reinterpret_cast<const uint8_t*>(kAlias))));
            entries.push_back(ShortEntry(kAlias, 0x20, fileCluster, config.ioFileSize));
        } else {
            entries.push_back(ShortEntry("SMART_IOCRD", 0x20, fileCluster, config.ioFileSize));
        }
    }
    const uint64_t lastUsed = fileCluster + fileClusters - 1;
    if (lastUsed > clusters + 1) {
        return false;
    }

    image->sectors.clear();
    image->totalSectors = partStart + fsSectors;

    if (config.partitioned) {
        uint8_t* mbr = SectorAt(image, 0);
        PutLe32(mbr + 440, kVolumeId);
        uint8_t* pe = mbr + 446;
        pe[0] = 0x00;
        pe[1] = 0xFE, pe[2] = 0xFF, pe[3] = 0xFF;  // CHS unusable: LBA only
        pe[4] = fat32 ? 0x0C : 0x0E;
        pe[5] = 0xFE, pe[6] = 0xFF, pe[7] = 0xFF;
        PutLe32(pe + 8, static_cast<uint32_t>(partStart));
        PutLe32(pe + 12, fsSectors);
        mbr[510] = 0x55, mbr[511] = 0xAA;
    }

    // Boot sector.
    uint8_t* bs = SectorAt(image, partStart);
    bs[0] = 0xEB, bs[1] = fat32 ? 0x58 : 0x3C, bs[2] = 0x90;
    PutText(bs + 3, "KOLVSIM", 8);
    PutLe16(bs + 11, kSectorSize);
    bs[13] = static_cast<uint8_t>(spc);
    PutLe16(bs + 14, reserved);
    bs[16] = numFats;
    PutLe16(bs + 17, rootEntryCount);
    if (!fat32 && fsSectors < 65536) {
        PutLe16(bs + 19, fsSectors);
    } else {
        PutLe32(bs + 32, fsSectors);
    }
    bs[21] = 0xF8;
    PutLe16(bs + 24, 63);
    PutLe16(bs + 26, 255);
    PutLe32(bs + 28, static_cast<uint32_t>(partStart));
    uint8_t* ext;
    if (fat32) {
        PutLe32(bs + 36, fatSectors);
        PutLe32(bs + 44, 2);  // root directory cluster
        PutLe16(bs + 48, 1);  // FSInfo sector
        PutLe16(bs + 50, 6);  // backup boot sector
        ext = bs + 64;
    } else {
        PutLe16(bs + 22, fatSectors);
        ext = bs + 36;
    }
    ext[0] = 0x80;  // drive number
    ext[2] = 0x29;  // extended boot signature
    PutLe32(ext + 3, kVolumeId);
    PutText(ext + 7, "KOLV SIM", 11);
    PutText(ext + 18, fat32 ? "FAT32" : "FAT16", 8);
    bs[510] = 0x55, bs[511] = 0xAA;

    if (fat32) {
        uint8_t* fsinfo = SectorAt(image, partStart + 1);
        PutLe32(fsinfo, 0x41615252);
        PutLe32(fsinfo + 484, 0x61417272);
        PutLe32(fsinfo + 488, static_cast<uint32_t>(clusters + 1 - lastUsed));
        PutLe32(fsinfo + 492, static_cast<uint32_t>(lastUsed + 1));
        PutLe32(fsinfo + 508, 0xAA550000);
        std::memcpy(SectorAt(image, partStart + 6), bs, kSectorSize);
        std::memcpy(SectorAt(image, partStart + 7), fsinfo, kSectorSize);
    }

    // FATs.
    const uint32_t endOfChain = fat32 ? 0x0FFFFFFF : 0xFFFF;
    auto setFat = [&](uint64_t cluster, uint32_t value) {
        for (uint32_t f = 0; f < numFats; ++f) {
            uint64_t byte = cluster * entryBytes;
            uint8_t* s = SectorAt(
                image, partStart + reserved + uint64_t{f} * fatSectors + byte / kSectorSize);
            if (fat32) {
                PutLe32(s + byte % kSectorSize, value);
            } else {
                PutLe16(s + byte % kSectorSize, value);
            }
        }
    };
    auto setChain = [&](uint64_t first, uint64_t count) {
        for (uint64_t c = first; c < first + count; ++c) {
            setFat(c, c + 1 == first + count ? endOfChain : static_cast<uint32_t>(c + 1));
        }
    };
    setFat(0, fat32 ? 0x0FFFFFF8 : 0xFFF8);
    setFat(1, endOfChain);
    if (fat32) {
        setChain(2, rootClusters);
    }
    setChain(fileCluster, fileClusters);

    // Root directory: fixed region (FAT16) or the first clusters (FAT32), contiguous either way.
    const uint64_t fatEnd = partStart + reserved + uint64_t{numFats} * fatSectors;
    const uint64_t dataStart = fatEnd + rootSectors;
    const uint64_t rootStart = fat32 ? dataStart : fatEnd;
    for (size_t i = 0; i < entries.size(); ++i) {
        uint8_t* s = SectorAt(image, rootStart + i * 32 / kSectorSize);
        std::memcpy(s + i * 32 % kSectorSize, entries[i].data(), 32);
    }

    image->hasIoFile = config.withIoFile;
    image->ioOffset =
        config.withIoFile ? (dataStart + uint64_t{fileCluster - 2} * spc) * kSectorSize : 0;
    image->ioSize = config.withIoFile ? config.ioFileSize : 0;
    return true;
}

void ReadSectors(const VolumeImage& image, uint64_t offset, uint8_t* out, size_t length) {
    while (length > 0) {
        uint64_t lba = offset / kSectorSize;
        size_t in = offset % kSectorSize;
        size_t n = std::min(length, kSectorSize - in);
        auto it = image.sectors.find(lba);
        if (it == image.sectors.end()) {
            std::memset(out, 0, n);
        } else {
            std::memcpy(out, it->second.data() + in, n);
        }
        offset += n, out += n, length -= n;
    }
}

// A partial write keeps the sector's other bytes, because SectorAt returns the existing contents.
void WriteSectors(VolumeImage* image, uint64_t offset, const uint8_t* data, size_t length) {
    while (length > 0) {
        uint64_t lba = offset / kSectorSize;
        size_t in = offset % kSectorSize;
        size_t n = std::min(length, kSectorSize - in);
        std::memcpy(SectorAt(image, lba) + in, data, n);
        offset += n, data += n, length -= n;
    }
}

}  // namespace briqsim::internal
