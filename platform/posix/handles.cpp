/*
 * Maps opaque handle values to objects through a fixed array of slots, with one mutex guarding the
 * array and the open count. Creation fills a free slot and gives it one reference for the table;
 * acquiring adds one, releasing or closing drops one through DropLocked, and the drop to zero
 * frees the slot. Acquire, close and the kind query go through Decode, which rejects a value whose
 * slot is closed or at another generation. Destroy callbacks run after the mutex is unlocked, so
 * they may call back into the table.
 */
#include "handles.h"

#include <pthread.h>

namespace {

constexpr int kSlots = 4095;  // slot + 1 fits in 12 bits
// Nineteen generation bits above twelve index bits keep a handle value within 31 bits, so none
// equals INVALID_HANDLE_VALUE.
constexpr uintptr_t kGenerationMask = 0x7FFFF;

struct Slot {
    int kind;  // 0 when free
    uint32_t generation;
    int refs;  // the table's own reference plus one per acquisition
    // Cleared by close while refs may still be above zero; the slot is not reusable until kind
    // returns to 0.
    bool open;
    void* object;
    PosixDestroyFn destroy;
};

pthread_mutex_t g_tableLock = PTHREAD_MUTEX_INITIALIZER;
Slot g_slots[kSlots];
int g_openCount = 0;

uintptr_t Encode(int slot, uint32_t generation) {
    // Slot 0 at generation 1 gives 0x1001; the added 1 keeps the low twelve bits nonzero, so no
    // handle is null.
    return ((generation & kGenerationMask) << 12) | static_cast<uintptr_t>(slot + 1);
}

// The slot of an open handle, or -1. Caller holds the table lock.
int Decode(HANDLE handle) {
    uintptr_t value = reinterpret_cast<uintptr_t>(handle);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
        return -1;
    }
    uintptr_t index = value & 0xFFF;
    if (index == 0 || index > kSlots) {
        return -1;
    }
    int slot = static_cast<int>(index - 1);
    const Slot& s = g_slots[slot];
    if (s.kind == 0 || !s.open || Encode(slot, s.generation) != value) {
        return -1;
    }
    return slot;
}

// Drops one reference; returns the object to destroy when it was the last.
void DropLocked(int slot, void** object, PosixDestroyFn* destroy) {
    Slot& s = g_slots[slot];
    *object = nullptr;
    *destroy = nullptr;
    if (--s.refs == 0) {
        *object = s.object;
        *destroy = s.destroy;
        s.kind = 0;
        s.object = nullptr;
        s.destroy = nullptr;
    }
}

}  // namespace

HANDLE PosixHandleCreate(int kind, void* object, PosixDestroyFn destroy) {
    pthread_mutex_lock(&g_tableLock);
    for (int i = 0; i < kSlots; ++i) {
        Slot& s = g_slots[i];
        if (s.kind == 0) {
            s.kind = kind;
            s.generation = (s.generation + 1) & kGenerationMask;
            s.refs = 1;
            s.open = true;
            s.object = object;
            s.destroy = destroy;
            ++g_openCount;
            HANDLE handle = reinterpret_cast<HANDLE>(Encode(i, s.generation));
            pthread_mutex_unlock(&g_tableLock);
            return handle;
        }
    }
    pthread_mutex_unlock(&g_tableLock);
    if (destroy != nullptr) {
        destroy(object);
    }
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
}

void* PosixHandleAcquire(HANDLE handle, int kind) {
    pthread_mutex_lock(&g_tableLock);
    int slot = Decode(handle);
    if (slot < 0 || (kind != kHandleAny && g_slots[slot].kind != kind)) {
        pthread_mutex_unlock(&g_tableLock);
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    ++g_slots[slot].refs;
    void* object = g_slots[slot].object;
    pthread_mutex_unlock(&g_tableLock);
    return object;
}

// Uses only the index bits, because after a close Decode would refuse the handle while acquired
// references still have to be dropped. The caller must hold such a reference, which also keeps the
// slot from being reused.
void PosixHandleRelease(HANDLE handle) {
    uintptr_t index = reinterpret_cast<uintptr_t>(handle) & 0xFFF;
    if (index == 0 || index > kSlots) {
        return;
    }
    void* object;
    PosixDestroyFn destroy;
    pthread_mutex_lock(&g_tableLock);
    DropLocked(static_cast<int>(index - 1), &object, &destroy);
    pthread_mutex_unlock(&g_tableLock);
    if (destroy != nullptr) {
        destroy(object);
    }
}

BOOL PosixHandleClose(HANDLE handle) {
    pthread_mutex_lock(&g_tableLock);
    int slot = Decode(handle);
    if (slot < 0) {
        pthread_mutex_unlock(&g_tableLock);
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Once open is false a second close fails in Decode, so the table's own reference is dropped
    // only once.
    g_slots[slot].open = false;
    --g_openCount;
    void* object;
    PosixDestroyFn destroy;
    DropLocked(slot, &object, &destroy);
    pthread_mutex_unlock(&g_tableLock);
    if (destroy != nullptr) {
        destroy(object);
    }
    return TRUE;
}

int PosixHandleKindOf(HANDLE handle) {
    pthread_mutex_lock(&g_tableLock);
    int slot = Decode(handle);
    int kind = slot < 0 ? kHandleAny : g_slots[slot].kind;
    pthread_mutex_unlock(&g_tableLock);
    return kind;
}

int PosixHandleCount() {
    pthread_mutex_lock(&g_tableLock);
    int count = g_openCount;
    pthread_mutex_unlock(&g_tableLock);
    return count;
}

BOOL WINAPI CloseHandle(HANDLE handle) {
    return PosixHandleClose(handle);
}
