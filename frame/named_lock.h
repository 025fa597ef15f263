// SPDX-License-Identifier: BSD-3-Clause
// Named cross-process locks: one mutex per drive and purpose, shared by every
// process of the logon that uses the library.
#ifndef KOLV_FRAME_NAMED_LOCK_H
#define KOLV_FRAME_NAMED_LOCK_H

#include <stdint.h>

#include "platform/platform.h"

// Lock names are a prefix followed directly by the drive name, upper-cased.
#define CREATE_FILE_LOCK_PREFIX "BRIQ_CREATE_FILE_MUTEX_F8901D84B57D"
#define CARD_LOCK_PREFIX "BRIQ_COS_MUTEX_F8901D84B57D"
#define TRANSACTION_LOCK_PREFIX "BRIQ_SD_DEV_OP_MUTEX_F8901D84B57D"

// Size of the buffers lock names are built in.
#define LOCK_NAME_SIZE 80

// Writes prefix + driveName into name (LOCK_NAME_SIZE bytes, zero-filled
// first). BRIQ_ERR_INVALID_PARAMETER when an argument is null or the name
// does not fit.
int BuildLockName(const char* prefix, const char* driveName, char* name);

// Takes the named lock, waiting timeoutMs (callers pass INFINITE). On success
// *lockHandle owns the lock. On failure the result is a library code or a raw
// Win32 error, and *lockHandle is left unwritten, null, or a handle that does
// not own the lock; the caller gives any non-null handle to ReleaseNamedLock.
int AcquireNamedLock(const char* name, uint32_t timeoutMs, HANDLE* lockHandle);

// Gives up ownership and closes the handle; null is ignored. For locks that
// the calling thread took within the same call.
void ReleaseNamedLock(HANDLE lockHandle);

// Gives up this thread's ownership of a lock that was taken earlier, perhaps
// on another thread, and keeps the handle open. A lock whose owning thread
// ended without releasing it is abandoned: this thread takes it over and gives
// it up. BRIQ_OK (also for null), else the raw Win32 error of the release
// (ERROR_NOT_OWNER while another thread owns the lock); never waits.
int ReleaseOwnedLock(HANDLE lockHandle);

#endif  // KOLV_FRAME_NAMED_LOCK_H
