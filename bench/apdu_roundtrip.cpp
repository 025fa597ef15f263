// SPDX-License-Identifier: BSD-3-Clause
// One APDU round trip per IO type through BRIQTransmit, against the
// in-process simulated card on the real clock, with the busy-wait tick and
// with the sleeping tick: GET CHALLENGE, and the longest echo the IO type
// carries, so the cost of the frame shows beside the tick's.
//
// Counters: tick_ratio is the mean time of one round trip over the 1 ms poll
// tick the protocol waits before every read, median the same for the median
// round trip; cpu_ratio the process CPU time over
// the real time of the run; platform_calls and allocations are per exchange
// (seek, read, write calls through the platform table; library heap blocks).
#include <benchmark/benchmark.h>

#include <atomic>
#include <stdlib.h>
#include <string>
#include <vector>

#include "briq.h"
#include "platform/platform.h"
#include "platform/posix/testing.h"
#include "support/sim_drive.h"
#include "tick_mode.h"

namespace {

std::atomic<uint64_t> g_calls{0};
std::atomic<uint64_t> g_allocations{0};

DWORD WINAPI CountingSeek(HANDLE h, LONG d, PLONG high, DWORD method) {
    ++g_calls;
    return SetFilePointer(h, d, high, method);
}
BOOL WINAPI CountingRead(HANDLE h, LPVOID b, DWORD n, LPDWORD done, LPOVERLAPPED o) {
    ++g_calls;
    return ReadFile(h, b, n, done, o);
}
BOOL WINAPI CountingWrite(HANDLE h, LPCVOID b, DWORD n, LPDWORD done, LPOVERLAPPED o) {
    ++g_calls;
    return WriteFile(h, b, n, done, o);
}
void* CountingMalloc(size_t n) {
    ++g_allocations;
    return malloc(n);
}

struct Card {
    const char* name;
    uint8_t state;
    size_t maxEcho;  // longest echo data the IO type carries each way
};

const Card kCards[] = {
    {"type1", briqsim::MakeCardState(true, 0, 0), 471},
    {"type2", briqsim::MakeCardState(true, 0, 1), 468},
    {"type3", briqsim::MakeCardState(true, 0, 3), 468},
    {"type4", briqsim::MakeCardState(true, 0, 6), 4083},
    {"type4_10", briqsim::MakeCardState(true, 0x10, 6), 4083},
    {"type4_20", briqsim::MakeCardState(true, 0x20, 6), 4083},
};

void RoundTrip(benchmark::State& state, const Card& card, size_t echoBytes, TickMode mode) {
    briqsim::MediumConfig config = SimConfig(card.state);
    config.card.primed = true;
    SimDrive* drive = AttachSimCard('E', config);
    BRIQ_HANDLE h = nullptr;
    if (drive == nullptr || BRIQConnectDev("E:", &h) != BRIQ_OK) {
        state.SkipWithError("connect failed");
        DetachSimCard(drive);
        return;
    }
    std::vector<uint8_t> apdu = echoBytes == 0 ? std::vector<uint8_t>{0x00, 0x84, 0x00, 0x00, 0x08}
                                               : EchoApdu(static_cast<uint32_t>(echoBytes));
    std::vector<uint8_t> response(8704);
    UseTickMode(mode);
    PlatformSetCall("SetFilePointer", reinterpret_cast<PlatformFn>(&CountingSeek));
    PlatformSetCall("ReadFile", reinterpret_cast<PlatformFn>(&CountingRead));
    PlatformSetCall("WriteFile", reinterpret_cast<PlatformFn>(&CountingWrite));
    PlatformSetCall("malloc", reinterpret_cast<PlatformFn>(&CountingMalloc));
    g_calls = 0;
    g_allocations = 0;
    std::vector<double> trips;
    double cpu0 = ProcessCpuSeconds();
    double real0 = RealSeconds();
    for (auto _ : state) {
        double tripStart = RealSeconds();
        uint32_t length = static_cast<uint32_t>(response.size());
        uint32_t sw = 0;
        int32_t rc = BRIQTransmit(h, apdu.data(), static_cast<uint32_t>(apdu.size()), 0,
                                  response.data(), &length, &sw);
        if (rc != BRIQ_OK || sw != 0x9000 || length != echoBytes + (echoBytes == 0 ? 8 : 0)) {
            state.SkipWithError(("transmit failed: " + std::to_string(rc)).c_str());
            break;
        }
        trips.push_back((RealSeconds() - tripStart) * 1000.0);
    }
    double cpu = ProcessCpuSeconds() - cpu0;
    double real = RealSeconds() - real0;
    PlatformResetCalls();
    double n = static_cast<double>(state.iterations());
    state.counters["cpu_ratio"] = real > 0 ? cpu / real : 0;
    state.counters["median"] = Quantile(&trips, 0.5);
    state.counters["platform_calls"] = n > 0 ? g_calls / n : 0;
    state.counters["allocations"] = n > 0 ? g_allocations / n : 0;
    state.counters["tick_ratio"] =
        benchmark::Counter(n / 1000.0, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    BRIQDisconnectDev(h);
    DetachSimCard(drive);
}

void RegisterAll() {
    for (const Card& card : kCards) {
        for (TickMode mode : {TickMode::kBusy, TickMode::kTimer}) {
            std::string suffix = std::string("/") + card.name + "/" + TickModeName(mode);
            benchmark::RegisterBenchmark(
                ("challenge" + suffix).c_str(),
                [card, mode](benchmark::State& s) { RoundTrip(s, card, 0, mode); })
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
            benchmark::RegisterBenchmark(
                ("echo_max" + suffix).c_str(),
                [card, mode](benchmark::State& s) { RoundTrip(s, card, card.maxEcho, mode); })
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    RegisterAll();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
