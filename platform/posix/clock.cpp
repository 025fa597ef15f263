// Performance counter and Sleep, on the real monotonic clock or on a virtual
// clock that tests drive.
#include <time.h>

#include <atomic>

#include "testing.h"
#include "win32.h"

namespace {

constexpr int64_t kFrequency = 10000000;  // counts per second

std::atomic<bool> g_virtual{false};
std::atomic<bool> g_noCounter{false};
std::atomic<uint64_t> g_virtualUs{0};
std::atomic<uint64_t> g_readStepUs{250};
std::atomic<uint64_t> g_sleptMs{0};
std::atomic<uint64_t> g_sleepCalls{0};

uint64_t RealNowUs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

}  // namespace

void PosixClockSetVirtual(bool enable) {
    g_virtual.store(enable);
}

bool PosixClockIsVirtual() {
    return g_virtual.load();
}

void PosixClockSetReadStep(uint64_t microseconds) {
    g_readStepUs.store(microseconds == 0 ? 1 : microseconds);
}

void PosixClockAdvance(uint64_t microseconds) {
    g_virtualUs.fetch_add(microseconds);
}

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
        us = g_virtualUs.fetch_add(g_readStepUs.load());
    } else {
        us = RealNowUs();
    }
    count->QuadPart = static_cast<LONGLONG>(us) * (kFrequency / 1000000);
    return TRUE;
}

void WINAPI Sleep(DWORD milliseconds) {
    g_sleepCalls.fetch_add(1);
    g_sleptMs.fetch_add(milliseconds);
    if (g_virtual.load()) {
        g_virtualUs.fetch_add(static_cast<uint64_t>(milliseconds) * 1000u);
        return;
    }
    struct timespec ts;
    ts.tv_sec = milliseconds / 1000;
    ts.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
    while (nanosleep(&ts, &ts) != 0) {
    }
}
