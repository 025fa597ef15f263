// SPDX-License-Identifier: BSD-3-Clause
// The drive watcher behind the shell's notifications and the event windows
// of Linux programs: what is announced arrives without a look being asked
// for, what nothing announces is found by the periodic look, every change is
// reported once, and records the program had no room for are counted.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "briq.h"
#include "briq_linux.h"
#include "support/standin.h"
#include "support/temp_dir.h"

namespace {

// The part of a record that differs between tests, so that a whole sequence can be compared in one
// expectation. Next checks the message and the lost count before it drops them.
struct Seen {
    char drive;
    uint32_t event;
    bool operator==(const Seen& o) const { return drive == o.drive && event == o.event; }
};

// The test library finds this by its name and argument type, and failed comparisons then show the
// letter and the event in hex.
void PrintTo(const Seen& s, std::ostream* os) {
    *os << s.drive << ":0x" << std::hex << s.event;
}

// Gives each test an empty drive map directory and one registered event window whose descriptor
// delivers the records. Tests change the directory or the in-process map and read what follows
// with Next.
class DriveEventsTest : public StandInTest {
  protected:
    void SetUp() override {
        const char* old = getenv("BRIQ_DOSDEVICES");
        hadMap_ = old != nullptr;
        // Copied before setenv runs, because the pointer from getenv may not survive a change to
        // the variable.
        oldMap_ = hadMap_ ? old : "";
        map_ = dir_.path() + "/map";
        ASSERT_EQ(mkdir(map_.c_str(), 0700), 0);
        setenv("BRIQ_DOSDEVICES", map_.c_str(), 1);
        // An in-process map would take the place of the environment, so it is dropped for the
        // directory to count.
        PosixDriveMapReset();
        // Set before the registration below, since that is what starts the watcher.
        PosixShellSetCheckInterval(0);  // only announced changes, unless a test says otherwise
        ASSERT_EQ(BRIQCreateEventWindow(&window_, &fd_), BRIQ_OK);
        ASSERT_EQ(BRIQRegisterHWPNP(window_, 0x8123, &id_), BRIQ_OK);
    }

    void TearDown() override {
        // The registration goes before its window. It is the last one, so the watcher must have
        // stopped by the time it is checked below.
        EXPECT_EQ(BRIQUnregisterHWPNP(id_), BRIQ_OK);
        EXPECT_EQ(BRIQDestroyEventWindow(window_), BRIQ_OK);
        EXPECT_FALSE(PosixShellWatcherRunning());
        PosixShellSetCheckInterval(1000);
        if (hadMap_) {
            setenv("BRIQ_DOSDEVICES", oldMap_.c_str(), 1);
        } else {
            unsetenv("BRIQ_DOSDEVICES");
        }
        StandInTest::TearDown();
    }

    // Makes a directory beside the map, not in it, to stand for a medium; nothing is announced
    // until a link in the map points to it.
    std::string Root(const std::string& name) {
        std::string path = dir_.path() + "/" + name;
        mkdir(path.c_str(), 0700);
        return path;
    }

    // Creates an empty file in the map. For a marker such as "m:.nomedia" its presence is enough.
    void Touch(const std::string& name) {
        FILE* f = fopen((map_ + "/" + name).c_str(), "w");
        ASSERT_NE(f, nullptr);
        fclose(f);
    }

    // The next n records, each waited for at most 5 s (they come from the
    // watcher thread).
    std::vector<Seen> Next(size_t n) {
        std::vector<Seen> seen;
        while (seen.size() < n) {
            struct pollfd p = {fd_, POLLIN, 0};
            // After a timeout or an error the list comes back short, so the caller's comparison
            // fails instead of the test hanging.
            if (poll(&p, 1, 5000) != 1) {
                break;
            }
            BRIQ_EVENT e;
            // Takes what is already there without another poll. It stops at n, so surplus records
            // stay in the descriptor for the next call or for NothingWaiting to find.
            while (seen.size() < n && read(fd_, &e, sizeof e) == static_cast<ssize_t>(sizeof e)) {
                EXPECT_EQ(e.message, 0x8123u);
                EXPECT_EQ(e.lost, 0u);
                seen.push_back({static_cast<char>(e.drive), e.event});
            }
        }
        return seen;
    }

    // Looks at this moment only and does not wait, so it proves something only after
    // PosixShellCheckDrives has made its look. A record that is waiting is consumed.
    bool NothingWaiting() {
        BRIQ_EVENT e;
        return read(fd_, &e, sizeof e) < 0 && errno == EAGAIN;
    }

    TempDir dir_;
    std::string map_;
    bool hadMap_ = false;
    std::string oldMap_;
    void* window_ = nullptr;
    int fd_ = -1;
    uint32_t id_ = 0;
};

TEST_F(DriveEventsTest, DriveMapChangesArriveWithoutAskingForALook) {
    std::string first = Root("first");
    std::string second = Root("second");
    // One link brings both a letter and a medium, hence two records, the drive first.
    ASSERT_EQ(symlink(first.c_str(), (map_ + "/m:").c_str()), 0);
    EXPECT_EQ(Next(2),
              (std::vector<Seen>{{'M', BRIQ_EVENT_DRIVE_ADDED}, {'M', BRIQ_EVENT_MEDIA_INSERTED}}));
    // The marker takes the medium away but leaves the letter, so only one record follows.
    Touch("m:.nomedia");
    EXPECT_EQ(Next(1), (std::vector<Seen>{{'M', BRIQ_EVENT_MEDIA_REMOVED}}));
    ASSERT_EQ(unlink((map_ + "/m:.nomedia").c_str()), 0);
    EXPECT_EQ(Next(1), (std::vector<Seen>{{'M', BRIQ_EVENT_MEDIA_INSERTED}}));
    // Another medium behind the same letter, put in place in one step.
    ASSERT_EQ(symlink(second.c_str(), (map_ + "/new").c_str()), 0);
    // The rename replaces the link in a single step, so the letter is never missing. That is why
    // the medium is reported as removed and inserted while the drive itself is not.
    ASSERT_EQ(rename((map_ + "/new").c_str(), (map_ + "/m:").c_str()), 0);
    EXPECT_EQ(Next(2), (std::vector<Seen>{{'M', BRIQ_EVENT_MEDIA_REMOVED},
                                          {'M', BRIQ_EVENT_MEDIA_INSERTED}}));
    ASSERT_EQ(unlink((map_ + "/m:").c_str()), 0);
    EXPECT_EQ(Next(2), (std::vector<Seen>{{'M', BRIQ_EVENT_DRIVE_REMOVED},
                                          {'M', BRIQ_EVENT_MEDIA_REMOVED}}));
    // Another look at an unchanged map must not report again what the watcher has already sent.
    PosixShellCheckDrives();
    EXPECT_TRUE(NothingWaiting());  // each change once
}

TEST_F(DriveEventsTest, WhatNothingAnnouncesIsFoundByThePeriodicLook) {
    // Looks every 20 ms, well within the 5 s that Next allows for each record.
    PosixShellSetCheckInterval(20);
    std::string root = Root("card");
    ASSERT_EQ(symlink(root.c_str(), (map_ + "/n:").c_str()), 0);
    EXPECT_EQ(Next(2).size(), 2u);
    // The directory behind the map entry goes (as a mount whose server died):
    // neither the map nor the mount table changes.
    std::string away = dir_.path() + "/away";
    ASSERT_EQ(rename(root.c_str(), away.c_str()), 0);
    EXPECT_EQ(Next(1), (std::vector<Seen>{{'N', BRIQ_EVENT_MEDIA_REMOVED}}));
    // With the periodic look off again, the return of the directory is left to the explicit look
    // below.
    PosixShellSetCheckInterval(0);
    ASSERT_EQ(rename(away.c_str(), root.c_str()), 0);
    PosixShellCheckDrives();
    EXPECT_EQ(Next(1), (std::vector<Seen>{{'N', BRIQ_EVENT_MEDIA_INSERTED}}));
}

TEST_F(DriveEventsTest, RecordsWithoutRoomAreCountedInTheNextOne) {
    // The in-process map: every change is posted by the look that sees it.
    std::string root = Root("flood");
    PosixDriveSpec entry = {root.c_str(), nullptr, DRIVE_REMOVABLE, "FAT32", true};
    const int kChanges = 3000;
    for (int i = 0; i < kChanges; ++i) {
        PosixDriveMapSet('P', i % 2 == 0 ? &entry : nullptr);
        PosixShellCheckDrives();
    }
    uint64_t received = 0;
    uint64_t lost = 0;
    BRIQ_EVENT e;
    while (read(fd_, &e, sizeof e) == static_cast<ssize_t>(sizeof e)) {
        ++received;
        lost += e.lost;
    }
    EXPECT_LT(received, static_cast<uint64_t>(kChanges));  // the socket was full
    PosixDriveMapSet('P', &entry);
    PosixShellCheckDrives();
    ASSERT_EQ(read(fd_, &e, sizeof e), static_cast<ssize_t>(sizeof e));
    EXPECT_EQ(e.event, static_cast<uint32_t>(BRIQ_EVENT_DRIVE_ADDED));
    EXPECT_EQ(received + lost + e.lost, static_cast<uint64_t>(kChanges));
    EXPECT_GT(e.lost, 0u);
    // The count went with that record: the next one carries none.
    PosixDriveMapSet('P', nullptr);
    PosixShellCheckDrives();
    ASSERT_EQ(read(fd_, &e, sizeof e), static_cast<ssize_t>(sizeof e));
    EXPECT_EQ(e.event, static_cast<uint32_t>(BRIQ_EVENT_DRIVE_REMOVED));
    EXPECT_EQ(e.lost, 0u);
}

// A medium model whose volume does not answer while its gate is shut, as a
// drive whose FUSE server is stopped. Static: a probe left on it may outlive
// the test's frame.
struct Gate {
    std::mutex lock;
    std::condition_variable changed;
    bool open = true;

    void Set(bool now) {
        std::lock_guard<std::mutex> hold(lock);
        open = now;
        changed.notify_all();
    }
    static DWORD OpenVolume(void* context, void**) {
        Gate* g = static_cast<Gate*>(context);
        std::unique_lock<std::mutex> hold(g->lock);
        g->changed.wait(hold, [g] { return g->open; });
        return ERROR_NOT_READY;  // the file-system name of the entry says FAT32
    }
};
Gate g_gate;
PosixMediumOps GatedMedium() {
    PosixMediumOps ops = {};
    ops.openVolume = &Gate::OpenVolume;
    return ops;
}
const PosixMediumOps kGatedMedium = GatedMedium();

double SecondsSince(const std::chrono::steady_clock::time_point& start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One drive that stops answering costs only itself: the others' events
// come, unregistering and registering again do not wait for it, it is
// reported without medium, and with it again when it answers.
TEST_F(DriveEventsTest, AStuckDriveHoldsUpOnlyItself) {
    PosixDriveSpec stuck = {nullptr, nullptr,       DRIVE_REMOVABLE, "FAT32",
                            false,   &kGatedMedium, &g_gate};
    PosixDriveMapSet('S', &stuck);
    ASSERT_EQ(Next(2),
              (std::vector<Seen>{{'S', BRIQ_EVENT_DRIVE_ADDED}, {'S', BRIQ_EVENT_MEDIA_INSERTED}}));
    g_gate.Set(false);
    // Opens the gate after a while whatever happens, so that a fault shows as
    // a slow call instead of a hung test.
    std::thread opener([] {
        std::unique_lock<std::mutex> hold(g_gate.lock);
        g_gate.changed.wait_for(hold, std::chrono::seconds(6), [] { return g_gate.open; });
        g_gate.open = true;
        g_gate.changed.notify_all();
    });

    std::string root = Root("other");
    PosixDriveSpec other = {root.c_str(), nullptr, DRIVE_REMOVABLE, "FAT32", false};
    PosixDriveMapSet('O', &other);  // the look at S hangs from now on
    EXPECT_EQ(Next(2),
              (std::vector<Seen>{{'O', BRIQ_EVENT_DRIVE_ADDED}, {'O', BRIQ_EVENT_MEDIA_INSERTED}}));
    EXPECT_EQ(Next(1), (std::vector<Seen>{{'S', BRIQ_EVENT_MEDIA_REMOVED}}));

    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(BRIQUnregisterHWPNP(id_), BRIQ_OK);
    EXPECT_LT(SecondsSince(start), 1.0);
    EXPECT_FALSE(PosixShellWatcherRunning());
    start = std::chrono::steady_clock::now();
    ASSERT_EQ(BRIQRegisterHWPNP(window_, 0x8123, &id_), BRIQ_OK);
    EXPECT_LT(SecondsSince(start), 1.0);
    PosixDriveMapSet('Q', &other);
    EXPECT_EQ(Next(2),
              (std::vector<Seen>{{'Q', BRIQ_EVENT_DRIVE_ADDED}, {'Q', BRIQ_EVENT_MEDIA_INSERTED}}));

    g_gate.Set(true);
    EXPECT_EQ(Next(1), (std::vector<Seen>{{'S', BRIQ_EVENT_MEDIA_INSERTED}}));
    opener.join();
}

// A map directory that goes and comes back, or is replaced by another, is
// watched again: its entries are announced (no periodic look runs here).
TEST_F(DriveEventsTest, AMapDirectoryMadeAgainIsWatchedAgain) {
    std::string root = Root("card");
    ASSERT_EQ(rmdir(map_.c_str()), 0);
    ASSERT_EQ(mkdir(map_.c_str(), 0700), 0);
    ASSERT_EQ(symlink(root.c_str(), (map_ + "/r:").c_str()), 0);
    EXPECT_EQ(Next(2),
              (std::vector<Seen>{{'R', BRIQ_EVENT_DRIVE_ADDED}, {'R', BRIQ_EVENT_MEDIA_INSERTED}}));

    // Another directory put in its place, with a drive of its own.
    std::string next = dir_.path() + "/next";
    ASSERT_EQ(mkdir(next.c_str(), 0700), 0);
    ASSERT_EQ(symlink(root.c_str(), (next + "/s:").c_str()), 0);
    ASSERT_EQ(rename(map_.c_str(), (dir_.path() + "/old").c_str()), 0);
    ASSERT_EQ(rename(next.c_str(), map_.c_str()), 0);
    std::vector<Seen> seen = Next(4);
    std::sort(seen.begin(), seen.end(), [](const Seen& a, const Seen& b) {
        return a.drive != b.drive ? a.drive < b.drive : a.event < b.event;
    });
    EXPECT_EQ(seen, (std::vector<Seen>{{'R', BRIQ_EVENT_MEDIA_REMOVED},
                                       {'R', BRIQ_EVENT_DRIVE_REMOVED},
                                       {'S', BRIQ_EVENT_MEDIA_INSERTED},
                                       {'S', BRIQ_EVENT_DRIVE_ADDED}}));
    // And the new directory's own changes are announced.
    ASSERT_EQ(symlink(root.c_str(), (map_ + "/t:").c_str()), 0);
    EXPECT_EQ(Next(2),
              (std::vector<Seen>{{'T', BRIQ_EVENT_DRIVE_ADDED}, {'T', BRIQ_EVENT_MEDIA_INSERTED}}));
}

// A map directory that did not exist when the program registered.
TEST_F(DriveEventsTest, AMapDirectoryMadeAfterRegisteringIsWatched) {
    ASSERT_EQ(BRIQUnregisterHWPNP(id_), BRIQ_OK);
    ASSERT_EQ(rmdir(map_.c_str()), 0);
    ASSERT_EQ(BRIQRegisterHWPNP(window_, 0x8123, &id_), BRIQ_OK);
    std::string root = Root("card");
    // Past the watcher's one wake-up after a start (for the first looks that
    // might get stuck), so that only an announcement can find the map.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(mkdir(map_.c_str(), 0700), 0);
    ASSERT_EQ(symlink(root.c_str(), (map_ + "/m:").c_str()), 0);
    EXPECT_EQ(Next(2),
              (std::vector<Seen>{{'M', BRIQ_EVENT_DRIVE_ADDED}, {'M', BRIQ_EVENT_MEDIA_INSERTED}}));
    // Announced by the parent directory (100 ms by design; the margin is for a
    // loaded machine); nothing else would find it.
    EXPECT_LT(SecondsSince(start), 0.4);
}

// An announced change comes within the 100 ms that briq_linux.h promises:
// the middle one of a few is well inside it. A look that waited for a longer
// quiet time would make nearly every one of them late.
TEST_F(DriveEventsTest, AnAnnouncedChangeComesWithinATenthOfASecond) {
    std::string root = Root("card");
    std::vector<double> took;
    for (int round = 0; round < 7; ++round) {
        auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(symlink(root.c_str(), (map_ + "/k:").c_str()), 0);
        ASSERT_EQ(Next(2).size(), 2u);
        took.push_back(SecondsSince(start));
        ASSERT_EQ(unlink((map_ + "/k:").c_str()), 0);
        ASSERT_EQ(Next(2).size(), 2u);
    }
    std::sort(took.begin(), took.end());
    EXPECT_LT(took[took.size() / 2], 0.1) << "slowest " << took.back() << " s";
}

// The periodic look runs without being asked for (nothing sets its interval
// here), so that what nothing announces is found, also while other programs'
// mounts keep the watcher busy.
TEST(DriveWatcherDefaultsTest, ThePeriodicLookIsOnByDefault) {
    void* window = nullptr;
    int fd = -1;
    uint32_t id = 0;
    ASSERT_EQ(BRIQCreateEventWindow(&window, &fd), BRIQ_OK);
    ASSERT_EQ(BRIQRegisterHWPNP(window, 1, &id), BRIQ_OK);
    uint64_t before = PosixShellPeriodicLooks();
    for (int i = 0; i < 300 && PosixShellPeriodicLooks() == before; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_GT(PosixShellPeriodicLooks(), before);  // 1 s by default, 3 s waited
    EXPECT_EQ(BRIQUnregisterHWPNP(id), BRIQ_OK);
    EXPECT_EQ(BRIQDestroyEventWindow(window), BRIQ_OK);
}

// Without a descriptor left the watcher cannot start: the registration
// fails and leaves nothing (no registration, no thread, no descriptor).
TEST(EventWindowTest, ARegistrationWhoseWatcherCannotStartFails) {
    void* window = nullptr;
    int fd = -1;
    ASSERT_EQ(BRIQCreateEventWindow(&window, &fd), BRIQ_OK);
    int handles = PosixHandleCount();
    int lowest = dup(0);
    ASSERT_GE(lowest, 0);
    close(lowest);
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    struct rlimit none = saved;
    none.rlim_cur = static_cast<rlim_t>(lowest);  // no new descriptor from here
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
    uint32_t id = 0;
    int32_t rc = BRIQRegisterHWPNP(window, 1, &id);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(rc, BRIQ_ERR_FAILED);
    EXPECT_EQ(PosixShellRegistrationCount(), 0);
    EXPECT_FALSE(PosixShellWatcherRunning());
    EXPECT_EQ(PosixHandleCount(), handles);
    int after = dup(0);
    EXPECT_EQ(after, lowest);  // no descriptor was left behind
    close(after);
    // With descriptors again, the same call succeeds.
    ASSERT_EQ(BRIQRegisterHWPNP(window, 1, &id), BRIQ_OK);
    EXPECT_EQ(BRIQUnregisterHWPNP(id), BRIQ_OK);
    EXPECT_EQ(BRIQDestroyEventWindow(window), BRIQ_OK);
}

// fork in the middle of the parent's looks: each child starts with no
// watcher and no registration, none hangs, and the child's own registration
// gets its own events. KOLV_FORK_ROUNDS sets the number of children (1000
// for a long run by hand).
TEST_F(DriveEventsTest, ForkedChildrenStartCleanAndGetTheirOwnEvents) {
    const char* emulator = getenv("KOLV_TEST_EMULATOR");
    if (emulator != nullptr && emulator[0] != '\0') {
        GTEST_SKIP() << "the user-mode emulator does not survive fork in a threaded program";
    }
    int rounds = 40;
    if (const char* n = getenv("KOLV_FORK_ROUNDS")) {
        rounds = atoi(n);
    }
    std::string root = Root("churn");
    std::atomic<bool> done{false};
    std::atomic<int> running{0};
    std::thread churn([&] {
        ++running;
        std::string entry = map_ + "/x:";
        for (int i = 0; !done; ++i) {
            if (i % 2 == 0) {
                symlink(root.c_str(), entry.c_str());
            } else {
                unlink(entry.c_str());
            }
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    });
    std::thread drain([&] {
        ++running;
        BRIQ_EVENT e;
        while (!done) {
            struct pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, 50) == 1) {
                while (read(fd_, &e, sizeof e) > 0) {
                }
            }
        }
    });
    // A thread still starting holds the sanitizer's allocator for a moment,
    // and a child forked then would inherit it held.
    while (running < 2) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    int hung = 0;
    int failed = 0;
    for (int round = 0; round < rounds; ++round) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // 1: inherited state, 2: registration, 3: no event of its own.
            if (PosixShellWatcherRunning() || PosixShellRegistrationCount() != 0) {
                _exit(1);
            }
            BRIQUnregisterHWPNP(id_);  // the parent's: nothing here, and no wait
            void* window = nullptr;
            int fd = -1;
            uint32_t id = 0;
            if (BRIQCreateEventWindow(&window, &fd) != BRIQ_OK ||
                BRIQRegisterHWPNP(window, 0x77, &id) != BRIQ_OK) {
                _exit(2);
            }
            PosixDriveSpec entry = {root.c_str(), nullptr, DRIVE_REMOVABLE, "FAT32", false};
            PosixDriveMapSet('K', &entry);  // the child's own map
            // The switch to the child's map may report other letters first.
            bool got = false;
            auto start = std::chrono::steady_clock::now();
            while (!got && SecondsSince(start) < 5) {
                struct pollfd p = {fd, POLLIN, 0};
                BRIQ_EVENT e = {};
                got = poll(&p, 1, 100) == 1 && read(fd, &e, sizeof e) == sizeof e &&
                      e.message == 0x77 && e.drive == 'K' && e.event == BRIQ_EVENT_DRIVE_ADDED;
            }
            BRIQUnregisterHWPNP(id);
            _exit(got ? 0 : 3);
        }
        int wstatus = 0;
        pid_t ended = 0;
        for (int i = 0; i < 1000 && ended == 0; ++i) {
            ended = waitpid(pid, &wstatus, WNOHANG);
            if (ended == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        if (ended == 0) {
            ++hung;
            kill(pid, SIGKILL);
            waitpid(pid, &wstatus, 0);
        } else if (!WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0) {
            ++failed;
            ADD_FAILURE() << "child " << round << ": status " << wstatus;
        }
    }
    done = true;
    churn.join();
    drain.join();
    unlink((map_ + "/x:").c_str());
    EXPECT_EQ(hung, 0);
    EXPECT_EQ(failed, 0);
}

TEST(EventWindowTest, CallsCheckTheirArgumentsAndTheWatcherRunsOnlyWhileNeeded) {
    void* window = nullptr;
    int fd = -1;
    EXPECT_EQ(BRIQCreateEventWindow(nullptr, &fd), BRIQ_ERR_INVALID_PARAMETER);
    EXPECT_EQ(BRIQCreateEventWindow(&window, nullptr), BRIQ_ERR_INVALID_PARAMETER);
    ASSERT_EQ(BRIQCreateEventWindow(&window, &fd), BRIQ_OK);
    EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    // A window of the other kind: it can be registered for drive events, but
    // BRIQDestroyEventWindow must refuse it.
    HANDLE queueWindow = PosixCreateWindow();
    EXPECT_EQ(BRIQDestroyEventWindow(queueWindow), BRIQ_ERR_INVALID_PARAMETER);
    EXPECT_EQ(BRIQDestroyEventWindow(nullptr), BRIQ_ERR_INVALID_PARAMETER);

    // Creating windows does not start the watcher; the first registration does.
    EXPECT_FALSE(PosixShellWatcherRunning());
    uint32_t first = 0;
    uint32_t second = 0;
    ASSERT_EQ(BRIQRegisterHWPNP(window, 1, &first), BRIQ_OK);
    ASSERT_EQ(BRIQRegisterHWPNP(queueWindow, 2, &second), BRIQ_OK);
    EXPECT_TRUE(PosixShellWatcherRunning());
    EXPECT_EQ(BRIQUnregisterHWPNP(first), BRIQ_OK);
    // The second registration still needs the watcher, so it ends only with the last one.
    EXPECT_TRUE(PosixShellWatcherRunning());
    EXPECT_EQ(BRIQUnregisterHWPNP(second), BRIQ_OK);
    EXPECT_FALSE(PosixShellWatcherRunning());

    EXPECT_EQ(BRIQDestroyEventWindow(window), BRIQ_OK);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);  // the descriptor went with it
    // The window pointer is stale by now and has to be recognised as such, not used.
    EXPECT_EQ(BRIQDestroyEventWindow(window), BRIQ_ERR_INVALID_PARAMETER);
    PosixDestroyWindow(queueWindow);
}

// Programs register and unregister from many threads while drives come and
// go: the watcher starts and stops with them, every thread's window gets its
// records, and nothing is left behind.
TEST(EventWindowTest, RegistrationsFromManyThreadsWhileDrivesChange) {
    TempDir dir;
    std::string root = dir.MakeDir("root");
    PosixDriveSpec entry = {root.c_str(), nullptr, DRIVE_REMOVABLE, "FAT32", true};
    // Taken before any window exists, as the baseline for the check at the end.
    int handles = PosixHandleCount();
    std::atomic<bool> done{false};
    std::thread changer([&] {
        // Adds T in even rounds and removes it in odd ones, about every 200 us, until the programs
        // are done.
        for (int i = 0; !done; ++i) {
            PosixDriveMapSet('T', i % 2 == 0 ? &entry : nullptr);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        PosixDriveMapSet('T', nullptr);
    });
    std::atomic<int> failures{0};
    std::vector<std::thread> programs;
    for (int t = 0; t < 6; ++t) {
        programs.emplace_back([&] {
            // Six threads with 60 rounds each make 360 registrations, which overlap at random, so
            // the watcher may be starting for one thread while it stops for another.
            for (int round = 0; round < 60; ++round) {
                void* window = nullptr;
                int fd = -1;
                uint32_t id = 0;
                if (BRIQCreateEventWindow(&window, &fd) != BRIQ_OK ||
                    BRIQRegisterHWPNP(window, 0x8001, &id) != BRIQ_OK) {
                    ++failures;
                    continue;
                }
                PosixShellCheckDrives();
                BRIQ_EVENT e;
                ssize_t n = read(fd, &e, sizeof e);
                // Whether T changed during this short registration is a matter of chance. One
                // whole record or an empty descriptor are both right; a short read or another
                // error is not.
                if (n != static_cast<ssize_t>(sizeof e) && !(n < 0 && errno == EAGAIN)) {
                    ++failures;
                }
                if (BRIQUnregisterHWPNP(id) != BRIQ_OK ||
                    BRIQDestroyEventWindow(window) != BRIQ_OK) {
                    ++failures;
                }
            }
        });
    }
    for (std::thread& p : programs) {
        p.join();
    }
    // Set only after the programs have joined, so drives keep changing during all of their rounds.
    done = true;
    changer.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_FALSE(PosixShellWatcherRunning());
    EXPECT_EQ(PosixShellRegistrationCount(), 0);
    EXPECT_EQ(PosixHandleCount(), handles);
    PosixDriveMapReset();
}

}  // namespace
