// SPDX-License-Identifier: BSD-3-Clause
#include "faults.h"

#include <stdlib.h>

#include <atomic>

#include "platform/platform.h"

namespace {

std::atomic<int> g_count{0};
std::atomic<int> g_live{0};
std::atomic<int> g_failAt{0};
std::atomic<bool> g_persist{false};

void* CountingMalloc(size_t size) {
    int n = ++g_count;
    int failAt = g_failAt.load();
    // With failAt 3 the third call fails, and with persist the fourth and later ones too; 0 fails
    // none. Failed calls raise g_count but not g_live.
    if (failAt > 0 && (n == failAt || (g_persist.load() && n > failAt))) {
        return nullptr;
    }
    void* p = malloc(size);
    if (p != nullptr) {
        ++g_live;
    }
    return p;
}

void CountingFree(void* p) {
    if (p != nullptr) {
        --g_live;
    }
    free(p);
}

void Install(int failAt, bool persist) {
    g_count = 0;
    g_live = 0;
    g_failAt = failAt;
    g_persist = persist;
    PlatformSetCall("malloc", reinterpret_cast<PlatformFn>(&CountingMalloc));
    PlatformSetCall("free", reinterpret_cast<PlatformFn>(&CountingFree));
}

}  // namespace

void FailAllocationAt(int n, bool persist) {
    Install(n, persist);
}

void CountAllocations() {
    Install(0, false);
}

int AllocationCount() {
    return g_count.load();
}

int LiveAllocations() {
    return g_live.load();
}

void StopAllocationFaults() {
    PlatformSetCall("malloc", nullptr);
    PlatformSetCall("free", nullptr);
}
