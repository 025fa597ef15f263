// SPDX-License-Identifier: BSD-3-Clause
// Performance counter, Sleep and waitable timers, on the real monotonic clock
// or on a virtual clock that tests drive. The virtual clock and the counters
// are atomics, taken by any thread without a lock; each timer has its own.
#include <errno.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <time.h>

#include <atomic>
#include <new>

#include "handles.h"
#include "lock.h"
#include "testing.h"
#include "win32.h"

namespace {

// QueryPerformanceCounter multiplies microseconds by kFrequency / 1000000, an integer division, so
// this must stay a whole multiple of 1000000; here a microsecond is 10 counts.
constexpr int64_t kFrequency = 10000000;  // counts per second

std::atomic<bool> g_virtual{false};
std::atomic<bool> g_noCounter{false};
// Microseconds. Nothing here sets it back, so turning the virtual clock off and on again resumes
// at the old reading.
std::atomic<uint64_t> g_virtualUs{0};
std::atomic<uint64_t> g_readStepUs{250};
std::atomic<uint64_t> g_sleptMs{0};
std::atomic<uint64_t> g_sleepCalls{0};

uint64_t RealNowNs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t RealNowUs() {
    return RealNowNs() / 1000u;
}

// One thread may set a timer while others wait on it.
struct TimerObject {
    PosixMutex lock;
    bool manualReset = false;  // set when made
    // set and not yet taken by a wait (synchronization timers)
    bool armed KOLV_GUARDED_BY(lock) = false;
    bool onVirtual KOLV_GUARDED_BY(lock) = false;  // due is on the virtual clock
    uint64_t dueNs KOLV_GUARDED_BY(lock) = 0;      // on the clock named by onVirtual
};

void DestroyTimer(void* object) {
    delete static_cast<TimerObject*>(object);
}

uint64_t NowNs(bool onVirtual) {
    return onVirtual ? g_virtualUs.load() * 1000u : RealNowNs();
}

// Sleeps until the clock reads untilNs: a real sleep on the monotonic clock,
// or a jump of the virtual clock.
void SleepUntilNs(bool onVirtual, uint64_t untilNs) {
    if (onVirtual) {
        uint64_t nowUs = g_virtualUs.load();
        // Rounded up, because the virtual clock counts whole microseconds: 1500 ns becomes 2 us.
        // Rounded down, the clock would stop at 1 us, short of the due time, and the loop in
        // PosixWaitTimer would spin without moving it further.
        uint64_t untilUs = (untilNs + 999u) / 1000u;
        if (untilUs > nowUs) {
            g_virtualUs.fetch_add(untilUs - nowUs);
        }
        return;
    }
    // The default slack (50 us) would be half the margin the poll tick keeps
    // for the wake-up; the thread's own value comes back afterwards.
    int slack = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
    // 1 ns is the smallest slack; 0 would select the thread's default instead.
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(untilNs / 1000000000u);
    ts.tv_nsec = static_cast<long>(untilNs % 1000000000u);
    // The target is an absolute time, so a restart after a signal does not lengthen the sleep. The
    // error comes back as the return value, not in errno.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
    if (slack > 0) {
        prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(slack), 0, 0, 0);
    }
}

}  // namespace

void PosixClockSetVirtual(bool enable) {
    g_virtual.store(enable);
}

bool PosixClockIsVirtual() {
    return g_virtual.load();
}

void PosixClockSetReadStep(uint64_t microseconds) {
    // A step of 0 becomes 1, so that a loop polling the counter still sees virtual time pass.
    g_readStepUs.store(microseconds == 0 ? 1 : microseconds);
}

void PosixClockAdvance(uint64_t microseconds) {
    g_virtualUs.fetch_add(microseconds);
}

// Unlike QueryPerformanceCounter, reading the time here does not move the virtual clock.
uint64_t PosixClockNowUs() {
    return g_virtual.load() ? g_virtualUs.load() : RealNowUs();
}

uint64_t PosixClockSleptMs() {
    return g_sleptMs.load();
}

uint64_t PosixClockSleepCalls() {
    return g_sleepCalls.load();
}

void PosixClockResetCounters() {
    g_sleptMs.store(0);
    g_sleepCalls.store(0);
}

// Makes both performance counter calls fail; Sleep and the waitable timers go on working.
void PosixClockSetNoCounter(bool noCounter) {
    g_noCounter.store(noCounter);
}

BOOL WINAPI QueryPerformanceFrequency(LARGE_INTEGER* frequency) {
    if (frequency == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (g_noCounter.load()) {
        frequency->QuadPart = 0;
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    frequency->QuadPart = kFrequency;
    return TRUE;
}

BOOL WINAPI QueryPerformanceCounter(LARGE_INTEGER* count) {
    if (count == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (g_noCounter.load()) {
        count->QuadPart = 0;
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    uint64_t us;
    if (g_virtual.load()) {
        // fetch_add returns the value before the step: with the clock at 1000 us and a step of
        // 250, two reads give 1000 and 1250, which are 10000 and 12500 counts.
        us = g_virtualUs.fetch_add(g_readStepUs.load());
    } else {
        us = RealNowUs();
    }
    count->QuadPart = static_cast<LONGLONG>(us) * (kFrequency / 1000000);
    return TRUE;
}

void WINAPI Sleep(DWORD milliseconds) {
    // Counted on both clocks, and as the time asked for, not the time that really passed.
    g_sleepCalls.fetch_add(1);
    g_sleptMs.fetch_add(milliseconds);
    if (g_virtual.load()) {
        // Widened before multiplying, since a 32-bit product would overflow from about 4295
        // seconds on.
        g_virtualUs.fetch_add(static_cast<uint64_t>(milliseconds) * 1000u);
        return;
    }
    struct timespec ts;
    ts.tv_sec = milliseconds / 1000;
    ts.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
    // nanosleep writes the unslept rest back into ts, so a retry after a signal sleeps only what
    // is left.
    while (nanosleep(&ts, &ts) != 0) {
    }
}

HANDLE WINAPI CreateWaitableTimerExW(LPSECURITY_ATTRIBUTES, LPCWSTR name, DWORD flags, DWORD) {
    if ((flags & ~(CREATE_WAITABLE_TIMER_MANUAL_RESET | CREATE_WAITABLE_TIMER_HIGH_RESOLUTION)) !=
        0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (name != nullptr) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    TimerObject* t = new (std::nothrow) TimerObject;
    if (t == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    t->manualReset = (flags & CREATE_WAITABLE_TIMER_MANUAL_RESET) != 0;
    return PosixHandleCreate(kHandleTimer, t, DestroyTimer);
}

BOOL WINAPI SetWaitableTimer(HANDLE timer, const LARGE_INTEGER* dueTime, LONG period,
                             PTIMERAPCROUTINE completion, LPVOID, BOOL) {
    if (dueTime == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (dueTime->QuadPart > 0 || period != 0 || completion != nullptr) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    TimerObject* t = static_cast<TimerObject*>(PosixHandleAcquire(timer, kHandleTimer));
    if (t == nullptr) {
        return FALSE;
    }
    bool onVirtual = g_virtual.load();
    uint64_t dueNs = NowNs(onVirtual) + static_cast<uint64_t>(-dueTime->QuadPart) * 100u;
    t->lock.Lock();
    t->armed = true;
    t->onVirtual = onVirtual;
    t->dueNs = dueNs;
    t->lock.Unlock();
    PosixHandleRelease(timer);
    return TRUE;
}

DWORD PosixWaitTimer(HANDLE timer, DWORD timeoutMs) {
    TimerObject* t = static_cast<TimerObject*>(PosixHandleAcquire(timer, kHandleTimer));
    if (t == nullptr) {
        return WAIT_FAILED;
    }
    bool onVirtual = g_virtual.load();
    uint64_t limitNs = timeoutMs == INFINITE
                           ? UINT64_MAX
                           : NowNs(onVirtual) + static_cast<uint64_t>(timeoutMs) * 1000000u;
    DWORD result = WAIT_FAILED;
    for (;;) {
        t->lock.Lock();
        bool armed = t->armed;
        uint64_t dueNs = t->dueNs;
        if (armed && t->onVirtual != onVirtual) {
            dueNs = NowNs(onVirtual);  // set on the other clock: treat as due
        }
        uint64_t now = NowNs(onVirtual);
        if (armed && dueNs <= now) {
            t->armed = t->manualReset;
            result = WAIT_OBJECT_0;
        }
        t->lock.Unlock();
        if (result == WAIT_OBJECT_0) {
            break;
        }
        if (!armed && limitNs == UINT64_MAX) {
            SetLastError(ERROR_INVALID_PARAMETER);  // would never end
            break;
        }
        if (now >= limitNs) {
            result = WAIT_TIMEOUT;
            break;
        }
        SleepUntilNs(onVirtual, armed && dueNs < limitNs ? dueNs : limitNs);
    }
    PosixHandleRelease(timer);
    return result;
}
