// SPDX-License-Identifier: BSD-3-Clause
// The library's per-drive locks for drives on host media: held on the card's
// own files instead of in the caller's lock directory (see card_mutex.cpp).
#ifndef KOLV_POSIX_CARD_MUTEX_H
#define KOLV_POSIX_CARD_MUTEX_H

#include <pthread.h>
#include <sys/types.h>
#include <time.h>

#include "win32.h"

// One of the three per-drive locks of one card, in this process.
struct PosixCardMutex;

// The card lock behind a mutex name, or null when the name is not one of the
// library's per-drive lock names, its drive is not on host media, or this
// process can open none of the card's files: such a name keeps the lock file
// of sync.cpp. The create-file lock's name looks the drive up again (a
// connect begins with it); the other two reuse what the last look found.
// Each result is given back with PosixCardMutexClosed.
PosixCardMutex* PosixCardMutexFor(const char* name);

// WaitForSingleObject and ReleaseMutex of such a lock (the same results).
DWORD PosixCardMutexWait(PosixCardMutex* mutex, DWORD timeoutMs);
BOOL PosixCardMutexRelease(PosixCardMutex* mutex);
// The handle that PosixCardMutexFor's result was opened for is gone.
void PosixCardMutexClosed(PosixCardMutex* mutex);

// A card keeps its files open while a lock handle or a file handle of it
// lives and while one of its locks is held, and no longer, so that the
// medium can be unmounted once the last program disconnects. files.cpp calls
// these for every host file it opens (fd) and closes (the token; null when
// the file is none of a known card's).
void* PosixCardFileOpened(int fd);
void PosixCardFileClosed(void* token);

// Shared with sync.cpp, which defines them: a recursive robust mutex (shared
// between processes or private to this one), the calling thread's kernel id
// (a fork child's thread asks again), the CLOCK_REALTIME deadline of a
// finite wait, and lock files.
void PosixInitRobustMutex(pthread_mutex_t* mutex, bool shared);
// The lock file of a mutex name (null when refused, the reason reported),
// and its WaitForSingleObject and ReleaseMutex: a card lock that finds none
// of the card's files left holds this instead.
void* PosixLockFileOf(const char* name);
DWORD PosixLockFileWait(void* lock, DWORD timeoutMs);
BOOL PosixLockFileRelease(void* lock);
pid_t PosixThreadId();
struct timespec PosixWaitDeadline(DWORD timeoutMs);

#endif  // KOLV_POSIX_CARD_MUTEX_H
