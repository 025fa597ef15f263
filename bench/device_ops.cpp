// What connecting, listing and the named locks cost, against the in-process
// simulated card on the real clock.
#include <benchmark/benchmark.h>

#include <string>

#include "briq.h"
#include "frame/named_lock.h"
#include "support/sim_drive.h"

namespace {

void NamedLock(benchmark::State& state) {
    char name[LOCK_NAME_SIZE];
    // The name is built once, outside the loop, so that only taking and releasing the lock is
    // timed.
    BuildLockName(CARD_LOCK_PREFIX, "BENCH:", name);
    for (auto _ : state) {
        HANDLE lock = nullptr;
        if (AcquireNamedLock(name, INFINITE, &lock) != BRIQ_OK) {
            state.SkipWithError("lock failed");
            break;
        }
        ReleaseNamedLock(lock);
    }
}
BENCHMARK(NamedLock)->Unit(benchmark::kMicrosecond);

// The card stays attached for the whole run, and each iteration opens and closes a handle of its
// own, so the time covers the pair. A failed connect leaves the loop but still reaches the detach.
void ConnectDisconnect(benchmark::State& state) {
    briqsim::MediumConfig config = SimConfig(briqsim::MakeCardState(true, 0, 0));
    SimDrive* drive = AttachSimCard('E', config);
    for (auto _ : state) {
        BRIQ_HANDLE h = nullptr;
        if (BRIQConnectDev("E:", &h) != BRIQ_OK) {
            state.SkipWithError("connect failed");
            break;
        }
        BRIQDisconnectDev(h);
    }
    DetachSimCard(drive);
}
// Measured by the wall clock, because time spent waiting would not show in CPU time.
BENCHMARK(ConnectDisconnect)->Unit(benchmark::kMillisecond)->UseRealTime();

void ListDevs(benchmark::State& state) {
    SimDrive* drives[3];
    for (int i = 0; i < 3; ++i) {
        // Takes the drive letters E, F and G.
        drives[i] = AttachSimCard(static_cast<char>('E' + i),
                                  SimConfig(briqsim::MakeCardState(true, 0, 0)));
    }
    for (auto _ : state) {
        char list[64];
        // Passed by address, so the capacity is set again before each call.
        uint32_t size = sizeof list;
        int32_t count = 0;
        // Any count other than the three attached cards ends the run, since its time would
        // describe a different amount of work.
        if (BRIQListDevs(list, &size, &count) != BRIQ_OK || count != 3) {
            state.SkipWithError("list failed");
            break;
        }
    }
    for (SimDrive* d : drives) {
        DetachSimCard(d);
    }
}
BENCHMARK(ListDevs)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
