// The call table: one slot per operating-system call, filled with the real
// functions on Windows and the stand-in elsewhere.
#include "platform.h"

#include <string.h>

PlatformCall g_platformCalls[kPlatformCallCount] = {
#define PLATFORM_CALL(Name) \
    {#Name, reinterpret_cast<PlatformFn>(&::Name), reinterpret_cast<PlatformFn>(&::Name)},
#include "calls.inc"
#undef PLATFORM_CALL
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
