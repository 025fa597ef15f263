#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "support/standin.h"

namespace {

std::string UniqueName(const char* base) {
    static std::atomic<int> counter{0};
    return std::string(base) + "_" + std::to_string(getpid()) + "_" + std::to_string(++counter);
}

using MutexTest = StandInTest;

TEST_F(MutexTest, SameNameOpensTheSameMutexAndReportsIt) {
    std::string name = UniqueName("KOLV_TEST_SAME");
    HANDLE a = osCreateMutexA(nullptr, FALSE, name.c_str());
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(osGetLastError(), 0u);
    HANDLE b = osCreateMutexA(nullptr, FALSE, name.c_str());
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(osGetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    HANDLE c = osOpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, name.c_str());
    ASSERT_NE(c, nullptr);
    // Owning it through one handle is owning it through all (same thread).
    EXPECT_EQ(osWaitForSingleObject(a, INFINITE), WAIT_OBJECT_0);
    std::thread other([&] { EXPECT_EQ(osWaitForSingleObject(c, 0), WAIT_TIMEOUT); });
    other.join();
    EXPECT_TRUE(osReleaseMutex(b));
    for (HANDLE h : {a, b, c}) {
        EXPECT_TRUE(osCloseHandle(h));
    }
    PosixRemoveNamedMutex(name.c_str());
}

TEST_F(MutexTest, NameErrors) {
    EXPECT_EQ(osCreateMutexA(nullptr, FALSE, "BAD\\NAME"), nullptr);
    EXPECT_EQ(osGetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    EXPECT_EQ(osOpenMutexA(SYNCHRONIZE, FALSE, UniqueName("KOLV_TEST_NONE").c_str()), nullptr);
    EXPECT_EQ(osGetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    std::string longName(MAX_PATH + 1, 'N');
    EXPECT_EQ(osCreateMutexA(nullptr, FALSE, longName.c_str()), nullptr);
    EXPECT_EQ(osGetLastError(), static_cast<DWORD>(ERROR_FILENAME_EXCED_RANGE));
}

TEST_F(MutexTest, OwnershipIsCountedPerThreadAndOthersCannotRelease) {
    std::string name = UniqueName("KOLV_TEST_OWNER");
    HANDLE h = osCreateMutexA(nullptr, TRUE, name.c_str());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(osWaitForSingleObject(h, INFINITE), WAIT_OBJECT_0);  // second level
    std::thread other([&] {
        EXPECT_FALSE(osReleaseMutex(h));
        EXPECT_EQ(osGetLastError(), static_cast<DWORD>(ERROR_NOT_OWNER));
        EXPECT_EQ(osWaitForSingleObject(h, 0), WAIT_TIMEOUT);
    });
    other.join();
    EXPECT_TRUE(osReleaseMutex(h));
    std::thread stillHeld([&] { EXPECT_EQ(osWaitForSingleObject(h, 0), WAIT_TIMEOUT); });
    stillHeld.join();
    EXPECT_TRUE(osReleaseMutex(h));
    EXPECT_FALSE(osReleaseMutex(h));
    std::thread free([&] {
        EXPECT_EQ(osWaitForSingleObject(h, 0), WAIT_OBJECT_0);
        EXPECT_TRUE(osReleaseMutex(h));
    });
    free.join();
    osCloseHandle(h);
    PosixRemoveNamedMutex(name.c_str());
}

TEST_F(MutexTest, OwnerThreadEndingAbandonsTheMutexToTheNextWaiter) {
    std::string name = UniqueName("KOLV_TEST_ABANDON");
    HANDLE h = osCreateMutexA(nullptr, FALSE, name.c_str());
    ASSERT_NE(h, nullptr);
    std::thread owner([&] { EXPECT_EQ(osWaitForSingleObject(h, INFINITE), WAIT_OBJECT_0); });
    owner.join();
    EXPECT_EQ(osWaitForSingleObject(h, INFINITE), WAIT_ABANDONED);
    EXPECT_TRUE(osReleaseMutex(h));
    EXPECT_EQ(osWaitForSingleObject(h, INFINITE), WAIT_OBJECT_0);  // consistent again
    EXPECT_TRUE(osReleaseMutex(h));
    osCloseHandle(h);
    PosixRemoveNamedMutex(name.c_str());
}

TEST_F(MutexTest, SharedMemoryIsPrivateToTheUser) {
    std::string name = UniqueName("KOLV_TEST_MODE");
    HANDLE h = osCreateMutexA(nullptr, FALSE, name.c_str());
    ASSERT_NE(h, nullptr);
    std::string path =
        "/dev/shm/kolvw." + std::to_string(geteuid()) + "." + getenv("BRIQ_SESSION") + "." + name;
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, geteuid());
    osCloseHandle(h);
    ASSERT_EQ(PosixRemoveNamedMutex(name.c_str()), 0);
}

TEST_F(MutexTest, UnnamedMutexIsPrivate) {
    HANDLE a = osCreateMutexA(nullptr, TRUE, nullptr);
    ASSERT_NE(a, nullptr);
    HANDLE b = osCreateMutexA(nullptr, FALSE, nullptr);
    ASSERT_NE(b, nullptr);
    std::thread other([&] {
        EXPECT_EQ(osWaitForSingleObject(b, 0), WAIT_OBJECT_0);  // not the same as a
        EXPECT_TRUE(osReleaseMutex(b));
    });
    other.join();
    EXPECT_TRUE(osReleaseMutex(a));
    osCloseHandle(a);
    osCloseHandle(b);
}

}  // namespace
