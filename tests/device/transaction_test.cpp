#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "briq.h"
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
