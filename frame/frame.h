// Process-wide services every layer uses: library state, result codes that
// never leave the library, the zero-filling allocator and the command
// sequence counter.
#ifndef KOLV_FRAME_FRAME_H
#define KOLV_FRAME_FRAME_H

#include <stdint.h>

#include "briq.h"
#include "platform/platform.h"

// The multi-sector readers' "still incomplete" answer; the transmit exports
// turn it into recovery commands or BRIQ_ERR_FAILED, so no export returns it.
#define BRIQ_ERR_CARD_BUSY 0x0FFF0001

// The error mode every export sets: fail critical errors, no fault box, no
// open-file error box.
#define LIBRARY_ERROR_MODE 0x8003u

struct DeviceRecord;

struct LibraryState {
    DWORD processId;
    LONGLONG counterFrequency;  // 0: no performance counter
    uint32_t sequence;          // last sequence number handed out (16 bits used)
    CRITICAL_SECTION registryLock;
    int registryLockReady;
    CRITICAL_SECTION allocatorLock;
    int allocatorLockReady;
    DeviceRecord* devices;  // head of the device registry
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
void* AllocZeroed(uint32_t size);
// Releases a block of AllocZeroed; null is accepted.
void FreeBlock(void* block);

// The next command sequence number: 1, 2, ..., 65535, 0, 1, ...
uint16_t NextSequence();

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
