// SPDX-License-Identifier: BSD-3-Clause
#include <stdlib.h>
#include <unistd.h>

#include "support/standin.h"

namespace {

// Shared by the whole process and never reset by the hook itself, so a test must zero it before
// installing ThirdWriteFails.
int g_writes = 0;

// Fails the third WriteFile it sees and passes the others on.
BOOL WINAPI ThirdWriteFails(HANDLE file, LPCVOID buffer, DWORD size, LPDWORD done,
                            LPOVERLAPPED overlapped) {
    // The count rises before the comparison, so calls 1 and 2 pass, call 3 fails and call 4 passes
    // again.
    if (++g_writes == 3) {
        SetLastError(ERROR_WRITE_PROTECT);
        return FALSE;
    }
    // Calls WriteFile by its own name: osWriteFile goes through the replaced slot and would land
    // here again.
    return WriteFile(file, buffer, size, done, overlapped);
}

DWORD WINAPI NoDrives() {
    return 0;
}

using CallsTest = StandInTest;

TEST_F(CallsTest, SwappedSlotIsUsedAndRestored) {
    EXPECT_NE(osGetLogicalDrives(), 0u);  // C: at least
    ASSERT_EQ(PlatformSetCall("GetLogicalDrives", reinterpret_cast<PlatformFn>(&NoDrives)), 0);
    EXPECT_EQ(osGetLogicalDrives(), 0u);
    EXPECT_EQ(PlatformGetCall("GetLogicalDrives"), reinterpret_cast<PlatformFn>(&NoDrives));
    // A null function puts the default back, which the next line shows by seeing drives again.
    PlatformSetCall("GetLogicalDrives", nullptr);
    EXPECT_NE(osGetLogicalDrives(), 0u);
    EXPECT_EQ(PlatformSetCall("NoSuchCall", reinterpret_cast<PlatformFn>(&NoDrives)), -1);
    EXPECT_EQ(PlatformGetCall("NoSuchCall"), nullptr);
}

TEST_F(CallsTest, OneCallOfManyCanBeMadeToFail) {
    char path[] = "/tmp/kolvw-calls-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // Only the file's path is needed from here on; the drive entry for E: names it as the volume.
    close(fd);
    PosixDriveSpec entry = {nullptr, path, DRIVE_REMOVABLE, "FAT32", false};
    PosixDriveMapSet('E', &entry);
    HANDLE file = osCreateFileA("\\\\.\\E:", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    g_writes = 0;
    PlatformSetCall("WriteFile", reinterpret_cast<PlatformFn>(&ThirdWriteFails));
    char data[16] = "abc";
    DWORD done = 0;
    EXPECT_TRUE(osWriteFile(file, data, sizeof data, &done, nullptr));
    EXPECT_TRUE(osWriteFile(file, data, sizeof data, &done, nullptr));
    EXPECT_FALSE(osWriteFile(file, data, sizeof data, &done, nullptr));
    EXPECT_EQ(osGetLastError(), static_cast<DWORD>(ERROR_WRITE_PROTECT));
    // The fourth call succeeds on the same handle, so the injected error neither sticks nor spoils
    // the file.
    EXPECT_TRUE(osWriteFile(file, data, sizeof data, &done, nullptr));
    EXPECT_TRUE(osCloseHandle(file));
    unlink(path);
}

}  // namespace
