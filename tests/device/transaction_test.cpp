// SPDX-License-Identifier: BSD-3-Clause
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "briq.h"
#include "frame/frame.h"
#include "frame/registry.h"
#include "support/child.h"
#include "support/sim_device.h"

namespace {

using briqsim::MakeCardState;

// Connects its own simulated card as E:, begins a transaction, reports, and
// ends it when told (or disconnects without ending, when told "disconnect").
CHILD_MAIN(hold_transaction) {
    (void)argc;
    (void)argv;
    PosixClockSetVirtual(true);
    SimDrive* d = AttachSimCard('E', SimConfig(MakeCardState(true, 0, 0)));
    BRIQ_HANDLE h = nullptr;
    int rc = BRIQConnectDev("e:", &h);
    if (rc == BRIQ_OK) {
        rc = BRIQBeginTransaction(h);
    }
    printf("begun %d\n", rc);
    fflush(stdout);
    char line[32] = {0};
    if (fgets(line, sizeof line, stdin) != nullptr && strncmp(line, "end", 3) == 0) {
        BRIQEndTransaction(h);
    }
    BRIQDisconnectDev(h);
    DetachSimCard(d);
    printf("done\n");
    fflush(stdout);
    return 0;
}

class TransactionTest : public SimDeviceTest {
  protected:
    void TearDown() override {
        if (handle_ != nullptr) {
            BRIQDisconnectDev(handle_);
        }
        SimDeviceTest::TearDown();
    }
    BRIQ_HANDLE handle_ = nullptr;
};

TEST_F(TransactionTest, BeginAndEndOnOneHandle) {
    Attach('E', SimConfig(MakeCardState(true, 0, 0)));
    ASSERT_EQ(BRIQConnectDev("E:", &handle_), BRIQ_OK);
    EXPECT_EQ(BRIQBeginTransaction(handle_), BRIQ_OK);
    EXPECT_EQ(BRIQBeginTransaction(handle_), BRIQ_ERR_FAILED);  // already open, stays open
    HANDLE lock = nullptr;
    ASSERT_EQ(GetTransactionLock(handle_, &lock), BRIQ_OK);
    EXPECT_NE(lock, nullptr);
    EXPECT_EQ(BRIQEndTransaction(handle_), BRIQ_OK);
    EXPECT_EQ(BRIQEndTransaction(handle_), BRIQ_OK);  // nothing open: no-op
    // One end freed the lock for others, although begin ran twice.
    ChildProcess other;
    ASSERT_TRUE(StartChild(&other, "hold_transaction"));
    std::string line;
    ASSERT_TRUE(ReadLine(&other, &line));
    EXPECT_EQ(line, "begun 0");
    SendLine(&other, "end");
    EXPECT_EQ(WaitChild(&other), 0);
}

TEST_F(TransactionTest, UnconnectedOrBadHandles) {
    int handles = PosixHandleCount();
    EXPECT_EQ(BRIQBeginTransaction(reinterpret_cast<BRIQ_HANDLE>(0x1234)), BRIQ_ERR_FAILED);
    EXPECT_EQ(BRIQEndTransaction(reinterpret_cast<BRIQ_HANDLE>(0x1234)), BRIQ_ERR_FAILED);
    EXPECT_EQ(PosixHandleCount(), handles);  // no lock was made
    EXPECT_EQ(BRIQBeginTransaction(nullptr), BRIQ_ERR_INVALID_PARAMETER);
    EXPECT_EQ(BRIQEndTransaction(INVALID_HANDLE_VALUE), BRIQ_ERR_INVALID_PARAMETER);
}

// Runs fn on a thread and checks that it blocks until release() lets the
// other process go on; returns fn's result.
template <typename Fn, typename Release>
int32_t ExpectBlockedUntil(Fn fn, Release release) {
    std::atomic<pid_t> tid{0};
    std::atomic<bool> finished{false};
    int32_t result = -1;
    std::thread t([&] {
        tid = static_cast<pid_t>(syscall(SYS_gettid));
        result = fn();
        finished = true;
    });
    while (tid == 0) {
        std::this_thread::yield();
    }
    EXPECT_TRUE(WaitUntilBlocked(getpid(), tid));
    EXPECT_FALSE(finished);
    release();
    t.join();
    return result;
}

TEST_F(TransactionTest, BeginInAnotherProcessWaitsForEndOrDisconnect) {
    // The begin below runs on a thread that ends before the test ends the
    // transaction.
    if (!RobustMutexesWork()) {
        GTEST_SKIP() << "no robust futexes here (user-mode emulation)";
    }
    Attach('E', SimConfig(MakeCardState(true, 0, 0)));
    ASSERT_EQ(BRIQConnectDev("E:", &handle_), BRIQ_OK);
    for (const char* how : {"end", "disconnect"}) {
        SCOPED_TRACE(how);
        ChildProcess holder;
        ASSERT_TRUE(StartChild(&holder, "hold_transaction"));
        std::string line;
        ASSERT_TRUE(ReadLine(&holder, &line));
        ASSERT_EQ(line, "begun 0");
        int32_t rc = ExpectBlockedUntil([&] { return BRIQBeginTransaction(handle_); },
                                        [&] { SendLine(&holder, how); });
        EXPECT_EQ(rc, BRIQ_OK);
        EXPECT_EQ(BRIQEndTransaction(handle_), BRIQ_OK);
        EXPECT_EQ(WaitChild(&holder), 0);
    }
}

// Holds a raw-named mutex until told to let go.
CHILD_MAIN(hold_mutex) {
    (void)argc;
    HANDLE h = CreateMutexA(nullptr, FALSE, argv[1]);
    DWORD wait = h != nullptr ? WaitForSingleObject(h, INFINITE) : WAIT_FAILED;
    printf("held %d\n", wait == WAIT_OBJECT_0 ? 1 : 0);
    fflush(stdout);
    char line[32];
    if (fgets(line, sizeof line, stdin) == nullptr) {
        line[0] = '\0';
    }
    ReleaseMutex(h);
    CloseHandle(h);
    return 0;
}

// The exports that talk to the card wait for the drive's card lock under the
// name every process of every build shares.
TEST_F(TransactionTest, CardCommandsWaitForTheSharedCardLock) {
    Attach('E', SimConfig(MakeCardState(true, 0, 0)));
    ASSERT_EQ(BRIQConnectDev("E:", &handle_), BRIQ_OK);
    ChildProcess holder;
    ASSERT_TRUE(StartChild(&holder, "hold_mutex", {"BRIQ_COS_MUTEX_F8901D84B57DE:"}));
    std::string line;
    ASSERT_TRUE(ReadLine(&holder, &line));
    ASSERT_EQ(line, "held 1");
    uint8_t apdu[] = {0x00, 0x84, 0x00, 0x00, 0x08};
    int32_t rc = ExpectBlockedUntil(
        [&] {
            uint8_t response[16];
            uint32_t length = sizeof response;
            return BRIQTransmitEx(handle_, apdu, 5, 0, response, &length);
        },
        [&] { SendLine(&holder, "release"); });
    EXPECT_EQ(rc, BRIQ_OK);
    EXPECT_EQ(WaitChild(&holder), 0);
}

// Whether drive E:'s transaction lock is free: another thread takes it
// without waiting (and gives it back).
bool TransactionLockIsFree() {
    bool free = false;
    std::thread([&] {
        HANDLE lock = CreateMutexA(nullptr, FALSE, "BRIQ_SD_DEV_OP_MUTEX_F8901D84B57DE:");
        ASSERT_NE(lock, nullptr);
        DWORD wait = WaitForSingleObject(lock, 0);
        free = wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED;
        if (free) {
            ReleaseMutex(lock);
        }
        CloseHandle(lock);
    }).join();
    return free;
}

// A thread that begins a transaction and then runs the jobs it is handed, so
// that a test can act on the owner's thread and on others in a set order.
class OwnerThread {
  public:
    OwnerThread() : thread_([this] { Loop(); }) {}
    ~OwnerThread() {
        Run(nullptr);
        thread_.join();
    }
    // Runs job on the owner thread and waits for it; null ends the thread.
    void Run(std::function<void()> job) {
        std::unique_lock<std::mutex> hold(mutex_);
        job_ = job ? std::move(job) : std::function<void()>([this] { stop_ = true; });
        ready_.notify_all();
        ready_.wait(hold, [this] { return !job_; });
    }

  private:
    void Loop() {
        std::unique_lock<std::mutex> hold(mutex_);
        while (!stop_) {
            ready_.wait(hold, [this] { return static_cast<bool>(job_); });
            job_();
            job_ = nullptr;
            ready_.notify_all();
        }
    }
    std::mutex mutex_;
    std::condition_variable ready_;
    std::function<void()> job_;
    bool stop_ = false;
    std::thread thread_;
};

// Connects E: as handle and begins a transaction on owner's thread; the
// transaction's lock handle, or null.
HANDLE ConnectAndBeginOn(OwnerThread* owner, BRIQ_HANDLE* handle) {
    HANDLE lock = nullptr;
    int32_t rc = BRIQConnectDev("E:", handle);
    EXPECT_EQ(rc, BRIQ_OK);
    if (rc == BRIQ_OK) {
        owner->Run([&] { rc = BRIQBeginTransaction(*handle); });
        EXPECT_EQ(rc, BRIQ_OK);
        EXPECT_EQ(GetTransactionLock(*handle, &lock), BRIQ_OK);
    }
    return lock;
}

TEST_F(TransactionTest, OnlyTheBeginningThreadEndsTheTransaction) {
    Attach('E', SimConfig(MakeCardState(true, 0, 0)));
    OwnerThread owner;
    HANDLE lock = ConnectAndBeginOn(&owner, &handle_);
    ASSERT_NE(lock, nullptr);
    int32_t rc = -1;

    // This thread does not own the mutex: the end and the disconnect fail
    // with the platform's error and leave the transaction as it was.
    EXPECT_EQ(BRIQEndTransaction(handle_), static_cast<int32_t>(ERROR_NOT_OWNER));
    EXPECT_EQ(BRIQDisconnectDev(handle_), static_cast<int32_t>(ERROR_NOT_OWNER));
    HANDLE kept = nullptr;
    ASSERT_EQ(GetTransactionLock(handle_, &kept), BRIQ_OK);
    EXPECT_EQ(kept, lock);
    EXPECT_FALSE(TransactionLockIsFree());

    owner.Run([&] { rc = BRIQEndTransaction(handle_); });
    EXPECT_EQ(rc, BRIQ_OK);
    EXPECT_TRUE(TransactionLockIsFree());
    EXPECT_EQ(BRIQDisconnectDev(handle_), BRIQ_OK);
    handle_ = nullptr;
}

TEST_F(TransactionTest, TransactionOfAThreadThatEndedIsEndedElsewhere) {
    if (!RobustMutexesWork()) {
        GTEST_SKIP() << "no robust futexes here (user-mode emulation)";
    }
    Attach('E', SimConfig(MakeCardState(true, 0, 0)));
    ASSERT_EQ(BRIQConnectDev("E:", &handle_), BRIQ_OK);
    int32_t rc = -1;
    std::thread([&] { rc = BRIQBeginTransaction(handle_); }).join();
    ASSERT_EQ(rc, BRIQ_OK);
    int handles = PosixHandleCount();
    EXPECT_EQ(BRIQEndTransaction(handle_), BRIQ_OK);
    EXPECT_EQ(PosixHandleCount(), handles - 1);
    EXPECT_TRUE(TransactionLockIsFree());
}

// Counts the closes of one handle value.
std::atomic<HANDLE> g_watched{nullptr};
std::atomic<int> g_watchedCloses{0};
BOOL WINAPI CountingCloseHandle(HANDLE handle) {
    if (handle == g_watched.load()) {
        ++g_watchedCloses;
    }
    return reinterpret_cast<decltype(&CloseHandle)>(PlatformGetDefaultCall("CloseHandle"))(handle);
}

// Holds the owner's second entry into the registry inside one end until the
// other thread has finished its call: an end that reads the lock in one
// registry operation and clears it in another lets the other thread in
// between.
thread_local bool t_gated = false;
thread_local int t_registryEntries = 0;
std::mutex g_gateMutex;
std::condition_variable g_gate;
bool g_ownerPaused = false;
bool g_otherDone = false;
void WINAPI GatedEnterCriticalSection(LPCRITICAL_SECTION section) {
    if (t_gated && section == &g_library.registryLock && ++t_registryEntries == 2) {
        std::unique_lock<std::mutex> hold(g_gateMutex);
        g_ownerPaused = true;
        g_gate.notify_all();
        g_gate.wait_for(hold, std::chrono::seconds(2), [] { return g_otherDone; });
    }
    reinterpret_cast<decltype(&EnterCriticalSection)>(
        PlatformGetDefaultCall("EnterCriticalSection"))(section);
}

TEST_F(TransactionTest, EndRacingAnotherEndOrDisconnectReleasesOnce) {
    Attach('E', SimConfig(MakeCardState(true, 0, 0)));
    for (bool disconnect : {false, true}) {
        SCOPED_TRACE(disconnect ? "disconnect" : "end");
        OwnerThread owner;
        HANDLE lock = ConnectAndBeginOn(&owner, &handle_);
        ASSERT_NE(lock, nullptr);
        g_watched = lock;
        g_watchedCloses = 0;
        g_ownerPaused = g_otherDone = false;
        PlatformSetCall("CloseHandle", reinterpret_cast<PlatformFn>(&CountingCloseHandle));
        PlatformSetCall("EnterCriticalSection",
                        reinterpret_cast<PlatformFn>(&GatedEnterCriticalSection));

        // The owner ends; once it is paused inside its end (or done), this
        // thread ends or disconnects the same handle.
        int32_t ownerResult = -1;
        std::thread ender([&] {
            owner.Run([&] {
                t_gated = true;
                t_registryEntries = 0;
                ownerResult = BRIQEndTransaction(handle_);
                t_gated = false;
            });
            std::lock_guard<std::mutex> hold(g_gateMutex);
            g_ownerPaused = true;
            g_gate.notify_all();
        });
        {
            std::unique_lock<std::mutex> hold(g_gateMutex);
            g_gate.wait(hold, [] { return g_ownerPaused; });
        }
        int32_t otherResult = disconnect ? BRIQDisconnectDev(handle_) : BRIQEndTransaction(handle_);
        {
            std::lock_guard<std::mutex> hold(g_gateMutex);
            g_otherDone = true;
            g_gate.notify_all();
        }
        ender.join();
        PlatformResetCalls();

        EXPECT_EQ(ownerResult, BRIQ_OK);
        EXPECT_EQ(otherResult, BRIQ_OK);
        EXPECT_EQ(g_watchedCloses.load(), 1);
        EXPECT_TRUE(TransactionLockIsFree());
        if (!disconnect) {
            EXPECT_EQ(BRIQDisconnectDev(handle_), BRIQ_OK);
        }
        handle_ = nullptr;
    }
}

TEST_F(TransactionTest, ConnectOfAnInactiveCardWaitsForAnotherProcesssTransaction) {
    briqsim::MediumConfig config = SimConfig(MakeCardState(false, 0, 0));
    config.knobs.stateAfterReset = MakeCardState(true, 0, 0);
    SimDrive* d = Attach('E', config);
    ChildProcess holder;
    ASSERT_TRUE(StartChild(&holder, "hold_transaction"));
    std::string line;
    ASSERT_TRUE(ReadLine(&holder, &line));
    ASSERT_EQ(line, "begun 0");
    int32_t rc = ExpectBlockedUntil([&] { return BRIQConnectDev("E:", &handle_); },
                                    [&] { SendLine(&holder, "end"); });
    EXPECT_EQ(rc, BRIQ_OK);
    EXPECT_EQ(Commands(d), (std::vector<uint8_t>{0xFD, 0x01}));
    EXPECT_EQ(WaitChild(&holder), 0);
}

TEST_F(TransactionTest, DriveNameAndIoType) {
    briqsim::MediumConfig config = SimConfig(MakeCardState(true, 0x20, 6));
    config.card.primed = true;
    Attach('E', config);
    ASSERT_EQ(BRIQConnectDev("E:", &handle_), BRIQ_OK);
    uint32_t length = 0;
    ASSERT_EQ(BRIQGetDriveName(handle_, nullptr, &length), BRIQ_OK);
    EXPECT_EQ(length, 3u);
    char name[4] = {'#', '#', '#', '#'};
    length = 2;
    EXPECT_EQ(BRIQGetDriveName(handle_, name, &length), BRIQ_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 3u);
    EXPECT_EQ(name[0], '#');
    length = 3;
    ASSERT_EQ(BRIQGetDriveName(handle_, name, &length), BRIQ_OK);
    EXPECT_STREQ(name, "E:");
    EXPECT_EQ(BRIQGetDriveName(nullptr, name, &length), BRIQ_ERR_FAILED);
    EXPECT_EQ(BRIQGetDriveName(handle_, name, nullptr), BRIQ_ERR_INVALID_PARAMETER);
    EXPECT_EQ(BRIQGetDriveName(handle_, nullptr, nullptr), BRIQ_ERR_INVALID_PARAMETER);
    uint32_t ioType = 0;
    ASSERT_EQ(BRIQGetSCIOType(handle_, &ioType), BRIQ_OK);
    EXPECT_EQ(ioType, 4u);  // 0x24 reported without the variant
    EXPECT_EQ(BRIQGetSCIOType(handle_, nullptr), BRIQ_ERR_INVALID_PARAMETER);
}

TEST_F(TransactionTest, ShellNotificationsReachTheWindow) {
    HANDLE window = PosixCreateWindow();
    uint32_t id = 0;
    ASSERT_EQ(BRIQRegisterHWPNP(window, 0x8001, &id), BRIQ_OK);
    EXPECT_NE(id, 0u);
    PosixShellCheckDrives();  // take the current state as the start
    UINT message;
    uintptr_t wParam;
    intptr_t lParam;
    while (PosixWindowNextMessage(window, &message, &wParam, &lParam)) {
    }
    SimDrive* d = Attach('M', SimConfig(MakeCardState(true, 0, 0)));
    PosixShellCheckDrives();
    ASSERT_TRUE(PosixWindowNextMessage(window, &message, &wParam, &lParam));
    EXPECT_EQ(message, 0x8001u);
    EXPECT_EQ(wParam, static_cast<uintptr_t>('M'));
    EXPECT_EQ(lParam, 0x100);  // drive added
    ASSERT_TRUE(PosixWindowNextMessage(window, &message, &wParam, &lParam));
    EXPECT_EQ(lParam, 0x20);  // medium inserted
    drives_.pop_back();
    DetachSimCard(d);
    PosixShellCheckDrives();
    ASSERT_TRUE(PosixWindowNextMessage(window, &message, &wParam, &lParam));
    EXPECT_EQ(lParam, 0x80);
    ASSERT_TRUE(PosixWindowNextMessage(window, &message, &wParam, &lParam));
    EXPECT_EQ(lParam, 0x40);
    EXPECT_EQ(BRIQUnregisterHWPNP(id), BRIQ_OK);
    EXPECT_EQ(PosixShellRegistrationCount(), 0);
    EXPECT_EQ(BRIQUnregisterHWPNP(12345), BRIQ_OK);  // never registered
    PosixDestroyWindow(window);
}

HMODULE WINAPI NoLibrary(LPCSTR) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
}
FARPROC WINAPI NoProc(HMODULE, LPCSTR) {
    return nullptr;
}
HRESULT WINAPI NoDesktop(HWND, int, LPITEMIDLIST*) {
    return E_FAIL;
}

TEST_F(TransactionTest, ShellFailuresGiveFailed) {
    uint32_t id = 7;
    EXPECT_EQ(BRIQRegisterHWPNP(nullptr, 1, nullptr), BRIQ_ERR_INVALID_PARAMETER);
    struct Case {
        const char* call;
        PlatformFn fn;
    } cases[] = {{"LoadLibraryA", reinterpret_cast<PlatformFn>(&NoLibrary)},
                 {"GetProcAddress", reinterpret_cast<PlatformFn>(&NoProc)},
                 {"SHGetSpecialFolderLocation", reinterpret_cast<PlatformFn>(&NoDesktop)}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        int handles = PosixHandleCount();
        PlatformSetCall(c.call, c.fn);
        EXPECT_EQ(BRIQRegisterHWPNP(nullptr, 1, &id), BRIQ_ERR_FAILED);
        if (strcmp(c.call, "SHGetSpecialFolderLocation") != 0) {
            EXPECT_EQ(BRIQUnregisterHWPNP(1), BRIQ_ERR_FAILED);
        }
        PlatformResetCalls();
        EXPECT_EQ(id, 7u);
        EXPECT_EQ(PosixHandleCount(), handles);  // the library was freed
    }
}

}  // namespace
