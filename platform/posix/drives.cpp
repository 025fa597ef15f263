// SPDX-License-Identifier: BSD-3-Clause
// Drive letters of the stand-in.
//
// Sources, first match wins:
//  1. the in-process map of a test (PosixDriveMapSet);
//  2. the directory named by BRIQ_DOSDEVICES: "e:" is the drive's root (a
//     symlink or directory), "e::" its raw volume (symlink to an image file or
//     a block device); optional one-word files "e:.type" (removable, fixed,
//     cdrom, remote, ramdisk) and "e:.fs" (FAT, FAT32, NTFS, ...), and
//     "e:.nomedia" (present: the slot is empty);
//  3. without BRIQ_DOSDEVICES: the mounted removable FAT volumes of the mount
//     table, lettered from D: on in mount-table order.
// C: is always present and holds the system directory unless a test moves it.
#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "drives.h"
#include "frame/log.h"
#include "lock.h"
#include "shell.h"
#include "testing.h"

namespace {

// One letter's slot in g_map. While present is false the drive part is all zero, and
// PosixFindDrive copies it out only when present is true.
struct MapEntry {
    bool present;
    PosixDrive drive;
};

// A leaf: no other lock is taken while it is held.
PosixMutex g_mapLock;
bool g_inProcess KOLV_GUARDED_BY(g_mapLock) = false;
MapEntry g_map[26] KOLV_GUARDED_BY(g_mapLock);
char g_systemDirectory[MAX_PATH] KOLV_GUARDED_BY(g_mapLock) = "C:\\WINDOWS\\system32";

void CopyString(char* out, size_t size, const char* in) {
    snprintf(out, size, "%s", in != nullptr ? in : "");
}

// With follow false a symlink counts even when its target is gone. MapPath asks this way, so a
// dangling "e:" link still makes the letter exist.
bool PathExists(const char* path, bool follow) {
    struct stat st;
    return (follow ? stat(path, &st) : lstat(path, &st)) == 0;
}

// Reads a one-word property file; false when it does not exist.
bool ReadWord(const char* path, char* out, size_t size) {
    FILE* f = fopen(path, "re");
    if (f == nullptr) {
        return false;
    }
    char line[64] = {0};
    if (fgets(line, sizeof line, f) == nullptr) {
        line[0] = '\0';
    }
    fclose(f);
    size_t n = 0;
    for (char* p = line; *p != '\0' && !isspace(static_cast<unsigned char>(*p)) && n + 1 < size;
         ++p) {
        out[n++] = *p;
    }
    out[n] = '\0';
    return true;
}

int ParseType(const char* word) {
    static const struct {
        const char* name;
        int type;
    } kTypes[] = {{"removable", DRIVE_REMOVABLE},
                  {"fixed", DRIVE_FIXED},
                  {"cdrom", DRIVE_CDROM},
                  {"remote", DRIVE_REMOTE},
                  {"ramdisk", DRIVE_RAMDISK}};
    for (const auto& t : kTypes) {
        if (strcasecmp(word, t.name) == 0) {
            return t.type;
        }
    }
    // A word outside the table gives DRIVE_UNKNOWN, which is 0 and not -1, so GetDriveTypeA
    // reports it as it is and does not go on to derive a type.
    return DRIVE_UNKNOWN;
}

// Looks for an entry of the drive map directory, in lower or upper case.
bool MapPath(const char* dir, char letter, const char* suffix, char* out, size_t size) {
    // Lower case is tried first, so "e:" wins over "E:" when both exist. After a false return out
    // holds the last path tried, not a usable one.
    const char cases[2] = {static_cast<char>(tolower(letter)), static_cast<char>(toupper(letter))};
    for (char c : cases) {
        snprintf(out, size, "%s/%c:%s", dir, c, suffix);
        if (PathExists(out, false)) {
            return true;
        }
    }
    return false;
}

bool FindInDirectory(const char* dir, char letter, PosixDrive* drive) {
    char path[PATH_MAX];
    drive->hasRoot = MapPath(dir, letter, "", path, sizeof path);
    if (drive->hasRoot) {
        CopyString(drive->root, sizeof drive->root, path);
    }
    drive->hasRaw = MapPath(dir, letter, ":", path, sizeof path);
    if (drive->hasRaw) {
        CopyString(drive->raw, sizeof drive->raw, path);
    }
    // A letter needs a root or a raw entry to exist; "e:.type" alone does not create one. C is let
    // through so that its property files still apply, since PosixFindDrive keeps that letter
    // present anyway.
    if (!drive->hasRoot && !drive->hasRaw && letter != 'C') {
        return false;
    }
    char word[32];
    if (MapPath(dir, letter, ".type", path, sizeof path) && ReadWord(path, word, sizeof word)) {
        drive->type = ParseType(word);
    }
    if (MapPath(dir, letter, ".fs", path, sizeof path)) {
        ReadWord(path, drive->fileSystem, sizeof drive->fileSystem);
    }
    drive->noMedia = MapPath(dir, letter, ".nomedia", path, sizeof path);
    return true;
}

// Mount-table entries escape blanks and a few other characters as \ooo.
void Unescape(char* text) {
    // Decodes in place: four input characters shrink to one, so out never overtakes p. For "\040"
    // the sum is 0 * 64 + 4 * 8 + 0 = 32, a blank. A backslash without three octal digits after it
    // is copied as it is.
    char* out = text;
    for (char* p = text; *p != '\0'; ++p) {
        if (p[0] == '\\' && p[1] >= '0' && p[1] <= '7' && p[2] >= '0' && p[2] <= '7' &&
            p[3] >= '0' && p[3] <= '7') {
            *out++ = static_cast<char>((p[1] - '0') * 64 + (p[2] - '0') * 8 + (p[3] - '0'));
            p += 3;
        } else {
            *out++ = *p;
        }
    }
    *out = '\0';
}

// Whether the block device behind a device node is removable (partitions ask
// their disk). SD cards in built-in slots report 0 but are removable media.
bool DeviceIsRemovable(const char* devicePath) {
    struct stat st;
    if (stat(devicePath, &st) != 0 || !S_ISBLK(st.st_mode)) {
        return false;
    }
    char sys[PATH_MAX];
    char real[PATH_MAX];
    snprintf(sys, sizeof sys, "/sys/dev/block/%u:%u", major(st.st_rdev), minor(st.st_rdev));
    if (realpath(sys, real) == nullptr) {
        return false;
    }
    // In sysfs a partition's directory lies inside its disk's, so two rounds are enough: for
    // ".../block/sdb/sdb1" the first finds no removable file, the path is cut to ".../block/sdb",
    // and the second reads the disk's flag. The mmcblk name is tested first, because the flag
    // would otherwise answer with 0.
    for (int depth = 0; depth < 2; ++depth) {
        const char* base = strrchr(real, '/');
        if (base != nullptr && strncmp(base + 1, "mmcblk", 6) == 0) {
            return true;
        }
        char flag[PATH_MAX + 16];
        snprintf(flag, sizeof flag, "%s/removable", real);
        char word[8];
        if (ReadWord(flag, word, sizeof word)) {
            return word[0] == '1';
        }
        char* slash = strrchr(real, '/');  // a partition: look at its disk
        if (slash == nullptr) {
            break;
        }
        *slash = '\0';
    }
    return false;
}

bool IsFatType(const char* type) {
    return strcmp(type, "vfat") == 0 || strcmp(type, "msdos") == 0 || strcmp(type, "fat") == 0;
}

// Walks the mount table; for each entry calls visit(device, mountPoint, type,
// context) until it returns true.
template <typename Visit>
void ForEachMount(Visit visit) {
    FILE* f = fopen("/proc/self/mounts", "re");
    if (f == nullptr) {
        return;
    }
    char line[3 * PATH_MAX];
    while (fgets(line, sizeof line, f) != nullptr) {
        char device[PATH_MAX];
        char mountPoint[PATH_MAX];
        char type[64];
        // The widths leave room for the terminators: 4095 of PATH_MAX (4096 on Linux) and 63 of
        // 64. Splitting comes before Unescape, as a decoded blank in a mount point would otherwise
        // end the field early.
        if (sscanf(line, "%4095s %4095s %63s", device, mountPoint, type) != 3) {
            continue;
        }
        Unescape(device);
        Unescape(mountPoint);
        if (visit(device, mountPoint, type)) {
            break;
        }
    }
    fclose(f);
}

bool FindInMountTable(char letter, PosixDrive* drive) {
    char next = 'D';
    bool found = false;
    // Counts the qualifying volumes instead of storing them. next starts at D and moves only past
    // a removable FAT volume, so the second one is E; once the first is unmounted, that same
    // volume is D on the next lookup. A and B never match, and the walk ends after Z.
    ForEachMount([&](const char* device, const char* mountPoint, const char* type) {
        if (!IsFatType(type) || !DeviceIsRemovable(device)) {
            return false;
        }
        if (next == letter) {
            drive->hasRoot = true;
            CopyString(drive->root, sizeof drive->root, mountPoint);
            drive->hasRaw = true;
            CopyString(drive->raw, sizeof drive->raw, device);
            drive->type = DRIVE_REMOVABLE;
            found = true;
            return true;
        }
        return ++next > 'Z';
    });
    return found;
}

}  // namespace

char PosixPathDriveLetter(const char* path) {
    if (path == nullptr) {
        return 0;
    }
    if (strncmp(path, "\\\\.\\", 4) == 0 || strncmp(path, "//./", 4) == 0) {
        path += 4;
    }
    if (isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':') {
        return static_cast<char>(toupper(static_cast<unsigned char>(path[0])));
    }
    return 0;
}

bool PosixFindDrive(char letter, PosixDrive* drive) {
    if (!isalpha(static_cast<unsigned char>(letter))) {
        return false;
    }
    letter = static_cast<char>(toupper(static_cast<unsigned char>(letter)));
    memset(drive, 0, sizeof *drive);
    drive->letter = letter;
    drive->type = -1;
    bool found = false;
    g_mapLock.Lock();
    bool inProcess = g_inProcess;
    if (inProcess && g_map[letter - 'A'].present) {
        *drive = g_map[letter - 'A'].drive;
        found = true;
    }
    g_mapLock.Unlock();
    if (!inProcess) {
        const char* dir = getenv("BRIQ_DOSDEVICES");
        if (dir != nullptr && dir[0] != '\0') {
            found = FindInDirectory(dir, letter, drive);
        } else if (letter != 'C') {
            found = FindInMountTable(letter, drive);
        }
    }
    if (letter == 'C') {
        // The system drive is always there.
        if (drive->type < 0) {
            drive->type = DRIVE_FIXED;
        }
        if (drive->fileSystem[0] == '\0' && !drive->hasRaw) {
            CopyString(drive->fileSystem, sizeof drive->fileSystem, "NTFS");
        }
        found = true;
    }
    return found;
}

void PosixDriveMapSet(char letter, const PosixDriveSpec* entry) {
    if (!isalpha(static_cast<unsigned char>(letter))) {
        return;
    }
    int index = toupper(static_cast<unsigned char>(letter)) - 'A';
    g_mapLock.Lock();
    if (!g_inProcess) {
        memset(g_map, 0, sizeof g_map);
        g_inProcess = true;
    }
    MapEntry& e = g_map[index];
    memset(&e, 0, sizeof e);
    if (entry != nullptr) {
        e.present = true;
        e.drive.letter = static_cast<char>('A' + index);
        e.drive.hasRoot = entry->root != nullptr;
        CopyString(e.drive.root, sizeof e.drive.root, entry->root);
        e.drive.hasRaw = entry->raw != nullptr;
        CopyString(e.drive.raw, sizeof e.drive.raw, entry->raw);
        e.drive.type = entry->type;
        CopyString(e.drive.fileSystem, sizeof e.drive.fileSystem, entry->fileSystem);
        e.drive.noMedia = entry->noMedia;
        e.drive.medium = entry->medium;
        e.drive.mediumContext = entry->mediumContext;
        if (entry->medium != nullptr) {
            e.drive.hasRoot = true;
            e.drive.hasRaw = true;
        }
    }
    g_mapLock.Unlock();
    PosixDriveWatchMapChanged();
}

void PosixDriveMapReset() {
    g_mapLock.Lock();
    g_inProcess = false;
    memset(g_map, 0, sizeof g_map);
    CopyString(g_systemDirectory, sizeof g_systemDirectory, "C:\\WINDOWS\\system32");
    g_mapLock.Unlock();
    PosixDriveWatchMapChanged();
}

void PosixDrivesBeforeFork() KOLV_NO_THREAD_SAFETY_ANALYSIS {
    g_mapLock.Lock();
}

void PosixDrivesAfterFork(bool) KOLV_NO_THREAD_SAFETY_ANALYSIS {
    g_mapLock.Unlock();  // the child's only thread is the one that took it
}

void PosixSetSystemDirectory(const char* path) {
    g_mapLock.Lock();
    CopyString(g_systemDirectory, sizeof g_systemDirectory,
               path != nullptr ? path : "C:\\WINDOWS\\system32");
    g_mapLock.Unlock();
}

// --- Win32 calls -----------------------------------------------------------

namespace {

uint16_t Le16(const unsigned char* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t Le32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

struct VolumeFacts {
    char fileSystem[32];
    char label[12];
    DWORD serial;
};

// Recognises the file system of one boot sector; false when it is none that
// this stand-in names.
bool ParseBootSector(const unsigned char* s, VolumeFacts* facts) {
    // NTFS and exFAT are settled by the name at offset 3 alone. facts is written only once a
    // sector has been accepted, so a failed call leaves earlier findings in place, which
    // ProbeMountedPath relies on.
    if (memcmp(s + 3, "NTFS    ", 8) == 0) {
        CopyString(facts->fileSystem, sizeof facts->fileSystem, "NTFS");
        facts->serial = Le32(s + 72);
        return true;
    }
    if (memcmp(s + 3, "EXFAT   ", 8) == 0) {
        CopyString(facts->fileSystem, sizeof facts->fileSystem, "exFAT");
        facts->serial = Le32(s + 100);
        return true;
    }
    if (s[510] != 0x55 || s[511] != 0xAA) {
        return false;
    }
    uint32_t bytesPerSector = Le16(s + 11);
    uint32_t sectorsPerCluster = s[13];
    uint32_t reserved = Le16(s + 14);
    uint32_t fats = s[16];
    uint32_t rootEntries = Le16(s + 17);
    uint32_t total = Le16(s + 19) != 0 ? Le16(s + 19) : Le32(s + 32);
    uint32_t fatSize = Le16(s + 22) != 0 ? Le16(s + 22) : Le32(s + 36);
    // Both divisors used below are proved nonzero here. For a nonzero x, x & (x - 1) is zero just
    // for powers of two: 512 & 511 is 0, while 768 & 767 is 512.
    if (bytesPerSector < 512 || bytesPerSector > 4096 || (bytesPerSector & (bytesPerSector - 1)) ||
        sectorsPerCluster == 0 || (sectorsPerCluster & (sectorsPerCluster - 1)) || reserved == 0 ||
        fats == 0 || fatSize == 0) {
        return false;
    }
    uint64_t rootSectors = (rootEntries * 32ull + bytesPerSector - 1) / bytesPerSector;
    uint64_t meta = reserved + static_cast<uint64_t>(fats) * fatSize + rootSectors;
    // Without this test the unsigned subtraction below would wrap to a huge cluster count.
    if (total <= meta) {
        return false;
    }
    // The cluster count alone decides the name. A 1.44 MB floppy has 2880 sectors: 1 reserved, 2
    // FATs of 9 and 224 root entries, which take 14 sectors. meta is 33, 2847 clusters remain, far
    // below 65525, so the name is FAT.
    uint64_t clusters = (total - meta) / sectorsPerCluster;
    bool fat32 = clusters >= 65525;
    CopyString(facts->fileSystem, sizeof facts->fileSystem, fat32 ? "FAT32" : "FAT");
    const unsigned char* ext = s + (fat32 ? 64 : 36);  // extended boot record
    // 0x29 says that serial and label follow; otherwise both keep what the caller put there. label
    // has 12 bytes, and the caller's zeroed struct supplies the terminator after the 11 copied
    // ones.
    if (ext[2] == 0x29) {
        facts->serial = Le32(ext + 3);
        memcpy(facts->label, ext + 7, 11);
        for (int i = 10; i >= 0 && facts->label[i] == ' '; --i) {
            facts->label[i] = '\0';
        }
    }
    return true;
}

// Reads the boot sector of a raw volume, looking through an MBR to the first
// partition when sector 0 is not a boot sector itself.
bool ProbeRawVolume(const char* raw, VolumeFacts* facts) {
    int fd = open(raw, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    unsigned char sector[512];
    bool ok = pread(fd, sector, sizeof sector, 0) == static_cast<ssize_t>(sizeof sector);
    if (ok && !ParseBootSector(sector, facts)) {
        ok = false;
        // A boot sector and an MBR can both end in 55 AA, so the partition table is tried only
        // after parsing has failed. The first entry starts at 446, with its start sector 8 bytes
        // in; for sector 2048 the read goes to byte 1048576.
        if (sector[510] == 0x55 && sector[511] == 0xAA) {
            uint64_t lba = Le32(sector + 446 + 8);
            if (lba != 0 && pread(fd, sector, sizeof sector, static_cast<off_t>(lba * 512)) ==
                                static_cast<ssize_t>(sizeof sector)) {
                ok = ParseBootSector(sector, facts);
            }
        }
    }
    close(fd);
    return ok;
}

// The same for a drive served by a model.
bool ProbeMediumVolume(const PosixDrive& drive, VolumeFacts* facts) {
    void* file = nullptr;
    if (drive.medium->openVolume(drive.mediumContext, &file) != ERROR_SUCCESS) {
        return false;
    }
    unsigned char sector[512];
    DWORD done = 0;
    bool ok = drive.medium->read(drive.mediumContext, file, 0, sector, sizeof sector, &done) ==
                  ERROR_SUCCESS &&
              done == sizeof sector;
    if (ok && !ParseBootSector(sector, facts)) {
        ok = false;
        if (sector[510] == 0x55 && sector[511] == 0xAA) {
            uint64_t lba = Le32(sector + 446 + 8);
            ok = lba != 0 &&
                 drive.medium->read(drive.mediumContext, file, lba * 512, sector, sizeof sector,
                                    &done) == ERROR_SUCCESS &&
                 done == sizeof sector && ParseBootSector(sector, facts);
        }
    }
    drive.medium->close(drive.mediumContext, file);
    return ok;
}

// File-system name of the mounted file system that holds path.
bool ProbeMountedPath(const char* path, VolumeFacts* facts, int* driveType) {
    char real[PATH_MAX];
    if (realpath(path, real) == nullptr) {
        return false;
    }
    char bestType[64] = {0};
    char bestDevice[PATH_MAX] = {0};
    size_t bestLength = 0;
    ForEachMount([&](const char* device, const char* mountPoint, const char* type) {
        size_t n = strlen(mountPoint);
        // The character after the prefix must end a component, so "/media/card2" does not count as
        // lying under "/media/card". The root mount needs its own test, as its slash is already
        // the whole prefix.
        bool under = strncmp(real, mountPoint, n) == 0 &&
                     (real[n] == '/' || real[n] == '\0' || strcmp(mountPoint, "/") == 0);
        // The longest mount point wins, and >= lets a later entry with the same path replace an
        // earlier one, because the later mount covers it.
        if (under && n >= bestLength) {
            bestLength = n;
            CopyString(bestType, sizeof bestType, type);
            CopyString(bestDevice, sizeof bestDevice, device);
        }
        return false;
    });
    if (bestType[0] == '\0') {
        return false;
    }
    static const struct {
        const char* host;
        const char* name;
        int type;
    } kKnown[] = {
        {"vfat", "FAT32", -1},
        {"msdos", "FAT", -1},
        {"ntfs", "NTFS", -1},
        {"ntfs3", "NTFS", -1},
        {"fuseblk", "NTFS", -1},
        {"exfat", "exFAT", -1},
        {"iso9660", "CDFS", DRIVE_CDROM},
        {"udf", "UDF", DRIVE_CDROM},
        {"nfs", "NFS", DRIVE_REMOTE},
        {"nfs4", "NFS", DRIVE_REMOTE},
        {"cifs", "NTFS", DRIVE_REMOTE},
        {"smb3", "NTFS", DRIVE_REMOTE},
        {"tmpfs", "RAMFS", DRIVE_RAMDISK},
        {"ramfs", "RAMFS", DRIVE_RAMDISK},
    };
    // A first guess from the device. Rows of kKnown with a type of 0 or more override it, the -1
    // rows keep it. A file system outside the table shows under its upper-cased host name, such as
    // "EXT4".
    int type = DeviceIsRemovable(bestDevice) ? DRIVE_REMOVABLE : DRIVE_FIXED;
    bool named = false;
    for (const auto& k : kKnown) {
        if (strcmp(bestType, k.host) == 0) {
            CopyString(facts->fileSystem, sizeof facts->fileSystem, k.name);
            if (k.type >= 0) {
                type = k.type;
            }
            named = true;
            break;
        }
    }
    if (!named) {
        size_t i = 0;
        for (; bestType[i] != '\0' && i + 1 < sizeof facts->fileSystem; ++i) {
            facts->fileSystem[i] =
                static_cast<char>(toupper(static_cast<unsigned char>(bestType[i])));
        }
        facts->fileSystem[i] = '\0';
    }
    if (IsFatType(bestType)) {
        // Replaces the name chosen above with the one found by cluster count, so a small vfat card
        // shows as FAT. The result is ignored: when the device cannot be read, the earlier name
        // stays.
        ProbeRawVolume(bestDevice, facts);  // FAT or FAT32, label, serial
    }
    *driveType = type;
    return true;
}

bool DriveFromRootPath(LPCSTR rootPath, PosixDrive* drive) {
    // Null is taken as C, the one letter that is always present.
    char letter = rootPath != nullptr ? PosixPathDriveLetter(rootPath) : 'C';
    return letter != 0 && PosixFindDrive(letter, drive);
}

}  // namespace

DWORD WINAPI GetLogicalDrives(void) {
    DWORD mask = 0;
    PosixDrive drive;
    for (int i = 0; i < 26; ++i) {
        if (PosixFindDrive(static_cast<char>('A' + i), &drive)) {
            mask |= 1u << i;
        }
    }
    if (mask == 1u << 2 && LogEnabled(LOG_ERROR)) {
        // Only C: is there: say why when a drive map was named but cannot be read.
        bool inProcess = false;
        {
            PosixMutexLock lock(g_mapLock);
            inProcess = g_inProcess;
        }
        const char* dir = inProcess ? nullptr : getenv("BRIQ_DOSDEVICES");
        DIR* listing = dir != nullptr && dir[0] != '\0' ? opendir(dir) : nullptr;
        if (listing != nullptr) {
            closedir(listing);
        } else if (dir != nullptr && dir[0] != '\0') {
            LogLine(LOG_ERROR,
                    "drive map BRIQ_DOSDEVICES=%s cannot be read (%s): no drive but C:", dir,
                    strerror(errno));
        }
    }
    return mask;
}

UINT WINAPI GetDriveTypeA(LPCSTR rootPath) {
    PosixDrive drive;
    if (!DriveFromRootPath(rootPath, &drive)) {
        return DRIVE_NO_ROOT_DIR;
    }
    // An explicit type goes before a derived one. After it come model, raw volume and mounted
    // root, in that order. noMedia plays no part: an empty slot still has a type.
    if (drive.type >= 0) {
        return static_cast<UINT>(drive.type);
    }
    if (drive.medium != nullptr) {
        return DRIVE_REMOVABLE;
    }
    if (drive.hasRaw) {
        struct stat st;
        if (stat(drive.raw, &st) == 0 && S_ISBLK(st.st_mode)) {
            return DeviceIsRemovable(drive.raw) ? DRIVE_REMOVABLE : DRIVE_FIXED;
        }
        return DRIVE_REMOVABLE;  // an image file stands for a card
    }
    VolumeFacts facts = {};
    int type = DRIVE_FIXED;
    if (drive.hasRoot && ProbeMountedPath(drive.root, &facts, &type)) {
        return static_cast<UINT>(type);
    }
    return DRIVE_FIXED;
}

BOOL WINAPI GetVolumeInformationA(LPCSTR rootPath, LPSTR volumeName, DWORD volumeNameSize,
                                  LPDWORD serialNumber, LPDWORD maxComponentLength,
                                  LPDWORD fileSystemFlags, LPSTR fileSystemName,
                                  DWORD fileSystemNameSize) {
    PosixDrive drive;
    if (!DriveFromRootPath(rootPath, &drive)) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return FALSE;
    }
    if (drive.noMedia) {
        SetLastError(ERROR_NOT_READY);
        return FALSE;
    }
    VolumeFacts facts = {};
    bool known = false;
    if (drive.medium != nullptr) {
        known = ProbeMediumVolume(drive, &facts);
    } else if (drive.hasRaw) {
        known = ProbeRawVolume(drive.raw, &facts);
    }
    if (!known && drive.hasRoot && drive.medium == nullptr) {
        int type;
        known = ProbeMountedPath(drive.root, &facts, &type);
    }
    // A configured name replaces the probed one but leaves label and serial alone, and it is
    // enough by itself to make the volume count as known.
    if (drive.fileSystem[0] != '\0') {
        CopyString(facts.fileSystem, sizeof facts.fileSystem, drive.fileSystem);
        known = true;
    }
    if (!known) {
        // Neither a readable volume nor a mounted directory: an empty slot.
        SetLastError(ERROR_NOT_READY);
        return FALSE;
    }
    // Both buffers are checked before anything is written, so a failing call leaves the caller's
    // outputs as they were. The + 1 is the terminator: "FAT32" needs 6 bytes.
    if ((volumeName != nullptr && strlen(facts.label) + 1 > volumeNameSize) ||
        (fileSystemName != nullptr && strlen(facts.fileSystem) + 1 > fileSystemNameSize)) {
        SetLastError(ERROR_BAD_LENGTH);
        return FALSE;
    }
    if (volumeName != nullptr) {
        CopyString(volumeName, volumeNameSize, facts.label);
    }
    if (fileSystemName != nullptr) {
        CopyString(fileSystemName, fileSystemNameSize, facts.fileSystem);
    }
    if (serialNumber != nullptr) {
        *serialNumber = facts.serial;
    }
    if (maxComponentLength != nullptr) {
        *maxComponentLength = 255;
    }
    if (fileSystemFlags != nullptr) {
        *fileSystemFlags = 0x2 | 0x4;  // case-preserved names, Unicode on disk
    }
    return TRUE;
}

UINT WINAPI GetSystemDirectoryA(LPSTR buffer, UINT size) {
    g_mapLock.Lock();
    UINT needed = static_cast<UINT>(strlen(g_systemDirectory));
    if (buffer != nullptr && size > needed) {
        memcpy(buffer, g_systemDirectory, needed + 1);
        g_mapLock.Unlock();
        return needed;
    }
    g_mapLock.Unlock();
    return needed + 1;  // the size needed, terminator included
}

DWORD WINAPI GetLogicalDriveStringsA(DWORD size, LPSTR buffer) {
    DWORD mask = GetLogicalDrives();
    char list[26 * 4 + 1];
    DWORD n = 0;
    for (int i = 0; i < 26; ++i) {
        if (mask & (1u << i)) {
            list[n++] = static_cast<char>('A' + i);
            list[n++] = ':';
            list[n++] = '\\';
            list[n++] = '\0';
        }
    }
    list[n] = '\0';
    // With C and E the list takes 8 bytes and the closing zero makes 9: a buffer of 9 gets 8 back,
    // a smaller one gets 9 and no data.
    if (buffer == nullptr || size < n + 1) {
        return n + 1;  // the size needed, final zero included
    }
    memcpy(buffer, list, n + 1);
    return n;
}
