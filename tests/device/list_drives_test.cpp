// SPDX-License-Identifier: BSD-3-Clause
#include <string>
#include <vector>

#include "briq.h"
#include "device/classify.h"
#include "support/standin.h"

namespace {

struct Drive {
    char letter;
    int type;
    const char* fileSystem;  // null: no medium
};

// The whole list as a string with its zero bytes.
std::string List(int32_t* count, int32_t* result = nullptr) {
    // The usual two calls: a null buffer asks for the size, then a buffer of exactly that size
    // takes the list.
    uint32_t size = 0;
    int rc = BRIQListRemovableDrives(nullptr, &size, count);
    // No expected list equals this text, so a failed size query fails the caller's comparison. The
    // result is left unset then.
    if (rc != BRIQ_OK) {
        return "error";
    }
    // The filler makes a byte the call failed to write visible in the comparison.
    std::vector<char> buffer(size, '#');
    rc = BRIQListRemovableDrives(buffer.data(), &size, count);
    if (result != nullptr) {
        *result = rc;
    }
    return std::string(buffer.data(), size);
}

class ListDrivesTest : public StandInTest {
  protected:
    void Map(const std::vector<Drive>& drives) {
        PosixDriveMapSet('C', nullptr);  // start an in-process map
        for (const Drive& d : drives) {
            // The root need not exist, since these tests judge drives only by their map entries.
            // The last field marks a drive without a medium.
            PosixDriveSpec entry = {"/nonexistent", nullptr, d.type, d.fileSystem,
                                   d.fileSystem == nullptr};
            PosixDriveMapSet(d.letter, &entry);
        }
    }
};

// The fixed FAT drive D: is left out only because the system directory is on it, as the fixed
// drive J: is listed in a later case. Both "ntfs" and "NTFS5" are refused, so neither case nor
// trailing characters get such a drive listed.
TEST_F(ListDrivesTest, DrivesAreJudgedByTheRule) {
    struct Case {
        const char* what;
        std::vector<Drive> drives;
        // Null leaves the system directory as it is.
        const char* systemDirectory;
        // Built with an explicit length because of the zeros inside: three drives take 3 * 3 + 1 =
        // 10 bytes.
        std::string expected;
        int count;
    } cases[] = {
        {"FAT32 listed, NTFS not",
         {{'D', DRIVE_REMOVABLE, "FAT32"}, {'E', DRIVE_REMOVABLE, "NTFS"}},
         nullptr,
         std::string("D:\0\0", 4),
         1},
        {"system directory on D",
         {{'D', DRIVE_FIXED, "FAT"}, {'F', DRIVE_REMOVABLE, "FAT"}},
         "D:\\WINDOWS\\system32",
         std::string("F:\0\0", 4),
         1},
        {"empty CD-ROM drive out, empty card slot in",
         {{'G', DRIVE_CDROM, nullptr}, {'H', DRIVE_REMOVABLE, nullptr}},
         nullptr,
         std::string("H:\0\0", 4),
         1},
        {"fixed, remote and RAM drives pass, in letter order",
         {{'Z', DRIVE_RAMDISK, "FAT"}, {'K', DRIVE_REMOTE, "FAT32"}, {'J', DRIVE_FIXED, "exFAT"}},
         nullptr,
         std::string("J:\0K:\0Z:\0\0", 10),
         3},
        {"file-system name compared without case",
         {{'D', DRIVE_REMOVABLE, "ntfs"}, {'E', DRIVE_REMOVABLE, "NTFS5"}},
         nullptr,
         std::string("\0", 1),
         0},
        {"no candidate", {}, nullptr, std::string("\0", 1), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Without this, drives mapped by the previous case would show up in the next list.
        PosixDriveMapReset();
        Map(c.drives);
        if (c.systemDirectory != nullptr) {
            PosixSetSystemDirectory(c.systemDirectory);
        }
        int32_t count = -1;
        int32_t rc = -1;
        EXPECT_EQ(List(&count, &rc), c.expected);
        EXPECT_EQ(rc, BRIQ_OK);
        EXPECT_EQ(count, c.count);
    }
}

// Only the drive letter counts: "d", "d:" and "D:\" all give 1, and both spellings of E give 0 for
// its NTFS volume.
TEST_F(ListDrivesTest, ClassificationIgnoresCaseAndTrailingCharacters) {
    Map({{'D', DRIVE_REMOVABLE, "FAT32"}, {'E', DRIVE_REMOVABLE, "NTFS"}});
    struct Case {
        const char* name;
        int32_t candidate;
    } cases[] = {{"c:", 0},   {"C:", 0}, {"a", 0},  {"b:\\", 0}, {"d:", 1},
                 {"D:\\", 1}, {"d", 1},  {"e:", 0}, {"E", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int32_t candidate = -1;
        EXPECT_EQ(ClassifyDrive(c.name, &candidate), BRIQ_OK);
        EXPECT_EQ(candidate, c.candidate);
    }
    // An arbitrary start value, to show that a refused call does not touch the output.
    int32_t candidate = 7;
    EXPECT_EQ(ClassifyDrive(nullptr, &candidate), BRIQ_ERR_INVALID_PARAMETER);
    EXPECT_EQ(candidate, 7);
    EXPECT_EQ(ClassifyDrive("D:", nullptr), BRIQ_ERR_INVALID_PARAMETER);
}

TEST_F(ListDrivesTest, SizeQueryRule) {
    Map({{'D', DRIVE_REMOVABLE, "FAT32"}, {'F', DRIVE_REMOVABLE, "FAT"}});
    uint32_t size = 0;
    int32_t count = -1;
    ASSERT_EQ(BRIQListRemovableDrives(nullptr, &size, &count), BRIQ_OK);
    EXPECT_EQ(size, 7u);
    EXPECT_EQ(count, 2);

    // One byte larger than the 7 needed, so the last '#' reveals a write past the end.
    char buffer[8];
    memset(buffer, '#', sizeof buffer);
    size = 6;
    // Reset so that the 2 below must come from the failing call, which still reports the full
    // count.
    count = -1;
    EXPECT_EQ(BRIQListRemovableDrives(buffer, &size, &count), BRIQ_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 7u);
    EXPECT_EQ(count, 2);
    // A buffer that is too small gets nothing at all, not even the names that would fit.
    EXPECT_EQ(std::string(buffer, 8), std::string(8, '#'));

    size = 7;
    ASSERT_EQ(BRIQListRemovableDrives(buffer, &size, &count), BRIQ_OK);
    EXPECT_EQ(std::string(buffer, 8), std::string("D:\0F:\0\0#", 8));

    EXPECT_EQ(BRIQListRemovableDrives(buffer, nullptr, &count), BRIQ_ERR_INVALID_PARAMETER);
    EXPECT_EQ(BRIQListRemovableDrives(buffer, &size, nullptr), BRIQ_ERR_INVALID_PARAMETER);
}

// A size of 1 is enough when there are no drives, and the second byte guards against a longer
// write.
TEST_F(ListDrivesTest, EmptyListIsOneZeroByte) {
    Map({});
    char buffer[2] = {'#', '#'};
    uint32_t size = 1;
    int32_t count = -1;
    ASSERT_EQ(BRIQListRemovableDrives(buffer, &size, &count), BRIQ_OK);
    EXPECT_EQ(size, 1u);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(buffer[0], '\0');
    EXPECT_EQ(buffer[1], '#');
}

// Even a size query needs the work area, so it fails as well. The count is set to 0 rather than
// left at -1.
TEST_F(ListDrivesTest, WorkAreaThatCannotBeAllocated) {
    Map({{'D', DRIVE_REMOVABLE, "FAT32"}});
    FailAllocationAt(1);
    uint32_t size = 0;
    int32_t count = -1;
    EXPECT_EQ(BRIQListRemovableDrives(nullptr, &size, &count), BRIQ_ERR_NO_MEMORY);
    EXPECT_EQ(count, 0);
    StopAllocationFaults();
    EXPECT_EQ(LiveAllocations(), 0);
}

}  // namespace
