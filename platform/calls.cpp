// SPDX-License-Identifier: BSD-3-Clause
// The call table: one slot per operating-system call, filled with the real
// functions on Windows and the stand-in elsewhere.
#include "platform.h"

#include <string.h>

#ifdef _WIN32
// Functions newer than the oldest system the DLL loads on: found in kernel32
// on first use, never imported. Naming them here would make the loader
// require them.
namespace {

typedef HANDLE(WINAPI* CreateWaitableTimerExWFn)(LPSECURITY_ATTRIBUTES, LPCWSTR, DWORD, DWORD);

HANDLE WINAPI LateCreateWaitableTimerExW(LPSECURITY_ATTRIBUTES attributes, LPCWSTR name,
                                         DWORD flags, DWORD access) {
    static const CreateWaitableTimerExWFn create =
        reinterpret_cast<CreateWaitableTimerExWFn>(reinterpret_cast<void (*)()>(
            GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "CreateWaitableTimerExW")));
    if (create == nullptr) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    return create(attributes, name, flags, access);
}

}  // namespace
#define PLATFORM_LATE_CALL(Name) \
    {#Name, reinterpret_cast<PlatformFn>(&Late##Name), reinterpret_cast<PlatformFn>(&Late##Name)},
#else
#define PLATFORM_LATE_CALL(Name) PLATFORM_CALL(Name)
#endif

PlatformCall g_platformCalls[kPlatformCallCount] = {
#define PLATFORM_CALL(Name) \
    {#Name, reinterpret_cast<PlatformFn>(&::Name), reinterpret_cast<PlatformFn>(&::Name)},
#include "calls.inc"
#undef PLATFORM_CALL
#undef PLATFORM_LATE_CALL
};

static PlatformCall* FindCall(const char* name) {
    if (name == nullptr) {
        return nullptr;
    }
    for (int i = 0; i < kPlatformCallCount; ++i) {
        if (strcmp(g_platformCalls[i].name, name) == 0) {
            return &g_platformCalls[i];
        }
    }
    return nullptr;
}

int PlatformSetCall(const char* name, PlatformFn fn) {
    PlatformCall* call = FindCall(name);
    if (call == nullptr) {
        return -1;
    }
    call->current = fn != nullptr ? fn : call->fallback;
    return 0;
}

PlatformFn PlatformGetCall(const char* name) {
    PlatformCall* call = FindCall(name);
    return call != nullptr ? call->current : nullptr;
}

PlatformFn PlatformGetDefaultCall(const char* name) {
    PlatformCall* call = FindCall(name);
    return call != nullptr ? call->fallback : nullptr;
}

void PlatformResetCalls() {
    for (int i = 0; i < kPlatformCallCount; ++i) {
        g_platformCalls[i].current = g_platformCalls[i].fallback;
    }
}
