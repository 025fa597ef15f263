// The drive watcher behind the shell's change notifications.
//
// While a registration exists, one thread learns of changes from what the
// system announces: inotify on the drive-map directory (BRIQ_DOSDEVICES),
// POLLPRI on /proc/self/mountinfo for mounts, and a wake-up when a test
// changes the in-process map. Some changes are announced by nothing (a mount
// whose server died, a medium that stopped answering); for those the thread
// rechecks the drives that are there when a second has passed without a
// look: a stat of each one's volume or root, a read of a block device's boot
// sector. A look never sends a card command: it reads what the drive map,
// the mount table and the volume's boot sector say.
//
// A look compares each drive's presence, medium and identity with the look
// before and posts the differences; a medium whose identity changed between
// two looks (another card in the same drive) is reported removed and
// inserted. With no registration there is no thread, no descriptor and no
// timer.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "drives.h"
#include "shell.h"
#include "testing.h"

namespace {

// How long a burst of announcements may go on before the look (a card
// simulator writes several map entries in a row; one look should see them
// all), and the quiet time that ends a burst.
constexpr int kSettleQuietMs = 10;
constexpr int kSettleMaxMs = 40;

struct DriveState {
    bool present;
    bool media;
    // What the drive's root and raw volume are on the host, so that another
    // medium behind the same letter is noticed.
    uint64_t identity[4];
};

// One look at a time, so that every change is posted exactly once.
pthread_mutex_t g_lookLock = PTHREAD_MUTEX_INITIALIZER;
DriveState g_last[26];
bool g_haveLast = false;

// The watcher thread; g_watchLock orders starts and stops.
pthread_mutex_t g_watchLock = PTHREAD_MUTEX_INITIALIZER;
bool g_running = false;
pthread_t g_thread;
int g_wakeFd = -1;
std::atomic<bool> g_stop{false};
std::atomic<uint32_t> g_checkIntervalMs{1000};

uint64_t NowMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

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

// Where a drive's root and raw volume were found at its last full look, so
// that the periodic look can check them without the drive map.
struct DrivePaths {
    char root[PATH_MAX];  // empty: none
    char raw[PATH_MAX];
    bool quick;  // host paths that a stat tells enough about (no block device, no model)
};
DrivePaths g_paths[26];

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
void TakeDriveState(char letter, DriveState* state) {
    memset(state, 0, sizeof *state);
    DrivePaths& paths = g_paths[letter - 'A'];
    paths = {};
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
        snprintf(paths.root, sizeof paths.root, "%s", drive.root);
    }
    if (drive.hasRaw) {
        snprintf(paths.raw, sizeof paths.raw, "%s", drive.raw);
    }
    // A drive whose file-system name is given keeps answering volume queries
    // when its mount died under it; its medium is there only while the root
    // or the raw volume can be reached. A drive with neither (the system
    // drive) has nothing that could go.
    bool blockDevice = false;
    if (paths.root[0] != '\0' || paths.raw[0] != '\0') {
        state->media = Reach(paths.root, paths.raw, state, &blockDevice) && state->media;
    }
    paths.quick = !blockDevice;
}

// The periodic look at a drive that was there: a medium found before whose
// root and raw volume still answer as the same files is taken as still
// there (a change of its map entries is announced). A block device is read
// again, since a medium pulled from it leaves its node in place.
void RecheckDriveState(char letter, const DriveState& was, DriveState* state) {
    const DrivePaths& paths = g_paths[letter - 'A'];
    if (was.media && paths.quick && paths.root[0] == '\0' && paths.raw[0] == '\0') {
        *state = was;
        return;
    }
    if (was.media && paths.quick) {
        DriveState now = was;
        bool blockDevice = false;
        if (!Reach(paths.root, paths.raw, &now, &blockDevice)) {
            now.media = false;
            *state = now;
            return;
        }
        if (!blockDevice && memcmp(now.identity, was.identity, sizeof now.identity) == 0) {
            *state = was;
            return;
        }
    }
    TakeDriveState(letter, state);
}

// One look: posts what changed since the last one. An announced change may
// concern any letter; the periodic look is for what nothing announces about
// the drives that are there, so it rechecks those only. Called with
// g_lookLock held.
void LookLocked(bool presentOnly) {
    DriveState now[26];
    for (int i = 0; i < 26; ++i) {
        char letter = static_cast<char>('A' + i);
        if (!presentOnly || !g_haveLast) {
            TakeDriveState(letter, &now[i]);
        } else if (g_last[i].present) {
            RecheckDriveState(letter, g_last[i], &now[i]);
        } else {
            now[i] = g_last[i];
        }
    }
    if (!g_haveLast) {
        memcpy(g_last, now, sizeof g_last);
        g_haveLast = true;
        return;
    }
    for (int i = 0; i < 26; ++i) {
        const DriveState& was = g_last[i];
        const DriveState& is = now[i];
        char letter = static_cast<char>('A' + i);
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
    memcpy(g_last, now, sizeof g_last);
}

void Look(bool presentOnly) {
    pthread_mutex_lock(&g_lookLock);
    LookLocked(presentOnly);
    pthread_mutex_unlock(&g_lookLock);
}

// The drive-map directory under watch; re-added when the variable names
// another directory or the directory went away (it may come back).
struct MapWatch {
    int fd;
    int wd;
    char dir[PATH_MAX];
};

void RefreshMapWatch(MapWatch* w) {
    const char* dir = getenv("BRIQ_DOSDEVICES");
    if (dir == nullptr) {
        dir = "";
    }
    if (w->wd >= 0 && strcmp(dir, w->dir) == 0) {
        return;
    }
    if (w->wd >= 0) {
        inotify_rm_watch(w->fd, w->wd);
        w->wd = -1;
    }
    snprintf(w->dir, sizeof w->dir, "%s", dir);
    if (w->dir[0] != '\0' && w->fd >= 0) {
        w->wd =
            inotify_add_watch(w->fd, w->dir,
                              IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE |
                                  IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
    }
}

// Reads what inotify has; a watch the kernel dropped (its directory gone) is
// forgotten so that it is added again.
void DrainInotify(MapWatch* w) {
    alignas(struct inotify_event) char buffer[4096];
    for (;;) {
        ssize_t n = read(w->fd, buffer, sizeof buffer);
        if (n <= 0) {
            return;
        }
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(struct inotify_event)) <= n;) {
            const struct inotify_event* e =
                reinterpret_cast<const struct inotify_event*>(buffer + at);
            if (e->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) {
                w->wd = -1;
            }
            at += static_cast<ssize_t>(sizeof(struct inotify_event) + e->len);
        }
    }
}

void DrainWake() {
    uint64_t count;
    while (read(g_wakeFd, &count, sizeof count) > 0) {
    }
}

// Waits for the sources; true when one of them announced something.
// timeoutMs -1 waits without end.
bool WaitForAnnouncement(MapWatch* w, int mountFd, int timeoutMs) {
    struct pollfd fds[3] = {{g_wakeFd, POLLIN, 0}, {w->fd, POLLIN, 0}, {mountFd, POLLPRI, 0}};
    int n = poll(fds, 3, timeoutMs);
    if (n <= 0) {
        return false;
    }
    bool announced = false;
    if (fds[0].revents & POLLIN) {
        DrainWake();
        announced = true;
    }
    if (fds[1].revents & POLLIN) {
        DrainInotify(w);
        announced = true;
    }
    if (fds[2].revents & (POLLPRI | POLLERR)) {
        announced = true;  // the mount table changed; the poll itself re-arms it
    }
    return announced;
}

// The sources, made before the first look so that no change after it goes
// unannounced; owned by the thread while it runs.
MapWatch g_mapWatch = {-1, -1, {0}};
int g_mountFd = -1;

void* WatchThread(void*) {
    MapWatch& watch = g_mapWatch;
    int mountFd = g_mountFd;
    uint64_t lastLook = NowMs();
    while (!g_stop.load()) {
        RefreshMapWatch(&watch);
        uint32_t interval = g_checkIntervalMs.load();
        int timeout = -1;
        if (interval != 0) {
            uint64_t due = lastLook + interval;
            uint64_t now = NowMs();
            timeout = due > now ? static_cast<int>(due - now) : 0;
        }
        bool announced = WaitForAnnouncement(&watch, mountFd, timeout);
        if (g_stop.load()) {
            break;
        }
        if (announced) {
            uint64_t start = NowMs();
            while (!g_stop.load() && NowMs() - start < kSettleMaxMs &&
                   WaitForAnnouncement(&watch, mountFd, kSettleQuietMs)) {
            }
        } else if (interval == 0 || NowMs() < lastLook + interval) {
            continue;  // woken for nothing
        }
        Look(!announced);
        lastLook = NowMs();
    }
    return nullptr;
}

void CloseSources() {
    if (g_mapWatch.fd >= 0) {
        close(g_mapWatch.fd);
    }
    if (g_mountFd >= 0) {
        close(g_mountFd);
    }
    if (g_wakeFd >= 0) {
        close(g_wakeFd);
    }
    g_mapWatch = {-1, -1, {0}};
    g_mountFd = -1;
    g_wakeFd = -1;
}

void Wake() {
    uint64_t one = 1;
    if (g_wakeFd >= 0) {
        ssize_t ignored = write(g_wakeFd, &one, sizeof one);
        (void)ignored;  // a full counter wakes the thread just the same
    }
}

}  // namespace

void PosixDriveWatchUpdate() {
    pthread_mutex_lock(&g_watchLock);
    bool wanted = PosixShellHasRegistrations();
    if (wanted && !g_running) {
        g_wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        g_mapWatch.fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        RefreshMapWatch(&g_mapWatch);
        g_mountFd = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
        // The state at the first registration is what later looks compare with.
        pthread_mutex_lock(&g_lookLock);
        g_haveLast = false;
        LookLocked(false);
        pthread_mutex_unlock(&g_lookLock);
        g_stop = false;
        g_running = g_wakeFd >= 0 && pthread_create(&g_thread, nullptr, WatchThread, nullptr) == 0;
        if (!g_running) {
            CloseSources();
        }
    } else if (!wanted && g_running) {
        g_stop = true;
        Wake();
        pthread_join(g_thread, nullptr);
        CloseSources();
        g_running = false;
        pthread_mutex_lock(&g_lookLock);
        g_haveLast = false;
        pthread_mutex_unlock(&g_lookLock);
    }
    pthread_mutex_unlock(&g_watchLock);
}

void PosixDriveWatchMapChanged() {
    pthread_mutex_lock(&g_watchLock);
    if (g_running) {
        Wake();
    }
    pthread_mutex_unlock(&g_watchLock);
}

void PosixShellCheckDrives() {
    Look(false);
}

void PosixShellSetCheckInterval(uint32_t milliseconds) {
    g_checkIntervalMs = milliseconds;
    PosixDriveWatchMapChanged();  // the thread takes the new interval at once
}

bool PosixShellWatcherRunning() {
    pthread_mutex_lock(&g_watchLock);
    bool running = g_running;
    pthread_mutex_unlock(&g_watchLock);
    return running;
}
