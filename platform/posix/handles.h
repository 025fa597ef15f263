// SPDX-License-Identifier: BSD-3-Clause
// The stand-in's handle table. A HANDLE is an opaque number naming a slot and
// its generation, so a closed handle is recognised even after its slot is
// reused. Objects are reference-counted: CloseHandle on one thread while
// another still works with the object (a long wait, a transfer) defers the
// destruction until that work ends.
#ifndef KOLV_POSIX_HANDLES_H
#define KOLV_POSIX_HANDLES_H

#include "lock.h"
#include "win32.h"

// Guards the table (handles.cpp).
extern PosixMutex g_tableLock;

enum PosixHandleKind {
    kHandleAny = 0,
    kHandleMutex = 1,
    kHandleFile = 2,
    kHandleFind = 3,
    kHandleModule = 4,
    kHandleWindow = 5,
    kHandleTimer = 6,
};

typedef void (*PosixDestroyFn)(void* object);

// A new handle owning object (destroy is called when the last reference ends),
// or null with ERROR_NOT_ENOUGH_MEMORY when the table is full; destroy is then
// called at once.
HANDLE PosixHandleCreate(int kind, void* object, PosixDestroyFn destroy);

// The object behind handle, with one reference taken, or null with
// ERROR_INVALID_HANDLE when the handle is not open or of another kind
// (kHandleAny accepts every kind). Every success is paired with
// PosixHandleRelease.
void* PosixHandleAcquire(HANDLE handle, int kind);
void PosixHandleRelease(HANDLE handle);

// Removes the handle from the table (the object lives on until its last
// reference ends). FALSE with ERROR_INVALID_HANDLE when it is not open.
BOOL PosixHandleClose(HANDLE handle);

// The kind of an open handle, or kHandleAny (0) when it is not open; sets no
// error.
int PosixHandleKindOf(HANDLE handle);

// WaitForSingleObject on a kHandleTimer handle (clock.cpp).
DWORD PosixWaitTimer(HANDLE timer, DWORD timeoutMs);

// Number of open handles, for leak checks in tests.
int PosixHandleCount();

#endif  // KOLV_POSIX_HANDLES_H
