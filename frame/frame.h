// SPDX-License-Identifier: BSD-3-Clause
// Process-wide services every layer uses: library state, result codes that
// never leave the library, the zero-filling allocator and the command
// sequence counter.
#ifndef KOLV_FRAME_FRAME_H
#define KOLV_FRAME_FRAME_H

#include <stdint.h>

#include "briq.h"
#include "platform/platform.h"
#include "platform/thread_safety.h"

// The multi-sector readers' "still incomplete" answer; the transmit exports
// turn it into recovery commands or BRIQ_ERR_FAILED, so no export returns it.
#define BRIQ_ERR_CARD_BUSY 0x0FFF0001

// The error mode every export sets: fail critical errors, no fault box, no
// open-file error box.
#define LIBRARY_ERROR_MODE 0x8003u

struct DeviceRecord;

// A critical section as clang's thread-safety analysis sees a lock: the
// Win32 type cannot carry the attributes, this record of it can. It is still
// a CRITICAL_SECTION, handed to the Win32 calls as one.
struct KOLV_CAPABILITY("mutex") LibraryLock : CRITICAL_SECTION {
    void Enter() KOLV_ACQUIRE() { osEnterCriticalSection(this); }
    void Leave() KOLV_RELEASE() { osLeaveCriticalSection(this); }
};

// Holds a library lock for one scope.
class KOLV_SCOPED_CAPABILITY LibraryLockHold {
  public:
    explicit LibraryLockHold(LibraryLock& lock) KOLV_ACQUIRE(lock) : lock_(lock) { lock_.Enter(); }
    ~LibraryLockHold() KOLV_RELEASE() { lock_.Leave(); }
    LibraryLockHold(const LibraryLockHold&) = delete;
    LibraryLockHold& operator=(const LibraryLockHold&) = delete;

  private:
    LibraryLock& lock_;
};

// The registry lock also guards the command sequence and the admitted I/O
// areas of volume handles (channel/sector_io.cpp). Blocks are allocated and
// freed under it, so it comes before the allocator lock.
struct LibraryState {
    DWORD processId;
    LONGLONG counterFrequency;  // 0: no performance counter
    // last sequence number handed out (16 bits used)
    uint32_t sequence KOLV_GUARDED_BY(registryLock);
    LibraryLock registryLock KOLV_ACQUIRED_BEFORE(allocatorLock);
    int registryLockReady;
    LibraryLock allocatorLock;
    int allocatorLockReady;
    DeviceRecord* devices KOLV_GUARDED_BY(registryLock);  // head of the device registry
};

extern LibraryState g_library;

// Load and unload steps; the platform's library entry point calls them.
void LibraryAttach();
void LibraryDetach();

// Sets the process error mode to LIBRARY_ERROR_MODE; the previous mode is not
// restored.
void SetLibraryErrorMode();

// A zero-filled block of size bytes, or null. Blocks are aligned to 512 bytes
// so they can be handed to unbuffered sector I/O as they are.
void* AllocZeroed(uint32_t size) KOLV_EXCLUDES(g_library.allocatorLock);
// Releases a block of AllocZeroed; null is accepted.
void FreeBlock(void* block) KOLV_EXCLUDES(g_library.allocatorLock);

// The next command sequence number: 1, 2, ..., 65535, 0, 1, ...
uint16_t NextSequence() KOLV_EXCLUDES(g_library.registryLock);

// Whether a handle argument is unusable: null or INVALID_HANDLE_VALUE.
inline bool IsBadHandle(HANDLE handle) {
    return handle == nullptr || handle == INVALID_HANDLE_VALUE;
}

// The size-query rule of every variable-size output: buffer null only asks
// for the size; otherwise *length (the capacity) receives the size in every
// case and a capacity below it gives BRIQ_ERR_BUFFER_TOO_SMALL with the buffer
// untouched.
int DeliverSized(const void* data, uint32_t size, void* buffer, uint32_t* length);

#endif  // KOLV_FRAME_FRAME_H
