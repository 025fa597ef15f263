// SPDX-License-Identifier: BSD-3-Clause
// Library load and unload, the allocator and the sequence counter.
#include "frame.h"

LibraryState g_library;

void SetLibraryErrorMode() {
    osSetErrorMode(LIBRARY_ERROR_MODE);
}

void LibraryAttach() {
    if (!g_library.allocatorLockReady) {
        osInitializeCriticalSection(&g_library.allocatorLock);
        g_library.allocatorLockReady = 1;
    }
    // Without a performance counter the frequency stays 0 and the poll tick
    // sleeps instead of spinning.
    g_library.counterFrequency = 0;
    LARGE_INTEGER frequency;
    frequency.QuadPart = 0;
    osQueryPerformanceFrequency(&frequency);
    g_library.counterFrequency = frequency.QuadPart;
    SetLibraryErrorMode();
    osCoInitialize(nullptr);
    if (!g_library.registryLockReady) {
        osInitializeCriticalSection(&g_library.registryLock);
        g_library.registryLockReady = 1;
    }
    g_library.processId = osGetCurrentProcessId();
}

void LibraryDetach() {
    // Devices still connected stay as they are: the application disconnects
    // them before it unloads the library.
    osCoUninitialize();
    if (g_library.registryLockReady) {
        osDeleteCriticalSection(&g_library.registryLock);
        g_library.registryLockReady = 0;
    }
    if (g_library.allocatorLockReady) {
        osDeleteCriticalSection(&g_library.allocatorLock);
        g_library.allocatorLockReady = 0;
    }
}

namespace {

constexpr uintptr_t kBlockAlignment = 512;

}  // namespace

void* AllocZeroed(uint32_t size) {
    // The heap pointer is kept just below the aligned block for FreeBlock.
    size_t total = static_cast<size_t>(size) + kBlockAlignment + sizeof(void*);
    if (total < size) {
        return nullptr;
    }
    LibraryLockHold hold(g_library.allocatorLock);
    void* raw = osMalloc(total);
    void* block = nullptr;
    if (raw != nullptr) {
        uintptr_t start = reinterpret_cast<uintptr_t>(raw) + sizeof(void*);
        uintptr_t aligned = (start + kBlockAlignment - 1) & ~(kBlockAlignment - 1);
        block = reinterpret_cast<void*>(aligned);
        reinterpret_cast<void**>(block)[-1] = raw;
        memset(block, 0, size);
    }
    return block;
}

void FreeBlock(void* block) {
    LibraryLockHold hold(g_library.allocatorLock);
    if (block != nullptr) {
        osFree(reinterpret_cast<void**>(block)[-1]);
    }
}

uint16_t NextSequence() {
    LibraryLockHold hold(g_library.registryLock);
    g_library.sequence = (g_library.sequence + 1) & 0xFFFF;
    return static_cast<uint16_t>(g_library.sequence);
}

int DeliverSized(const void* data, uint32_t size, void* buffer, uint32_t* length) {
    if (buffer == nullptr) {
        *length = size;
        return BRIQ_OK;
    }
    uint32_t capacity = *length;
    *length = size;
    if (capacity < size) {
        return BRIQ_ERR_BUFFER_TOO_SMALL;
    }
    memcpy(buffer, data, size);
    return BRIQ_OK;
}
