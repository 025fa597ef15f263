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
    EXPECT_GE(b.QuadPart - a.QuadPart, 20000);
}

TEST_F(ClockTest, NoCounterReportsFrequencyZero) {
    PosixClockSetNoCounter(true);
    LARGE_INTEGER frequency;
    frequency.QuadPart = 123;
    EXPECT_FALSE(osQueryPerformanceFrequency(&frequency));
    EXPECT_EQ(frequency.QuadPart, 0);
}

}  // namespace
