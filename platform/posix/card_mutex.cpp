// SPDX-License-Identifier: BSD-3-Clause
// The library's three per-drive locks (create-file, transaction, card) for a
// drive on host media belong to the card, not to the caller: every process
// that can open the card's files shares them, whatever its user, login or
// letter for the card, and whether it goes through the I/O file or the raw
// volume.
//
// A card is named by its files, the anchors: the raw volume (image file or
// block device) and KOLV_IO.CRD in its root, each as the host file it is
// (device and inode). The cross-process part of a lock is an open-file-
// description lock on one byte of each anchor this process can open for
// writing, taken volume first, so only those who may write the card's files
// can hold it, and it vanishes with its holder's descriptors when the holder
// dies. The I/O file may be deleted (a connect that made it found no card)
// and made again; a byte on the deleted file excludes nobody who comes
// later, so after taking the I/O file's byte the create-file lock (the one
// that spans a deletion) checks that the path still names that file, and
// otherwise takes the byte of the file it names now or, with no card file
// left, the name's lock file. Everything else lives
// in this process: a private robust recursive mutex per lock gives the
// per-thread count, ERROR_NOT_OWNER, zero-time waits, the queue of this
// process's threads and WAIT_ABANDONED when the owning thread ends. The byte
// lock keeps no state another process could forge, so a lock left by a dead
// process passes to the next waiter as a plain WAIT_OBJECT_0: exclusion is
// kept, the abandoned label is not.
//
// The drive is looked up when the create-file lock's name is opened (a
// connect or a listing probe begins with it); the card and transaction locks
// reuse that look, so an exchange costs no open of the card's files: they
// stay open while a lock handle or a file handle (the connected channel) of
// the card lives, and the card is forgotten when none does, so that the
// medium can be unmounted after the last disconnect. The anchor descriptors
// are O_CLOEXEC and a fork child closes its copies, so a child never keeps
// its parent's locks alive.
#include "card_mutex.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "device/open.h"
#include "drives.h"
#include "frame/named_lock.h"
#include "lock.h"

namespace {

enum Kind { kCreateFile, kTransaction, kCardCommands, kKinds };
const char* const kPrefixes[kKinds] = {CREATE_FILE_LOCK_PREFIX, TRANSACTION_LOCK_PREFIX,
                                       CARD_LOCK_PREFIX};

enum AnchorIndex { kVolume, kIoFile, kAnchors };

struct Anchor {
    int fd;      // -1: not open now
    bool known;  // dev, ino and path name the file (it was open once)
    dev_t dev;
    ino_t ino;
    char path[PATH_MAX];  // to open it again
};

struct Card;

// The cards this process knows and the letters bound to them. Its lock
// guards the list, the letters, and each card's users, anchors and held
// bytes. It is held across a letter's look (the drive map's lock is taken
// under it and the anchors are opened), never across a wait for a byte
// lock. When it is taken, the only other lock of the stand-in held is at
// most one card lock's own mutex (a wait or release of that lock).
struct CardTable {
    PosixMutex lock;
    Card* cards KOLV_GUARDED_BY(lock) = nullptr;
    Card* letters[26] KOLV_GUARDED_BY(lock) = {};
    bool settled[26] KOLV_GUARDED_BY(lock) = {};  // the letter's look found every anchor it could
};

CardTable g_table;

}  // namespace

// `mutex` is taken by a wait and left by the release, across calls, which
// the analysis cannot follow: `holds` is the owning thread's alone, and
// `owner` is read by others without the mutex.
struct PosixCardMutex {
    Card* card;
    int kind;
    pthread_mutex_t mutex;  // private, robust, recursive
    std::atomic<pid_t> owner;
    uint32_t holds;
    // Anchors whose byte this process holds and the descriptors they are held
    // on (an I/O file found deleted is held on its old one until released),
    // or the lock file held instead when no card file was left: written by
    // the owning thread, read by ForgetIfUnused.
    unsigned heldAnchors KOLV_GUARDED_BY(g_table.lock);
    int heldFds[kAnchors] KOLV_GUARDED_BY(g_table.lock);
    void* lockFile KOLV_GUARDED_BY(g_table.lock);
};

namespace {

struct Card {
    Card* next KOLV_GUARDED_BY(g_table.lock);
    // Lock handles and file handles of the card that live now; at none, with
    // no lock owned, the card is let go (ForgetIfUnused).
    unsigned users KOLV_GUARDED_BY(g_table.lock);
    Anchor anchors[kAnchors] KOLV_GUARDED_BY(g_table.lock);
    // Descriptors of I/O files found deleted: a lock of another kind may
    // still be held on one, so they are closed only when the card is let go.
    int* retired KOLV_GUARDED_BY(g_table.lock);
    unsigned retiredCount KOLV_GUARDED_BY(g_table.lock);
    char letter;      // names the lock files a lock falls back to; set once when made
    off_t firstByte;  // of the session's three bytes; set once when made
    PosixCardMutex kinds[kKinds];
};

// BRIQ_SESSION keeps test runs apart on one card: each session locks its own
// three bytes. A clash of two sessions only makes them wait for each other.
off_t SessionFirstByte() {
    const char* session = getenv("BRIQ_SESSION");
    if (session == nullptr || session[0] == '\0') {
        return 0;
    }
    uint32_t hash = 2166136261u;
    for (const char* p = session; *p != '\0'; ++p) {
        hash = (hash ^ static_cast<unsigned char>(*p)) * 16777619u;
    }
    return static_cast<off_t>(kKinds) * (1 + hash % 65536);
}

// Opens one anchor for writing (the byte lock needs it); false when this
// process cannot, or the path is not a file of that kind.
bool OpenAnchor(const char* path, bool volume, Anchor* anchor) {
    anchor->fd = -1;
    anchor->known = false;
    snprintf(anchor->path, sizeof anchor->path, "%s", path);
    int fd = open(path, O_RDWR | O_CLOEXEC | O_NONBLOCK | (volume ? 0 : O_NOFOLLOW));
    if (fd < 0) {
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || (volume && S_ISBLK(st.st_mode)))) {
        close(fd);
        return false;
    }
    anchor->fd = fd;
    anchor->known = true;
    anchor->dev = st.st_dev;
    anchor->ino = st.st_ino;
    return true;
}

bool SameFile(const Anchor& a, const Anchor& b) {
    return a.known && b.known && a.dev == b.dev && a.ino == b.ino;
}

void CloseAnchor(Anchor* anchor) {
    if (anchor->fd >= 0) {
        close(anchor->fd);
        anchor->fd = -1;
    }
}

void ForkPrepare();
void ForkParent();
void ForkChild();

// The card whose anchors the look found: a card already known by any of them
// takes the others on; null when there is none.
Card* CardOf(Anchor found[kAnchors], int letter) KOLV_REQUIRES(g_table.lock) {
    off_t firstByte = SessionFirstByte();
    Card* card = nullptr;
    for (Card* c = g_table.cards; c != nullptr && card == nullptr; c = c->next) {
        for (int i = 0; i < kAnchors; ++i) {
            if (c->firstByte == firstByte && SameFile(c->anchors[i], found[i])) {
                card = c;
            }
        }
    }
    if (card == nullptr && (found[kVolume].fd >= 0 || found[kIoFile].fd >= 0)) {
        card = static_cast<Card*>(calloc(1, sizeof(Card)));
        if (card != nullptr) {
            static const int registered = pthread_atfork(ForkPrepare, ForkParent, ForkChild);
            (void)registered;
            card->firstByte = firstByte;
            card->letter = static_cast<char>('A' + letter);
            for (int i = 0; i < kAnchors; ++i) {
                card->anchors[i].fd = -1;
            }
            for (int k = 0; k < kKinds; ++k) {
                card->kinds[k].card = card;
                card->kinds[k].kind = k;
                PosixInitRobustMutex(&card->kinds[k].mutex, false);
            }
            card->next = g_table.cards;
            g_table.cards = card;
        }
    }
    for (int i = 0; i < kAnchors; ++i) {
        if (card != nullptr && card->anchors[i].fd < 0 && found[i].fd >= 0 &&
            (!card->anchors[i].known || SameFile(card->anchors[i], found[i]))) {
            card->anchors[i] = found[i];  // the card keeps this descriptor
        } else {
            CloseAnchor(&found[i]);
        }
    }
    return card;
}

// Looks the letter's drive up and binds the letter to its card, or to none
// when the drive is not on host media or no anchor opens.
void LookUp(int letter, bool connecting) KOLV_REQUIRES(g_table.lock) {
    PosixDrive drive;
    Anchor found[kAnchors];
    memset(found, 0, sizeof found);
    found[kVolume].fd = found[kIoFile].fd = -1;
    g_table.settled[letter] = true;
    if (PosixFindDrive(static_cast<char>('A' + letter), &drive) && drive.medium == nullptr &&
        !drive.noMedia) {
        if (drive.hasRaw) {
            OpenAnchor(drive.raw, true, &found[kVolume]);
        }
        if (drive.hasRoot) {
            char path[PATH_MAX];
            int n = snprintf(path, sizeof path, "%s/%s", drive.root, IO_FILE_NAME);
            bool opened = n > 0 && static_cast<size_t>(n) < sizeof path &&
                          OpenAnchor(path, false, &found[kIoFile]);
            // A connect makes the I/O file after its create-file lock: the
            // letter's next lock looks for it once more.
            g_table.settled[letter] = opened || !connecting;
        }
    }
    g_table.letters[letter] = CardOf(found, letter);
}

void CloseRetired(Card* card) KOLV_REQUIRES(g_table.lock) {
    for (unsigned r = 0; r < card->retiredCount; ++r) {
        close(card->retired[r]);
    }
    card->retiredCount = 0;
}

// Lets the card go when nothing uses it: no handle of it lives and none of
// its locks is owned. Its files are closed, and as their device and inode
// numbers may then name other files, the card is forgotten; the next connect
// looks its drive up again.
void ForgetIfUnused(Card* card) KOLV_REQUIRES(g_table.lock) {
    if (card->users != 0) {
        return;
    }
    for (int k = 0; k < kKinds; ++k) {
        if (card->kinds[k].heldAnchors != 0 || card->kinds[k].lockFile != nullptr ||
            card->kinds[k].owner.load(std::memory_order_relaxed) != 0) {
            return;
        }
    }
    for (Card** link = &g_table.cards; *link != nullptr; link = &(*link)->next) {
        if (*link == card) {
            *link = card->next;
            break;
        }
    }
    for (int l = 0; l < 26; ++l) {
        if (g_table.letters[l] == card) {
            g_table.letters[l] = nullptr;
            g_table.settled[l] = false;
        }
    }
    for (int i = 0; i < kAnchors; ++i) {
        CloseAnchor(&card->anchors[i]);
    }
    CloseRetired(card);
    free(card->retired);
    for (int k = 0; k < kKinds; ++k) {
        pthread_mutex_destroy(&card->kinds[k].mutex);
    }
    free(card);
}

// The kind and letter of one of the library's per-drive lock names
// (prefix + "X:"); false for any other name.
bool ParseName(const char* name, int* kind, int* letter) {
    for (int k = 0; k < kKinds; ++k) {
        size_t n = strlen(kPrefixes[k]);
        if (strncmp(name, kPrefixes[k], n) == 0 && isalpha(static_cast<unsigned char>(name[n])) &&
            name[n + 1] == ':' && name[n + 2] == '\0') {
            *kind = k;
            *letter = toupper(static_cast<unsigned char>(name[n])) - 'A';
            return true;
        }
    }
    return false;
}

// A fork child holds none of its parent's locks and shares none of its
// descriptors: closing them keeps a child (a daemon, say) from holding a
// lock its parent took, and its own locks open the files again.
void ForkPrepare() KOLV_NO_THREAD_SAFETY_ANALYSIS {
    g_table.lock.Lock();
}

void ForkParent() KOLV_NO_THREAD_SAFETY_ANALYSIS {
    g_table.lock.Unlock();
}

// The child's only thread: nobody else can hold the table lock.
void ForkChild() KOLV_NO_THREAD_SAFETY_ANALYSIS {
    g_table.lock.ResetInChild();
    for (Card* c = g_table.cards; c != nullptr; c = c->next) {
        for (int i = 0; i < kAnchors; ++i) {
            CloseAnchor(&c->anchors[i]);
        }
        CloseRetired(c);
        for (int k = 0; k < kKinds; ++k) {
            PosixCardMutex* m = &c->kinds[k];
            PosixInitRobustMutex(&m->mutex, false);
            m->owner.store(0, std::memory_order_relaxed);
            m->holds = 0;
            m->heldAnchors = 0;
            m->lockFile = nullptr;
        }
    }
    for (int l = 0; l < 26; ++l) {
        g_table.letters[l] = nullptr;
        g_table.settled[l] = false;
    }
}

// The anchors' descriptors now and the I/O file's path, and the anchors
// whose byte m holds already; closed ones (unused for a while, or in a fork
// child) are opened again, kept only when they are still the same files.
unsigned CurrentAnchors(const PosixCardMutex* m, int fds[kAnchors], char ioPath[PATH_MAX])
    KOLV_EXCLUDES(g_table.lock) {
    Card* card = m->card;
    PosixMutexLock hold(g_table.lock);
    for (int i = 0; i < kAnchors; ++i) {
        Anchor* a = &card->anchors[i];
        if (a->fd < 0 && a->known) {
            Anchor again;
            if (OpenAnchor(a->path, i == kVolume, &again)) {
                if (again.dev == a->dev && again.ino == a->ino) {
                    a->fd = again.fd;
                } else {
                    CloseAnchor(&again);
                }
            }
        }
        fds[i] = a->fd;
    }
    if (m->kind == kCreateFile) {  // the one lock that checks the path
        memcpy(ioPath, card->anchors[kIoFile].path, PATH_MAX);
    }
    return m->heldAnchors;
}

// Whether path still names the file fd is open on: not when that file was
// deleted, and perhaps made again, meanwhile.
bool StillNamed(int fd, const char* path) {
    struct stat held;
    struct stat named;
    return fstat(fd, &held) == 0 && held.st_nlink > 0 && lstat(path, &named) == 0 &&
           held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

// The anchor once staleFd, its file, was found deleted: the file its path
// names now, or none (-1). A waiter on the deleted file and a newcomer on
// the file made again would not exclude each other. The stale descriptor is
// kept until the card is let go; when it cannot be, the anchor is skipped
// this time (-1).
int RenewAnchor(Card* card, int i, int staleFd) KOLV_EXCLUDES(g_table.lock) {
    PosixMutexLock hold(g_table.lock);
    Anchor* a = &card->anchors[i];
    int fd = a->fd;
    if (fd == staleFd) {
        int* grown =
            static_cast<int*>(realloc(card->retired, (card->retiredCount + 1) * sizeof(int)));
        fd = -1;
        if (grown != nullptr) {
            card->retired = grown;
            card->retired[card->retiredCount++] = staleFd;
            char path[PATH_MAX];
            memcpy(path, a->path, sizeof path);
            OpenAnchor(path, i == kVolume, a);
            fd = a->fd;
        }
    }
    return fd;
}

// Finite waits run on the real clock, also under the tests' virtual one.
uint64_t MonotonicUs() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000u +
           static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

int ByteLock(int fd, short type, off_t byte, bool wait) {
    struct flock fl;
    memset(&fl, 0, sizeof fl);
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = byte;
    fl.l_len = 1;
    int rc;
    do {
        rc = fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl);
    } while (rc != 0 && errno == EINTR);
    return rc == 0 ? 0 : errno;
}

// Lets go of the lock's byte on the anchors in held, last first.
void ReleaseBytes(const PosixCardMutex* m, unsigned held, const int fds[kAnchors]) {
    off_t byte = m->card->firstByte + m->kind;
    for (int i = kAnchors - 1; i >= 0; --i) {
        if ((held & (1u << i)) != 0) {
            ByteLock(fds[i], F_UNLCK, byte, false);
        }
    }
}

// Whether m holds neither a byte of the card's files nor its lock file.
bool HoldsNothing(const PosixCardMutex* m) KOLV_EXCLUDES(g_table.lock) {
    PosixMutexLock hold(g_table.lock);
    return m->heldAnchors == 0 && m->lockFile == nullptr;
}

// Takes the byte of every anchor not held yet that comes after those held,
// volume first (one order for everyone, so two holders of different anchor
// sets cannot deadlock); the I/O file is taken where its path now leads. A
// finite wait polls until deadlineUs; false when the bytes were not all taken
// (none of this call's is held).
bool TakeBytes(PosixCardMutex* m, DWORD timeoutMs, uint64_t deadlineUs)
    KOLV_EXCLUDES(g_table.lock) {
    int fds[kAnchors];
    char ioPath[PATH_MAX];
    unsigned held = CurrentAnchors(m, fds, ioPath);
    off_t byte = m->card->firstByte + m->kind;
    int i = 0;
    for (int h = 0; h < kAnchors; ++h) {
        if ((held & (1u << h)) != 0) {
            i = h + 1;
        }
    }
    unsigned taken = 0;
    while (i < kAnchors) {
        if (fds[i] < 0) {
            ++i;
            continue;
        }
        int rc = ByteLock(fds[i], F_WRLCK, byte, timeoutMs == INFINITE);
        while (rc == EAGAIN && timeoutMs != 0 && timeoutMs != INFINITE &&
               MonotonicUs() < deadlineUs) {
            struct timespec pause = {0, 1000000};
            nanosleep(&pause, nullptr);
            rc = ByteLock(fds[i], F_WRLCK, byte, false);
        }
        if (rc != 0) {
            ReleaseBytes(m, taken, fds);
            return false;
        }
        // Only a connect or a listing deletes the I/O file, under the
        // create-file lock, and only when no card answered, so nobody was
        // connected through it: the other two locks, taken on every
        // exchange, skip the two stats (a round trip each to a FUSE server).
        if (i == kIoFile && m->kind == kCreateFile && !StillNamed(fds[i], ioPath)) {
            ByteLock(fds[i], F_UNLCK, byte, false);
            fds[i] = RenewAnchor(m->card, i, fds[i]);
            continue;
        }
        taken |= 1u << i;
        ++i;
    }
    PosixMutexLock hold(g_table.lock);
    for (int h = 0; h < kAnchors; ++h) {
        if ((taken & (1u << h)) != 0) {
            m->heldFds[h] = fds[h];
        }
    }
    m->heldAnchors |= taken;
    return true;
}

// A lock left holding none of the card's files (the only one was deleted
// while it waited) holds its name's lock file instead, as a lock of a drive
// whose files cannot be opened does, so that it still excludes a newcomer
// who finds no file.
DWORD TakeLockFile(PosixCardMutex* m, DWORD timeoutMs, uint64_t deadlineUs)
    KOLV_EXCLUDES(g_table.lock) {
    char name[64];
    snprintf(name, sizeof name, "%s%c:", kPrefixes[m->kind], m->card->letter);
    void* file = PosixLockFileOf(name);
    if (file == nullptr) {
        return WAIT_FAILED;
    }
    DWORD left = timeoutMs;
    if (timeoutMs != 0 && timeoutMs != INFINITE) {
        uint64_t now = MonotonicUs();
        left = now >= deadlineUs ? 0 : static_cast<DWORD>((deadlineUs - now + 999) / 1000);
    }
    DWORD result = PosixLockFileWait(file, left);
    if (result == WAIT_OBJECT_0 || result == WAIT_ABANDONED) {
        PosixMutexLock hold(g_table.lock);
        m->lockFile = file;
        return WAIT_OBJECT_0;
    }
    return result;
}

}  // namespace

PosixCardMutex* PosixCardMutexFor(const char* name) KOLV_EXCLUDES(g_table.lock) {
    int kind = 0;
    int letter = 0;
    if (name == nullptr || !ParseName(name, &kind, &letter)) {
        return nullptr;
    }
    Card* card = nullptr;
    {
        PosixMutexLock hold(g_table.lock);
        if (kind == kCreateFile || !g_table.settled[letter]) {
            LookUp(letter, kind == kCreateFile);
        }
        card = g_table.letters[letter];
        if (card != nullptr) {
            ++card->users;
        }
    }
    return card != nullptr ? &card->kinds[kind] : nullptr;
}

void PosixCardMutexClosed(PosixCardMutex* m) {
    PosixCardFileClosed(m->card);
}

void* PosixCardFileOpened(int fd) KOLV_EXCLUDES(g_table.lock) {
    struct stat st;
    if (fstat(fd, &st) != 0) {
        return nullptr;
    }
    PosixMutexLock hold(g_table.lock);
    Card* card = nullptr;
    for (Card* c = g_table.cards; c != nullptr && card == nullptr; c = c->next) {
        for (int i = 0; i < kAnchors; ++i) {
            const Anchor& a = c->anchors[i];
            if (a.known && a.dev == st.st_dev && a.ino == st.st_ino) {
                card = c;
            }
        }
    }
    if (card != nullptr) {
        ++card->users;
    }
    return card;
}

void PosixCardFileClosed(void* token) KOLV_EXCLUDES(g_table.lock) {
    if (token == nullptr) {
        return;
    }
    Card* card = static_cast<Card*>(token);
    PosixMutexLock hold(g_table.lock);
    if (card->users > 0) {
        --card->users;
    }
    ForgetIfUnused(card);
}

DWORD PosixCardMutexWait(PosixCardMutex* m, DWORD timeoutMs) KOLV_EXCLUDES(g_table.lock) {
    uint64_t deadlineUs = MonotonicUs() + static_cast<uint64_t>(timeoutMs) * 1000;
    int rc;
    if (timeoutMs == INFINITE) {
        rc = pthread_mutex_lock(&m->mutex);
    } else if (timeoutMs == 0) {
        rc = pthread_mutex_trylock(&m->mutex);
    } else {
        struct timespec deadline = PosixWaitDeadline(timeoutMs);
        rc = pthread_mutex_timedlock(&m->mutex, &deadline);
    }
    if (rc == EBUSY || rc == ETIMEDOUT) {
        return WAIT_TIMEOUT;
    }
    if (rc != 0 && rc != EOWNERDEAD) {
        SetLastError(ERROR_GEN_FAILURE);
        return WAIT_FAILED;
    }
    pid_t self = PosixThreadId();
    if (rc == EOWNERDEAD) {
        // The thread that owned it ended; its holds, and any bytes it took
        // for this process, pass to this thread. A lock file it held passes
        // on by itself, as abandoned, to whoever waits for it next.
        pthread_mutex_consistent(&m->mutex);
        m->holds = 0;
        PosixMutexLock hold(g_table.lock);
        m->lockFile = nullptr;
    }
    if (rc == 0 && m->owner.load(std::memory_order_relaxed) == self) {
        // A file of the card found since the lock was taken (an I/O file
        // just made) is covered too.
        if (!TakeBytes(m, timeoutMs, deadlineUs)) {
            pthread_mutex_unlock(&m->mutex);
            return WAIT_TIMEOUT;
        }
        ++m->holds;
        return WAIT_OBJECT_0;
    }
    if (HoldsNothing(m)) {
        DWORD taken = TakeBytes(m, timeoutMs, deadlineUs) ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
        if (taken == WAIT_OBJECT_0 && HoldsNothing(m)) {
            taken = TakeLockFile(m, timeoutMs, deadlineUs);
        }
        if (taken != WAIT_OBJECT_0) {
            m->owner.store(0, std::memory_order_relaxed);
            pthread_mutex_unlock(&m->mutex);
            return taken;
        }
    }
    m->owner.store(self, std::memory_order_relaxed);
    m->holds = 1;
    return rc == 0 ? WAIT_OBJECT_0 : WAIT_ABANDONED;
}

BOOL PosixCardMutexRelease(PosixCardMutex* m) KOLV_EXCLUDES(g_table.lock) {
    if (m->owner.load(std::memory_order_relaxed) != PosixThreadId()) {
        SetLastError(ERROR_NOT_OWNER);
        return FALSE;
    }
    if (--m->holds != 0) {
        pthread_mutex_unlock(&m->mutex);
        return TRUE;
    }
    // Everything, the card's own mutex included, is let go under the table
    // lock: a handle of the card closed meanwhile on another thread could
    // otherwise free the card between the two.
    PosixMutexLock hold(g_table.lock);
    m->owner.store(0, std::memory_order_relaxed);
    ReleaseBytes(m, m->heldAnchors, m->heldFds);
    m->heldAnchors = 0;
    if (m->lockFile != nullptr) {
        PosixLockFileRelease(m->lockFile);
        m->lockFile = nullptr;
    }
    pthread_mutex_unlock(&m->mutex);
    // A handle closed while its lock was owned leaves the card in use until
    // this release.
    ForgetIfUnused(m->card);
    return TRUE;
}
