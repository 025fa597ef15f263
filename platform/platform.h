// SPDX-License-Identifier: BSD-3-Clause
// The operating-system boundary of the library.
//
// The library is Win32 code. On Windows this header brings in the real system
// headers; on other hosts it declares our stand-in (platform/posix), which
// implements exactly the subset of Win32 that the library calls, with Win32
// return values and GetLastError codes.
//
// Every call goes through one table of {name, current, default} slots, so a
// test can replace a single call on either platform and restore it later:
//
//     PlatformSetCall("WriteFile", (PlatformFn)&FailingWriteFile);
//     ...
//     PlatformResetCalls();
//
// Library code calls os<Name>(...) (osCreateMutexA, osReadFile, ...), never the
// function directly.
#ifndef KOLV_PLATFORM_H
#define KOLV_PLATFORM_H

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <aclapi.h>
#include <mbstring.h>
#include <objbase.h>
#include <sddl.h>
#include <shlobj.h>
#include <stdlib.h>
#include <string.h>
#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif
#else
#include "posix/win32.h"
#endif

typedef void (*PlatformFn)(void);

struct PlatformCall {
    const char* name;
    PlatformFn current;
    PlatformFn fallback;  // the real call (Windows) or the stand-in (elsewhere)
};

enum PlatformCallIndex {
#define PLATFORM_CALL(Name) kCall_##Name,
#define PLATFORM_LATE_CALL(Name) kCall_##Name,
#include "calls.inc"
#undef PLATFORM_LATE_CALL
#undef PLATFORM_CALL
    kPlatformCallCount
};

extern PlatformCall g_platformCalls[kPlatformCallCount];

// Replaces the slot called name; fn null restores the default. Returns 0, or -1
// for an unknown name.
int PlatformSetCall(const char* name, PlatformFn fn);
// The current function of the slot, or null for an unknown name.
PlatformFn PlatformGetCall(const char* name);
// The default function of the slot, or null for an unknown name.
PlatformFn PlatformGetDefaultCall(const char* name);
// Restores every slot to its default.
void PlatformResetCalls();

#define PLATFORM_SLOT(Name) \
    (reinterpret_cast<decltype(&::Name)>(g_platformCalls[kCall_##Name].current))

// Synchronisation. Critical sections are recursive per thread.
#define osInitializeCriticalSection PLATFORM_SLOT(InitializeCriticalSection)
#define osEnterCriticalSection PLATFORM_SLOT(EnterCriticalSection)
#define osLeaveCriticalSection PLATFORM_SLOT(LeaveCriticalSection)
#define osDeleteCriticalSection PLATFORM_SLOT(DeleteCriticalSection)
// Named mutexes: CreateMutexA opens an existing one and sets ERROR_ALREADY_EXISTS
// (183); a backslash in the name fails with ERROR_PATH_NOT_FOUND (3).
// WaitForSingleObject returns WAIT_OBJECT_0, WAIT_ABANDONED (the owner ended
// without releasing; the caller owns it now), WAIT_TIMEOUT or WAIT_FAILED.
// ReleaseMutex fails with ERROR_NOT_OWNER (288) on a thread that does not own it.
#define osCreateMutexA PLATFORM_SLOT(CreateMutexA)
#define osOpenMutexA PLATFORM_SLOT(OpenMutexA)
#define osWaitForSingleObject PLATFORM_SLOT(WaitForSingleObject)
#define osReleaseMutex PLATFORM_SLOT(ReleaseMutex)
#define osCloseHandle PLATFORM_SLOT(CloseHandle)

#define osGetVersionExA PLATFORM_SLOT(GetVersionExA)
#define osConvertStringSecurityDescriptorToSecurityDescriptorW \
    PLATFORM_SLOT(ConvertStringSecurityDescriptorToSecurityDescriptorW)
#define osGetSecurityDescriptorSacl PLATFORM_SLOT(GetSecurityDescriptorSacl)
#define osSetSecurityInfo PLATFORM_SLOT(SetSecurityInfo)
#define osLocalFree PLATFORM_SLOT(LocalFree)

// Time. The stand-in can run on a virtual clock (posix/testing.h).
#define osQueryPerformanceFrequency PLATFORM_SLOT(QueryPerformanceFrequency)
#define osQueryPerformanceCounter PLATFORM_SLOT(QueryPerformanceCounter)
#define osSleep PLATFORM_SLOT(Sleep)
// Waitable timers, for the poll tick. CreateWaitableTimerExW with
// CREATE_WAITABLE_TIMER_HIGH_RESOLUTION fails (ERROR_INVALID_PARAMETER) on
// systems without high-resolution timers and with ERROR_PROC_NOT_FOUND where
// the function is missing. SetWaitableTimer takes a negative due time in
// 100 ns units, relative to now; WaitForSingleObject on the timer returns
// WAIT_OBJECT_0 once it is due.
#define osCreateWaitableTimerExW PLATFORM_SLOT(CreateWaitableTimerExW)
#define osSetWaitableTimer PLATFORM_SLOT(SetWaitableTimer)

#define osSetErrorMode PLATFORM_SLOT(SetErrorMode)
#define osGetLastError PLATFORM_SLOT(GetLastError)
#define osSetLastError PLATFORM_SLOT(SetLastError)
#define osGetCurrentProcessId PLATFORM_SLOT(GetCurrentProcessId)
#define osGetCurrentThreadId PLATFORM_SLOT(GetCurrentThreadId)
// The log's destination when it has no file: the debugger; stderr in the
// stand-in.
#define osOutputDebugStringA PLATFORM_SLOT(OutputDebugStringA)
#define osDisableThreadLibraryCalls PLATFORM_SLOT(DisableThreadLibraryCalls)
#define osCoInitialize PLATFORM_SLOT(CoInitialize)
#define osCoUninitialize PLATFORM_SLOT(CoUninitialize)

// Drives. Root paths are "E:\"; a letter that is not present gives
// DRIVE_NO_ROOT_DIR; a drive without medium fails GetVolumeInformationA with
// ERROR_NOT_READY (21).
#define osGetLogicalDrives PLATFORM_SLOT(GetLogicalDrives)
#define osGetDriveTypeA PLATFORM_SLOT(GetDriveTypeA)
#define osGetVolumeInformationA PLATFORM_SLOT(GetVolumeInformationA)
#define osGetSystemDirectoryA PLATFORM_SLOT(GetSystemDirectoryA)

// Files. "\\.\E:" is the raw volume, "\\.\E:\NAME" a file in the drive's root.
// SetFilePointer takes a 32-bit distance without high part here.
#define osCreateFileA PLATFORM_SLOT(CreateFileA)
#define osReadFile PLATFORM_SLOT(ReadFile)
#define osWriteFile PLATFORM_SLOT(WriteFile)
#define osSetFilePointer PLATFORM_SLOT(SetFilePointer)
#define osFindFirstFileA PLATFORM_SLOT(FindFirstFileA)
#define osFindClose PLATFORM_SLOT(FindClose)
#define osSetFileAttributesA PLATFORM_SLOT(SetFileAttributesA)
#define osDeleteFileA PLATFORM_SLOT(DeleteFileA)
#define osGetLogicalDriveStringsA PLATFORM_SLOT(GetLogicalDriveStringsA)

// Shell. The change-notify functions are reached by ordinal (2 and 4).
#define osLoadLibraryA PLATFORM_SLOT(LoadLibraryA)
#define osGetProcAddress PLATFORM_SLOT(GetProcAddress)
#define osFreeLibrary PLATFORM_SLOT(FreeLibrary)
#define osSHGetSpecialFolderLocation PLATFORM_SLOT(SHGetSpecialFolderLocation)
#define osCoTaskMemFree PLATFORM_SLOT(CoTaskMemFree)

#define oswsprintfA PLATFORM_SLOT(wsprintfA)
#define os_mbsupr PLATFORM_SLOT(_mbsupr)
#define os_strnicmp PLATFORM_SLOT(_strnicmp)
#define os_memicmp PLATFORM_SLOT(_memicmp)

#define osMalloc PLATFORM_SLOT(malloc)
#define osFree PLATFORM_SLOT(free)

#endif  // KOLV_PLATFORM_H
