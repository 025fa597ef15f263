// SPDX-License-Identifier: BSD-3-Clause
// Critical sections and mutexes of the stand-in.
//
// The library's per-drive locks of a card on host media are the card's own
// (card_mutex.cpp). Every other named mutex is a robust, process-shared,
// recursive pthread mutex in a file mapped by every process of the user that
// opens the same name. That gives the Win32 behaviour the library relies on:
// one mutex per name, ownership per thread and counted, a release from a
// thread that does not own it fails, and when the owner dies the next waiter
// gets the mutex (WAIT_ABANDONED).
//
// The files live where only their user can create names, so that nobody else
// can take a lock's name first: $XDG_RUNTIME_DIR when it is set, otherwise
// /tmp/kolvw-<uid>, made by the first use. Either directory must belong to the
// user and be closed to others' writes (the fallback to all access); if not,
// every lock is refused with ERROR_ACCESS_DENIED and one line on stderr names
// the directory. A lock file itself must be a regular file of the user with
// mode 0600 (else ERROR_ACCESS_DENIED), and whole and ours (else
// ERROR_FILE_CORRUPT): it is never patched up and used. A lock made by a
// program of another width or processor on the same machine is refused
// (ERROR_ACCESS_DENIED), as its mutex cannot be shared. Each refusal names
// the file and the reason once on stderr.
#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "card_mutex.h"
#include "frame/log.h"
#include "handles.h"
#include "lock.h"
#include "testing.h"
#include "win32.h"

// --- Critical sections ------------------------------------------------------

void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION section) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&section->mutex, &attr);
    pthread_mutexattr_destroy(&attr);
}

void WINAPI EnterCriticalSection(LPCRITICAL_SECTION section) {
    pthread_mutex_lock(&section->mutex);
}

void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION section) {
    pthread_mutex_unlock(&section->mutex);
}

void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION section) {
    pthread_mutex_destroy(&section->mutex);
}

// --- Mutexes ----------------------------------------------------------------

namespace {

constexpr uint32_t kBlockMagic = 0x4B4D5832;  // "KMX2"
// Lock files of the earlier format, without the layout word, are made anew
// as before.
constexpr uint32_t kEarlierBlockMagic = 0x4B4D5458;  // "KMTX"

// Longest path of a lock file.
constexpr size_t kLockPathSize = 4096;

struct MutexBlock {
    std::atomic<uint32_t> magic;  // set once the mutex is initialised
    // The creator's layout of this block (see kBlockLayout): processes of
    // another width or processor on one machine see the same file, but not
    // the same pthread mutex in it.
    uint32_t layout;
    // The owning thread (0: none) and its count of holds. Only the owner
    // writes them; a release compares the owner first, so that a thread that
    // does not own the mutex never unlocks it.
    std::atomic<pid_t> owner;
    uint32_t holds;
    pthread_mutex_t mutex;
};

// Pointer width, the mutex's offset and its size: what differs between the
// C libraries of x86_64, i386 and arm64.
constexpr uint32_t kBlockLayout = static_cast<uint32_t>(
    sizeof(void*) << 24 | offsetof(MutexBlock, mutex) << 16 | sizeof(pthread_mutex_t));

// One mapping per lock file and process, kept until the process ends: a robust
// mutex is tracked by the address it was locked at, so its mapping must never
// go away while a thread of this process may own it.
struct NamedBlock {
    NamedBlock* next;
    char path[kLockPathSize];
    MutexBlock* block;
};

// The objects whose refusal was said already, one per line. A leaf.
struct Refusals {
    PosixMutex lock;
    std::string reported KOLV_GUARDED_BY(lock);
};

Refusals g_refusals;

// This process's mappings of lock files. Its lock is held while a lock file
// is checked and mapped, so that one name gets one mapping; refusals are said
// under it.
struct NamedBlocks {
    PosixMutex lock KOLV_ACQUIRED_BEFORE(g_refusals.lock);
    NamedBlock* first KOLV_GUARDED_BY(lock) = nullptr;
};

NamedBlocks g_named;

struct MutexObject {
    MutexBlock* block;
    bool privateBlock;     // unnamed: freed with the object
    PosixCardMutex* card;  // a per-drive lock held on the card (block unused)
};

void DestroyMutexObject(void* object) {
    MutexObject* m = static_cast<MutexObject*>(object);
    if (m->card != nullptr) {
        PosixCardMutexClosed(m->card);
    }
    if (m->privateBlock && m->block != nullptr) {
        pthread_mutex_destroy(&m->block->mutex);
        free(m->block);
    }
    free(m);
}

// The calling thread's id, asked of the kernel once per thread: every wait and
// release needs it. A forked child's only thread forgets the parent's value.
thread_local pid_t t_threadId = 0;

void ForgetThreadId() {
    t_threadId = 0;
}

// Says once per object (a lock directory or file) why its locks are refused.
void ReportRefused(const char* object, const char* why) KOLV_EXCLUDES(g_refusals.lock) {
    PosixMutexLock hold(g_refusals.lock);
    std::string entry = std::string(object) + '\n';
    if (g_refusals.reported.find(entry) == std::string::npos) {
        g_refusals.reported += entry;
        LogAlways("named locks refused: %s %s", object, why);
    }
}

// The directory of the lock files: $XDG_RUNTIME_DIR, or the private fallback
// in /tmp (*fallback set). False when the name does not fit.
bool LockDirectory(char* out, size_t outSize, bool* fallback) {
    const char* runtime = getenv("XDG_RUNTIME_DIR");
    *fallback = runtime == nullptr || runtime[0] == '\0';
    int n = *fallback ? snprintf(out, outSize, "/tmp/kolvw-%u", static_cast<unsigned>(geteuid()))
                      : snprintf(out, outSize, "%s", runtime);
    return n >= 0 && static_cast<size_t>(n) < outSize;
}

// Checks the lock directory before a lock file is opened in it (the fallback
// is made first). False (and the reason reported) when it is missing, not a
// directory, another user's or open to others.
bool SafeLockDirectory() {
    char dir[kLockPathSize];
    bool fallback = false;
    if (!LockDirectory(dir, sizeof dir, &fallback)) {
        return false;
    }
    if (fallback && mkdir(dir, 0700) != 0 && errno != EEXIST) {
        ReportRefused(dir, "cannot be created");
        return false;
    }
    // The fallback must not be a link someone else planted.
    struct stat st;
    int rc = fallback ? lstat(dir, &st) : stat(dir, &st);
    const char* why = nullptr;
    if (rc != 0) {
        why = "does not exist";
    } else if (!S_ISDIR(st.st_mode)) {
        why = "is not a directory";
    } else if (st.st_uid != geteuid()) {
        why = "belongs to another user";
    } else if ((st.st_mode & (fallback ? 077 : 022)) != 0) {
        why =
            fallback ? "is open to other users (mode must be 0700)" : "is writable by other users";
    }
    if (why != nullptr) {
        ReportRefused(dir, why);
        return false;
    }
    return true;
}

// The lock file for a mutex name: <directory>/kolvw.<session>.<NAME>, with '/'
// and '%' escaped because Win32 allows them in object names. False when the
// path is too long.
bool LockPath(const char* name, char* out, size_t outSize) {
    // BRIQ_SESSION stands for the logon session: locks of other sessions are
    // not seen, as in the per-logon object namespace of Win32.
    const char* session = getenv("BRIQ_SESSION");
    if (session != nullptr && strchr(session, '/') != nullptr) {
        return false;
    }
    char dir[kLockPathSize];
    bool fallback = false;
    if (!LockDirectory(dir, sizeof dir, &fallback)) {
        return false;
    }
    int n = snprintf(out, outSize, "%s/kolvw.%s.", dir, session != nullptr ? session : "");
    if (n < 0 || static_cast<size_t>(n) >= outSize) {
        return false;
    }
    size_t pos = static_cast<size_t>(n);
    for (const char* p = name; *p != '\0'; ++p) {
        const char* piece = nullptr;
        char one[2] = {*p, 0};
        if (*p == '/') {
            piece = "%2F";
        } else if (*p == '%') {
            piece = "%25";
        } else {
            piece = one;
        }
        size_t len = strlen(piece);
        if (pos + len + 1 > outSize) {
            return false;
        }
        memcpy(out + pos, piece, len);
        pos += len;
    }
    out[pos] = '\0';
    return true;
}

// Whether the lock file's head is a lock of ours laid out by a program of
// another width or processor.
bool OtherLayout(int fd) {
    uint32_t head[2] = {0, 0};
    return pread(fd, head, sizeof head, 0) == static_cast<ssize_t>(sizeof head) &&
           head[0] == kBlockMagic && head[1] != kBlockLayout;
}

// Maps the shared block of name, creating it when create is set. On success
// *created tells whether this call initialised it. On failure returns null with
// the Win32 error set.
MutexBlock* MapNamedBlock(const char* name, bool create, bool* created)
    KOLV_EXCLUDES(g_named.lock) {
    *created = false;
    char path[kLockPathSize];
    if (!LockPath(name, path, sizeof path)) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return nullptr;
    }
    g_named.lock.Lock();
    for (NamedBlock* nb = g_named.first; nb != nullptr; nb = nb->next) {
        if (strcmp(nb->path, path) == 0) {
            g_named.lock.Unlock();
            return nb->block;
        }
    }
    // A mapping already made was checked when it was made; only a new lock
    // file pays for the directory check.
    if (!SafeLockDirectory()) {
        g_named.lock.Unlock();
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    // O_NONBLOCK: a FIFO planted under the name must not hold the open.
    int fd =
        open(path, O_RDWR | (create ? O_CREAT : 0) | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0) {
        int openError = errno;
        g_named.lock.Unlock();
        if (openError == ENOENT) {
            SetLastError(ERROR_FILE_NOT_FOUND);
            return nullptr;
        }
        ReportRefused(path, openError == ELOOP    ? "is a symbolic link"
                            : openError == EISDIR ? "is a directory"
                                                  : "cannot be opened for writing");
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    // The file lock orders the creators: the first one initialises the mutex,
    // the others wait for it. It goes away with its holder, so a creator that
    // dies half-way does not block the next one.
    flock(fd, LOCK_EX);
    struct stat st;
    MutexBlock* block = nullptr;
    DWORD error = ERROR_SUCCESS;
    const char* why = nullptr;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        why = "is not a regular file";
    } else if (st.st_uid != geteuid()) {
        why = "belongs to another user";
    } else if ((st.st_mode & 077) != 0) {
        why = "is open to other users (mode must be 0600)";
    } else if (OtherLayout(fd)) {
        // Its mutex cannot be shared with this program; its size may differ.
        why = "was made by a program of another processor or width";
    } else if (st.st_size != 0 && st.st_size < static_cast<off_t>(sizeof(MutexBlock))) {
        // Not made by a creator of ours: one sizes the file before anything
        // else, under the file lock we hold now.
        why = "is truncated";
        error = ERROR_FILE_CORRUPT;
    } else if (st.st_size == 0 && ftruncate(fd, sizeof(MutexBlock)) != 0) {
        error = ERROR_NOT_ENOUGH_MEMORY;
    } else {
        void* p = mmap(nullptr, sizeof(MutexBlock), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (p == MAP_FAILED) {
            error = ERROR_NOT_ENOUGH_MEMORY;
        } else {
            block = static_cast<MutexBlock*>(p);
            uint32_t magic = block->magic.load(std::memory_order_acquire);
            if (magic == 0 || magic == kEarlierBlockMagic) {
                // Provably unused: a creator sets the magic last, under the
                // file lock, and nobody uses a mutex before seeing it.
                PosixInitRobustMutex(&block->mutex, true);
                block->layout = kBlockLayout;
                block->magic.store(kBlockMagic, std::memory_order_release);
                *created = true;
            } else if (magic != kBlockMagic || block->layout != kBlockLayout) {
                // Made by a program of another layout, or not by us at all:
                // initialising it again would let a holder's mutex go.
                munmap(p, sizeof(MutexBlock));
                block = nullptr;
                why = "holds no lock of ours";
                error = ERROR_FILE_CORRUPT;
            }
        }
    }
    if (why != nullptr) {
        ReportRefused(path, why);
        if (error == ERROR_SUCCESS) {
            error = ERROR_ACCESS_DENIED;
        }
    }
    flock(fd, LOCK_UN);
    close(fd);
    NamedBlock* nb = nullptr;
    if (block != nullptr) {
        nb = static_cast<NamedBlock*>(calloc(1, sizeof(NamedBlock)));
        if (nb == nullptr) {
            munmap(block, sizeof(MutexBlock));
            block = nullptr;
            error = ERROR_NOT_ENOUGH_MEMORY;
        } else {
            snprintf(nb->path, sizeof nb->path, "%s", path);
            nb->block = block;
            nb->next = g_named.first;
            g_named.first = nb;
        }
    }
    g_named.lock.Unlock();
    if (block == nullptr) {
        SetLastError(error);
    }
    return block;
}

// Win32 object names may not contain a backslash outside the "Local\" and
// "Global\" namespace prefixes.
DWORD CheckObjectName(const char* name) {
    const char* rest = name;
    if (strncmp(rest, "Local\\", 6) == 0) {
        rest += 6;
    } else if (strncmp(rest, "Global\\", 7) == 0) {
        rest += 7;
    }
    if (strchr(rest, '\\') != nullptr) {
        return ERROR_PATH_NOT_FOUND;
    }
    if (strlen(name) > MAX_PATH) {
        return ERROR_FILENAME_EXCED_RANGE;
    }
    return ERROR_SUCCESS;
}

HANDLE NewMutexHandle(MutexBlock* block, bool privateBlock, PosixCardMutex* card) {
    MutexObject* m = static_cast<MutexObject*>(calloc(1, sizeof(MutexObject)));
    if (m == nullptr) {
        if (privateBlock) {
            free(block);
        }
        if (card != nullptr) {
            PosixCardMutexClosed(card);
        }
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    m->block = block;
    m->privateBlock = privateBlock;
    m->card = card;
    return PosixHandleCreate(kHandleMutex, m, DestroyMutexObject);
}

HANDLE OpenOrCreate(LPCSTR name, bool create, BOOL initialOwner) {
    bool created = true;
    MutexBlock* block = nullptr;
    bool privateBlock = false;
    PosixCardMutex* card = nullptr;
    if (name == nullptr) {
        block = static_cast<MutexBlock*>(calloc(1, sizeof(MutexBlock)));
        if (block == nullptr) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
        PosixInitRobustMutex(&block->mutex, false);
        privateBlock = true;
    } else {
        DWORD error = CheckObjectName(name);
        if (error != ERROR_SUCCESS) {
            SetLastError(error);
            return nullptr;
        }
        const char* bare = name;
        if (strncmp(bare, "Local\\", 6) == 0) {
            bare += 6;
        } else if (strncmp(bare, "Global\\", 7) == 0) {
            bare += 7;
        }
        card = PosixCardMutexFor(bare);
        if (card == nullptr) {
            block = MapNamedBlock(bare, create, &created);
            if (block == nullptr) {
                return nullptr;
            }
        }
    }
    HANDLE handle = NewMutexHandle(block, privateBlock, card);
    if (handle == nullptr) {
        return nullptr;
    }
    if (initialOwner) {
        WaitForSingleObject(handle, INFINITE);
    }
    SetLastError(created || !create ? ERROR_SUCCESS : ERROR_ALREADY_EXISTS);
    return handle;
}

// WaitForSingleObject and ReleaseMutex of a lock file's (or an unnamed)
// mutex.
DWORD WaitBlock(MutexBlock* b, DWORD timeoutMs) {
    pthread_mutex_t* mutex = &b->mutex;
    int rc;
    if (timeoutMs == INFINITE) {
        rc = pthread_mutex_lock(mutex);
    } else if (timeoutMs == 0) {
        rc = pthread_mutex_trylock(mutex);
    } else {
        struct timespec deadline = PosixWaitDeadline(timeoutMs);
        rc = pthread_mutex_timedlock(mutex, &deadline);
    }
    DWORD result;
    if (rc == 0 || rc == EOWNERDEAD) {
        pid_t self = PosixThreadId();
        if (rc == EOWNERDEAD) {
            // The dead owner's holds go with it.
            pthread_mutex_consistent(mutex);
            b->holds = 0;
        }
        if (b->owner.load(std::memory_order_relaxed) == self && rc == 0) {
            ++b->holds;
        } else {
            b->owner.store(self, std::memory_order_relaxed);
            b->holds = 1;
        }
        result = rc == 0 ? WAIT_OBJECT_0 : WAIT_ABANDONED;
    } else if (rc == EBUSY || rc == ETIMEDOUT) {
        result = WAIT_TIMEOUT;
    } else {
        SetLastError(ERROR_GEN_FAILURE);
        result = WAIT_FAILED;
    }
    return result;
}

BOOL ReleaseBlock(MutexBlock* b) {
    int rc = EPERM;
    if (b->owner.load(std::memory_order_relaxed) == PosixThreadId()) {
        if (--b->holds == 0) {
            b->owner.store(0, std::memory_order_relaxed);
        }
        rc = pthread_mutex_unlock(&b->mutex);
    }
    if (rc != 0) {
        SetLastError(ERROR_NOT_OWNER);
        return FALSE;
    }
    return TRUE;
}

}  // namespace

void PosixInitRobustMutex(pthread_mutex_t* mutex, bool shared) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    if (shared) {
        pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    }
    pthread_mutex_init(mutex, &attr);
    pthread_mutexattr_destroy(&attr);
}

pid_t PosixThreadId() {
    static const int registered = pthread_atfork(nullptr, nullptr, ForgetThreadId);
    (void)registered;
    if (t_threadId == 0) {
        t_threadId = static_cast<pid_t>(syscall(SYS_gettid));
    }
    return t_threadId;
}

struct timespec PosixWaitDeadline(DWORD timeoutMs) {
    struct timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += timeoutMs / 1000;
    deadline.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    return deadline;
}

HANDLE WINAPI CreateMutexA(LPSECURITY_ATTRIBUTES, BOOL initialOwner, LPCSTR name) {
    return OpenOrCreate(name, true, initialOwner);
}

HANDLE WINAPI OpenMutexA(DWORD, BOOL, LPCSTR name) {
    if (name == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return OpenOrCreate(name, false, FALSE);
}

DWORD WINAPI WaitForSingleObject(HANDLE handle, DWORD timeoutMs) {
    if (PosixHandleKindOf(handle) == kHandleTimer) {
        return PosixWaitTimer(handle, timeoutMs);
    }
    MutexObject* m = static_cast<MutexObject*>(PosixHandleAcquire(handle, kHandleMutex));
    if (m == nullptr) {
        return WAIT_FAILED;
    }
    if (m->card != nullptr) {
        DWORD cardResult = PosixCardMutexWait(m->card, timeoutMs);
        PosixHandleRelease(handle);
        return cardResult;
    }
    DWORD result = WaitBlock(m->block, timeoutMs);
    PosixHandleRelease(handle);
    return result;
}

BOOL WINAPI ReleaseMutex(HANDLE handle) {
    MutexObject* m = static_cast<MutexObject*>(PosixHandleAcquire(handle, kHandleMutex));
    if (m == nullptr) {
        return FALSE;
    }
    if (m->card != nullptr) {
        BOOL released = PosixCardMutexRelease(m->card);
        PosixHandleRelease(handle);
        return released;
    }
    BOOL released = ReleaseBlock(m->block);
    PosixHandleRelease(handle);
    return released;
}

void* PosixLockFileOf(const char* name) {
    bool created = false;
    return MapNamedBlock(name, true, &created);
}

DWORD PosixLockFileWait(void* lock, DWORD timeoutMs) {
    return WaitBlock(static_cast<MutexBlock*>(lock), timeoutMs);
}

BOOL PosixLockFileRelease(void* lock) {
    return ReleaseBlock(static_cast<MutexBlock*>(lock));
}

int PosixNamedMutexPath(const char* name, char* path, size_t size) {
    return name != nullptr && LockPath(name, path, size) ? 0 : -1;
}

int PosixRemoveNamedMutex(const char* name) {
    char path[kLockPathSize];
    return PosixNamedMutexPath(name, path, sizeof path) == 0 ? unlink(path) : -1;
}
