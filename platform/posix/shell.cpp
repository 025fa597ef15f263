// The shell library of the stand-in: module loading by name, the desktop
// folder, the change-notify entry points by ordinal, and the windows that
// receive the notifications: queue windows for tests, and event windows whose
// messages go to a socket a Linux program polls (briq_linux.h). What is posted
// comes from the drive watcher (drive_watch.cpp).
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include "briq.h"
#include "briq_linux.h"
#include "frame/log.h"
#include "handles.h"
#include "shell.h"
#include "testing.h"
#include "win32.h"

namespace {

constexpr int kQueueSize = 64;
constexpr int kMaxRegistrations = 32;

struct Message {
    UINT message;
    uintptr_t wParam;
    intptr_t lParam;
};

// A window keeps its messages in a queue (PosixCreateWindow), or sends each
// as a record on a socket whose other end a program polls
// (BRIQCreateEventWindow).
struct Window {
    pthread_mutex_t lock;
    Message queue[kQueueSize];
    int head;
    int count;
    int sink;       // -1 for a queue window
    int reader;     // the program's end of the socket, closed with the window
    uint32_t lost;  // records the socket had no room for since the last one sent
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
Registration g_registrations[kMaxRegistrations];
ULONG g_nextId = 1;

void DestroyWindow(void* object) {
    Window* w = static_cast<Window*>(object);
    if (w->sink >= 0) {
        close(w->sink);
    }
    if (w->reader >= 0) {
        close(w->reader);
    }
    pthread_mutex_destroy(&w->lock);
    free(w);
}

void DestroyModule(void* object) {
    free(object);
}

// Sends one record without waiting and without SIGPIPE: a program that does
// not read loses records (counted in the next one), one that closed its end
// loses them all.
void SendRecord(Window* w, UINT message, uintptr_t wParam, intptr_t lParam) {
    BRIQ_EVENT record = {message, static_cast<uint32_t>(wParam), static_cast<uint32_t>(lParam),
                         w->lost};
    ssize_t sent = send(w->sink, &record, sizeof record, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent == static_cast<ssize_t>(sizeof record)) {
        w->lost = 0;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) {
        ++w->lost;
    }
}

void Post(HWND window, UINT message, uintptr_t wParam, intptr_t lParam) {
    Window* w = static_cast<Window*>(PosixHandleAcquire(window, kHandleWindow));
    if (w == nullptr) {
        return;
    }
    pthread_mutex_lock(&w->lock);
    if (w->sink >= 0) {
        SendRecord(w, message, wParam, lParam);
    } else if (w->count < kQueueSize) {
        w->queue[(w->head + w->count) % kQueueSize] = {message, wParam, lParam};
        ++w->count;
    }
    pthread_mutex_unlock(&w->lock);
    PosixHandleRelease(window);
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

ULONG WINAPI ChangeNotifyRegister(HWND window, int, LONG events, UINT message, int entries,
                                  const SHChangeNotifyEntry*) {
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
    pthread_mutex_unlock(&g_shellLock);
    if (id != 0) {
        PosixDriveWatchUpdate();
    }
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
    pthread_mutex_unlock(&g_shellLock);
    if (found) {
        // The last one stops the watcher; no look runs once this returns.
        PosixDriveWatchUpdate();
    }
    return found;
}

Window* NewWindow() {
    Window* w = static_cast<Window*>(calloc(1, sizeof(Window)));
    if (w != nullptr) {
        pthread_mutex_init(&w->lock, nullptr);
        w->sink = -1;
        w->reader = -1;
    }
    return w;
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
    Window* w = NewWindow();
    return w != nullptr ? PosixHandleCreate(kHandleWindow, w, DestroyWindow) : nullptr;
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

bool PosixShellHasRegistrations() {
    pthread_mutex_lock(&g_shellLock);
    bool any = AnyRegistration();
    pthread_mutex_unlock(&g_shellLock);
    return any;
}

void PosixShellPostEvent(char letter, LONG event) {
    LogLine(LOG_INFO, "event: drive %c: 0x%lX posted", letter, static_cast<unsigned long>(event));
    Registration registrations[kMaxRegistrations];
    pthread_mutex_lock(&g_shellLock);
    memcpy(registrations, g_registrations, sizeof registrations);
    pthread_mutex_unlock(&g_shellLock);
    for (const Registration& r : registrations) {
        if (r.id != 0 && (r.events & event)) {
            Post(r.window, r.message, static_cast<uintptr_t>(letter), event);
        }
    }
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

// --- The descriptor route for Linux programs (briq_linux.h) ----------------

extern "C" int32_t BRIQAPI BRIQCreateEventWindow(void** window, int* fd) {
    if (window == nullptr || fd == nullptr) {
        return BRIQ_ERR_INVALID_PARAMETER;
    }
    Window* w = NewWindow();
    if (w == nullptr) {
        return BRIQ_ERR_NO_MEMORY;
    }
    // Sequenced packets keep each record whole: one read, one record.
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
        DestroyWindow(w);
        return BRIQ_ERR_FAILED;
    }
    w->reader = ends[0];
    w->sink = ends[1];
    shutdown(w->reader, SHUT_WR);
    shutdown(w->sink, SHUT_RD);
    int flags = fcntl(w->reader, F_GETFL);
    if (flags < 0 || fcntl(w->reader, F_SETFL, flags | O_NONBLOCK) != 0) {
        DestroyWindow(w);
        return BRIQ_ERR_FAILED;
    }
    int reader = w->reader;
    HANDLE handle = PosixHandleCreate(kHandleWindow, w, DestroyWindow);
    if (handle == nullptr) {
        return BRIQ_ERR_NO_MEMORY;  // the table destroyed the window
    }
    *window = handle;
    *fd = reader;
    return BRIQ_OK;
}

extern "C" int32_t BRIQAPI BRIQDestroyEventWindow(void* window) {
    Window* w = static_cast<Window*>(PosixHandleAcquire(window, kHandleWindow));
    if (w == nullptr) {
        return BRIQ_ERR_INVALID_PARAMETER;
    }
    bool isEventWindow = w->sink >= 0;
    PosixHandleRelease(window);
    if (!isEventWindow) {
        return BRIQ_ERR_INVALID_PARAMETER;
    }
    PosixHandleClose(window);
    return BRIQ_OK;
}
