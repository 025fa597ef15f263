// The drive watcher behind the shell's notifications and the event windows
// of Linux programs: what is announced arrives without a look being asked
// for, what nothing announces is found by the periodic look, every change is
// reported once, and records the program had no room for are counted.
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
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
    // The last member marks the drive as having no medium, so each change gives one record, for
    // the drive alone, and the number of changes can be compared with the number of records.
    PosixDriveSpec entry = {root.c_str(), nullptr, DRIVE_REMOVABLE, "FAT32", true};
    const int kChanges = 3000;
    // Even rounds add P and odd rounds remove it. Nothing is read meanwhile, so the socket fills
    // up. The last round is 2999, which leaves P absent and makes the addition after the loop a
    // real change.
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
    // The socket has been emptied, so this record fits and carries the count of those dropped
    // before it.
    PosixDriveMapSet('P', &entry);
    PosixShellCheckDrives();
    ASSERT_EQ(read(fd_, &e, sizeof e), static_cast<ssize_t>(sizeof e));
    EXPECT_EQ(e.event, static_cast<uint32_t>(BRIQ_EVENT_DRIVE_ADDED));
    // The record just read is not one of the 3000. If 200 had fitted, received would be 200, lost
    // 0 and e.lost 2800.
    EXPECT_EQ(received + lost + e.lost, static_cast<uint64_t>(kChanges));
    EXPECT_GT(e.lost, 0u);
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
