// SPDX-License-Identifier: BSD-3-Clause
#include <stdlib.h>

#include <string>
#include <vector>

#include "support/fat_image.h"
#include "support/standin.h"
#include "support/temp_dir.h"

namespace {

// Sets BRIQ_DOSDEVICES for the life of the object.
class ScopedDosDevices {
  public:
    explicit ScopedDosDevices(const std::string& dir) {
        const char* old = getenv("BRIQ_DOSDEVICES");
        had_ = old != nullptr;
        if (had_) {
            // Kept as a copy, because setenv below may invalidate the pointer from getenv.
            old_ = old;
        }
        setenv("BRIQ_DOSDEVICES", dir.c_str(), 1);
    }
    ~ScopedDosDevices() {
        if (had_) {
            setenv("BRIQ_DOSDEVICES", old_.c_str(), 1);
        } else {
            unsetenv("BRIQ_DOSDEVICES");
        }
    }

  private:
    bool had_ = false;
    std::string old_;
};

// Returns the file system name, or "error " and the error number, so that success and failure can
// be checked with the same string comparison.
std::string FileSystemOf(const char* root) {
    char name[30] = {0};
    DWORD maxComponent = 0;
    DWORD flags = 0;
    if (!osGetVolumeInformationA(root, nullptr, 0, nullptr, &maxComponent, &flags, name,
                                 sizeof name)) {
        return "error " + std::to_string(osGetLastError());
    }
    return name;
}

// A 4096-byte start of a volume with little more than the name at offset 3 and the mark at 510
// filled in, which is enough to be reported as NTFS.
std::vector<unsigned char> NtfsBootSector() {
    std::vector<unsigned char> s(4096, 0);
    s[0] = 0xEB;
    s[1] = 0x52;
    s[2] = 0x90;
    memcpy(&s[3], "NTFS    ", 8);
    s[510] = 0x55;
    s[511] = 0xAA;
    return s;
}

using DrivesTest = StandInTest;

TEST_F(DrivesTest, DosDevicesDirectoryDefinesLettersAndProperties) {
    TempDir t;
    std::string map = t.MakeDir("map");
    std::string root = t.MakeDir("card");
    // One colon links a letter to a directory and two colons to a raw volume; files named after
    // the letter add its properties.
    t.Symlink(root, "map/e:");
    t.WriteText("map/e:.type", "removable\n");
    t.WriteText("map/e:.fs", "FAT32\n");
    std::string ntfs = t.WriteFile("ntfs.img", NtfsBootSector());
    t.Symlink(ntfs, "map/F::");  // upper case works too; raw volume only
    t.Symlink(root, "map/g:");
    t.WriteText("map/g:.type", "cdrom");
    t.WriteText("map/g:.nomedia", "");
    // Declared after the TempDir, so the variable is restored before the directory it names is
    // removed.
    ScopedDosDevices env(map);

    DWORD mask = osGetLogicalDrives();
    // Bit 0 is A, so C is bit 2 and G is bit 6. C is there without an entry in the map, and G
    // counts although it has no medium.
    EXPECT_EQ(mask, (1u << 2) | (1u << 4) | (1u << 5) | (1u << 6));  // C E F G
    EXPECT_EQ(osGetDriveTypeA("E:\\"), static_cast<UINT>(DRIVE_REMOVABLE));
    EXPECT_EQ(osGetDriveTypeA("C:\\"), static_cast<UINT>(DRIVE_FIXED));
    EXPECT_EQ(osGetDriveTypeA("G:\\"), static_cast<UINT>(DRIVE_CDROM));
    EXPECT_EQ(osGetDriveTypeA("Q:\\"), static_cast<UINT>(DRIVE_NO_ROOT_DIR));
    EXPECT_EQ(FileSystemOf("e:\\"), "FAT32");
    EXPECT_EQ(FileSystemOf("F:\\"), "NTFS");  // read from the boot sector
    EXPECT_EQ(FileSystemOf("C:\\"), "NTFS");
    EXPECT_EQ(FileSystemOf("G:\\"), "error 21");  // ERROR_NOT_READY
    // Q has no entry at all, which gives error 3 (path not found) and not the "not ready" of an
    // empty drive.
    EXPECT_EQ(FileSystemOf("Q:\\"), "error 3");
}

TEST_F(DrivesTest, FileSystemIsReadFromFatBootSectors) {
    TempDir t;
    struct Case {
        int fatBits;
        bool partitioned;
        const char* expected;
    } cases[] = {{16, false, "FAT"}, {32, false, "FAT32"}, {32, true, "FAT32"}, {16, true, "FAT"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.fatBits) + (c.partitioned ? " partitioned" : ""));
        FatImageOptions options;
        options.fatBits = c.fatBits;
        options.partitioned = c.partitioned;
        options.withIoFile = false;
        std::string image = t.Sub("vol" + std::to_string(c.fatBits) + (c.partitioned ? "p" : ""));
        ASSERT_TRUE(MakeFatImage(image, options));
        // Type -1 and a null file system leave both to be found out: the type comes out as
        // removable, the file system from the image, even behind a partition table.
        PosixDriveSpec entry = {nullptr, image.c_str(), -1, nullptr, false};
        PosixDriveMapSet('H', &entry);
        EXPECT_EQ(FileSystemOf("H:\\"), c.expected);
        EXPECT_EQ(osGetDriveTypeA("H:\\"), static_cast<UINT>(DRIVE_REMOVABLE));
        char label[16] = {0};
        DWORD serial = 0;
        ASSERT_TRUE(osGetVolumeInformationA("H:\\", label, sizeof label, &serial, nullptr, nullptr,
                                            nullptr, 0));
        EXPECT_STREQ(label, "KOLVTEST");
        EXPECT_EQ(serial, 0x12345678u);
    }
}

TEST_F(DrivesTest, InProcessMapReplacesTheEnvironmentUntilReset) {
    PosixDriveSpec entry = {"/tmp", nullptr, DRIVE_FIXED, "FAT", false};
    PosixDriveMapSet('z', &entry);
    // Z is bit 25. The letter was given in lower case here and is removed in upper case below, so
    // both name the same entry.
    EXPECT_EQ(osGetLogicalDrives(), (1u << 2) | (1u << 25));
    PosixDriveMapSet('Z', nullptr);
    EXPECT_EQ(osGetLogicalDrives(), 1u << 2);
}

TEST_F(DrivesTest, SystemDirectory) {
    char buffer[260];
    UINT n = osGetSystemDirectoryA(buffer, sizeof buffer);
    EXPECT_STREQ(buffer, "C:\\WINDOWS\\system32");
    EXPECT_EQ(n, strlen(buffer));
    // On success the length excludes the final null, here 19; a buffer that is too small gets the
    // size including it, 20.
    EXPECT_EQ(osGetSystemDirectoryA(buffer, 5), n + 1);  // too small: size needed
    PosixSetSystemDirectory("D:\\WINNT\\system32");
    osGetSystemDirectoryA(buffer, sizeof buffer);
    EXPECT_STREQ(buffer, "D:\\WINNT\\system32");
}

}  // namespace
