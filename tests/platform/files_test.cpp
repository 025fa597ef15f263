// SPDX-License-Identifier: BSD-3-Clause
#include <stdlib.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/standin.h"
#include "support/temp_dir.h"

namespace {

// Drive E has two sides: a path below "\\.\E:\" leads into root_, while "\\.\E:" alone opens raw_,
// 8192 bytes of 0x5A, so changed bytes stand out.
class FilesTest : public StandInTest {
  protected:
    void SetUp() override {
        root_ = t_.MakeDir("root");
        raw_ = t_.WriteFile("raw.img", std::vector<unsigned char>(8192, 0x5A));
        PosixDriveSpec entry = {root_.c_str(), raw_.c_str(), DRIVE_REMOVABLE, "FAT32", false};
        PosixDriveMapSet('E', &entry);
    }

    // Asks for read and write access with full sharing, so tests vary only the path, the
    // disposition and the flags.
    HANDLE Open(const char* path, DWORD disposition, DWORD flags = 0) {
        return osCreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, disposition, flags, nullptr);
    }

    TempDir t_;
    std::string root_;
    std::string raw_;
};

TEST_F(FilesTest, OpenErrorsFollowWin32) {
    // An unknown letter gives two different errors: path not found for a file on it, file not
    // found for the volume itself. In the last case ".." would lead out of root_ to the image
    // beside it, so the name is refused.
    struct Case {
        const char* path;
        DWORD disposition;
        DWORD error;
    } cases[] = {
        {"\\\\.\\E:\\MISSING.CRD", OPEN_EXISTING, ERROR_FILE_NOT_FOUND},
        {"\\\\.\\E:\\NODIR\\X.CRD", CREATE_NEW, ERROR_PATH_NOT_FOUND},
        {"\\\\.\\Q:\\X.CRD", OPEN_EXISTING, ERROR_PATH_NOT_FOUND},
        {"\\\\.\\Q:", OPEN_EXISTING, ERROR_FILE_NOT_FOUND},
        {"\\\\.\\E:\\..\\raw.img", OPEN_EXISTING, ERROR_INVALID_NAME},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        HANDLE h = Open(c.path, c.disposition);
        EXPECT_EQ(h, INVALID_HANDLE_VALUE);
        EXPECT_EQ(osGetLastError(), c.error);
    }
    // The first CREATE_NEW makes the file and the second must fail because it exists, even though
    // the handle is closed by then.
    HANDLE h = Open("\\\\.\\E:\\KOLV_IO.CRD", CREATE_NEW);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    osCloseHandle(h);
    EXPECT_EQ(Open("\\\\.\\E:\\KOLV_IO.CRD", CREATE_NEW), INVALID_HANDLE_VALUE);
    EXPECT_EQ(osGetLastError(), static_cast<DWORD>(ERROR_FILE_EXISTS));
}

TEST_F(FilesTest, NoMediumIsNotReady) {
    // Both the directory and the image exist, so it is the last member, no medium, that makes the
    // open fail.
    PosixDriveSpec entry = {root_.c_str(), raw_.c_str(), DRIVE_REMOVABLE, nullptr, true};
    PosixDriveMapSet('F', &entry);
    EXPECT_EQ(Open("\\\\.\\F:", OPEN_EXISTING), INVALID_HANDLE_VALUE);
    EXPECT_EQ(osGetLastError(), static_cast<DWORD>(ERROR_NOT_READY));
}

TEST_F(FilesTest, FileInTheRootIsReadAndWrittenAtThePointer) {
    HANDLE h = Open("\\\\.\\E:\\KOLV_IO.CRD", CREATE_NEW);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    std::vector<unsigned char> data(1024);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<unsigned char>(i * 7);
    }
    DWORD done = 0;
    ASSERT_TRUE(osWriteFile(h, data.data(), 1024, &done, nullptr));
    EXPECT_EQ(done, 1024u);
    // The write left the pointer at 1024. Going back to 512 leaves 512 bytes for a read that asks
    // for 1024.
    EXPECT_EQ(osSetFilePointer(h, 512, nullptr, FILE_BEGIN), 512u);
    std::vector<unsigned char> back(1024, 0);
    ASSERT_TRUE(osReadFile(h, back.data(), 1024, &done, nullptr));
    EXPECT_EQ(done, 512u);  // end of file after 512 bytes
    EXPECT_TRUE(std::equal(back.begin(), back.begin() + 512, data.begin() + 512));
    // Reading at the end of the file is a success with 0 bytes, not an error.
    ASSERT_TRUE(osReadFile(h, back.data(), 512, &done, nullptr));
    EXPECT_EQ(done, 0u);
    EXPECT_TRUE(osCloseHandle(h));
    EXPECT_EQ(ReadWholeFile(root_ + "/KOLV_IO.CRD"), data);
    // A closed handle is recognised as such.
    EXPECT_FALSE(osReadFile(h, back.data(), 512, &done, nullptr));
    EXPECT_EQ(osGetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(osCloseHandle(h));
}

TEST_F(FilesTest, PointerWithoutHighPartStopsBelowFourGiBAndRefusesNegative) {
    HANDLE h = Open("\\\\.\\E:", OPEN_EXISTING);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // 0x80000000 as a signed distance is negative: the seek fails.
    EXPECT_EQ(osSetFilePointer(h, static_cast<LONG>(0x80000000u), nullptr, FILE_BEGIN),
              INVALID_SET_FILE_POINTER);
    EXPECT_EQ(osGetLastError(), static_cast<DWORD>(ERROR_NEGATIVE_SEEK));
    EXPECT_EQ(osSetFilePointer(h, 0x7FFFFE00, nullptr, FILE_BEGIN), 0x7FFFFE00u);
    // 0x7FFFFE00 + 0x7FFFFFFF = 0xFFFFFDFF still fits in 32 bits. The same step again would give
    // 0x17FFFFDFE, which cannot be returned without a high part, so it is refused.
    EXPECT_EQ(osSetFilePointer(h, 0x7FFFFFFF, nullptr, FILE_CURRENT), 0xFFFFFDFFu);
    EXPECT_EQ(osSetFilePointer(h, 0x7FFFFFFF, nullptr, FILE_CURRENT), INVALID_SET_FILE_POINTER);
    // With a high part the distance has 64 bits: 1 * 4 GiB + 512. It lies far beyond the 8192
    // bytes of the image, which a seek allows.
    LONG high = 1;
    EXPECT_EQ(osSetFilePointer(h, 512, &high, FILE_BEGIN), 512u);  // 4 GiB + 512
    EXPECT_EQ(high, 1);
    osCloseHandle(h);
}

TEST_F(FilesTest, NoBufferingDemandsSectorAlignment) {
    HANDLE h = Open("\\\\.\\E:", OPEN_EXISTING, FILE_FLAG_NO_BUFFERING | FILE_FLAG_WRITE_THROUGH);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    void* aligned = nullptr;
    // The buffer has to start on a 512-byte boundary, or the first read would already fail.
    ASSERT_EQ(posix_memalign(&aligned, 512, 1024), 0);
    unsigned char* block = static_cast<unsigned char*>(aligned);
    DWORD done = 0;
    EXPECT_TRUE(osReadFile(h, block, 1024, &done, nullptr));
    EXPECT_EQ(done, 1024u);
    EXPECT_EQ(block[0], 0x5A);
    // The read above left the pointer at 1024, a multiple of 512, so only the address is wrong
    // here. Each of the next two cases likewise breaks a single rule.
    EXPECT_FALSE(osReadFile(h, block + 8, 512, &done, nullptr));  // address
    EXPECT_EQ(osGetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_FALSE(osReadFile(h, block, 100, &done, nullptr));  // size
    osSetFilePointer(h, 100, nullptr, FILE_BEGIN);
    EXPECT_FALSE(osWriteFile(h, block, 512, &done, nullptr));  // position
    // Back to an aligned position, so that the write fills the second sector, bytes 512 to 1023.
    // The checks at the end look at the bytes on both sides of it.
    osSetFilePointer(h, 512, nullptr, FILE_BEGIN);
    memset(block, 0x11, 512);
    EXPECT_TRUE(osWriteFile(h, block, 512, &done, nullptr));
    osCloseHandle(h);
    free(aligned);
    std::vector<unsigned char> image = ReadWholeFile(raw_);
    EXPECT_EQ(image[511], 0x5A);
    EXPECT_EQ(image[512], 0x11);
    EXPECT_EQ(image[1024], 0x5A);
}

TEST_F(FilesTest, ReadOnlyMediumRefusesCreation) {
    if (geteuid() == 0) {
        // root ignores directory permissions; a read-only bind mount would be
        // needed, so check the error mapping through a read-only handle instead.
        HANDLE h = osCreateFileA("\\\\.\\E:", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        char b[512] = {0};
        DWORD done = 0;
        // The handle was opened with GENERIC_READ only, so the write is refused even for root.
        EXPECT_FALSE(osWriteFile(h, b, 512, &done, nullptr));
        EXPECT_EQ(osGetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
        osCloseHandle(h);
        return;
    }
    // Without write permission on the directory no file can be created in it. The permission is
    // given back below, before the fixture goes.
    chmod(root_.c_str(), 0555);
    EXPECT_EQ(Open("\\\\.\\E:\\KOLV_IO.CRD", CREATE_NEW), INVALID_HANDLE_VALUE);
    EXPECT_EQ(osGetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    chmod(root_.c_str(), 0755);
}

}  // namespace
