// SPDX-License-Identifier: BSD-3-Clause
// Between the shell's change-notify registrations (shell.cpp) and the drive
// watcher that feeds them (drive_watch.cpp).
#ifndef KOLV_POSIX_SHELL_H
#define KOLV_POSIX_SHELL_H

#include "handles.h"
#include "lock.h"
#include "win32.h"

// Guards the registrations (shell.cpp). Taken after the watcher's locks and
// before a window's own lock; see drive_watch.cpp for the order.
extern PosixMutex g_shellLock KOLV_ACQUIRED_BEFORE(g_tableLock);

// The shell events of the change notifications (lParam of the message).
constexpr LONG kShellMediaInserted = 0x20;
constexpr LONG kShellMediaRemoved = 0x40;
constexpr LONG kShellDriveRemoved = 0x80;
constexpr LONG kShellDriveAdded = 0x100;

// shell.cpp: whether any registration exists, and the posting of one event
// of a drive ('A'..'Z') to every registration that asked for it.
// A record is posted while g_shellLock is held, so that once a registration
// is gone (ChangeNotifyDeregister returned) no record of it is sent.
bool PosixShellHasRegistrations() KOLV_EXCLUDES(g_shellLock);
void PosixShellPostEvent(char letter, LONG event) KOLV_EXCLUDES(g_shellLock);

// Around fork, from the watcher's fork handlers: the registrations' lock is
// taken before fork and let go after it in both processes; the child forgets
// every registration of the parent (its watcher is not there).
void PosixShellBeforeFork() KOLV_ACQUIRE(g_shellLock);
void PosixShellAfterFork(bool child) KOLV_RELEASE(g_shellLock);

// drive_watch.cpp: starts the watcher when the first registration appears and
// stops it (waiting for it to end, which no drive can delay) after the last
// one went. Called after every registration change, outside the shell's lock.
// False when the watcher was needed and could not start (no descriptor or
// thread left); nothing of it is left then.
bool PosixDriveWatchUpdate() KOLV_EXCLUDES(g_shellLock);
// The in-process drive map changed: the watcher looks at once.
void PosixDriveWatchMapChanged();

#endif  // KOLV_POSIX_SHELL_H
