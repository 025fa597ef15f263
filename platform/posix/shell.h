// Between the shell's change-notify registrations (shell.cpp) and the drive
// watcher that feeds them (drive_watch.cpp).
#ifndef KOLV_POSIX_SHELL_H
#define KOLV_POSIX_SHELL_H

#include "win32.h"

// The shell events of the change notifications (lParam of the message).
constexpr LONG kShellMediaInserted = 0x20;
constexpr LONG kShellMediaRemoved = 0x40;
constexpr LONG kShellDriveRemoved = 0x80;
constexpr LONG kShellDriveAdded = 0x100;

// shell.cpp: whether any registration exists, and the posting of one event
// of a drive ('A'..'Z') to every registration that asked for it.
bool PosixShellHasRegistrations();
void PosixShellPostEvent(char letter, LONG event);

// drive_watch.cpp: starts the watcher when the first registration appears and
// stops it (waiting for it to end) after the last one went. Called after every
// registration change, outside the shell's lock.
void PosixDriveWatchUpdate();
// The in-process drive map changed: the watcher looks at once.
void PosixDriveWatchMapChanged();

#endif  // KOLV_POSIX_SHELL_H
