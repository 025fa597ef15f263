// SPDX-License-Identifier: BSD-3-Clause
#include <sys/prctl.h>

#include "support/standin.h"

namespace {

using ClockTest = StandInTest;

TEST_F(ClockTest, VirtualSleepAdvancesTimeWithoutWaiting) {
    PosixClockSetVirtual(true);
    PosixClockResetCounters();
    uint64_t start = PosixClockNowUs();
    osSleep(500);
    osSleep(100);
    EXPECT_EQ(PosixClockNowUs() - start, 600000u);
    EXPECT_EQ(PosixClockSleptMs(), 600u);
    EXPECT_EQ(PosixClockSleepCalls(), 2u);
}

// Both reads happen without a sleep, so the difference between them comes from the read step
// alone.
TEST_F(ClockTest, VirtualCounterAdvancesByTheReadStep) {
    PosixClockSetVirtual(true);
    PosixClockSetReadStep(100);
    LARGE_INTEGER frequency;
    ASSERT_TRUE(osQueryPerformanceFrequency(&frequency));
    EXPECT_EQ(frequency.QuadPart, 10000000);
    LARGE_INTEGER a;
    LARGE_INTEGER b;
    ASSERT_TRUE(osQueryPerformanceCounter(&a));
    ASSERT_TRUE(osQueryPerformanceCounter(&b));
    EXPECT_EQ(b.QuadPart - a.QuadPart, 1000);  // 100 us at 10 MHz
}

TEST_F(ClockTest, RealCounterMovesForward) {
    LARGE_INTEGER a;
    LARGE_INTEGER b;
    ASSERT_TRUE(osQueryPerformanceCounter(&a));
    osSleep(2);
    ASSERT_TRUE(osQueryPerformanceCounter(&b));
    // 2 ms at 10 MHz is 20000 ticks. It is only a lower bound, since a real sleep may run over.
    EXPECT_GE(b.QuadPart - a.QuadPart, 20000);
}

TEST_F(ClockTest, NoCounterReportsFrequencyZero) {
    PosixClockSetNoCounter(true);
    LARGE_INTEGER frequency;
    // A nonzero start value proves that the failing call writes the zero itself.
    frequency.QuadPart = 123;
    EXPECT_FALSE(osQueryPerformanceFrequency(&frequency));
    EXPECT_EQ(frequency.QuadPart, 0);
}

}  // namespace

namespace {

HANDLE NewTimer(DWORD flags = CREATE_WAITABLE_TIMER_HIGH_RESOLUTION) {
    return osCreateWaitableTimerExW(nullptr, nullptr, flags, TIMER_ALL_ACCESS);
}

// Takes a positive count of 100 ns units and negates it, because Win32 reads a negative due time
// as relative to now. The zero period makes the timer fire once.
bool SetRelative(HANDLE timer, LONGLONG hundredNs) {
    LARGE_INTEGER due;
    due.QuadPart = -hundredNs;
    return osSetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE) != FALSE;
}

TEST_F(ClockTest, VirtualTimerWaitJumpsToTheDueTime) {
    PosixClockSetVirtual(true);
    PosixClockResetCounters();
    HANDLE timer = NewTimer();
    ASSERT_NE(timer, nullptr);
    ASSERT_TRUE(SetRelative(timer, 9000));  // 900 us
    uint64_t start = PosixClockNowUs();
    EXPECT_EQ(osWaitForSingleObject(timer, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(PosixClockNowUs() - start, 900u);
    // A synchronization timer is spent by the wait that took it.
    EXPECT_EQ(osWaitForSingleObject(timer, 5), WAIT_TIMEOUT);
    // The timed-out wait moves the virtual clock by its full limit: 900 us + 5 ms = 5900 us.
    EXPECT_EQ(PosixClockNowUs() - start, 5900u);
    // The timer is no longer armed, so virtual time has no due time to jump to and the wait is
    // refused instead of hanging.
    EXPECT_EQ(osWaitForSingleObject(timer, INFINITE), WAIT_FAILED);  // would never end
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // A due time beyond the wait's limit: the limit ends it.
    ASSERT_TRUE(SetRelative(timer, 100000));  // 10 ms
    // Armed at 5900 us, the timer is due at 15900. This wait stops at 8900 and leaves it armed, so
    // the next one covers the remaining 7 ms.
    EXPECT_EQ(osWaitForSingleObject(timer, 3), WAIT_TIMEOUT);
    EXPECT_EQ(osWaitForSingleObject(timer, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(PosixClockNowUs() - start, 15900u);
    // Waits on a timer move the clock but are not counted as sleeps.
    EXPECT_EQ(PosixClockSleepCalls(), 0u);
    EXPECT_TRUE(osCloseHandle(timer));

    HANDLE manual = NewTimer(CREATE_WAITABLE_TIMER_MANUAL_RESET);
    ASSERT_TRUE(SetRelative(manual, 10));
    // A zero wait does not advance the clock, so the 1 us due time is still ahead.
    EXPECT_EQ(osWaitForSingleObject(manual, 0), WAIT_TIMEOUT);  // not due yet
    EXPECT_EQ(osWaitForSingleObject(manual, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(osWaitForSingleObject(manual, 0), WAIT_OBJECT_0);  // stays signalled
    EXPECT_TRUE(osCloseHandle(manual));
}

TEST_F(ClockTest, TimerRefusesWhatItDoesNotModel) {
    EXPECT_EQ(NewTimer(0x4), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(osCreateWaitableTimerExW(nullptr, L"named", 0, TIMER_ALL_ACCESS), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
    HANDLE timer = NewTimer();
    ASSERT_NE(timer, nullptr);
    LARGE_INTEGER absolute;
    // A positive due time means an absolute date in Win32, which is refused here, as are a nonzero
    // period and a null due time below.
    absolute.QuadPart = 133000000000000000;
    LARGE_INTEGER relative;
    relative.QuadPart = -10;
    EXPECT_FALSE(osSetWaitableTimer(timer, &absolute, 0, nullptr, nullptr, FALSE));
    EXPECT_FALSE(osSetWaitableTimer(timer, &relative, 5, nullptr, nullptr, FALSE));
    EXPECT_FALSE(osSetWaitableTimer(timer, nullptr, 0, nullptr, nullptr, FALSE));
    EXPECT_TRUE(osCloseHandle(timer));
    // The due time and period are acceptable ones, so the closed handle is the only reason left to
    // fail.
    EXPECT_FALSE(osSetWaitableTimer(timer, &relative, 0, nullptr, nullptr, FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(osWaitForSingleObject(timer, 0), WAIT_FAILED);
}

TEST_F(ClockTest, RealTimerSleepsAtLeastItsDueTimeAndKeepsTheThreadsSlack) {
    // Timer slack belongs to the calling thread, so it is read before and after the wait on this
    // same thread; a wait that changes it must put it back.
    int slack = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
    HANDLE timer = NewTimer();
    ASSERT_NE(timer, nullptr);
    uint64_t start = PosixClockNowUs();
    ASSERT_TRUE(SetRelative(timer, 20000));  // 2 ms
    EXPECT_EQ(osWaitForSingleObject(timer, INFINITE), WAIT_OBJECT_0);
    EXPECT_GE(PosixClockNowUs() - start, 2000u);
    EXPECT_TRUE(osCloseHandle(timer));
    EXPECT_EQ(prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0), slack);
}

}  // namespace
