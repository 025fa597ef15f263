// SPDX-License-Identifier: BSD-3-Clause
#include "handles.h"

// A leaf: nothing else is taken while it is held (destroy functions run
// after it is let go).
PosixMutex g_tableLock;

namespace {

// Decode takes an index of 1 to 4095 and refuses 0, so slot 0 is stored as index 1.
constexpr int kSlots = 4095;  // slot + 1 fits in 12 bits
// 19 bits of generation above 12 bits of index keep a handle within 31 bits, so it can't equal
// INVALID_HANDLE_VALUE.
constexpr uintptr_t kGenerationMask = 0x7FFFF;

struct Slot {
    int kind;  // 0 when free
    // Survives the freeing of the slot; the next creation counts on from it, which makes old
    // handles stale.
    uint32_t generation;
    int refs;  // the table's own reference plus one per acquisition
    bool open;
    void* object;
    PosixDestroyFn destroy;
};

Slot g_slots[kSlots] KOLV_GUARDED_BY(g_tableLock);
// Counts slots with open set; a closed slot still held by an acquisition is not included.
int g_openCount KOLV_GUARDED_BY(g_tableLock) = 0;

// Slot 0 at generation 1 gives 0x1001; the same slot reused at generation 2 gives 0x2001.
uintptr_t Encode(int slot, uint32_t generation) {
    return ((generation & kGenerationMask) << 12) | static_cast<uintptr_t>(slot + 1);
}

// The slot of an open handle, or -1.
int Decode(HANDLE handle) KOLV_REQUIRES(g_tableLock) {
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
    // Encoding the slot again compares the whole value, so an old generation or stray high bits
    // fail too.
    if (s.kind == 0 || !s.open || Encode(slot, s.generation) != value) {
        return -1;
    }
    return slot;
}

// Drops one reference; returns the object to destroy when it was the last.
void DropLocked(int slot, void** object, PosixDestroyFn* destroy) KOLV_REQUIRES(g_tableLock) {
    Slot& s = g_slots[slot];
    *object = nullptr;
    *destroy = nullptr;
    // The destroy function is handed back, not called, because the caller still holds g_tableLock.
    if (--s.refs == 0) {
        *object = s.object;
        *destroy = s.destroy;
        s.kind = 0;
        s.object = nullptr;
        s.destroy = nullptr;
    }
}

}  // namespace

// Takes the first free slot. kind must not be 0, or the slot would still count as free.
HANDLE PosixHandleCreate(int kind, void* object, PosixDestroyFn destroy)
    KOLV_EXCLUDES(g_tableLock) {
    g_tableLock.Lock();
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
            g_tableLock.Unlock();
            return handle;
        }
    }
    g_tableLock.Unlock();
    if (destroy != nullptr) {
        destroy(object);
    }
    // Set after destroy has run, so that nothing destroy does can replace this error.
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
}

void* PosixHandleAcquire(HANDLE handle, int kind) KOLV_EXCLUDES(g_tableLock) {
    g_tableLock.Lock();
    int slot = Decode(handle);
    if (slot < 0 || (kind != kHandleAny && g_slots[slot].kind != kind)) {
        g_tableLock.Unlock();
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // This reference keeps the slot from being freed or reused, so the object stays valid after
    // the unlock until PosixHandleRelease.
    ++g_slots[slot].refs;
    void* object = g_slots[slot].object;
    g_tableLock.Unlock();
    return object;
}

void PosixHandleRelease(HANDLE handle) KOLV_EXCLUDES(g_tableLock) {
    // Decode would refuse a handle closed since it was acquired, so only the index is used. That
    // is enough because the caller's own reference pins the slot; call this exactly once per
    // successful acquire.
    uintptr_t index = reinterpret_cast<uintptr_t>(handle) & 0xFFF;
    if (index == 0 || index > kSlots) {
        return;
    }
    void* object;
    PosixDestroyFn destroy;
    g_tableLock.Lock();
    DropLocked(static_cast<int>(index - 1), &object, &destroy);
    g_tableLock.Unlock();
    if (destroy != nullptr) {
        destroy(object);
    }
}

BOOL PosixHandleClose(HANDLE handle) KOLV_EXCLUDES(g_tableLock) {
    g_tableLock.Lock();
    int slot = Decode(handle);
    if (slot < 0) {
        g_tableLock.Unlock();
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Cleared before the drop, so a second close fails in Decode and the table's reference is
    // given up only once.
    g_slots[slot].open = false;
    --g_openCount;
    void* object;
    PosixDestroyFn destroy;
    DropLocked(slot, &object, &destroy);
    g_tableLock.Unlock();
    // Null while acquisitions remain; the last PosixHandleRelease then destroys the object.
    if (destroy != nullptr) {
        destroy(object);
    }
    return TRUE;
}

int PosixHandleKindOf(HANDLE handle) KOLV_EXCLUDES(g_tableLock) {
    g_tableLock.Lock();
    int slot = Decode(handle);
    int kind = slot < 0 ? kHandleAny : g_slots[slot].kind;
    g_tableLock.Unlock();
    return kind;
}

int PosixHandleCount() KOLV_EXCLUDES(g_tableLock) {
    g_tableLock.Lock();
    int count = g_openCount;
    g_tableLock.Unlock();
    return count;
}

BOOL WINAPI CloseHandle(HANDLE handle) {
    return PosixHandleClose(handle);
}
