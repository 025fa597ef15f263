// SPDX-License-Identifier: BSD-3-Clause
// Hooks the load and unload steps to the platform's library loading.
#include "frame.h"

#ifdef _WIN32

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        LibraryAttach();
        osDisableThreadLibraryCalls(instance);
    } else if (reason == DLL_PROCESS_DETACH) {
        LibraryDetach();
    }
    return TRUE;
}

#else

__attribute__((constructor)) static void LibraryLoad() {
    LibraryAttach();
    osDisableThreadLibraryCalls(nullptr);
}

__attribute__((destructor)) static void LibraryUnload() {
    LibraryDetach();
}

#endif
