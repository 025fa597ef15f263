// SPDX-License-Identifier: BSD-3-Clause
// The per-drive locks of a drive on host media are held on the card's files:
// shared by every letter and both access modes of one card, passed on when a
// holder dies, never kept alive by a fork child, out of reach of a user who
// cannot open the card, and still owned and counted per thread.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "briq.h"
#include "device/open.h"
#include "frame/named_lock.h"
#include "support/child.h"
#include "support/standin.h"
#include "support/temp_dir.h"

namespace {

std::string LockName(const char* prefix, char letter) {
    return std::string(prefix) + letter + ":";
}

// Takes a lock, reports, and holds it until told to let go; "die" ends the
// process holding it; "fork" first starts a child that outlives this process
// and reports what it can do with the lock meanwhile.
CHILD_MAIN(card_lock_holder) {
    (void)argc;
    HANDLE lock = nullptr;
    printf("locked %d\n", AcquireNamedLock(argv[1], INFINITE, &lock));
    fflush(stdout);
    char line[64] = {0};
    while (fgets(line, sizeof line, stdin) != nullptr) {
        if (strncmp(line, "fork", 4) == 0) {
            pid_t pid = fork();
            if (pid == 0) {
                // Inherits the handle and the descriptors, not the ownership.
                BOOL released = osReleaseMutex(lock);
                DWORD error = osGetLastError();
                printf("child %d release %d %u wait %u\n", getpid(), released,
                       static_cast<unsigned>(error),
                       static_cast<unsigned>(osWaitForSingleObject(lock, 0)));
                fflush(stdout);
                sleep(60);
                _exit(0);
            }
        } else if (strncmp(line, "die", 3) == 0) {
            _exit(0);
        } else {
            break;
        }
    }
    ReleaseNamedLock(lock);
    printf("released\n");
    fflush(stdout);
    return 0;
}

// Waiters are the take_lock child of named_lock_test.cpp.

// What a connect to argv[1] that finds no I/O file does: makes it under the
// create-file lock, reports, and on "delete" (no card answered) deletes it
// again before letting go.
CHILD_MAIN(io_file_maker) {
    (void)argc;
    char name[LOCK_NAME_SIZE];
    HANDLE lock = nullptr;
    HANDLE made = nullptr;
    int rc = BuildLockName(CREATE_FILE_LOCK_PREFIX, argv[1], name);
    if (rc == BRIQ_OK) {
        rc = AcquireNamedLock(name, INFINITE, &lock);
    }
    std::string device = std::string("\\\\.\\") + argv[1];
    if (rc == BRIQ_OK) {
        rc = EnsureIoFile(device.c_str(), name, &made);
    }
    printf("made %d %d\n", rc, made != nullptr);
    fflush(stdout);
    char line[64] = {0};
    if (fgets(line, sizeof line, stdin) != nullptr && strncmp(line, "delete", 6) == 0) {
        RemoveIoFile(device.c_str());
    }
    ReleaseNamedLock(made);
    ReleaseNamedLock(lock);
    printf("released\n");
    fflush(stdout);
    return 0;
}

// One card on host files, known by three letters: E: both ways, F: only by
// its root (file mode), G: only by its raw volume.
class CardMutexTest : public StandInTest {
  protected:
    void SetUp() override {
        root_ = temp_.MakeDir("root");
        ioFile_ = temp_.WriteFile("root/KOLV_IO.CRD", std::vector<unsigned char>(4096, 0));
        volume_ = temp_.WriteFile("volume.img", std::vector<unsigned char>(65536, 0));
        std::string map = temp_.MakeDir("map");
        temp_.Symlink(root_, "map/e:");
        temp_.Symlink(volume_, "map/e::");
        temp_.Symlink(root_, "map/f:");
        temp_.Symlink(volume_, "map/g::");
        const char* saved = getenv("BRIQ_DOSDEVICES");
        hadMap_ = saved != nullptr;
        savedMap_ = hadMap_ ? saved : "";
        setenv("BRIQ_DOSDEVICES", map.c_str(), 1);
        PosixDriveMapReset();
        for (char letter : {'E', 'F', 'G'}) {
            Connect(letter);
        }
    }
    void TearDown() override {
        if (hadMap_) {
            setenv("BRIQ_DOSDEVICES", savedMap_.c_str(), 1);
        } else {
            unsetenv("BRIQ_DOSDEVICES");
        }
        StandInTest::TearDown();
    }
    // What a connect does first: the create-file lock looks the drive up.
    void Connect(char letter) {
        HANDLE lock = nullptr;
        ASSERT_EQ(
            AcquireNamedLock(LockName(CREATE_FILE_LOCK_PREFIX, letter).c_str(), INFINITE, &lock),
            BRIQ_OK);
        ReleaseNamedLock(lock);
    }

    TempDir temp_;
    std::string root_;
    std::string ioFile_;
    std::string volume_;
    bool hadMap_ = false;
    std::string savedMap_;
};

TEST_F(CardMutexTest, EveryLetterAndModeOfOneCardWaitsForTheHolder) {
    enum End { kRelease, kKill, kDieAfterForking };
    struct Case {
        const char* prefix;
        char holder;
        char taker;
        End end;
    } cases[] = {
        {CARD_LOCK_PREFIX, 'E', 'F', kRelease},
        {CARD_LOCK_PREFIX, 'G', 'E', kKill},
        {TRANSACTION_LOCK_PREFIX, 'F', 'E', kRelease},
        {TRANSACTION_LOCK_PREFIX, 'E', 'G', kKill},
        {CREATE_FILE_LOCK_PREFIX, 'E', 'F', kDieAfterForking},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.prefix) + " " + c.holder + " -> " + c.taker);
        ChildProcess holder;
        ASSERT_TRUE(StartChild(&holder, "card_lock_holder", {LockName(c.prefix, c.holder)}));
        std::string line;
        ASSERT_TRUE(ReadLine(&holder, &line));
        ASSERT_EQ(line, "locked 0");
        pid_t grandchild = -1;
        if (c.end == kDieAfterForking) {
            SendLine(&holder, "fork");
            ASSERT_TRUE(ReadLine(&holder, &line));
            int released = -1;
            unsigned error = 0;
            unsigned wait = 0;
            ASSERT_EQ(sscanf(line.c_str(), "child %d release %d %u wait %u", &grandchild, &released,
                             &error, &wait),
                      4)
                << line;
            EXPECT_EQ(released, 0);
            EXPECT_EQ(error, static_cast<unsigned>(ERROR_NOT_OWNER));
            EXPECT_EQ(wait, static_cast<unsigned>(WAIT_TIMEOUT));  // its parent holds it
        }

        ChildProcess taker;
        ASSERT_TRUE(StartChild(&taker, "take_lock", {LockName(c.prefix, c.taker)}));
        ASSERT_TRUE(ReadLine(&taker, &line));
        ASSERT_EQ(line, "waiting");
        ASSERT_TRUE(WaitUntilBlocked(taker.pid));
        EXPECT_FALSE(HasOutput(&taker)) << "the taker got the lock while it was held";

        if (c.end == kRelease) {
            SendLine(&holder, "release");
        } else if (c.end == kKill) {
            KillChild(&holder, SIGKILL);
        } else {
            SendLine(&holder, "die");  // the forked child lives on
        }
        ASSERT_TRUE(ReadLine(&taker, &line));
        EXPECT_EQ(line, "acquired 0");
        EXPECT_EQ(WaitChild(&taker), 0);
        WaitChild(&holder);
        if (grandchild > 0) {
            EXPECT_EQ(kill(grandchild, 0), 0) << "the forked child should still live";
            kill(grandchild, SIGKILL);
        }
    }
}

// A connect that made the I/O file and deletes it again must not split the
// create-file lock: on F: (the root only) the file is its only card file. One
// who found the file waits, holds the lock after the deletion, and keeps out
// a newcomer who finds no file and makes it again; whoever finds that new
// file waits for its maker.
TEST_F(CardMutexTest, DeletingTheIoFileKeepsItsUsersApart) {
    ASSERT_EQ(unlink(ioFile_.c_str()), 0);
    std::string name = LockName(CREATE_FILE_LOCK_PREFIX, 'F');
    std::string line;
    // Starts a child that must find the lock held.
    auto startWaiting = [&](ChildProcess* child, const char* program, const std::string& arg,
                            const char* why) {
        ASSERT_TRUE(StartChild(child, program, {arg}));
        ASSERT_TRUE(WaitUntilBlocked(child->pid));
        EXPECT_FALSE(HasOutput(child)) << why;
    };
    // The holder lets go on its line; next, which waited, reports got.
    auto handOver = [&](ChildProcess* holder, const char* tell, ChildProcess* next,
                        const char* got) {
        SendLine(holder, tell);
        ASSERT_TRUE(ReadLine(holder, &line));
        EXPECT_EQ(line, "released");
        EXPECT_EQ(WaitChild(holder), 0);
        ASSERT_TRUE(ReadLine(next, &line));
        EXPECT_EQ(line, got);
    };
    ChildProcess maker;
    ASSERT_TRUE(StartChild(&maker, "io_file_maker", {"F:"}));
    ASSERT_TRUE(ReadLine(&maker, &line));
    ASSERT_EQ(line, "made 0 1");

    ChildProcess waiter;
    startWaiting(&waiter, "card_lock_holder", name, "the new file was not covered by its maker");
    handOver(&maker, "delete", &waiter, "locked 0");
    EXPECT_NE(access(ioFile_.c_str(), F_OK), 0);

    ChildProcess remaker;
    startWaiting(&remaker, "io_file_maker", "F:", "the lock was split by the deletion");
    handOver(&waiter, "release", &remaker, "made 0 1");

    ChildProcess taker;
    startWaiting(&taker, "card_lock_holder", name, "the file made again was not covered");
    handOver(&remaker, "keep", &taker, "locked 0");
    EXPECT_EQ(access(ioFile_.c_str(), F_OK), 0);  // kept when not told to delete
    SendLine(&taker, "release");
    EXPECT_EQ(WaitChild(&taker), 0);
}

// BRIQ_SESSION keeps test runs apart on one card, as it does for other names.
TEST_F(CardMutexTest, AnotherSessionDoesNotWait) {
    std::string name = LockName(CARD_LOCK_PREFIX, 'E');
    HANDLE lock = nullptr;
    ASSERT_EQ(AcquireNamedLock(name.c_str(), INFINITE, &lock), BRIQ_OK);
    std::string session = getenv("BRIQ_SESSION") != nullptr ? getenv("BRIQ_SESSION") : "";
    for (const char* other : {"", "other-session"}) {
        SCOPED_TRACE(other);
        setenv("BRIQ_SESSION", (session + other).c_str(), 1);
        ChildProcess taker;
        ASSERT_TRUE(StartChild(&taker, "take_lock", {name}));
        std::string line;
        ASSERT_TRUE(ReadLine(&taker, &line));
        if (other[0] == '\0') {
            ASSERT_TRUE(WaitUntilBlocked(taker.pid));
            EXPECT_FALSE(HasOutput(&taker));
            KillChild(&taker, SIGKILL);
        } else {
            ASSERT_TRUE(ReadLine(&taker, &line));
            EXPECT_EQ(line, "acquired 0");
        }
        WaitChild(&taker);
    }
    setenv("BRIQ_SESSION", session.c_str(), 1);
    ReleaseNamedLock(lock);
}

// Within the process the lock is a Win32 mutex: counted per thread, released
// only by its owner, tried with a zero wait, abandoned when its owner thread
// ends, and one object for every letter of the card.
TEST_F(CardMutexTest, ThreadsOwnCountAndAbandonItAsAWin32Mutex) {
    if (!RobustMutexesWork()) {
        GTEST_SKIP() << "no robust futexes here (user-mode emulation)";
    }
    HANDLE e = osCreateMutexA(nullptr, FALSE, LockName(CARD_LOCK_PREFIX, 'E').c_str());
    HANDLE g = osCreateMutexA(nullptr, FALSE, LockName(CARD_LOCK_PREFIX, 'G').c_str());
    ASSERT_NE(e, nullptr);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(osWaitForSingleObject(e, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(osWaitForSingleObject(g, INFINITE), WAIT_OBJECT_0);  // the same lock, counted
    std::thread other([&] {
        EXPECT_FALSE(osReleaseMutex(e));
        EXPECT_EQ(osGetLastError(), static_cast<DWORD>(ERROR_NOT_OWNER));
        EXPECT_EQ(osWaitForSingleObject(g, 0), WAIT_TIMEOUT);
    });
    other.join();
    EXPECT_TRUE(osReleaseMutex(e));
    std::thread stillHeld([&] { EXPECT_EQ(osWaitForSingleObject(e, 0), WAIT_TIMEOUT); });
    stillHeld.join();
    EXPECT_TRUE(osReleaseMutex(g));
    EXPECT_FALSE(osReleaseMutex(g));

    // Free now, also for another process.
    ChildProcess taker;
    ASSERT_TRUE(StartChild(&taker, "take_lock", {LockName(CARD_LOCK_PREFIX, 'F')}));
    std::string line;
    ASSERT_TRUE(ReadLine(&taker, &line));
    ASSERT_TRUE(ReadLine(&taker, &line));
    EXPECT_EQ(line, "acquired 0");
    WaitChild(&taker);

    std::thread owner([&] { EXPECT_EQ(osWaitForSingleObject(e, INFINITE), WAIT_OBJECT_0); });
    owner.join();
    // Still held for the card while abandoned in this process.
    ASSERT_TRUE(StartChild(&taker, "take_lock", {LockName(CARD_LOCK_PREFIX, 'F')}));
    ASSERT_TRUE(ReadLine(&taker, &line));
    ASSERT_TRUE(WaitUntilBlocked(taker.pid));
    EXPECT_EQ(osWaitForSingleObject(g, 0), WAIT_ABANDONED);
    EXPECT_FALSE(HasOutput(&taker));
    EXPECT_TRUE(osReleaseMutex(g));
    ASSERT_TRUE(ReadLine(&taker, &line));
    EXPECT_EQ(line, "acquired 0");
    WaitChild(&taker);
    EXPECT_EQ(osWaitForSingleObject(e, 0), WAIT_OBJECT_0);  // consistent again
    EXPECT_TRUE(osReleaseMutex(e));
    osCloseHandle(e);
    osCloseHandle(g);
}

// How many descriptors of this process are open on path.
int OpenCount(const std::string& path) {
    int count = 0;
    for (int fd = 0; fd < 1024; ++fd) {
        char link[64];
        char target[4096];
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        ssize_t n = readlink(link, target, sizeof target - 1);
        if (n > 0) {
            target[n] = '\0';
            count += path == target;
        }
    }
    return count;
}

// The card's files stay open while the card is in use (a connected channel:
// an exchange opens nothing) and are let go after, so that the medium can be
// unmounted once the last program disconnects.
TEST_F(CardMutexTest, CardFilesAreOpenOnlyWhileTheCardIsUsed) {
    char real[4096];
    ASSERT_NE(realpath(ioFile_.c_str(), real), nullptr);
    std::string ioFile = real;
    ASSERT_NE(realpath(volume_.c_str(), real), nullptr);
    std::string volume = real;
    EXPECT_EQ(OpenCount(ioFile) + OpenCount(volume), 0);
    // A connect opens its channel under the create-file lock.
    HANDLE connecting = nullptr;
    ASSERT_EQ(
        AcquireNamedLock(LockName(CREATE_FILE_LOCK_PREFIX, 'E').c_str(), INFINITE, &connecting),
        BRIQ_OK);
    HANDLE channel =
        osCreateFileA("\\\\.\\E:\\KOLV_IO.CRD", GENERIC_READ | GENERIC_WRITE,
                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(channel, INVALID_HANDLE_VALUE);
    ReleaseNamedLock(connecting);
    for (int exchange = 0; exchange < 3; ++exchange) {
        HANDLE lock = nullptr;
        ASSERT_EQ(AcquireNamedLock(LockName(CARD_LOCK_PREFIX, 'E').c_str(), INFINITE, &lock),
                  BRIQ_OK);
        EXPECT_EQ(OpenCount(ioFile), 2);  // the channel and the lock's
        EXPECT_EQ(OpenCount(volume), 1);
        ReleaseNamedLock(lock);
    }
    osCloseHandle(channel);
    EXPECT_EQ(OpenCount(ioFile) + OpenCount(volume), 0);
    // A handle closed while its lock is held keeps the files until the release.
    HANDLE h = osCreateMutexA(nullptr, FALSE, LockName(TRANSACTION_LOCK_PREFIX, 'E').c_str());
    ASSERT_EQ(osWaitForSingleObject(h, INFINITE), WAIT_OBJECT_0);
    osCloseHandle(h);
    EXPECT_EQ(OpenCount(ioFile), 1);
    ChildProcess taker;
    ASSERT_TRUE(StartChild(&taker, "take_lock", {LockName(TRANSACTION_LOCK_PREFIX, 'G')}));
    std::string line;
    ASSERT_TRUE(ReadLine(&taker, &line));
    ASSERT_TRUE(WaitUntilBlocked(taker.pid));
    h = osCreateMutexA(nullptr, FALSE, LockName(TRANSACTION_LOCK_PREFIX, 'E').c_str());
    EXPECT_TRUE(osReleaseMutex(h));  // still this thread's
    osCloseHandle(h);
    ASSERT_TRUE(ReadLine(&taker, &line));
    EXPECT_EQ(line, "acquired 0");
    WaitChild(&taker);
    EXPECT_EQ(OpenCount(ioFile) + OpenCount(volume), 0);
}

// A user who cannot open the card's files holds only a lock of its own: it
// can neither take the card's lock first nor keep its owner waiting.
TEST_F(CardMutexTest, UserWhoCannotOpenTheCardCannotHoldItsLocks) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as a second user";
    }
    ASSERT_EQ(chmod(temp_.path().c_str(), 0755), 0);
    ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
    ASSERT_EQ(chmod(ioFile_.c_str(), 0600), 0);
    ASSERT_EQ(chmod(volume_.c_str(), 0600), 0);
    std::string name = LockName(CARD_LOCK_PREFIX, 'E');
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    pid_t pid = fork();
    if (pid == 0) {
        close(report[0]);
        if (setgid(65534) != 0 || setuid(65534) != 0) {
            _exit(2);
        }
        unsetenv("XDG_RUNTIME_DIR");  // its own lock directory in /tmp
        HANDLE h = osCreateMutexA(nullptr, FALSE, name.c_str());
        DWORD wait = h != nullptr ? osWaitForSingleObject(h, INFINITE) : WAIT_FAILED;
        char result[16];
        int n = snprintf(result, sizeof result, "%u\n", static_cast<unsigned>(wait));
        if (write(report[1], result, static_cast<size_t>(n)) != n) {
            _exit(3);
        }
        pause();
        _exit(0);
    }
    close(report[1]);
    char result[16] = {0};
    ASSERT_GT(read(report[0], result, sizeof result - 1), 0);
    close(report[0]);
    EXPECT_EQ(std::string(result), "0\n");  // it "holds" a lock, not the card's
    HANDLE h = osCreateMutexA(nullptr, FALSE, name.c_str());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(osWaitForSingleObject(h, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(osReleaseMutex(h));
    osCloseHandle(h);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

}  // namespace
