#include "fat_locator.h"

#include "briq.h"
#include "channel/sector_io.h"
#include "frame/frame.h"
#include "frame/registry.h"

namespace {

constexpr uint32_t kEntrySize = 32;
constexpr uint32_t kEntriesPerSector = SECTOR_SIZE / kEntrySize;
constexpr uint32_t kEndOfChain = 0x0FFFFFF8;
constexpr uint32_t kBadCluster = 0x0FFFFFF7;
constexpr uint32_t kClusterMask = 0x0FFFFFFF;  // the top four bits are reserved
// A directory holds at most 65536 entries; a root chain longer than that many
// entries' worth of clusters is a loop.
constexpr uint64_t kMaxDirectoryBytes = 65536ull * kEntrySize;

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

// Reads one sector; positions at 2 GiB or beyond are unreachable (BRIQ_ERR_IO)
// and are never allowed to wrap around.
int ReadSector(HANDLE handle, uint64_t sectorNumber, uint8_t* block) {
    uint64_t position = sectorNumber * SECTOR_SIZE;
    if (position >= 0x80000000ull) {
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

int Locate(HANDLE handle, uint8_t* block, uint32_t* ioOffset) {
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

    uint32_t sectorsPerCluster = block[13];
    uint32_t reserved = Le16(block + 14);
    uint32_t fats = block[16];
    uint32_t rootEntries = Le16(block + 17);
    uint32_t fatSize = fat == 16 ? Le16(block + 22) : Le32(block + 36);
    uint32_t rootCluster = Le32(block + 44);
    if (sectorsPerCluster == 0) {
        return BRIQ_ERR_FAILED;  // no cluster geometry to compute with
    }
    uint64_t fatStart = partitionStart + reserved;
    uint64_t fatEnd = fatStart + static_cast<uint64_t>(fats) * fatSize;
    uint64_t rootSectors = rootEntries * kEntrySize / SECTOR_SIZE;
    uint64_t dataStart = fat == 16 ? fatEnd + rootSectors : fatEnd;

    Scan scan = {};
    scan.fat32 = fat == 32;
    MakeAlias(&scan);
    if (fat == 16) {
        result = ScanSectors(handle, fatEnd, rootSectors, block, &scan);
    } else {
        uint64_t clusterBytes = static_cast<uint64_t>(sectorsPerCluster) * SECTOR_SIZE;
        uint64_t maxClusters = (kMaxDirectoryBytes + clusterBytes - 1) / clusterBytes;
        uint64_t walked = 0;
        uint32_t cluster = rootCluster;
        while (cluster < kEndOfChain && !scan.found) {
            if (cluster < 2 || cluster == kBadCluster || ++walked > maxClusters) {
                return BRIQ_ERR_FAILED;  // broken or looping chain
            }
            result = ReadSector(handle, fatStart + cluster / 128, block);
            if (result != BRIQ_OK) {
                return result;
            }
            uint32_t next = Le32(block + (cluster % 128) * 4) & kClusterMask;
            result = ScanSectors(handle,
                                 dataStart + static_cast<uint64_t>(cluster - 2) * sectorsPerCluster,
                                 sectorsPerCluster, block, &scan);
            if (result != BRIQ_OK) {
                return result;
            }
            cluster = next;
        }
    }
    if (result != BRIQ_OK) {
        return result;
    }
    if (!scan.found || scan.startCluster < 2) {
        // A file without clusters has no I/O area either; its cluster would
        // point below the data region.
        return BRIQ_ERR_IO_AREA_NOT_FOUND;
    }
    uint64_t offset =
        (dataStart + static_cast<uint64_t>(scan.startCluster - 2) * sectorsPerCluster) *
        SECTOR_SIZE;
    if (offset >= 0x80000000ull) {
        return BRIQ_ERR_IO;  // beyond what the channel can reach
    }
    *ioOffset = static_cast<uint32_t>(offset);
    return BRIQ_OK;
}

}  // namespace

int LocateIoFileOnVolume(HANDLE handle, uint32_t* ioOffset) {
    if (ioOffset == nullptr) {
        return BRIQ_ERR_INVALID_PARAMETER;
    }
    *ioOffset = 0;
    if (IsBadHandle(handle)) {
        return BRIQ_ERR_INVALID_PARAMETER;
    }
    uint8_t* block = static_cast<uint8_t*>(AllocZeroed(SECTOR_SIZE));
    if (block == nullptr) {
        return BRIQ_ERR_NO_MEMORY;
    }
    int result = Locate(handle, block, ioOffset);
    FreeBlock(block);
    return result;
}
