// SPDX-License-Identifier: BSD-3-Clause
// How long one poll tick really lasts and what CPU it costs, for the exact
// busy wait and for the sleeping tick, side by side.
//
// Counters (ratios to the 1 ms tick): median and p99 of the tick's length
// from its start to its end as the performance counter sees it; cpu_ratio,
// the process CPU time over the same span; cpu_us, CPU microseconds per tick.
#include <benchmark/benchmark.h>

#include <vector>

#include "frame/frame.h"
#include "tick_mode.h"

namespace {

void Tick(benchmark::State& state, TickMode mode) {
    UseTickMode(mode);
    double frequency = static_cast<double>(g_library.counterFrequency);
    std::vector<double> lengths;
    lengths.reserve(static_cast<size_t>(state.max_iterations));
    double cpu0 = ProcessCpuSeconds();
    double real0 = RealSeconds();
    for (auto _ : state) {
        LARGE_INTEGER a;
        LARGE_INTEGER b;
        osQueryPerformanceCounter(&a);
        WaitTick(1);
        osQueryPerformanceCounter(&b);
        lengths.push_back(static_cast<double>(b.QuadPart - a.QuadPart) / frequency * 1000.0);
    }
    double cpu = ProcessCpuSeconds() - cpu0;
    double real = RealSeconds() - real0;
    PlatformResetCalls();
    if (lengths.empty()) {
        return;
    }
    state.counters["median"] = Quantile(&lengths, 0.5);
    state.counters["p99"] = Quantile(&lengths, 0.99);
    state.counters["max"] = lengths.back();
    state.counters["cpu_ratio"] = cpu / real;
    state.counters["cpu_us"] = cpu / static_cast<double>(lengths.size()) * 1e6;
}

void RegisterAll() {
    for (TickMode mode : {TickMode::kBusy, TickMode::kTimer}) {
        benchmark::RegisterBenchmark((std::string("tick/") + TickModeName(mode)).c_str(),
                                     [mode](benchmark::State& s) { Tick(s, mode); })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->Iterations(3000);
    }
}

const bool g_registered = (RegisterAll(), true);

}  // namespace
