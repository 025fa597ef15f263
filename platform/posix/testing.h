// SPDX-License-Identifier: BSD-3-Clause
// Controls of the stand-in that only tests and tools use: the virtual clock,
// the in-process drive map, the error mode read-back and leak counters.
#ifndef KOLV_POSIX_TESTING_H
#define KOLV_POSIX_TESTING_H

#include "win32.h"

// --- Clock -----------------------------------------------------------------
// The performance counter runs at 10 MHz (100 ns per count), as on Windows.
// On the virtual clock nothing waits for real: Sleep(ms) advances the clock
// by ms, and every QueryPerformanceCounter call returns the clock and then
// advances it by the read step (so a loop spinning on the counter ends).
void PosixClockSetVirtual(bool enable);
bool PosixClockIsVirtual();
// Read step in microseconds (default 250). Must be at least 1.
void PosixClockSetReadStep(uint64_t microseconds);
void PosixClockAdvance(uint64_t microseconds);
// Current time in microseconds: virtual time when the virtual clock is on,
// else a monotonic real clock.
uint64_t PosixClockNowUs();
// Total milliseconds passed to Sleep and number of Sleep calls since the last
// reset, on either clock.
uint64_t PosixClockSleptMs();
uint64_t PosixClockSleepCalls();
void PosixClockResetCounters();
// Makes QueryPerformanceFrequency report no counter (FALSE, frequency 0).
void PosixClockSetNoCounter(bool noCounter);

// --- Process ---------------------------------------------------------------
UINT PosixGetErrorMode();
// Number of CoInitialize calls minus CoUninitialize calls.
int PosixComInitCount();
// Version that GetVersionExA reports (default 6.1.7601).
void PosixSetVersion(DWORD major, DWORD minor, DWORD build);

// --- Drives ----------------------------------------------------------------
// A medium whose file and raw-volume I/O go to a model (the simulated card)
// instead of the host. Every call returns a Win32 error code (0 = success).
// name is a path below the drive's root with '\' separators, e.g. "KOLV_IO.CRD".
struct PosixMediumOps {
    // attributes: FILE_ATTRIBUTE_* bits a newly created file gets.
    DWORD(*openFile)
    (void* context, const char* name, DWORD disposition, DWORD attributes, void** file);
    DWORD (*openVolume)(void* context, void** file);
    DWORD(*read)
    (void* context, void* file, uint64_t offset, void* buffer, DWORD size, DWORD* done);
    DWORD(*write)
    (void* context, void* file, uint64_t offset, const void* data, DWORD size, DWORD* done);
    DWORD (*size)(void* context, void* file, uint64_t* size);
    void (*close)(void* context, void* file);
    // ERROR_FILE_NOT_FOUND when the file does not exist.
    DWORD (*getAttributes)(void* context, const char* name, DWORD* attributes);
    DWORD (*setAttributes)(void* context, const char* name, DWORD attributes);
    DWORD (*deleteFile)(void* context, const char* name);
};

// A drive of the in-process map. root: host directory that is the drive's
// root, or null; raw: host path of the raw volume (image file or block
// device), or null; type: DRIVE_* or -1 to derive it; fileSystem: the
// file-system name, or null to derive it; noMedia: volume queries fail;
// medium: when set, the drive's files and raw volume are the model's (root and
// raw are then not used).
struct PosixDriveSpec {
    const char* root;
    const char* raw;
    int type;
    const char* fileSystem;
    bool noMedia;
    const PosixMediumOps* medium = nullptr;
    void* mediumContext = nullptr;
};

// Switches to an in-process drive map (empty apart from C:) and defines or
// replaces one letter of it; entry null removes the letter. The in-process map
// wins over BRIQ_DOSDEVICES until PosixDriveMapReset.
void PosixDriveMapSet(char letter, const PosixDriveSpec* entry);
// Back to the drive map of the environment (BRIQ_DOSDEVICES or the mount
// table), and the default system directory.
void PosixDriveMapReset();
// The system directory reported by GetSystemDirectoryA (default
// "C:\WINDOWS\system32"); null restores the default.
void PosixSetSystemDirectory(const char* path);

// --- Shell notifications ---------------------------------------------------
// A window is an opaque handle with a message queue. The shell's change
// notifications (registered through ordinal 2 of "Shell32.dll") post the
// registered message with wParam = the drive letter ('E') and lParam = the
// event (SHCNE_DRIVEADD 0x100, SHCNE_DRIVEREMOVED 0x80, SHCNE_MEDIAINSERTED
// 0x20, SHCNE_MEDIAREMOVED 0x40) when a drive of the drive map appears or
// disappears or its medium comes, goes or is replaced by another. While a
// registration exists a watcher thread looks at once when the drive map or the
// mount table announces a change (and when PosixDriveMapSet changes the
// in-process map), and at each check interval; tests call
// PosixShellCheckDrives to look at once.
HANDLE PosixCreateWindow();
void PosixDestroyWindow(HANDLE window);
// Takes the oldest message of the window; false when there is none.
bool PosixWindowNextMessage(HANDLE window, UINT* message, uintptr_t* wParam, intptr_t* lParam);
// Looks at every drive at once and returns when the looks came back (a drive
// whose look has not come back within half a second counts as stuck).
void PosixShellCheckDrives();
// Registrations that exist now.
int PosixShellRegistrationCount();
// The time between the periodic looks while the watcher runs (default
// 1000 ms); 0: only announced changes are looked at.
void PosixShellSetCheckInterval(uint32_t milliseconds);
// Whether the watcher thread exists.
bool PosixShellWatcherRunning();
// Periodic looks the watcher asked for since the process started.
uint64_t PosixShellPeriodicLooks();

// --- Objects ---------------------------------------------------------------
int PosixHandleCount();
// The file that holds a named mutex (see sync.cpp for where it lives); -1 when
// there is no safe place for it or the path does not fit.
int PosixNamedMutexPath(const char* name, char* path, size_t size);
// Removes the file of a named mutex (tests use fresh names).
int PosixRemoveNamedMutex(const char* name);

#endif  // KOLV_POSIX_TESTING_H
