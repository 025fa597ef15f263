// The shell library of the stand-in: module loading by name, the desktop
// folder, the change-notify entry points by ordinal, and windows with message
// queues that receive the notifications.
#include <pthread.h>
#include <unistd.h>

#include <atomic>

#include "handles.h"
#include "testing.h"
#include "win32.h"

namespace {

constexpr int kQueueSize = 64;
constexpr int kMaxRegistrations = 32;
constexpr LONG kDriveAdd = 0x100;
constexpr LONG kDriveRemoved = 0x80;
constexpr LONG kMediaInserted = 0x20;
constexpr LONG kMediaRemoved = 0x40;

struct Message {
    UINT message;
    uintptr_t wParam;
    intptr_t lParam;
};

struct Window {
    pthread_mutex_t lock;
    Message queue[kQueueSize];
    int head;
    int count;
};

struct Registration {
    ULONG id;  // 0: free
    HWND window;
    LONG events;
    UINT message;
};

struct ShellModule {
    int unused;
};

pthread_mutex_t g_shellLock = PTHREAD_MUTEX_INITIALIZER;
// Held for each look at the drives, taken before g_shellLock: one look at a
// time, so that a change is reported exactly once.
pthread_mutex_t g_checkLock = PTHREAD_MUTEX_INITIALIZER;
Registration g_registrations[kMaxRegistrations];
ULONG g_nextId = 1;
// What the watcher saw last: present drives and drives with a medium.
DWORD g_lastPresent = 0;
DWORD g_lastMedia = 0;
bool g_haveSnapshot = false;
bool g_watcherStarted = false;

void DestroyWindow(void* object) {
    Window* w = static_cast<Window*>(object);
    pthread_mutex_destroy(&w->lock);
    free(w);
}

void DestroyModule(void* object) {
    free(object);
}

void Post(HWND window, UINT message, uintptr_t wParam, intptr_t lParam) {
    Window* w = static_cast<Window*>(PosixHandleAcquire(window, kHandleWindow));
    if (w == nullptr) {
        return;
    }
    pthread_mutex_lock(&w->lock);
    if (w->count < kQueueSize) {
        w->queue[(w->head + w->count) % kQueueSize] = {message, wParam, lParam};
        ++w->count;
    }
    pthread_mutex_unlock(&w->lock);
    PosixHandleRelease(window);
}

// Drives present, and those of them with a medium, from the drive map.
void Snapshot(DWORD* present, DWORD* media) {
    *present = GetLogicalDrives();
    *media = 0;
    for (int i = 0; i < 26; ++i) {
        if (*present & (1u << i)) {
            char root[4] = {static_cast<char>('A' + i), ':', '\\', 0};
            if (GetVolumeInformationA(root, nullptr, 0, nullptr, nullptr, nullptr, nullptr, 0)) {
                *media |= 1u << i;
            }
        }
    }
}

// One look at the drives; called with g_checkLock held.
void CheckDrivesLocked() {
    DWORD present = 0;
    DWORD media = 0;
    Snapshot(&present, &media);
    pthread_mutex_lock(&g_shellLock);
    DWORD lastPresent = g_lastPresent;
    DWORD lastMedia = g_lastMedia;
    g_lastPresent = present;
    g_lastMedia = media;
    g_haveSnapshot = true;
    Registration registrations[kMaxRegistrations];
    memcpy(registrations, g_registrations, sizeof registrations);
    pthread_mutex_unlock(&g_shellLock);
    for (int i = 0; i < 26; ++i) {
        DWORD bit = 1u << i;
        LONG events[2] = {0, 0};
        if ((present & bit) && !(lastPresent & bit)) {
            events[0] = kDriveAdd;
        } else if (!(present & bit) && (lastPresent & bit)) {
            events[0] = kDriveRemoved;
        }
        if ((media & bit) && !(lastMedia & bit)) {
            events[1] = kMediaInserted;
        } else if (!(media & bit) && (lastMedia & bit)) {
            events[1] = kMediaRemoved;
        }
        for (LONG event : events) {
            if (event == 0) {
                continue;
            }
            for (const Registration& r : registrations) {
                if (r.id != 0 && (r.events & event)) {
                    Post(r.window, r.message, static_cast<uintptr_t>('A' + i), event);
                }
            }
        }
    }
}

// Called with g_shellLock held.
bool AnyRegistration() {
    for (const Registration& r : g_registrations) {
        if (r.id != 0) {
            return true;
        }
    }
    return false;
}

// Looks at the drives while a registration exists and ends with the last
// one, so that no look touches a drive after the last deregistration.
void* Watcher(void*) {
    for (;;) {
        usleep(200000);
        pthread_mutex_lock(&g_checkLock);
        pthread_mutex_lock(&g_shellLock);
        bool any = AnyRegistration();
        if (!any) {
            g_watcherStarted = false;
        }
        pthread_mutex_unlock(&g_shellLock);
        if (any) {
            CheckDrivesLocked();
        }
        pthread_mutex_unlock(&g_checkLock);
        if (!any) {
            return nullptr;
        }
    }
}

ULONG WINAPI ChangeNotifyRegister(HWND window, int, LONG events, UINT message, int entries,
                                  const void*) {
    if (entries < 1) {
        return 0;
    }
    pthread_mutex_lock(&g_shellLock);
    ULONG id = 0;
    for (Registration& r : g_registrations) {
        if (r.id == 0) {
            r.id = id = g_nextId++;
            r.window = window;
            r.events = events;
            r.message = message;
            break;
        }
    }
    if (id != 0 && !g_haveSnapshot) {
        Snapshot(&g_lastPresent, &g_lastMedia);
        g_haveSnapshot = true;
    }
    if (id != 0 && !g_watcherStarted) {
        pthread_t thread;
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        g_watcherStarted = pthread_create(&thread, &attr, Watcher, nullptr) == 0;
        pthread_attr_destroy(&attr);
    }
    pthread_mutex_unlock(&g_shellLock);
    return id;
}

BOOL WINAPI ChangeNotifyDeregister(ULONG id) {
    pthread_mutex_lock(&g_shellLock);
    BOOL found = FALSE;
    for (Registration& r : g_registrations) {
        if (id != 0 && r.id == id) {
            r.id = 0;
            found = TRUE;
        }
    }
    bool last = found && !AnyRegistration();
    pthread_mutex_unlock(&g_shellLock);
    if (last) {
        // Waits out a look the watcher began before the registration went.
        pthread_mutex_lock(&g_checkLock);
        pthread_mutex_unlock(&g_checkLock);
    }
    return found;
}

}  // namespace

HMODULE WINAPI LoadLibraryA(LPCSTR name) {
    if (name == nullptr || strcasecmp(name, "shell32.dll") != 0) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    ShellModule* m = static_cast<ShellModule*>(calloc(1, sizeof(ShellModule)));
    if (m == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return PosixHandleCreate(kHandleModule, m, DestroyModule);
}

FARPROC WINAPI GetProcAddress(HMODULE module, LPCSTR name) {
    if (PosixHandleAcquire(module, kHandleModule) == nullptr) {
        return nullptr;
    }
    PosixHandleRelease(module);
    uintptr_t ordinal = reinterpret_cast<uintptr_t>(name);
    if (ordinal == 2) {
        return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(&ChangeNotifyRegister));
    }
    if (ordinal == 4) {
        return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(&ChangeNotifyDeregister));
    }
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
}

BOOL WINAPI FreeLibrary(HMODULE module) {
    if (PosixHandleAcquire(module, kHandleModule) == nullptr) {
        return FALSE;
    }
    PosixHandleRelease(module);
    return PosixHandleClose(module);
}

HRESULT WINAPI SHGetSpecialFolderLocation(HWND, int folder, LPITEMIDLIST* list) {
    if (list == nullptr || folder != CSIDL_DESKTOP) {
        return E_FAIL;
    }
    // The desktop's identifier list is the empty list: a zero terminator.
    *list = static_cast<LPITEMIDLIST>(calloc(1, 2));
    return *list != nullptr ? S_OK : E_FAIL;
}

void WINAPI CoTaskMemFree(LPVOID memory) {
    free(memory);
}

HANDLE PosixCreateWindow() {
    Window* w = static_cast<Window*>(calloc(1, sizeof(Window)));
    if (w == nullptr) {
        return nullptr;
    }
    pthread_mutex_init(&w->lock, nullptr);
    return PosixHandleCreate(kHandleWindow, w, DestroyWindow);
}

void PosixDestroyWindow(HANDLE window) {
    if (PosixHandleAcquire(window, kHandleWindow) != nullptr) {
        PosixHandleRelease(window);
        PosixHandleClose(window);
    }
}

bool PosixWindowNextMessage(HANDLE window, UINT* message, uintptr_t* wParam, intptr_t* lParam) {
    Window* w = static_cast<Window*>(PosixHandleAcquire(window, kHandleWindow));
    if (w == nullptr) {
        return false;
    }
    pthread_mutex_lock(&w->lock);
    bool have = w->count > 0;
    if (have) {
        const Message& m = w->queue[w->head];
        *message = m.message;
        *wParam = m.wParam;
        *lParam = m.lParam;
        w->head = (w->head + 1) % kQueueSize;
        --w->count;
    }
    pthread_mutex_unlock(&w->lock);
    PosixHandleRelease(window);
    return have;
}

void PosixShellCheckDrives() {
    pthread_mutex_lock(&g_checkLock);
    CheckDrivesLocked();
    pthread_mutex_unlock(&g_checkLock);
}

int PosixShellRegistrationCount() {
    pthread_mutex_lock(&g_shellLock);
    int n = 0;
    for (const Registration& r : g_registrations) {
        n += r.id != 0 ? 1 : 0;
    }
    pthread_mutex_unlock(&g_shellLock);
    return n;
}
