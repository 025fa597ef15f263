// SPDX-License-Identifier: BSD-3-Clause
// The stand-in's view of Win32 drive letters (see README.md, "Drive map").
#ifndef KOLV_POSIX_DRIVES_H
#define KOLV_POSIX_DRIVES_H

#include <limits.h>

#include "testing.h"
#include "win32.h"

struct PosixDrive {
    char letter;   // upper case
    bool hasRoot;  // root names the directory that is the drive's root
    bool hasRaw;   // raw names the raw volume
    char root[PATH_MAX];
    char raw[PATH_MAX];
    int type;             // DRIVE_*, or -1 when it has to be derived
    char fileSystem[32];  // empty when it has to be derived
    bool noMedia;
    const PosixMediumOps* medium;  // a model serves the drive's I/O
    void* mediumContext;
};

// Looks up a letter ('a'..'z' or 'A'..'Z'); false when the drive is absent.
bool PosixFindDrive(char letter, PosixDrive* drive);

// The letter of a path that starts "X:" (also "\\.\X:"), or 0.
char PosixPathDriveLetter(const char* path);

// Around fork, from the watcher's fork handlers: the in-process map's lock is
// taken before fork and let go after it in both processes.
void PosixDrivesBeforeFork();
void PosixDrivesAfterFork(bool child);

#endif  // KOLV_POSIX_DRIVES_H
