// SPDX-License-Identifier: BSD-3-Clause
// The poll tick on the virtual clock: how it sleeps, that it never ends early
// whatever the timer does, and when it spins the whole tick instead.
#include <vector>

#include "channel/tick.h"
#include "frame/frame.h"
#include "support/standin.h"

namespace {

enum class Timer { kNormal, kRefused, kMissing, kSetFails, kWaitFails, kFiresAtOnce, kFiresLate };

Timer g_timer = Timer::kNormal;
int g_creates = 0;
int g_waits = 0;
int g_counterReads = 0;
std::vector<LONGLONG> g_dueTimes;

HANDLE WINAPI FakeCreate(LPSECURITY_ATTRIBUTES attributes, LPCWSTR name, DWORD flags,
                         DWORD access) {
    ++g_creates;
    if (g_timer == Timer::kRefused || g_timer == Timer::kMissing) {
        SetLastError(g_timer == Timer::kRefused ? ERROR_INVALID_PARAMETER : ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    EXPECT_NE(flags & CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, 0u);
    return CreateWaitableTimerExW(attributes, name, flags, access);
}

BOOL WINAPI FakeSet(HANDLE timer, const LARGE_INTEGER* due, LONG period,
                    PTIMERAPCROUTINE completion, LPVOID argument, BOOL resume) {
    g_dueTimes.push_back(due->QuadPart);
    if (g_timer == Timer::kSetFails) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return SetWaitableTimer(timer, due, period, completion, argument, resume);
}

DWORD WINAPI FakeWait(HANDLE handle, DWORD timeoutMs) {
    ++g_waits;
    switch (g_timer) {
        case Timer::kWaitFails:
            return WAIT_FAILED;
        case Timer::kFiresAtOnce:
            return WAIT_OBJECT_0;
        case Timer::kFiresLate:
            PosixClockAdvance(3000);
            return WAIT_OBJECT_0;
        default:
            return WaitForSingleObject(handle, timeoutMs);
    }
}

BOOL WINAPI CountingCounter(LARGE_INTEGER* count) {
    ++g_counterReads;
    return QueryPerformanceCounter(count);
}

class TickTest : public StandInTest {
  protected:
    void SetUp() override {
        PosixClockSetVirtual(true);
        PosixClockResetCounters();
        ResetTickHistory();
        g_timer = Timer::kNormal;
        g_creates = g_waits = g_counterReads = 0;
        g_dueTimes.clear();
        PlatformSetCall("CreateWaitableTimerExW", reinterpret_cast<PlatformFn>(&FakeCreate));
        PlatformSetCall("SetWaitableTimer", reinterpret_cast<PlatformFn>(&FakeSet));
        PlatformSetCall("WaitForSingleObject", reinterpret_cast<PlatformFn>(&FakeWait));
        PlatformSetCall("QueryPerformanceCounter", reinterpret_cast<PlatformFn>(&CountingCounter));
    }
    void TearDown() override {
        ResetTickHistory();
        StandInTest::TearDown();
    }

    // Virtual microseconds one tick took.
    uint64_t Tick() {
        uint64_t before = PosixClockNowUs();
        WaitTick(1);
        return PosixClockNowUs() - before;
    }
};

#ifdef BRIQ_BUSY_TICK
TEST_F(TickTest, BuiltToSpinEveryTick) {
    for (int i = 0; i < 3; ++i) {
        EXPECT_GE(Tick(), 1000u);
    }
    EXPECT_EQ(g_creates, 0);
    EXPECT_EQ(static_cast<uint64_t>(g_counterReads), 3 * (1000u / 250u + 1));
    EXPECT_EQ(PosixClockSleepCalls(), 0u);
}
#else
TEST_F(TickTest, SleepsMostOfTheTickAndSpinsTheRest) {
    PosixClockSetReadStep(10);
    int handles = PosixHandleCount();
    uint64_t took = Tick();
    EXPECT_GE(took, 1000u);
    EXPECT_LT(took, 1000u + 3 * 10);
    EXPECT_EQ(g_waits, 1);
    ASSERT_EQ(g_dueTimes.size(), 1u);
    LONGLONG sleptUs = -g_dueTimes[0] / 10;  // relative due time, 100 ns units
    EXPECT_GE(sleptUs, 800);
    EXPECT_LT(sleptUs, 1000);
    // What is left after the sleep is spun: at most a tenth of a busy tick's
    // counter reads at this read step (about 100).
    EXPECT_LE(g_counterReads, 12);
    EXPECT_EQ(PosixClockSleepCalls(), 0u);
    EXPECT_EQ(PosixHandleCount(), handles);
}

TEST_F(TickTest, EveryTimerFaultStillGivesOneWholeTick) {
    struct Case {
        Timer timer;
        bool busyWait;  // nothing but the spin of the exact busy wait
    } cases[] = {
        {Timer::kRefused, true},    {Timer::kMissing, true},      {Timer::kSetFails, true},
        {Timer::kWaitFails, false}, {Timer::kFiresAtOnce, false}, {Timer::kFiresLate, false},
    };
    int handles = PosixHandleCount();
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.timer));
        ResetTickHistory();
        g_timer = c.timer;
        g_waits = g_counterReads = 0;
        uint64_t took = Tick();
        EXPECT_GE(took, 1000u);
        if (c.busyWait) {
            // Spun from the first counter read to the last, one read step apart.
            EXPECT_EQ(g_waits, 0);
            EXPECT_EQ(static_cast<uint64_t>(g_counterReads), 1000u / 250u + 1);
        }
        if (c.timer == Timer::kFiresLate) {
            EXPECT_EQ(g_counterReads, 2);  // already over: no spin
        }
        EXPECT_EQ(PosixClockSleepCalls(), 0u);
        EXPECT_EQ(PosixHandleCount(), handles);
    }
}

TEST_F(TickTest, LateTimerGivesWayToTheSpinUntilItKeepsTime) {
    PosixClockSetReadStep(10);  // a coarse counter would make every wake-up look late
    g_timer = Timer::kFiresLate;
    for (int i = 0; i < 100; ++i) {
        Tick();
    }
    int before = g_creates;
    for (int i = 0; i < 200; ++i) {
        EXPECT_GE(Tick(), 1000u);
    }
    EXPECT_LE(g_creates - before, 1);  // an occasional try, no more
    g_timer = Timer::kNormal;
    int i = 0;
    for (before = g_creates; g_creates - before < 50 && i < 2000; ++i) {
        Tick();
    }
    EXPECT_EQ(g_creates - before, 50);
    before = g_creates;
    for (i = 0; i < 10; ++i) {
        Tick();
    }
    EXPECT_EQ(g_creates - before, 10);  // trusted again: every tick sleeps
}

// The exact rounds: sixteen late wake-ups in a row are borne, then the timer
// is tried on every 512th tick only, and one timely try does not undo the
// late ones before it.
TEST_F(TickTest, LateWakeUpsCountedRoundByRound) {
    auto slept = [this] {
        int before = g_creates;
        Tick();
        return g_creates != before;
    };
    g_timer = Timer::kFiresLate;
    std::vector<int> sleptAt;
    for (int i = 1; i <= 529; ++i) {
        if (slept()) {
            sleptAt.push_back(i);
        }
    }
    std::vector<int> expected;
    for (int i = 1; i <= 17; ++i) {
        expected.push_back(i);  // sixteen late ones, then the first try
    }
    expected.push_back(529);  // 512 ticks after the first try
    EXPECT_EQ(sleptAt, expected);
    for (int i = 530; i < 1041; ++i) {
        ASSERT_FALSE(slept()) << i;
    }
    g_timer = Timer::kNormal;
    PosixClockSetReadStep(10);
    EXPECT_TRUE(slept());  // the try keeps time: trusted again
    g_timer = Timer::kFiresLate;
    EXPECT_TRUE(slept());
    EXPECT_FALSE(slept());  // one more late wake-up and it is spun again
}

#endif

TEST_F(TickTest, CounterFailuresFallBackToSleep) {
    LONGLONG frequency = g_library.counterFrequency;
    g_library.counterFrequency = 0;
    Tick();
    g_library.counterFrequency = frequency;
    EXPECT_EQ(PosixClockSleepCalls(), 1u);
    EXPECT_EQ(PosixClockSleptMs(), 1u);
    EXPECT_EQ(g_creates, 0);
}

TEST(TickRealClock, NeverShorterThanOneTick) {
    LARGE_INTEGER frequency;
    ASSERT_TRUE(QueryPerformanceFrequency(&frequency));
    for (int i = 0; i < 20; ++i) {
        LARGE_INTEGER a;
        LARGE_INTEGER b;
        QueryPerformanceCounter(&a);
        WaitTick(1);
        QueryPerformanceCounter(&b);
        EXPECT_GE(b.QuadPart - a.QuadPart, frequency.QuadPart / 1000);
    }
}

}  // namespace
