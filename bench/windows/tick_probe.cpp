// SPDX-License-Identifier: BSD-3-Clause
// The poll tick of KOLV_W.dll on a Windows system (or under Wine), where the
// in-process benchmarks cannot run: length and process CPU of the tick with
// the exact busy wait and with the sleeping tick, how many sleeping ticks
// really used the timer, and how late the high-resolution timer itself wakes.
// Built from the library's own tick and call table (scripts/bench-wine.sh).
#include <stdio.h>

#include <algorithm>
#include <vector>

#include "channel/tick.h"
#include "frame/frame.h"
#include "platform/platform.h"

// Zero until main stores the counter frequency, which Ms divides by; nothing may be measured
// before that.
LibraryState g_library = {};

namespace {

// High-resolution timers successfully created since Ticks last cleared it.
int g_timerTicks = 0;

// Takes the place of the system call and refuses every request, which forces the tick into its
// busy wait.
HANDLE WINAPI NoHighResolutionTimer(LPSECURITY_ATTRIBUTES, LPCWSTR, DWORD, DWORD) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
}

HANDLE WINAPI CountingTimer(LPSECURITY_ATTRIBUTES attributes, LPCWSTR name, DWORD flags,
                            DWORD access) {
    typedef HANDLE(WINAPI * Fn)(LPSECURITY_ATTRIBUTES, LPCWSTR, DWORD, DWORD);
    // Asks for the default call rather than going through the table, whose entry points at this
    // very function during the run and would make it call itself.
    HANDLE timer = reinterpret_cast<Fn>(PlatformGetDefaultCall("CreateWaitableTimerExW"))(
        attributes, name, flags, access);
    if (timer != nullptr) {
        ++g_timerTicks;
    }
    return timer;
}

// Kernel and user time of the whole process in seconds. Both come in units of 100 ns, so a sum of
// 5000000 is 0.5 s.
double CpuSeconds() {
    FILETIME created, exited, kernel, user;
    GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
    ULARGE_INTEGER k, u;
    k.LowPart = kernel.dwLowDateTime;
    k.HighPart = kernel.dwHighDateTime;
    u.LowPart = user.dwLowDateTime;
    u.HighPart = user.dwHighDateTime;
    return static_cast<double>(k.QuadPart + u.QuadPart) * 1e-7;
}

// At a 10 MHz counter, 12000 counts are 1.2 ms.
double Ms(LONGLONG counts) {
    return static_cast<double>(counts) * 1000.0 / static_cast<double>(g_library.counterFrequency);
}

// Sorts the samples in place and picks by position: of 3000, indices 1500, 2970 and 2999. The list
// must not be empty. Both cpu and real are in seconds, and cpu_us is the CPU time spread over the
// samples.
void Report(const char* name, std::vector<double>* ms, double cpu, double real) {
    std::sort(ms->begin(), ms->end());
    size_t n = ms->size();
    printf("%-22s median %.3f  p99 %.3f  max %.3f  cpu_ratio %.3f  cpu_us %.1f\n", name,
           (*ms)[n / 2], (*ms)[n * 99 / 100], (*ms)[n - 1], cpu / real, cpu / n * 1e6);
}

void Ticks(const char* name, PlatformFn create, int count) {
    PlatformSetCall("CreateWaitableTimerExW", create);
    // Cleared after the call is swapped, so that the tick carries nothing over from the mode
    // measured before.
    ResetTickHistory();
    g_timerTicks = 0;
    std::vector<double> ms;
    LARGE_INTEGER begin, end;
    double cpu0 = CpuSeconds();
    QueryPerformanceCounter(&begin);
    for (int i = 0; i < count; ++i) {
        LARGE_INTEGER a, b;
        osQueryPerformanceCounter(&a);
        WaitTick(1);
        osQueryPerformanceCounter(&b);
        ms.push_back(Ms(b.QuadPart - a.QuadPart));
    }
    QueryPerformanceCounter(&end);
    Report(name, &ms, CpuSeconds() - cpu0, Ms(end.QuadPart - begin.QuadPart) / 1000.0);
    printf("%-22s timer used in %d of %d ticks\n", "", g_timerTicks, count);
    // Puts the default calls back, so the substitute does not outlast this run.
    PlatformResetCalls();
}

// Times the bare timer without the tick around it, to show how much later than asked it wakes. One
// timer serves all rounds, and a refused timer is reported and skipped, with no busy-wait
// fallback.
void RawTimer(LONGLONG sleepUs, int count) {
    HANDLE timer = osCreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION,
                                            TIMER_ALL_ACCESS);
    if (timer == nullptr) {
        printf("high-resolution timer refused (error %lu)\n", GetLastError());
        return;
    }
    std::vector<double> ms;
    LARGE_INTEGER begin, end;
    double cpu0 = CpuSeconds();
    QueryPerformanceCounter(&begin);
    for (int i = 0; i < count; ++i) {
        LARGE_INTEGER a, b, due;
        // A negative due time is relative, in units of 100 ns: 900 us becomes -9000. A positive
        // one would be read as an absolute date.
        due.QuadPart = -sleepUs * 10;
        osQueryPerformanceCounter(&a);
        // With a period of 0 the timer fires once, and the wait consumes the signal, so it must be
        // armed again in every round or the endless wait would not return.
        osSetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE);
        osWaitForSingleObject(timer, INFINITE);
        osQueryPerformanceCounter(&b);
        ms.push_back(Ms(b.QuadPart - a.QuadPart));
    }
    QueryPerformanceCounter(&end);
    char name[32];
    snprintf(name, sizeof name, "raw timer %lld us", static_cast<long long>(sleepUs));
    Report(name, &ms, CpuSeconds() - cpu0, Ms(end.QuadPart - begin.QuadPart) / 1000.0);
    CloseHandle(timer);
}

}  // namespace

int main() {
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    // Must come before the first Ticks call, which already converts counts to milliseconds.
    g_library.counterFrequency = frequency.QuadPart;
    printf("counter %lld Hz; times in ms\n", static_cast<long long>(frequency.QuadPart));
    Ticks("tick busy", reinterpret_cast<PlatformFn>(&NoHighResolutionTimer), 3000);
    Ticks("tick timer", reinterpret_cast<PlatformFn>(&CountingTimer), 3000);
    RawTimer(900, 1000);
    RawTimer(100, 1000);
    return 0;
}
