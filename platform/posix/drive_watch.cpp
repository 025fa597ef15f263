// SPDX-License-Identifier: BSD-3-Clause
// The drive watcher behind the shell's change notifications.
//
// While a registration exists, one thread ("briq-watch") learns of changes
// from what the system announces: inotify on the drive-map directory
// (BRIQ_DOSDEVICES) and on its parent for the map's own name, POLLPRI on
// /proc/self/mountinfo for mounts, and a wake-up when a test changes the
// in-process map. Some changes are announced by nothing (a mount whose server
// died, a medium that stopped answering); for those the thread rechecks the
// drives that are there when a second has passed without a look: a stat of
// each one's volume or root, a read of a block device's boot sector. A look
// never sends a card command: it reads what the drive map, the mount table
// and the volume's boot sector say.
//
// Every call that touches a drive may block for as long as the drive's
// server pleases (a stopped FUSE server, a hung network mount). So the
// watcher thread never makes one: it asks for looks, and probe threads
// ("briq-probe", detached) look at one letter each and post what changed
// since that letter's last look. A letter has at most one probe at a time,
// so its events keep their order and a stuck drive holds one thread, never
// the others' looks. A probe that has not come back within kStuckMs makes
// its drive count as without medium (reported removed); when it comes back,
// what it found is reported (inserted again). Nobody waits for a probe
// without a time limit: stop, unregister, fork and exit never do.
//
// A medium whose identity changed between two looks (another card in the
// same drive) is reported removed and inserted. With no registration there
// is no watcher thread, no descriptor and no timer; idle probe threads end
// with the watcher, a stuck one when its drive answers.
#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "drives.h"
#include "frame/log.h"
#include "lock.h"
#include "shell.h"
#include "testing.h"

namespace {

// How long a burst of announcements may go on before the look (a card
// simulator writes several map entries in a row; one look should see them
// all), and the quiet time that ends a burst.
constexpr int kSettleQuietMs = 10;
constexpr int kSettleMaxMs = 40;
// A probe out longer than this finds its drive stuck (briq_linux.h states it).
constexpr uint64_t kStuckMs = 500;
// Probe threads that work at once; stuck ones do not count, so that stuck
// drives never hold up the others. With one probe per letter at most, the
// threads number at most 26 + kProbeThreads.
constexpr int kProbeThreads = 4;
// An idle probe thread ends after this while the watcher runs.
constexpr uint64_t kProbeIdleMs = 2000;
constexpr int kLetters = 26;

struct DriveState {
    bool present;
    bool media;
    // What the drive's root and raw volume are on the host, so that another
    // medium behind the same letter is noticed.
    uint64_t identity[4];
};

// Where a drive's root and raw volume were found at its last full look, so
// that the periodic look can check them without the drive map.
struct DrivePaths {
    char root[PATH_MAX];  // empty: none
    char raw[PATH_MAX];
    bool quick;  // host paths that a stat tells enough about (no block device, no model)
};

// One letter's looks. `asked` counts the looks asked for it; a probe takes
// the count when it starts and, once applied, `answered` has it, so a caller
// waiting for a look of its own waits until `answered` reaches its ask.
struct LetterProbe {
    uint64_t asked;
    uint64_t started;
    uint64_t answered;
    bool full;      // a full look is asked, not only the recheck of a drive that is there
    bool queued;    // waiting for a probe thread
    bool inFlight;  // a probe thread is on it
    bool stuck;     // in flight for longer than kStuckMs
    uint64_t since;
    uint64_t epoch;  // the watcher run the probe in flight belongs to
    bool known;      // last holds a look of this run (false before the first)
    DriveState last;
    DrivePaths paths;
};

// The drive-map directory under watch, and its parent for the map's name
// (the map may be made, replaced or removed and made again).
struct MapWatch {
    int fd;
    int wd;
    int parentWd;
    char dir[PATH_MAX];
    char parent[PATH_MAX];
    char name[PATH_MAX];
};

// What the watcher thread waits on: made by the start, handed to the thread
// as a copy of its own, closed by the stop after the thread ended.
struct Sources {
    int wakeFd;
    MapWatch map;
    int mountFd;
};
constexpr Sources kNoSources = {-1, {-1, -1, -1, {0}, {0}, {0}}, -1};

enum class Wait { kNothing, kAnnounced, kFailed };

// The watcher's whole state. runLock orders the start and stop of the
// watcher thread; lookLock guards the letters' looks and the probe threads.
// Neither is ever held across a call that touches a drive.
struct Watcher {
    PosixMutex runLock KOLV_ACQUIRED_BEFORE(lookLock);
    bool running KOLV_GUARDED_BY(runLock) = false;
    pthread_t thread KOLV_GUARDED_BY(runLock);
    // Others write the wake-up counter (sources.wakeFd) under runLock.
    Sources sources KOLV_GUARDED_BY(runLock) = kNoSources;
    std::atomic<bool> stop{false};
    std::atomic<uint32_t> checkIntervalMs{1000};
    std::atomic<uint64_t> periodicLooks{0};
    bool forkHandlers KOLV_GUARDED_BY(runLock) = false;

    PosixMutex lookLock KOLV_ACQUIRED_BEFORE(g_shellLock);
    LetterProbe letters[kLetters] KOLV_GUARDED_BY(lookLock) = {};
    uint64_t epoch KOLV_GUARDED_BY(lookLock) = 1;
    bool active KOLV_GUARDED_BY(lookLock) = false;  // the watcher thread runs
    int queued KOLV_GUARDED_BY(lookLock) = 0;
    int threads KOLV_GUARDED_BY(lookLock) = 0;  // probe threads alive
    int idle KOLV_GUARDED_BY(lookLock) = 0;
    int starting KOLV_GUARDED_BY(lookLock) = 0;      // made, not yet in ProbeThread's loop
    bool forking KOLV_GUARDED_BY(lookLock) = false;  // no new look starts until fork is done
    PosixCondition work;                             // a letter was queued, or the watcher stopped
    PosixCondition done;  // a probe came back, or a letter was found stuck
};

Watcher g_watcher;

uint64_t NowMs() {
    return PosixMonotonicMs();
}

// --- Looking at one drive (probe threads only, no lock held) ---------------

// Whether path can be reached, with what it is on the host.
bool StatIdentity(const char* path, uint64_t* device, uint64_t* inode, bool* blockDevice) {
    struct stat st;
    if (stat(path, &st) != 0) {
        return false;
    }
    *device = S_ISBLK(st.st_mode) ? st.st_rdev : st.st_dev;
    *inode = st.st_ino;
    *blockDevice |= S_ISBLK(st.st_mode);
    return true;
}

// Reaches the raw volume, or the root where there is none; false when it
// does not answer. One path is enough: both live on the same medium, and each
// stat of a FUSE-served card is a round trip to its server.
bool Reach(const char* root, const char* raw, DriveState* state, bool* blockDevice) {
    if (raw[0] != '\0') {
        return StatIdentity(raw, &state->identity[2], &state->identity[3], blockDevice);
    }
    return root[0] != '\0' &&
           StatIdentity(root, &state->identity[0], &state->identity[1], blockDevice);
}

// Everything about a drive: the drive map, the volume's boot sector, the
// host paths.
void TakeDriveState(char letter, DriveState* state, DrivePaths* paths) {
    memset(state, 0, sizeof *state);
    memset(paths, 0, sizeof *paths);
    PosixDrive drive;
    state->present = PosixFindDrive(letter, &drive);
    if (!state->present) {
        return;
    }
    char root[4] = {letter, ':', '\\', 0};
    state->media =
        GetVolumeInformationA(root, nullptr, 0, nullptr, nullptr, nullptr, nullptr, 0) != FALSE;
    if (drive.medium != nullptr) {
        state->identity[0] = reinterpret_cast<uintptr_t>(drive.medium);
        state->identity[1] = reinterpret_cast<uintptr_t>(drive.mediumContext);
        return;
    }
    if (drive.hasRoot) {
        snprintf(paths->root, sizeof paths->root, "%s", drive.root);
    }
    if (drive.hasRaw) {
        snprintf(paths->raw, sizeof paths->raw, "%s", drive.raw);
    }
    // A drive whose file-system name is given keeps answering volume queries
    // when its mount died under it; its medium is there only while the root
    // or the raw volume can be reached. A drive with neither (the system
    // drive) has nothing that could go.
    bool blockDevice = false;
    if (paths->root[0] != '\0' || paths->raw[0] != '\0') {
        state->media = Reach(paths->root, paths->raw, state, &blockDevice) && state->media;
    }
    paths->quick = !blockDevice;
}

// The periodic look at a drive that was there: a medium found before whose
// root and raw volume still answer as the same files is taken as still
// there (a change of its map entries is announced). A block device is read
// again, since a medium pulled from it leaves its node in place.
void RecheckDriveState(char letter, const DriveState& was, DriveState* state, DrivePaths* paths) {
    if (was.media && paths->quick && paths->root[0] == '\0' && paths->raw[0] == '\0') {
        *state = was;
        return;
    }
    if (was.media && paths->quick) {
        DriveState now = was;
        bool blockDevice = false;
        if (!Reach(paths->root, paths->raw, &now, &blockDevice)) {
            now.media = false;
            *state = now;
            return;
        }
        if (!blockDevice && memcmp(now.identity, was.identity, sizeof now.identity) == 0) {
            *state = was;
            return;
        }
    }
    TakeDriveState(letter, state, paths);
}

// --- The letters' looks (lookLock) ------------------------------------------

void PostChanges(char letter, const DriveState& was, const DriveState& is) {
    if (is.present != was.present) {
        PosixShellPostEvent(letter, is.present ? kShellDriveAdded : kShellDriveRemoved);
    }
    if (is.media != was.media) {
        PosixShellPostEvent(letter, is.media ? kShellMediaInserted : kShellMediaRemoved);
    } else if (is.media && memcmp(is.identity, was.identity, sizeof is.identity) != 0) {
        PosixShellPostEvent(letter, kShellMediaRemoved);
        PosixShellPostEvent(letter, kShellMediaInserted);
    }
}

void* ProbeThread(void*);

// Starts probe threads while letters wait and too few threads are free to
// take them, and wakes as many (at most `spread`: a periodic recheck goes to
// one thread, which takes the letters one after another, since waking a
// thread per drive every second costs more than the stats themselves); false
// when none could be started and none is there.
bool SpawnProbesLocked(Watcher& w, int spread = kLetters) KOLV_REQUIRES(w.lookLock) {
    int stuck = 0;
    for (const LetterProbe& p : w.letters) {
        stuck += p.inFlight && p.stuck ? 1 : 0;
    }
    int wanted = w.queued < spread ? w.queued : spread;
    while (!w.forking && w.idle < wanted && w.threads - stuck < kProbeThreads) {
        pthread_attr_t attributes;
        pthread_attr_init(&attributes);
        pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
        pthread_t thread;
        int failed = pthread_create(&thread, &attributes, ProbeThread, nullptr);
        pthread_attr_destroy(&attributes);
        if (failed != 0) {
            break;
        }
        pthread_setname_np(thread, "briq-probe");
        ++w.threads;
        ++w.idle;  // until it takes a letter
        ++w.starting;
    }
    for (int i = 0; i < wanted && i < w.idle; ++i) {
        w.work.Signal();
    }
    return w.threads > 0 || w.queued == 0;
}

// Asks a look of the letters in mask: a full one, or the recheck of what was
// there. A letter whose probe is out gets it when that probe is back; a
// recheck is not asked of it (the probe out is that look).
bool AskLocked(Watcher& w, uint32_t mask, bool full, uint64_t targets[kLetters])
    KOLV_REQUIRES(w.lookLock) {
    for (int i = 0; i < kLetters; ++i) {
        LetterProbe& p = w.letters[i];
        targets[i] = p.answered;
        if ((mask & (1u << i)) == 0 || (p.inFlight && !full)) {
            continue;
        }
        targets[i] = ++p.asked;
        p.full |= full;
        if (!p.inFlight && !p.queued) {
            p.queued = true;
            ++w.queued;
        }
    }
    return SpawnProbesLocked(w, full ? kLetters : 1);
}

// Finds the probes out for longer than kStuckMs: their drives count as
// without medium from now on, and what the probe finds is reported when it
// comes back. Returns when the next one will be due (0: none out).
uint64_t MarkStuckLocked(Watcher& w, uint64_t now) KOLV_REQUIRES(w.lookLock) {
    uint64_t next = 0;
    bool found = false;
    for (int i = 0; i < kLetters; ++i) {
        LetterProbe& p = w.letters[i];
        if (!p.inFlight || p.stuck) {
            continue;
        }
        uint64_t due = p.since + kStuckMs;
        if (now < due) {
            next = next == 0 || due < next ? due : next;
            continue;
        }
        p.stuck = true;
        found = true;
        if (p.epoch != w.epoch) {
            continue;
        }
        DriveState gone = p.known ? p.last : DriveState{};
        gone.media = false;
        if (p.known) {
            PostChanges(static_cast<char>('A' + i), p.last, gone);
        }
        p.last = gone;
        p.known = true;
    }
    if (found) {
        SpawnProbesLocked(w);  // the stuck ones no longer count
        w.done.Broadcast();
    }
    if (w.queued > 0) {
        // A queued letter's probe starts later; its time is counted from then.
        uint64_t due = now + kStuckMs;
        next = next == 0 || due < next ? due : next;
    }
    return next;
}

// Waits until each letter's look has come back (answered reaches target) or
// its drive was found stuck.
void WaitForLooksLocked(Watcher& w, const uint64_t targets[kLetters]) KOLV_REQUIRES(w.lookLock) {
    uint64_t epoch = w.epoch;
    // Bounds the wait also when no probe thread can be started for a letter.
    uint64_t giveUp = NowMs() + 8 * kStuckMs;
    for (;;) {
        uint64_t due = MarkStuckLocked(w, NowMs());
        bool waiting = false;
        for (int i = 0; i < kLetters && !waiting; ++i) {
            const LetterProbe& p = w.letters[i];
            waiting = p.answered < targets[i] && !(p.inFlight && p.stuck);
        }
        if (!waiting || w.epoch != epoch || w.threads == 0 || NowMs() >= giveUp) {
            return;
        }
        w.done.WaitUntil(w.lookLock, due != 0 ? due : NowMs() + kStuckMs);
    }
}

// One probe thread: takes queued letters one at a time and applies what it
// found, until nothing waits (at once when the watcher stopped, else after
// kProbeIdleMs). A probe is never waited for: whoever needs one gives up
// after kStuckMs, so this thread may be left behind on a stuck drive.
void* ProbeThread(void*) {
    Watcher& w = g_watcher;
    w.lookLock.Lock();
    --w.starting;
    w.done.Broadcast();  // a fork may wait for threads to settle
    for (;;) {
        if (w.forking) {
            w.work.Wait(w.lookLock);
            continue;
        }
        int i = 0;
        while (i < kLetters && !w.letters[i].queued) {
            ++i;
        }
        if (i == kLetters) {
            if (!w.active || !w.work.WaitUntil(w.lookLock, NowMs() + kProbeIdleMs)) {
                bool none = true;
                for (const LetterProbe& p : w.letters) {
                    none &= !p.queued;
                }
                if (none) {
                    break;
                }
            }
            continue;
        }
        LetterProbe& p = w.letters[i];
        p.queued = false;
        --w.queued;
        --w.idle;
        p.inFlight = true;
        p.stuck = false;
        p.since = NowMs();
        p.started = p.asked;
        p.epoch = w.epoch;
        bool full = p.full || !p.known;
        p.full = false;
        DriveState was = p.last;
        DrivePaths paths = p.paths;
        w.lookLock.Unlock();

        char letter = static_cast<char>('A' + i);
        DriveState now;
        if (full) {
            TakeDriveState(letter, &now, &paths);
        } else {
            RecheckDriveState(letter, was, &now, &paths);
        }

        w.lookLock.Lock();
        p.inFlight = false;
        p.stuck = false;
        if (p.epoch == w.epoch) {
            if (p.known) {
                PostChanges(letter, p.last, now);
            }
            p.last = now;
            p.paths = paths;
            p.known = true;
            p.answered = p.started;
        }
        if (p.asked > p.started && !p.queued) {
            p.queued = true;  // asked again while out
            ++w.queued;
        }
        ++w.idle;
        w.done.Broadcast();
    }
    --w.idle;
    --w.threads;
    w.lookLock.Unlock();
    return nullptr;
}

// --- The sources (the watcher thread) ---------------------------------------

constexpr uint32_t kMapEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF |
                                IN_ONLYDIR;
constexpr uint32_t kParentEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                   IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

void DropWatch(MapWatch* m, int* wd) {
    if (*wd >= 0) {
        inotify_rm_watch(m->fd, *wd);
        *wd = -1;
    }
}

// Watches the directory BRIQ_DOSDEVICES names and its parent; a watch that
// went is added again. True when the map's watch was added now: entries made
// before it were announced by nothing, so a full look must follow.
bool RefreshMapWatch(MapWatch* m) {
    const char* dir = getenv("BRIQ_DOSDEVICES");
    if (dir == nullptr) {
        dir = "";
    }
    if (strcmp(dir, m->dir) != 0) {
        DropWatch(m, &m->wd);
        DropWatch(m, &m->parentWd);
        snprintf(m->dir, sizeof m->dir, "%s", dir);
        char copy[PATH_MAX];
        snprintf(copy, sizeof copy, "%s", dir);
        size_t n = strlen(copy);
        while (n > 1 && copy[n - 1] == '/') {
            copy[--n] = '\0';
        }
        snprintf(m->name, sizeof m->name, "%s", basename(copy));
        snprintf(m->parent, sizeof m->parent, "%s", dirname(copy));
    }
    if (m->dir[0] == '\0' || m->fd < 0) {
        return false;
    }
    if (m->parentWd < 0) {
        m->parentWd = inotify_add_watch(m->fd, m->parent, kParentEvents);
    }
    if (m->wd >= 0) {
        return false;
    }
    m->wd = inotify_add_watch(m->fd, m->dir, kMapEvents);
    return m->wd >= 0;
}

// Reads what inotify has. The map's watch is dropped only by an event for
// that watch (an IN_IGNORED of a watch removed before is old news), and so
// is it when the parent announces the map's name: the directory was made,
// replaced or removed, and the watch is added again for what is there now.
void DrainInotify(MapWatch* m) {
    alignas(struct inotify_event) char buffer[4096];
    for (;;) {
        ssize_t n = read(m->fd, buffer, sizeof buffer);
        if (n <= 0) {
            return;  // EAGAIN: all read
        }
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(struct inotify_event)) <= n;) {
            const struct inotify_event* e =
                reinterpret_cast<const struct inotify_event*>(buffer + at);
            at += static_cast<ssize_t>(sizeof(struct inotify_event) + e->len);
            if (at > n) {
                break;
            }
            if (e->wd == m->wd && m->wd >= 0) {
                if (e->mask & IN_IGNORED) {
                    m->wd = -1;  // the kernel removed it
                } else if (e->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
                    DropWatch(m, &m->wd);
                }
            } else if (e->wd == m->parentWd && m->parentWd >= 0) {
                if (e->mask & IN_IGNORED) {
                    m->parentWd = -1;
                } else if (e->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
                    DropWatch(m, &m->parentWd);
                } else if (e->len > 0 && strcmp(e->name, m->name) == 0) {
                    DropWatch(m, &m->wd);
                }
            }
        }
    }
}

void DrainWake(int wakeFd) {
    uint64_t count;
    while (read(wakeFd, &count, sizeof count) > 0) {
    }
}

// Waits for the sources (timeoutMs -1: without end). An interrupted wait is
// taken as nothing (the caller waits again); any other failure of poll is
// said once and ends the watching.
Wait WaitForAnnouncement(int wakeFd, MapWatch* m, int mountFd, int timeoutMs) {
    struct pollfd fds[3] = {{wakeFd, POLLIN, 0}, {m->fd, POLLIN, 0}, {mountFd, POLLPRI, 0}};
    int n = poll(fds, 3, timeoutMs);
    if (n < 0) {
        if (errno == EINTR) {
            return Wait::kNothing;
        }
        LogAlways("drive watcher: poll failed (%s); no drive events from now on", strerror(errno));
        return Wait::kFailed;
    }
    bool announced = false;
    if (fds[0].revents & POLLIN) {
        DrainWake(wakeFd);
        announced = true;
    }
    if (fds[1].revents & POLLIN) {
        DrainInotify(m);
        announced = true;
    }
    if (fds[2].revents & (POLLPRI | POLLERR)) {
        announced = true;  // the mount table changed; the poll itself re-arms it
    }
    return announced ? Wait::kAnnounced : Wait::kNothing;
}

constexpr uint32_t kAllLetters = (1u << kLetters) - 1;

// The watcher thread. It blocks only in poll; the looks it asks for run on
// the probe threads, and it finds the ones that got stuck.
void* WatchThread(void* argument) {
    Watcher& w = g_watcher;
    // Its own copy, taken before the start returns: the stop, which holds
    // runLock while it joins, never waits for this thread to take the lock.
    Sources own = *static_cast<const Sources*>(argument);
    MapWatch& map = own.map;
    int wakeFd = own.wakeFd;
    int mountFd = own.mountFd;
    uint64_t lastLook = NowMs();
    uint64_t stuckDue = 0;
    while (!w.stop.load()) {
        bool full = RefreshMapWatch(&map);
        uint32_t interval = w.checkIntervalMs.load();
        uint64_t now = NowMs();
        uint64_t due = interval != 0 ? lastLook + interval : 0;
        if (stuckDue != 0 && (due == 0 || stuckDue < due)) {
            due = stuckDue;
        }
        int timeout = full ? 0 : -1;
        if (!full && due != 0) {
            timeout = due > now ? static_cast<int>(due - now) : 0;
        }
        Wait got = WaitForAnnouncement(wakeFd, &map, mountFd, timeout);
        if (got == Wait::kFailed || w.stop.load()) {
            break;
        }
        if (got == Wait::kAnnounced) {
            uint64_t start = NowMs();
            while (!w.stop.load() && NowMs() - start < kSettleMaxMs &&
                   WaitForAnnouncement(wakeFd, &map, mountFd, kSettleQuietMs) == Wait::kAnnounced) {
            }
            RefreshMapWatch(&map);  // before the look: nothing after it goes unseen
            full = true;
        }
        now = NowMs();
        // Due with an announced look too: the full look then covers it.
        bool periodic = interval != 0 && now >= lastLook + interval;
        PosixMutexLock lock(w.lookLock);
        if (full || periodic) {
            uint32_t present = 0;
            for (int i = 0; i < kLetters; ++i) {
                present |= w.letters[i].known && w.letters[i].last.present ? 1u << i : 0;
            }
            uint64_t targets[kLetters];
            AskLocked(w, full ? kAllLetters : present, full, targets);
        }
        if (periodic) {
            // Counted from the last periodic look only: announcements that
            // keep coming (other programs' mounts) must not put it off.
            lastLook = now;
            ++w.periodicLooks;
        }
        stuckDue = MarkStuckLocked(w, now);
    }
    return nullptr;
}

void CloseSources(Sources* sources) {
    for (int fd : {sources->map.fd, sources->mountFd, sources->wakeFd}) {
        if (fd >= 0) {
            close(fd);
        }
    }
    *sources = kNoSources;
}

void Wake(Watcher& w) KOLV_REQUIRES(w.runLock) {
    uint64_t one = 1;
    if (w.sources.wakeFd >= 0) {
        ssize_t ignored = write(w.sources.wakeFd, &one, sizeof one);
        (void)ignored;  // a full counter wakes the thread just the same
    }
}

// --- fork --------------------------------------------------------------------
// The child has none of the parent's threads: it starts with no watcher, no
// probe and no look, and the shell forgets the parent's registrations. The
// locks are taken before fork in their order, so that the child gets none of
// them half-way; runLock is not (a start may wait up to kStuckMs under it)
// and is made new in the child, where nobody holds it. None of them is held
// across a call on a drive; fork waits at most kForkQuietMs for the looks
// under way, and not at all for a drive already found stuck.

// How long fork waits for looks under way to end (never for a stuck one).
constexpr uint64_t kForkQuietMs = 50;

// Probe threads that are starting or looking: they may be inside the memory
// allocator, whose state a child would inherit half-way when that allocator
// is not fork-safe itself (the sanitizers' is not).
bool ProbesBusyLocked(Watcher& w) KOLV_REQUIRES(w.lookLock) {
    bool busy = w.starting > 0;
    for (const LetterProbe& p : w.letters) {
        busy |= p.inFlight && !p.stuck;
    }
    return busy;
}

void BeforeFork() KOLV_NO_THREAD_SAFETY_ANALYSIS {
    Watcher& w = g_watcher;
    w.lookLock.Lock();
    w.forking = true;  // the probe threads take no new letter meanwhile
    uint64_t until = NowMs() + kForkQuietMs;
    while (ProbesBusyLocked(w) && NowMs() < until) {
        w.done.WaitUntil(w.lookLock, until);
    }
    PosixShellBeforeFork();
    PosixDrivesBeforeFork();
}

void AfterForkInParent() KOLV_NO_THREAD_SAFETY_ANALYSIS {
    PosixDrivesAfterFork(false);
    PosixShellAfterFork(false);
    g_watcher.forking = false;
    SpawnProbesLocked(g_watcher);  // and wakes the waiting ones
    g_watcher.lookLock.Unlock();
}

void AfterForkInChild() KOLV_NO_THREAD_SAFETY_ANALYSIS {
    PosixDrivesAfterFork(true);
    PosixShellAfterFork(true);
    Watcher& w = g_watcher;
    w.runLock.ResetInChild();
    w.work.ResetInChild();
    w.done.ResetInChild();
    CloseSources(&w.sources);  // the child's copies; the parent's watcher keeps its own
    w.running = false;
    w.stop = false;
    memset(w.letters, 0, sizeof w.letters);
    ++w.epoch;
    w.active = false;
    w.queued = 0;
    w.threads = 0;
    w.idle = 0;
    w.starting = 0;
    w.forking = false;
    w.lookLock.Unlock();
}

// Makes the sources, the first looks and the thread; on any failure undoes
// what it made and returns false. The first looks are waited for (kStuckMs
// at most) after runLock is let go.
bool StartLocked(Watcher& w, uint64_t targets[kLetters]) KOLV_REQUIRES(w.runLock) {
    if (!w.forkHandlers) {
        w.forkHandlers = pthread_atfork(BeforeFork, AfterForkInParent, AfterForkInChild) == 0;
        if (!w.forkHandlers) {
            return false;
        }
    }
    Sources& s = w.sources;
    s.wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    s.map.fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    s.mountFd = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (s.wakeFd < 0 || s.map.fd < 0 || s.mountFd < 0) {
        CloseSources(&s);
        return false;
    }
    RefreshMapWatch(&s.map);
    bool asked = false;
    {
        PosixMutexLock lock(w.lookLock);
        ++w.epoch;
        w.active = true;
        for (LetterProbe& p : w.letters) {
            // A drive still stuck from before is taken as without medium, so
            // that its coming back is reported.
            p.known = p.inFlight && p.stuck;
            p.last.media &= !p.known;
        }
        // The state at the first registration is what later looks compare with.
        asked = AskLocked(w, kAllLetters, true, targets);
    }
    w.stop = false;
    if (asked && pthread_create(&w.thread, nullptr, WatchThread, &w.sources) == 0) {
        pthread_setname_np(w.thread, "briq-watch");
        w.running = true;
        return true;
    }
    PosixMutexLock lock(w.lookLock);
    w.active = false;
    ++w.epoch;
    w.work.Broadcast();
    CloseSources(&w.sources);
    return false;
}

// Ends the thread (it blocks on no drive, so the join is short) and lets the
// idle probe threads go.
void StopLocked(Watcher& w) KOLV_REQUIRES(w.runLock) {
    w.stop = true;
    Wake(w);
    pthread_join(w.thread, nullptr);
    CloseSources(&w.sources);
    w.running = false;
    PosixMutexLock lock(w.lookLock);
    w.active = false;
    ++w.epoch;
    for (LetterProbe& p : w.letters) {
        p.known = false;
    }
    w.work.Broadcast();
    w.done.Broadcast();
}

}  // namespace

bool PosixDriveWatchUpdate() {
    Watcher& w = g_watcher;
    uint64_t targets[kLetters];
    bool started = false;
    {
        PosixMutexLock lock(w.runLock);
        bool wanted = PosixShellHasRegistrations();
        if (wanted && !w.running) {
            if (!StartLocked(w, targets)) {
                return false;
            }
            started = true;
        } else if (!wanted && w.running) {
            StopLocked(w);
        }
    }
    if (started) {
        PosixMutexLock lock(w.lookLock);
        WaitForLooksLocked(w, targets);
    }
    return true;
}

void PosixDriveWatchMapChanged() {
    PosixMutexLock lock(g_watcher.runLock);
    if (g_watcher.running) {
        Wake(g_watcher);
    }
}

void PosixShellCheckDrives() {
    Watcher& w = g_watcher;
    PosixMutexLock lock(w.lookLock);
    uint64_t targets[kLetters];
    if (AskLocked(w, kAllLetters, true, targets)) {
        WaitForLooksLocked(w, targets);
    }
}

void PosixShellSetCheckInterval(uint32_t milliseconds) {
    g_watcher.checkIntervalMs = milliseconds;
    PosixDriveWatchMapChanged();  // the thread takes the new interval at once
}

bool PosixShellWatcherRunning() {
    PosixMutexLock lock(g_watcher.runLock);
    return g_watcher.running;
}

uint64_t PosixShellPeriodicLooks() {
    return g_watcher.periodicLooks.load();
}
