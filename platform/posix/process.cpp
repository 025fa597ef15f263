// SPDX-License-Identifier: BSD-3-Clause
// Process-level calls of the stand-in: error mode, last error, process and
// thread ids, debug output,
// version, COM, and the security calls of the named locks.
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

#include "handles.h"
#include "testing.h"
#include "win32.h"

namespace {

// One value for the whole process, shared by its threads.
std::atomic<UINT> g_errorMode{0};
std::atomic<int> g_comCount{0};
// Per thread, so a failing call on one thread doesn't disturb the error another is about to read.
thread_local DWORD t_lastError = 0;
// What GetVersionExA reports until PosixSetVersion replaces it.
DWORD g_versionMajor = 6;
DWORD g_versionMinor = 1;
DWORD g_versionBuild = 7601;

// What a converted security descriptor stands for here: a block that owns a
// copy of nothing but an empty SACL (the label cannot be expressed on the
// host; the named locks are owner-only instead).
struct Descriptor {
    // Written when the block is made and compared by GetSecurityDescriptorSacl before it uses the
    // rest.
    uint32_t magic;
    ACL sacl;
};
constexpr uint32_t kDescriptorMagic = 0x53444553;  // "SDES"

}  // namespace

UINT WINAPI SetErrorMode(UINT mode) {
    // Storing the new mode and fetching the old one is a single atomic step, so two threads can't
    // both be given the same previous mode.
    return g_errorMode.exchange(mode);
}

UINT PosixGetErrorMode() {
    return g_errorMode.load();
}

DWORD WINAPI GetLastError(void) {
    return t_lastError;
}

void WINAPI SetLastError(DWORD error) {
    t_lastError = error;
}

DWORD WINAPI GetCurrentProcessId(void) {
    return static_cast<DWORD>(getpid());
}

DWORD WINAPI GetCurrentThreadId(void) {
    // The kernel's thread id, not the pthread_t; in the main thread it equals the process id.
    return static_cast<DWORD>(syscall(SYS_gettid));
}

void WINAPI OutputDebugStringA(LPCSTR text) {
    if (text != nullptr) {
        // fputs adds no newline; the text has to bring its own.
        fputs(text, stderr);
    }
}

BOOL WINAPI DisableThreadLibraryCalls(HMODULE) {
    return TRUE;
}

HRESULT WINAPI CoInitialize(LPVOID) {
    // S_OK the first time, S_FALSE when already initialised, as COM does.
    return g_comCount.fetch_add(1) == 0 ? 0 : 1;
}

void WINAPI CoUninitialize(void) {
    g_comCount.fetch_sub(1);
}

int PosixComInitCount() {
    return g_comCount.load();
}

void PosixSetVersion(DWORD major, DWORD minor, DWORD build) {
    g_versionMajor = major;
    g_versionMinor = minor;
    g_versionBuild = build;
}

BOOL WINAPI GetVersionExA(LPOSVERSIONINFOA info) {
    // The caller must fill in dwOSVersionInfoSize first. A larger structure is accepted, but only
    // the OSVERSIONINFOA fields are written.
    if (info == nullptr || info->dwOSVersionInfoSize < sizeof(OSVERSIONINFOA)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    info->dwMajorVersion = g_versionMajor;
    info->dwMinorVersion = g_versionMinor;
    info->dwBuildNumber = g_versionBuild;
    info->dwPlatformId = VER_PLATFORM_WIN32_NT;
    memset(info->szCSDVersion, 0, sizeof info->szCSDVersion);
    return TRUE;
}

// The text is only checked for null, never parsed: every string yields the same descriptor. The
// caller owns the block and frees it with LocalFree.
BOOL WINAPI ConvertStringSecurityDescriptorToSecurityDescriptorW(LPCWSTR sddl, DWORD revision,
                                                                 PSECURITY_DESCRIPTOR* descriptor,
                                                                 PULONG size) {
    if (sddl == nullptr || descriptor == nullptr || revision != SDDL_REVISION_1) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Zeroed memory leaves the ACL's entry count at 0, which makes the list empty.
    Descriptor* d = static_cast<Descriptor*>(calloc(1, sizeof(Descriptor)));
    if (d == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    d->magic = kDescriptorMagic;
    d->sacl.AclRevision = 2;
    d->sacl.AclSize = sizeof(ACL);
    *descriptor = d;
    // size is optional; a caller that doesn't need the length passes null.
    if (size != nullptr) {
        *size = sizeof(Descriptor);
    }
    return TRUE;
}

// *sacl points into the descriptor's own block, so it must not be freed separately and is valid
// only until the descriptor goes to LocalFree.
BOOL WINAPI GetSecurityDescriptorSacl(PSECURITY_DESCRIPTOR descriptor, LPBOOL present, PACL* sacl,
                                      LPBOOL defaulted) {
    Descriptor* d = static_cast<Descriptor*>(descriptor);
    if (d == nullptr || d->magic != kDescriptorMagic || present == nullptr || sacl == nullptr ||
        defaulted == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *present = TRUE;
    *sacl = &d->sacl;
    *defaulted = FALSE;
    return TRUE;
}

// Checks the object type and the handle but changes nothing; the security arguments are ignored.
// The result is the error code itself, not a BOOL.
DWORD WINAPI SetSecurityInfo(HANDLE handle, SE_OBJECT_TYPE type, SECURITY_INFORMATION, PSID, PSID,
                             PACL, PACL) {
    if (type != SE_KERNEL_OBJECT) {
        return ERROR_INVALID_PARAMETER;
    }
    // The reference only proves that the handle is open, whatever its kind, and is given back at
    // once.
    void* object = PosixHandleAcquire(handle, kHandleAny);
    if (object == nullptr) {
        return ERROR_INVALID_HANDLE;
    }
    PosixHandleRelease(handle);
    return ERROR_SUCCESS;
}

// Pairs with the calloc in the descriptor conversion. Null is harmless to free, and the null
// result means success, as in Win32.
HLOCAL WINAPI LocalFree(HLOCAL memory) {
    free(memory);
    return nullptr;
}
