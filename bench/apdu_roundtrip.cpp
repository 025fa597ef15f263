// One APDU round trip per IO type through BRIQTransmit, against the
// in-process simulated card on the real clock.
//
// Counters: tick_ratio is the time of one round trip over the 1 ms poll tick
// the protocol waits before every read; platform_calls and allocations are
// per exchange (seek, read, write calls through the platform table; library
// heap blocks).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <stdlib.h>
#include <string>
#include <vector>

#include "briq.h"
#include "platform/platform.h"
#include "platform/posix/testing.h"
#include "support/sim_drive.h"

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
};

const Card kCards[] = {
    {"type1", briqsim::MakeCardState(true, 0, 0)},
    {"type2", briqsim::MakeCardState(true, 0, 1)},
    {"type3", briqsim::MakeCardState(true, 0, 3)},
    {"type4", briqsim::MakeCardState(true, 0, 6)},
    {"type4_10", briqsim::MakeCardState(true, 0x10, 6)},
    {"type4_20", briqsim::MakeCardState(true, 0x20, 6)},
};

void RoundTrip(benchmark::State& state, const Card& card, size_t echoBytes) {
    briqsim::MediumConfig config = SimConfig(card.state);
    config.card.primed = true;
    SimDrive* drive = AttachSimCard('E', config);
    BRIQ_HANDLE h = nullptr;
    if (drive == nullptr || BRIQConnectDev("E:", &h) != BRIQ_OK) {
        state.SkipWithError("connect failed");
        DetachSimCard(drive);
        return;
    }
    std::vector<uint8_t> apdu;
    if (echoBytes == 0) {
        apdu = {0x00, 0x84, 0x00, 0x00, 0x08};
    } else {
        apdu = {briqsim::kEchoCla, briqsim::kEchoIns, 0, 0, static_cast<uint8_t>(echoBytes)};
        apdu.resize(5 + echoBytes, 0x5A);
    }
    std::vector<uint8_t> response(8704);
    PlatformSetCall("SetFilePointer", reinterpret_cast<PlatformFn>(&CountingSeek));
    PlatformSetCall("ReadFile", reinterpret_cast<PlatformFn>(&CountingRead));
    PlatformSetCall("WriteFile", reinterpret_cast<PlatformFn>(&CountingWrite));
    PlatformSetCall("malloc", reinterpret_cast<PlatformFn>(&CountingMalloc));
    g_calls = 0;
    g_allocations = 0;
    auto started = std::chrono::steady_clock::now();
    for (auto _ : state) {
        uint32_t length = static_cast<uint32_t>(response.size());
        uint32_t sw = 0;
        int32_t rc = BRIQTransmit(h, apdu.data(), static_cast<uint32_t>(apdu.size()), 0,
                                  response.data(), &length, &sw);
        if (rc != BRIQ_OK || sw != 0x9000) {
            state.SkipWithError(("transmit failed: " + std::to_string(rc)).c_str());
            break;
        }
        benchmark::DoNotOptimize(length);
    }
    PlatformResetCalls();
    double n = static_cast<double>(state.iterations());
    state.counters["platform_calls"] = n > 0 ? g_calls / n : 0;
    state.counters["allocations"] = n > 0 ? g_allocations / n : 0;
    state.counters["tick_ratio"] =
        benchmark::Counter(n / 1000.0, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    BRIQDisconnectDev(h);
    DetachSimCard(drive);
}

void RegisterAll() {
    for (const Card& card : kCards) {
        benchmark::RegisterBenchmark((std::string("challenge/") + card.name).c_str(),
                                     [card](benchmark::State& s) { RoundTrip(s, card, 0); })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark((std::string("echo200/") + card.name).c_str(),
                                     [card](benchmark::State& s) { RoundTrip(s, card, 200); })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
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
