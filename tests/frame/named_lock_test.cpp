// SPDX-License-Identifier: BSD-3-Clause
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "frame/frame.h"
#include "frame/named_lock.h"
#include "support/child.h"
#include "support/standin.h"

namespace {

// Gives a name such as "T812_3:" for the third call in process 812. The process id separates test
// runs side by side, the counter separates tests within one run.
std::string UniqueDrive() {
    static std::atomic<int> counter{0};
    return "T" + std::to_string(getpid()) + "_" + std::to_string(++counter) + ":";
}

std::string CardLockName(const std::string& drive) {
    char name[LOCK_NAME_SIZE];
    // EXPECT is used because ASSERT needs a function that returns void.
    EXPECT_EQ(BuildLockName(CARD_LOCK_PREFIX, drive.c_str(), name), BRIQ_OK);
    return name;
}

// Holds a lock until told to release it (or killed).
CHILD_MAIN(hold_lock) {
    (void)argc;
    HANDLE lock = nullptr;
    int rc = AcquireNamedLock(argv[1], INFINITE, &lock);
    printf("locked %d\n", rc);
    // Output that does not go to a terminal is buffered. Without the flush the parent would wait
    // for this line while the child waits for its input.
    fflush(stdout);
    char line[64];
    // End of input releases the lock as well, so a holder whose parent has died does not keep it.
    if (fgets(line, sizeof line, stdin) == nullptr) {
        line[0] = '\0';
    }
    ReleaseNamedLock(lock);
    printf("released\n");
    fflush(stdout);
    return 0;
}

// Announces itself, takes the lock, reports, releases.
CHILD_MAIN(take_lock) {
    (void)argc;
    // Printed before the call that may block, so the parent knows that the attempt comes next.
    printf("waiting\n");
    fflush(stdout);
    HANDLE lock = nullptr;
    int rc = AcquireNamedLock(argv[1], INFINITE, &lock);
    printf("acquired %d\n", rc);
    fflush(stdout);
    ReleaseNamedLock(lock);
    return 0;
}

// Opens a mutex and reports the Win32 error.
CHILD_MAIN(open_mutex) {
    (void)argc;
    HANDLE h = osCreateMutexA(nullptr, FALSE, argv[1]);
    // The error is read straight after the create, before another call can change it. On success
    // it can still be nonzero, because creating a mutex that exists also sets it.
    printf("%s %u\n", h != nullptr ? "opened" : "failed", static_cast<unsigned>(osGetLastError()));
    fflush(stdout);
    if (h != nullptr) {
        osCloseHandle(h);
    }
    return 0;
}

class NamedLockTest : public StandInTest {};

// Starts a holder of name, then a taker of takerName, and checks that the
// taker waits in the kernel until the holder lets go by action.
void ExpectTakerWaitsForHolder(const std::string& holderName, const std::string& takerName,
                               bool killHolder) {
    ChildProcess holder;
    ASSERT_TRUE(StartChild(&holder, "hold_lock", {holderName}));
    std::string line;
    ASSERT_TRUE(ReadLine(&holder, &line));
    // The taker starts only after this line. Started earlier, it could win the lock and the test
    // would check nothing.
    ASSERT_EQ(line, "locked 0");

    ChildProcess taker;
    ASSERT_TRUE(StartChild(&taker, "take_lock", {takerName}));
    ASSERT_TRUE(ReadLine(&taker, &line));
    ASSERT_EQ(line, "waiting");
    // "waiting" only says that the taker is about to try. Silence means something only once the
    // kernel shows it blocked, since a slow child is silent too.
    ASSERT_TRUE(WaitUntilBlocked(taker.pid));
    EXPECT_FALSE(HasOutput(&taker)) << "the taker got the lock while it was held";

    if (killHolder) {
        // A killed holder never reaches ReleaseNamedLock, so the system has to pass on the
        // abandoned mutex. The taker must still report 0, so taking over from a dead owner counts
        // as success. The exit code is 128 + 9 = 137.
        KillChild(&holder, SIGKILL);
        EXPECT_EQ(WaitChild(&holder), 128 + SIGKILL);
    } else {
        SendLine(&holder, "release");
    }
    ASSERT_TRUE(ReadLine(&taker, &line));
    EXPECT_EQ(line, "acquired 0");
    EXPECT_EQ(WaitChild(&taker), 0);
    // The killed holder was already waited for above. The other one exits by itself after its
    // release.
    if (!killHolder) {
        EXPECT_EQ(WaitChild(&holder), 0);
    }
}

TEST_F(NamedLockTest, LockHeldInOneProcessMakesAnotherWait) {
    std::string drive = UniqueDrive();
    ExpectTakerWaitsForHolder(CardLockName(drive), CardLockName(drive), false);
}

TEST_F(NamedLockTest, DriveNamesDifferingInCaseShareTheLock) {
    // UniqueDrive returns only a capital T, digits and signs. Without the "x" the upper-case copy
    // would be the same string and the test would prove nothing about case.
    std::string drive = "x" + UniqueDrive();
    std::string upper = drive;
    for (char& c : upper) {
        // toupper is undefined for negative values, which a plain char can hold.
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    }
    ExpectTakerWaitsForHolder(CardLockName(drive), CardLockName(upper), false);
}

TEST_F(NamedLockTest, HolderKilledHandsTheLockToTheWaiter) {
    if (!RobustMutexesWork()) {
        GTEST_SKIP() << "no robust futexes here (user-mode emulation)";
    }
    std::string drive = UniqueDrive();
    ExpectTakerWaitsForHolder(CardLockName(drive), CardLockName(drive), true);
}

TEST_F(NamedLockTest, SecondThreadWaitsLikeAnotherProcess) {
    std::string name = CardLockName(UniqueDrive());
    HANDLE lock = nullptr;
    ASSERT_EQ(AcquireNamedLock(name.c_str(), INFINITE, &lock), BRIQ_OK);
    // Zero means that the thread has not published its id yet, since real thread ids are positive.
    std::atomic<pid_t> tid{0};
    std::atomic<bool> acquired{false};
    std::thread other([&] {
        // The kernel's thread id is needed here, because std::thread::id cannot be used to look up
        // a thread's state.
        tid = static_cast<pid_t>(syscall(SYS_gettid));
        HANDLE mine = nullptr;
        EXPECT_EQ(AcquireNamedLock(name.c_str(), INFINITE, &mine), BRIQ_OK);
        acquired = true;
        // A mutex belongs to the thread that took it, so this release cannot move to the main
        // thread.
        ReleaseNamedLock(mine);
    });
    while (tid == 0) {
        std::this_thread::yield();
    }
    ASSERT_TRUE(WaitUntilBlocked(getpid(), tid));
    EXPECT_FALSE(acquired);
    ReleaseNamedLock(lock);
    other.join();
    EXPECT_TRUE(acquired);
}

TEST_F(NamedLockTest, SameThreadAcquiresAgainAndEachReleaseCounts) {
    std::string name = CardLockName(UniqueDrive());
    HANDLE first = nullptr;
    HANDLE second = nullptr;
    ASSERT_EQ(AcquireNamedLock(name.c_str(), INFINITE, &first), BRIQ_OK);
    ASSERT_EQ(AcquireNamedLock(name.c_str(), INFINITE, &second), BRIQ_OK);
    // Two acquires by one thread need two releases, so after this one the lock is still held.
    ReleaseNamedLock(second);
    std::thread held([&] {
        // The probe needs its own thread. In the owning thread the wait would succeed at once and
        // only raise the count.
        HANDLE probe = osOpenMutexA(SYNCHRONIZE, FALSE, name.c_str());
        ASSERT_NE(probe, nullptr);
        EXPECT_EQ(osWaitForSingleObject(probe, 0), WAIT_TIMEOUT);
        osCloseHandle(probe);
    });
    held.join();
    ReleaseNamedLock(first);
    ChildProcess taker;
    ASSERT_TRUE(StartChild(&taker, "take_lock", {name}));
    std::string line;
    // The first line is "waiting", the second carries the result.
    ASSERT_TRUE(ReadLine(&taker, &line));
    ASSERT_TRUE(ReadLine(&taker, &line));
    EXPECT_EQ(line, "acquired 0");
    EXPECT_EQ(WaitChild(&taker), 0);
}

TEST_F(NamedLockTest, BackslashInTheNameGivesTheRawError) {
    // A value other than null shows that this failure writes null to the output.
    HANDLE lock = reinterpret_cast<HANDLE>(1);
    std::string name = CardLockName("E:\\");
    // A backslash separates a namespace from the name of a Win32 kernel object, so the create
    // fails. The caller gets the system's own code, not a BRIQ one.
    EXPECT_EQ(AcquireNamedLock(name.c_str(), INFINITE, &lock), ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(lock, nullptr);
    ReleaseNamedLock(nullptr);  // what callers do with the handle: nothing happens
}

TEST_F(NamedLockTest, CallerSideFailures) {
    EXPECT_EQ(AcquireNamedLock("X", INFINITE, nullptr), BRIQ_ERR_INVALID_PARAMETER);

    // Running out of memory returns before the output is written, so the marker stays. The
    // backslash case above does write null.
    HANDLE untouched = reinterpret_cast<HANDLE>(0x1234);
    FailAllocationAt(1);
    EXPECT_EQ(AcquireNamedLock(CardLockName(UniqueDrive()).c_str(), INFINITE, &untouched),
              BRIQ_ERR_NO_MEMORY);
    EXPECT_EQ(untouched, reinterpret_cast<HANDLE>(0x1234));
    StopAllocationFaults();

    char name[LOCK_NAME_SIZE];
    std::string longDrive(LOCK_NAME_SIZE, 'D');
    EXPECT_EQ(BuildLockName(CARD_LOCK_PREFIX, longDrive.c_str(), name), BRIQ_ERR_INVALID_PARAMETER);
    // 80 bytes hold the 27-byte card lock prefix, 52 more and the final zero.
    EXPECT_EQ(BuildLockName(CARD_LOCK_PREFIX, std::string(52, 'D').c_str(), name), BRIQ_OK);
    EXPECT_EQ(std::string(name), "BRIQ_COS_MUTEX_F8901D84B57D" + std::string(52, 'D'));
    // One character more needs 27 + 53 + 1 = 81 bytes. The name is refused, not cut short, since
    // two long drive names cut to the same text would share a lock.
    EXPECT_EQ(BuildLockName(CARD_LOCK_PREFIX, std::string(53, 'D').c_str(), name),
              BRIQ_ERR_INVALID_PARAMETER);
}

int g_versionCalls = 0;
BOOL WINAPI VersionFails(LPOSVERSIONINFOA) {
    ++g_versionCalls;
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
}

// What the replaced SetSecurityInfo returns. The real call also gives its error as the return
// value and not through GetLastError.
DWORD g_securityError = 0;
int g_securityCalls = 0;
DWORD WINAPI RecordingSetSecurityInfo(HANDLE, SE_OBJECT_TYPE type, SECURITY_INFORMATION info,
                                      PSID owner, PSID group, PACL dacl, PACL sacl) {
    ++g_securityCalls;
    EXPECT_EQ(type, SE_KERNEL_OBJECT);
    // Only the integrity label may change. It travels in the SACL, so owner, group and DACL have
    // to be null.
    EXPECT_EQ(info, static_cast<SECURITY_INFORMATION>(LABEL_SECURITY_INFORMATION));
    EXPECT_EQ(owner, nullptr);
    EXPECT_EQ(group, nullptr);
    EXPECT_EQ(dacl, nullptr);
    EXPECT_NE(sacl, nullptr);
    return g_securityError;
}

BOOL WINAPI ConversionFails(LPCWSTR, DWORD, PSECURITY_DESCRIPTOR*, PULONG) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
}

// Whether a lock is free for another thread at this moment.
bool FreeForOthers(const std::string& name) {
    // Stays false when the mutex cannot be opened, when it is held, and when the wait reports it
    // abandoned. The thread that took it also gives it back, because no other thread may.
    bool free = false;
    std::thread other([&] {
        HANDLE h = osOpenMutexA(SYNCHRONIZE, FALSE, name.c_str());
        if (h != nullptr) {
            free = osWaitForSingleObject(h, 0) == WAIT_OBJECT_0;
            if (free) {
                osReleaseMutex(h);
            }
            osCloseHandle(h);
        }
    });
    other.join();
    return free;
}

TEST_F(NamedLockTest, LowLabelIsAppliedOnlyByTheCreatorOnVersionSixAndUp) {
    PlatformSetCall("SetSecurityInfo", reinterpret_cast<PlatformFn>(&RecordingSetSecurityInfo));
    g_securityError = 0;
    struct Case {
        DWORD major;
        // The same thread acquires twice, so the second call opens the existing mutex without
        // blocking. Version 6 expects one label for the two calls, version 5 none.
        int labels;  // for a create followed by an open of the same name
    } cases[] = {{6, 1}, {10, 1}, {5, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.major);
        PosixSetVersion(c.major, 0, 0);
        g_securityCalls = 0;
        // A new name in each round makes the first acquire a create again.
        std::string name = CardLockName(UniqueDrive());
        HANDLE a = nullptr;
        HANDLE b = nullptr;
        EXPECT_EQ(AcquireNamedLock(name.c_str(), INFINITE, &a), BRIQ_OK);
        EXPECT_EQ(AcquireNamedLock(name.c_str(), INFINITE, &b), BRIQ_OK);
        EXPECT_EQ(g_securityCalls, c.labels);
        ReleaseNamedLock(b);
        ReleaseNamedLock(a);
    }
}

TEST_F(NamedLockTest, LabelFailureReturnsItsErrorWithAnUnownedHandle) {
    PlatformSetCall("SetSecurityInfo", reinterpret_cast<PlatformFn>(&RecordingSetSecurityInfo));
    g_securityError = ERROR_ACCESS_DENIED;
    std::string name = CardLockName(UniqueDrive());
    HANDLE lock = nullptr;
    EXPECT_EQ(AcquireNamedLock(name.c_str(), INFINITE, &lock), ERROR_ACCESS_DENIED);
    // The mutex already exists when the label fails, so the caller gets a handle along with the
    // error. It is not owned, but it still has to be passed to ReleaseNamedLock.
    ASSERT_NE(lock, nullptr);
    EXPECT_TRUE(FreeForOthers(name));
    ReleaseNamedLock(lock);
}

TEST_F(NamedLockTest, LabelThatCannotBeBuiltIsSkipped) {
    PlatformSetCall("ConvertStringSecurityDescriptorToSecurityDescriptorW",
                    reinterpret_cast<PlatformFn>(&ConversionFails));
    std::string name = CardLockName(UniqueDrive());
    HANDLE lock = nullptr;
    // A label that cannot be built does not count as an error, unlike one that cannot be applied:
    // the lock is taken without it.
    EXPECT_EQ(AcquireNamedLock(name.c_str(), INFINITE, &lock), BRIQ_OK);
    EXPECT_FALSE(FreeForOthers(name));
    ReleaseNamedLock(lock);
    EXPECT_TRUE(FreeForOthers(name));
}

TEST_F(NamedLockTest, VersionQueryFailureGivesItsRawError) {
    PlatformSetCall("GetVersionExA", reinterpret_cast<PlatformFn>(&VersionFails));
    HANDLE lock = reinterpret_cast<HANDLE>(0x1234);
    // Starts the count here, so the check at the end sees only what this call left behind.
    CountAllocations();
    EXPECT_EQ(AcquireNamedLock(CardLockName(UniqueDrive()).c_str(), INFINITE, &lock),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(lock, reinterpret_cast<HANDLE>(0x1234));
    EXPECT_EQ(LiveAllocations(), 0);  // the name copy went back
}

TEST_F(NamedLockTest, LockOfAnotherUserOrOpenToOthersIsRefused) {
    std::string name = CardLockName(UniqueDrive());
    HANDLE lock = nullptr;
    ASSERT_EQ(AcquireNamedLock(name.c_str(), INFINITE, &lock), BRIQ_OK);
    // The file behind the mutex stays after the release, which lets the test change its mode and
    // have another process open it.
    ReleaseNamedLock(lock);
    char path[4096];
    ASSERT_EQ(PosixNamedMutexPath(name.c_str(), path, sizeof path), 0);
    ASSERT_EQ(chmod(path, 0666), 0);
    ChildProcess child;
    ASSERT_TRUE(StartChild(&child, "open_mutex", {name}));
    std::string line;
    ASSERT_TRUE(ReadLine(&child, &line));
    EXPECT_EQ(line, "failed 5");  // ERROR_ACCESS_DENIED
    EXPECT_EQ(WaitChild(&child), 0);
}

}  // namespace
