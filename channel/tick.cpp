// SPDX-License-Identifier: BSD-3-Clause
// The poll tick: its length, its lower bound and how it passes the time.
//
// The tick ends once the performance counter has moved one POLL_INTERVAL_US
// past its start, as a pure spin would end it. Spinning the whole tick keeps
// a processor busy for every waiting thread, so the tick first sleeps on a
// high-resolution waitable timer until shortly before its end and spins only
// the last stretch, which absorbs the timer's wake-up latency. The counter
// alone decides when the tick is over, so a timer that fires early never
// shortens it.
//
// Some timers accept the high-resolution flag and still wake on a coarse grid
// (well past the tick's end). The tick notes every late wake-up; once late
// ones clearly outnumber timely ones it spins whole ticks, trying the timer
// again every kProbeTicks ticks so that a system that recovers gets the sleep
// back.
#include "channel/tick.h"

#include <atomic>

#include "frame/frame.h"
#include "platform/platform.h"

namespace {

#ifdef BRIQ_BUSY_TICK
constexpr bool kTickSleeps = false;  // build option: spin every tick
#else
constexpr bool kTickSleeps = true;
#endif

// Spun at the end of every sleeping tick; covers the usual wake-up latency.
constexpr LONGLONG kSpinUs = 100;
// A wake-up this far past the tick's end counts as late.
constexpr LONGLONG kLateUs = POLL_INTERVAL_US / 10;
// Late wake-ups, less timely ones, at which the timer stops being used.
constexpr int kLateLimit = 16;
constexpr uint32_t kProbeTicks = 512;
// Bound of one timer wait, so a timer that never fires costs a few ms (and
// counts as late) instead of hanging the tick.
constexpr DWORD kTimerWaitLimitMs = 2 * (POLL_INTERVAL_US / 1000) + 1;

// Shared by every thread; a lost update only shifts the count by one.
std::atomic<int> g_lateWakes{0};
std::atomic<uint32_t> g_spunTicks{0};

bool TimerTrusted() {
    if (g_lateWakes.load(std::memory_order_relaxed) < kLateLimit) {
        return true;
    }
    return g_spunTicks.fetch_add(1, std::memory_order_relaxed) % kProbeTicks == 0;
}

void NoteWake(bool late) {
    int n = g_lateWakes.load(std::memory_order_relaxed);
    n = late ? (n < kLateLimit ? n + 1 : n) : (n > 0 ? n - 1 : 0);
    g_lateWakes.store(n, std::memory_order_relaxed);
}

// Sleeps about sleepUs on a high-resolution timer; false when no such timer
// could be created and set or the wait failed.
bool SleepOnTimer(LONGLONG sleepUs) {
    HANDLE timer = osCreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION,
                                            TIMER_ALL_ACCESS);
    if (timer == nullptr) {
        return false;
    }
    LARGE_INTEGER due;
    due.QuadPart = -sleepUs * 10;  // relative, in 100 ns units
    DWORD waited = WAIT_FAILED;
    if (osSetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE)) {
        waited = osWaitForSingleObject(timer, kTimerWaitLimitMs);
    }
    osCloseHandle(timer);
    return waited == WAIT_OBJECT_0 || waited == WAIT_TIMEOUT;
}

}  // namespace

uint32_t NormalSleepMs() {
    uint32_t ms = POLL_INTERVAL_US / 1000;
    return ms != 0 ? ms : 1;
}

uint32_t HalfSleepMs() {
    uint32_t ms = (POLL_INTERVAL_US / 2) / 1000;
    return ms != 0 ? ms : 1;
}

void WaitTick(uint32_t sleepMs) {
    LONGLONG frequency = g_library.counterFrequency;
    LARGE_INTEGER start;
    LARGE_INTEGER now;
    if (frequency == 0 || !osQueryPerformanceCounter(&start)) {
        osSleep(sleepMs);
        return;
    }
    LONGLONG threshold = static_cast<LONGLONG>(POLL_INTERVAL_US) * frequency / 1000000;
    bool slept = kTickSleeps && TimerTrusted() &&
                 SleepOnTimer(static_cast<LONGLONG>(POLL_INTERVAL_US) - kSpinUs);
    if (!osQueryPerformanceCounter(&now)) {
        osSleep(sleepMs);
        return;
    }
    if (slept) {
        NoteWake(now.QuadPart - start.QuadPart > threshold + kLateUs * frequency / 1000000);
    }
    while (now.QuadPart - start.QuadPart < threshold) {
        if (!osQueryPerformanceCounter(&now)) {
            osSleep(sleepMs);
            return;
        }
    }
}

void ResetTickHistory() {
    g_lateWakes.store(0);
    g_spunTicks.store(0);
}
