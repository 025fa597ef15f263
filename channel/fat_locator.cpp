// SPDX-License-Identifier: BSD-3-Clause
// Reads the FAT16/FAT32 structures of a raw volume: the boot sector (directly
// or behind a master boot record), the root directory (a fixed region or a
// cluster chain) and the FAT chain of the I/O file's first clusters. Every
// boot-sector field is proven against the FAT rules before a position is
// computed from it, and every cluster number before it is used, so that no
// volume can point the I/O area into the file-system structures or make a
// walk leave the volume.
#include "fat_locator.h"

#include "briq.h"
#include "channel/sector_io.h"
#include "frame/frame.h"
#include "frame/registry.h"

namespace {

constexpr uint32_t kEntrySize = 32;
constexpr uint32_t kEntriesPerSector = SECTOR_SIZE / kEntrySize;
// A directory holds at most 65536 entries; a root chain longer than that many
// entries' worth of clusters is a loop.
constexpr uint64_t kMaxDirectoryBytes = 65536ull * kEntrySize;
// Positions the channel reaches lie below 2 GiB.
constexpr uint64_t kReach = 0x80000000ull;
constexpr uint64_t kNoSector = ~0ull;

const char kShortName[] = "SMART_IOCRD";
const char kLongName[] = "SMART_IO.CRD";
// Positions of the low bytes of the 13 characters of a long-name entry.
const uint8_t kLongNameBytes[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};

uint16_t Le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t Le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

struct Scan {
    bool found;
    bool longNameSeen;
    uint32_t startCluster;
    bool fat32;
    char alias[8];
    uint32_t aliasLength;
};

// Where the regions of a volume lie, in sectors from the start of the opened
// volume; only ever filled by ProveGeometry.
struct Geometry {
    bool fat32;
    uint32_t sectorsPerCluster;
    uint64_t fatStart;     // the first FAT
    uint64_t rootStart;    // FAT16: the fixed root directory
    uint64_t rootSectors;  // FAT16
    uint64_t dataStart;    // cluster 2
    uint32_t maxCluster;   // highest cluster the data region and the first FAT both hold
    uint32_t endOfChain;   // links from here up end a chain
    uint32_t rootCluster;  // FAT32
};

// Checks every boot-sector field a position is computed from against the FAT
// rules and derives the regions; false for a volume that breaks a rule or
// declares regions beyond its own end.
bool ProveGeometry(const uint8_t* b, uint64_t partitionStart, bool fat32, Geometry* g) {
    uint32_t bytesPerSector = Le16(b + 11);
    uint32_t sectorsPerCluster = b[13];
    uint32_t reserved = Le16(b + 14);
    uint32_t fats = b[16];
    uint32_t rootEntries = Le16(b + 17);
    uint32_t fatSize16 = Le16(b + 22);
    uint32_t fatSize = fat32 ? Le32(b + 36) : fatSize16;
    uint64_t totalSectors = Le16(b + 19) != 0 ? Le16(b + 19) : Le32(b + 32);
    if (bytesPerSector != SECTOR_SIZE || sectorsPerCluster == 0 || sectorsPerCluster > 128 ||
        (sectorsPerCluster & (sectorsPerCluster - 1)) != 0 || reserved == 0 || fats == 0 ||
        fatSize == 0) {
        return false;
    }
    // FAT32 keeps its root directory in clusters; the FAT rules would take a
    // 16-bit FAT size or root entries, when set, and put the data elsewhere.
    if (fat32 && (rootEntries != 0 || fatSize16 != 0)) {
        return false;
    }
    uint64_t volumeEnd = partitionStart + totalSectors;
    g->fat32 = fat32;
    g->sectorsPerCluster = sectorsPerCluster;
    g->fatStart = partitionStart + reserved;
    g->rootStart = g->fatStart + static_cast<uint64_t>(fats) * fatSize;
    // A root directory whose last sector is not full still takes all of it.
    g->rootSectors =
        (static_cast<uint64_t>(rootEntries) * kEntrySize + SECTOR_SIZE - 1) / SECTOR_SIZE;
    g->dataStart = g->rootStart + (fat32 ? 0 : g->rootSectors);
    if (g->dataStart >= volumeEnd) {
        return false;
    }
    uint64_t maxCluster = (volumeEnd - g->dataStart) / sectorsPerCluster + 1;
    uint64_t fatEntries = static_cast<uint64_t>(fatSize) * SECTOR_SIZE / (fat32 ? 4 : 2);
    if (maxCluster > fatEntries - 1) {
        maxCluster = fatEntries - 1;
    }
    // Above the cluster numbers lie the bad-cluster and end-of-chain values.
    uint64_t highest = fat32 ? 0x0FFFFFF6u : 0xFFF6u;
    if (maxCluster > highest) {
        maxCluster = highest;
    }
    if (maxCluster < 2) {
        return false;  // no cluster to hold a file
    }
    g->maxCluster = static_cast<uint32_t>(maxCluster);
    g->endOfChain = fat32 ? 0x0FFFFFF8u : 0xFFF8u;
    g->rootCluster = fat32 ? Le32(b + 44) : 0;
    return true;
}

bool IsCluster(const Geometry& g, uint32_t cluster) {
    return cluster >= 2 && cluster <= g.maxCluster;
}

uint64_t ClusterSector(const Geometry& g, uint32_t cluster) {
    return g.dataStart + static_cast<uint64_t>(cluster - 2) * g.sectorsPerCluster;
}

// Reads one sector; positions at 2 GiB or beyond are unreachable (BRIQ_ERR_IO)
// and are never allowed to wrap around.
int ReadSector(HANDLE handle, uint64_t sectorNumber, uint8_t* block) {
    uint64_t position = sectorNumber * SECTOR_SIZE;
    if (position >= kReach) {
        return BRIQ_ERR_IO;
    }
    uint32_t length = SECTOR_SIZE;
    int result =
        ReadIoArea(handle, ACCESS_VOLUME, static_cast<uint32_t>(position), 0, block, &length);
    if (result == BRIQ_OK && length < SECTOR_SIZE) {
        result = BRIQ_ERR_FAILED;  // the volume ends inside the sector
    }
    return result;
}

bool HasSignature(const uint8_t* s) {
    return s[510] == 0x55 && s[511] == 0xAA;
}

// 0 not FAT, 16 or 32.
int FatTag(const uint8_t* s) {
    if (os_memicmp(s + 54, "FAT16", 5) == 0) {
        return 16;
    }
    if (os_memicmp(s + 82, "FAT32", 5) == 0) {
        return 32;
    }
    return 0;
}

// The alias prefix of an 8.3 name with a numeric tail: '~' at the first
// position p (from 6 down to 1) holding a space after a non-space, compared
// over p + 1 characters; without one, '~' at 6 over 7 characters.
void MakeAlias(Scan* scan) {
    uint32_t p = 6;
    for (uint32_t i = 6; i >= 1; --i) {
        if (kShortName[i] == ' ' && kShortName[i - 1] != ' ') {
            p = i;
            break;
        }
    }
    memcpy(scan->alias, kShortName, p);
    scan->alias[p] = '~';
    scan->aliasLength = p + 1;
}

bool IsOurLongName(const uint8_t* e) {
    if (e[0] != 0x41 || e[11] != 0x0F) {
        return false;
    }
    char name[13];
    for (int i = 0; i < 13; ++i) {
        if (e[kLongNameBytes[i] + 1] != 0) {
            return false;  // not a character of the ANSI range
        }
        name[i] = static_cast<char>(e[kLongNameBytes[i]]);
    }
    return os_memicmp(name, kLongName, 12) == 0;
}

void ScanEntries(const uint8_t* sector, Scan* scan) {
    for (uint32_t i = 0; i < kEntriesPerSector && !scan->found; ++i) {
        const uint8_t* e = sector + i * kEntrySize;
        bool match = os_memicmp(e, kShortName, 11) == 0 ||
                     (scan->longNameSeen && os_memicmp(e, scan->alias, scan->aliasLength) == 0);
        if (match) {
            scan->found = true;
            uint32_t low = Le16(e + 26);
            scan->startCluster =
                scan->fat32 ? (static_cast<uint32_t>(Le16(e + 20)) << 16) | low : low;
        } else if (!scan->longNameSeen && IsOurLongName(e)) {
            scan->longNameSeen = true;  // its short entry follows
        }
    }
}

int ScanSectors(HANDLE handle, uint64_t first, uint64_t count, uint8_t* block, Scan* scan) {
    for (uint64_t s = 0; s < count && !scan->found; ++s) {
        int result = ReadSector(handle, first + s, block);
        if (result != BRIQ_OK) {
            return result;
        }
        ScanEntries(block, scan);
    }
    return BRIQ_OK;
}

// The link of cluster (one the geometry holds, so its entry lies in the first
// FAT). *held names the FAT sector the block holds, so that a walk along a run
// reads each FAT sector once.
int ReadLink(HANDLE handle, const Geometry& g, uint32_t cluster, uint8_t* block, uint64_t* held,
             uint32_t* next) {
    uint64_t byte = static_cast<uint64_t>(cluster) * (g.fat32 ? 4 : 2);
    uint64_t sector = g.fatStart + byte / SECTOR_SIZE;
    if (*held != sector) {
        *held = kNoSector;
        int result = ReadSector(handle, sector, block);
        if (result != BRIQ_OK) {
            return result;
        }
        *held = sector;
    }
    const uint8_t* entry = block + byte % SECTOR_SIZE;
    *next = g.fat32 ? Le32(entry) & 0x0FFFFFFF : Le16(entry);  // FAT32's top bits are reserved
    return BRIQ_OK;
}

int ScanRootChain(HANDLE handle, const Geometry& g, uint8_t* block, Scan* scan) {
    uint64_t clusterBytes = static_cast<uint64_t>(g.sectorsPerCluster) * SECTOR_SIZE;
    uint64_t maxClusters = (kMaxDirectoryBytes + clusterBytes - 1) / clusterBytes;
    // Nor can a chain hold more clusters than the volume has.
    if (maxClusters > g.maxCluster - 1u) {
        maxClusters = g.maxCluster - 1u;
    }
    uint64_t walked = 0;
    uint32_t cluster = g.rootCluster;
    while (cluster < g.endOfChain && !scan->found) {
        if (!IsCluster(g, cluster) || ++walked > maxClusters) {
            return BRIQ_ERR_FAILED;  // broken or looping chain
        }
        uint64_t held = kNoSector;
        uint32_t next = 0;
        int result = ReadLink(handle, g, cluster, block, &held, &next);
        if (result == BRIQ_OK) {
            result =
                ScanSectors(handle, ClusterSector(g, cluster), g.sectorsPerCluster, block, scan);
        }
        if (result != BRIQ_OK) {
            return result;
        }
        cluster = next;
    }
    return BRIQ_OK;
}

// Bytes of the I/O file's clusters that lie one after another from its first
// one: the FAT chains them so, up to IO_AREA_REACH. Every link read must end
// the chain or name a cluster of the volume.
int MeasureIoArea(HANDLE handle, const Geometry& g, uint32_t first, uint8_t* block,
                  uint32_t* length) {
    uint32_t clusterBytes = g.sectorsPerCluster * SECTOR_SIZE;
    uint32_t bytes = clusterBytes;
    uint64_t held = kNoSector;
    for (uint32_t cluster = first;; ++cluster) {
        uint32_t next = 0;
        int result = ReadLink(handle, g, cluster, block, &held, &next);
        if (result != BRIQ_OK) {
            return result;
        }
        if (next < g.endOfChain && !IsCluster(g, next)) {
            return BRIQ_ERR_FAILED;  // free, reserved, bad or beyond the volume
        }
        if (next != cluster + 1 || bytes >= IO_AREA_REACH) {
            break;
        }
        bytes += clusterBytes;
    }
    *length = bytes < IO_AREA_REACH ? bytes : IO_AREA_REACH;
    return BRIQ_OK;
}

int Locate(HANDLE handle, uint8_t* block, uint32_t* ioOffset, uint32_t* ioLength) {
    int result = ReadSector(handle, 0, block);
    if (result != BRIQ_OK) {
        return result;
    }
    if (!HasSignature(block)) {
        return BRIQ_ERR_FAILED;
    }
    uint64_t partitionStart = 0;
    int fat = FatTag(block);
    if (fat == 0) {
        partitionStart = Le32(block + 454);  // first partition entry's start
        result = ReadSector(handle, partitionStart, block);
        if (result != BRIQ_OK) {
            return result;
        }
        if (!HasSignature(block)) {
            return BRIQ_ERR_FAILED;
        }
        fat = FatTag(block);
        if (fat == 0) {
            return BRIQ_ERR_FAILED;
        }
    }
    Geometry g = {};
    if (!ProveGeometry(block, partitionStart, fat == 32, &g)) {
        return BRIQ_ERR_FAILED;
    }

    Scan scan = {};
    scan.fat32 = g.fat32;
    MakeAlias(&scan);
    result = g.fat32 ? ScanRootChain(handle, g, block, &scan)
                     : ScanSectors(handle, g.rootStart, g.rootSectors, block, &scan);
    if (result != BRIQ_OK) {
        return result;
    }
    if (!scan.found || scan.startCluster == 0) {
        return BRIQ_ERR_IO_AREA_NOT_FOUND;  // a file without clusters has no I/O area
    }
    if (!IsCluster(g, scan.startCluster)) {
        return BRIQ_ERR_FAILED;
    }
    uint64_t offset = ClusterSector(g, scan.startCluster) * SECTOR_SIZE;
    if (offset >= kReach) {
        return BRIQ_ERR_IO;  // beyond what the channel can reach
    }
    uint32_t length = 0;
    result = MeasureIoArea(handle, g, scan.startCluster, block, &length);
    if (result != BRIQ_OK) {
        return result;
    }
    if (length > kReach - offset) {
        length = static_cast<uint32_t>(kReach - offset);
    }
    *ioOffset = static_cast<uint32_t>(offset);
    *ioLength = length;
    return BRIQ_OK;
}

}  // namespace

int LocateIoFileOnVolume(HANDLE handle, uint32_t* ioOffset, uint32_t* ioLength) {
    if (ioOffset == nullptr) {
        return BRIQ_ERR_INVALID_PARAMETER;
    }
    *ioOffset = 0;
    if (ioLength == nullptr) {
        return BRIQ_ERR_INVALID_PARAMETER;
    }
    *ioLength = 0;
    if (IsBadHandle(handle)) {
        return BRIQ_ERR_INVALID_PARAMETER;
    }
    uint8_t* block = static_cast<uint8_t*>(AllocZeroed(SECTOR_SIZE));
    if (block == nullptr) {
        return BRIQ_ERR_NO_MEMORY;
    }
    int result = Locate(handle, block, ioOffset, ioLength);
    FreeBlock(block);
    return result;
}
