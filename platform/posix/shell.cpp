// SPDX-License-Identifier: BSD-3-Clause
// The shell library of the stand-in: module loading by name, the desktop
// folder, the change-notify entry points by ordinal, and the windows that
// receive the notifications: queue windows for tests, and event windows whose
// messages go to a socket a Linux program polls (briq_linux.h). What is posted
// comes from the drive watcher (drive_watch.cpp).
#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <new>

#include "briq.h"
#include "briq_linux.h"
#include "frame/log.h"
#include "handles.h"
#include "shell.h"
#include "testing.h"
#include "win32.h"

// Guards the registrations. Order: the watcher's locks (drive_watch.cpp),
// then this one, then a window's own lock, which is taken last (nothing else
// is taken while a window's lock is held). The handle table's lock is a leaf.
PosixMutex g_shellLock;

namespace {

// Messages a queue window holds; a full queue drops the newest (tests read
// them as they come).
constexpr int kQueueSize = 64;
// Registrations at once in a process, as the shell allows.
constexpr int kMaxRegistrations = 32;

struct Message {
    UINT message;
    uintptr_t wParam;
    intptr_t lParam;
};

// A window keeps its messages in a queue (PosixCreateWindow), or sends each
// as a record on a socket whose other end a program polls
// (BRIQCreateEventWindow). sink and reader are set before the window gets
// its handle and never change, so they need no lock.
struct Window {
    PosixMutex lock;
    Message queue[kQueueSize] KOLV_GUARDED_BY(lock);
    int head KOLV_GUARDED_BY(lock);
    int count KOLV_GUARDED_BY(lock);
    int sink;    // -1 for a queue window
    int reader;  // the program's end of the socket, closed with the window
    // Records the socket had no room for since the last one sent.
    uint32_t lost KOLV_GUARDED_BY(lock);
};

struct Registration {
    ULONG id;  // 0: free
    HWND window;
    LONG events;
    UINT message;
};

// The handle behind LoadLibraryA("shell32.dll"); it holds nothing.
struct ShellModule {
    int unused;
};

Registration g_registrations[kMaxRegistrations] KOLV_GUARDED_BY(g_shellLock);
ULONG g_nextId KOLV_GUARDED_BY(g_shellLock) = 1;

// The table's destroy function: runs once the last reference went, so no
// other thread can hold the window's lock any more.
void DestroyWindow(void* object) {
    Window* w = static_cast<Window*>(object);
    if (w->sink >= 0) {
        close(w->sink);
    }
    if (w->reader >= 0) {
        close(w->reader);
    }
    w->~Window();
    free(w);
}

void DestroyModule(void* object) {
    free(object);
}

// Sends one record without waiting and without SIGPIPE: a program that does
// not read loses records (counted in the next one), one that closed its end
// loses them all. The count starts again once a record carried it.
void SendRecord(Window* w, UINT message, uintptr_t wParam, intptr_t lParam) KOLV_REQUIRES(w->lock) {
    BRIQ_EVENT record = {message, static_cast<uint32_t>(wParam), static_cast<uint32_t>(lParam),
                         w->lost};
    ssize_t sent = send(w->sink, &record, sizeof record, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent == static_cast<ssize_t>(sizeof record)) {
        w->lost = 0;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) {
        ++w->lost;
    }
}

// Hands one message to a window, if it is still open: into its queue, or as
// a record on its socket. Never waits for the program.
void Post(HWND window, UINT message, uintptr_t wParam, intptr_t lParam) KOLV_REQUIRES(g_shellLock) {
    Window* w = static_cast<Window*>(PosixHandleAcquire(window, kHandleWindow));
    if (w == nullptr) {
        return;  // destroyed while registered: the registration lives on, unheard
    }
    {
        PosixMutexLock lock(w->lock);
        if (w->sink >= 0) {
            SendRecord(w, message, wParam, lParam);
        } else if (w->count < kQueueSize) {
            w->queue[(w->head + w->count) % kQueueSize] = {message, wParam, lParam};
            ++w->count;
        }
    }
    PosixHandleRelease(window);
}

bool AnyRegistration() KOLV_REQUIRES(g_shellLock) {
    for (const Registration& r : g_registrations) {
        if (r.id != 0) {
            return true;
        }
    }
    return false;
}

// Frees the registration id; true when it existed.
bool RemoveRegistration(ULONG id) KOLV_EXCLUDES(g_shellLock) {
    PosixMutexLock lock(g_shellLock);
    bool found = false;
    for (Registration& r : g_registrations) {
        if (id != 0 && r.id == id) {
            r.id = 0;
            found = true;
        }
    }
    return found;
}

// Ordinal 2 of shell32: a registration for one window and message. The
// watcher starts with the first one; when it cannot, the registration is
// taken back and the caller gets 0, as for a full table.
ULONG WINAPI ChangeNotifyRegister(HWND window, int, LONG events, UINT message, int entries,
                                  const SHChangeNotifyEntry*) KOLV_EXCLUDES(g_shellLock) {
    if (entries < 1) {
        return 0;
    }
    ULONG id = 0;
    {
        PosixMutexLock lock(g_shellLock);
        for (Registration& r : g_registrations) {
            if (r.id == 0) {
                r.id = id = g_nextId++;
                r.window = window;
                r.events = events;
                r.message = message;
                break;
            }
        }
    }
    if (id != 0 && !PosixDriveWatchUpdate()) {
        RemoveRegistration(id);
        PosixDriveWatchUpdate();  // for the others, if any came meanwhile
        id = 0;
    }
    return id;
}

// Ordinal 4 of shell32. Once it returns, no record of the registration is
// sent; the last one stops the watcher.
BOOL WINAPI ChangeNotifyDeregister(ULONG id) KOLV_EXCLUDES(g_shellLock) {
    bool found = RemoveRegistration(id);
    if (found) {
        PosixDriveWatchUpdate();
    }
    return found ? TRUE : FALSE;
}

Window* NewWindow() {
    void* memory = calloc(1, sizeof(Window));
    if (memory == nullptr) {
        return nullptr;
    }
    Window* w = new (memory) Window();
    w->sink = -1;
    w->reader = -1;
    return w;
}

}  // namespace

// The only library a program may load here is the shell's, whose change
// notifications the library reaches by ordinal, as on Windows.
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

// By ordinal only (2: register, 4: deregister), as the library asks for them;
// a name or another ordinal is not found.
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

// Registrations outlive the module, as they outlive FreeLibrary on Windows.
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

// Frees what SHGetSpecialFolderLocation gave.
void WINAPI CoTaskMemFree(LPVOID memory) {
    free(memory);
}

// --- Queue windows for tests (testing.h) -----------------------------------

HANDLE PosixCreateWindow() {
    Window* w = NewWindow();
    return w != nullptr ? PosixHandleCreate(kHandleWindow, w, DestroyWindow) : nullptr;
}

// Closes the handle; the window goes once no post holds it any more.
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
    bool have = false;
    {
        PosixMutexLock lock(w->lock);
        have = w->count > 0;
        if (have) {
            const Message& m = w->queue[w->head];
            *message = m.message;
            *wParam = m.wParam;
            *lParam = m.lParam;
            w->head = (w->head + 1) % kQueueSize;
            --w->count;
        }
    }
    PosixHandleRelease(window);
    return have;
}

// --- Between the shell and the drive watcher (shell.h) ---------------------

bool PosixShellHasRegistrations() {
    PosixMutexLock lock(g_shellLock);
    return AnyRegistration();
}

// Under the lock, so that a registration being removed waits for the record
// being sent to it (posting never waits for a program).
void PosixShellPostEvent(char letter, LONG event) {
    LogLine(LOG_INFO, "event: drive %c: 0x%lX posted", letter, static_cast<unsigned long>(event));
    PosixMutexLock lock(g_shellLock);
    for (const Registration& r : g_registrations) {
        if (r.id != 0 && (r.events & event)) {
            Post(r.window, r.message, static_cast<uintptr_t>(letter), event);
        }
    }
}

void PosixShellBeforeFork() KOLV_NO_THREAD_SAFETY_ANALYSIS {
    g_shellLock.Lock();
}

// The child's windows stay (their handles are the child's too) but no
// registration does: nothing would feed them until the child registers.
void PosixShellAfterFork(bool child) KOLV_NO_THREAD_SAFETY_ANALYSIS {
    if (child) {
        memset(g_registrations, 0, sizeof g_registrations);
    }
    g_shellLock.Unlock();
}

int PosixShellRegistrationCount() {
    PosixMutexLock lock(g_shellLock);
    int n = 0;
    for (const Registration& r : g_registrations) {
        n += r.id != 0 ? 1 : 0;
    }
    return n;
}

// --- The descriptor route for Linux programs (briq_linux.h) ----------------

// The window exists before its handle does, so a failure on the way closes
// what was made without any other thread having seen it.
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

// Only event windows: a queue window of a test is refused, so that a program
// cannot close a handle of another kind through this call.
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
