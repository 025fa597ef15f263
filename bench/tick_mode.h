// SPDX-License-Identifier: BSD-3-Clause
// The two ways the poll tick can pass its millisecond, selectable at run time
// so one benchmark run shows them side by side, and the clocks and quantiles
// both are judged by.
#ifndef KOLV_BENCH_TICK_MODE_H
#define KOLV_BENCH_TICK_MODE_H

#include <time.h>

#include <algorithm>
#include <vector>

#include "channel/tick.h"
#include "platform/platform.h"

enum class TickMode { kBusy, kTimer };

inline const char* TickModeName(TickMode mode) {
    return mode == TickMode::kBusy ? "busy" : "timer";
}

// A system without high-resolution timers: the tick falls back to the exact
// busy wait.
inline HANDLE WINAPI NoHighResolutionTimer(LPSECURITY_ATTRIBUTES, LPCWSTR, DWORD, DWORD) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
}

inline void UseTickMode(TickMode mode) {
    ResetTickHistory();
    PlatformSetCall(
        "CreateWaitableTimerExW",
        mode == TickMode::kBusy ? reinterpret_cast<PlatformFn>(&NoHighResolutionTimer) : nullptr);
}

// CPU time of the whole process (every thread), in seconds.
inline double ProcessCpuSeconds() {
    struct timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

inline double RealSeconds() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The value below which the given fraction of samples lies (sorts them).
inline double Quantile(std::vector<double>* samples, double fraction) {
    if (samples->empty()) {
        return 0;
    }
    std::sort(samples->begin(), samples->end());
    size_t at = static_cast<size_t>(static_cast<double>(samples->size()) * fraction);
    return (*samples)[at < samples->size() ? at : samples->size() - 1];
}

#endif  // KOLV_BENCH_TICK_MODE_H
