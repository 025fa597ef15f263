/*
 * Following the events (events.h): the reader's event window, the probe on
 * its own thread and its back-off, the polling function and presence.
 */
#include "events.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include "briq_linux.h"
#include "card.h"

/* The message of the reader's event registrations (any value serves). */
#define KOLVW_EVENT_MESSAGE 0x8001u
/* Probes of a card that is there but does not answer back off, since every
 * probe writes to the medium and takes the library's failure pause; the cap
 * keeps a card that recovers found within a couple of seconds. Probes that
 * fail before reaching a card are not repeated: the next event of the drive
 * brings the next one. */
#define PROBE_INTERVAL_MIN_MS 1000
#define PROBE_INTERVAL_MAX_MS 2000

/* One probe, shared by its thread and the reader until both let go: a reader
 * closed meanwhile never sees the result, and the thread never touches the
 * reader. */
struct probe {
    atomic_int refs;
    atomic_int done; /* the results below are written */
    int wake_fd;     /* the reader's wake-up, duplicated: it outlives a close */
    char wanted[KOLVW_DRIVE_NAME_MAX + 1];
    int listed; /* the drive (or, for "", some removable drive) was there */
    int32_t rc;
    BRIQ_HANDLE handle; /* connected; given up with the probe unless taken */
    char drive[KOLVW_DRIVE_NAME_MAX + 1];
};

static int64_t now_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

static void wake(int fd) {
    uint64_t one = 1;
    if (fd >= 0 && write(fd, &one, sizeof one) < 0) {
        /* a full counter wakes it just the same */
    }
}

void events_wake(struct reader* r) {
    wake(r->wake_fd);
}

static void probe_release(struct probe* p) {
    if (atomic_fetch_sub(&p->refs, 1) != 1) {
        return;
    }
    if (p->handle != NULL) {
        BRIQDisconnectDev(p->handle);
    }
    close(p->wake_fd);
    free(p);
}

/* The probe itself: the drive listed (no card contact), then the connect. */
static void probe_run(struct probe* p) {
    char drive[KOLVW_DRIVE_NAME_MAX + 1];
    p->listed = find_in_list(BRIQListRemovableDrives, p->wanted, drive) == 1;
    if (!p->listed) {
        return;
    }
    if (p->wanted[0] != '\0') {
        strcpy(drive, p->wanted);
    } else if (find_in_list(BRIQListDevs, "", drive) != 1) {
        p->rc = BRIQ_ERR_NO_DEVICE;
        return;
    }
    p->rc = BRIQConnectDev(drive, &p->handle);
    strcpy(p->drive, drive);
}

static void* probe_thread(void* arg) {
    struct probe* p = arg;
    prctl(PR_SET_NAME, "kolvw-probe", 0, 0, 0);
    probe_run(p);
    atomic_store(&p->done, 1);
    wake(p->wake_fd);
    probe_release(p);
    return NULL;
}

/* Starts a probe for the reader's drive; 0 when no thread can be had. The
 * thread takes no signals: they are pcscd's. */
static int probe_start(struct reader* r) KOLV_REQUIRES(r->lock) {
    struct probe* p = calloc(1, sizeof *p);
    if (p == NULL) {
        return 0;
    }
    atomic_init(&p->refs, 2);
    strcpy(p->wanted, r->config.drive);
    p->wake_fd = fcntl(r->wake_fd, F_DUPFD_CLOEXEC, 0);
    pthread_attr_t attr;
    sigset_t all, old;
    sigfillset(&all);
    int started = 0;
    if (p->wake_fd >= 0 && pthread_attr_init(&attr) == 0) {
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        pthread_sigmask(SIG_SETMASK, &all, &old);
        pthread_t thread;
        started = pthread_create(&thread, &attr, probe_thread, p) == 0;
        pthread_sigmask(SIG_SETMASK, &old, NULL);
        pthread_attr_destroy(&attr);
    }
    if (!started) {
        if (p->wake_fd >= 0) {
            close(p->wake_fd);
        }
        free(p);
        return 0;
    }
    reader_state(r)->probe = p;
    return 1;
}

/* The next probe after one that reached a card in vain, counted from its end
 * (it took its probes' pauses). */
static void back_off(struct reader_state* s) {
    s->retry = 1;
    s->next_probe_ms = now_ms() + s->probe_interval_ms;
    if (s->probe_interval_ms < PROBE_INTERVAL_MAX_MS) {
        s->probe_interval_ms *= 2;
    }
}

/* Takes a finished probe's result. Without a configured drive every probe
 * reaches every drive, so those back off whenever some removable drive is
 * there. */
static void probe_take(struct reader* r) KOLV_REQUIRES(r->lock) {
    struct reader_state* s = reader_state(r);
    struct probe* p = s->probe;
    if (p == NULL || !atomic_load(&p->done)) {
        return;
    }
    s->probe = NULL;
    if (p->listed && p->rc == BRIQ_OK) {
        s->handle = p->handle;
        p->handle = NULL;
        strcpy(s->drive, p->drive);
        s->probe_interval_ms = PROBE_INTERVAL_MIN_MS;
        s->probe_now = 0;
        /* Events queued until now tell of states before the connect. */
        BRIQ_EVENT stale;
        while (read(r->event_fd, &stale, sizeof stale) > 0) {
        }
    } else if (p->listed && (r->config.drive[0] == '\0' || !connect_failed_early(p->rc))) {
        back_off(s);
    }
    probe_release(p);
}

/* Starts a probe when a card may have arrived or a retry is due. */
static void probe_if_due(struct reader* r) KOLV_REQUIRES(r->lock) {
    struct reader_state* s = reader_state(r);
    if (s->handle != NULL || s->lost || s->probe != NULL) {
        return; /* a loss is reported before any card is connected again */
    }
    if (s->probe_now) {
        s->probe_now = 0;
        s->probe_interval_ms = PROBE_INTERVAL_MIN_MS;
    } else if (!s->retry || now_ms() < s->next_probe_ms) {
        return;
    }
    s->retry = 0;
    if (!probe_start(r)) {
        back_off(s);
    }
}

/* Whether an event of drive letter concerns the reader: its drive, or any
 * drive while it looks for the first card device. */
static int concerns(struct reader* r, uint32_t letter) KOLV_REQUIRES(r->lock) {
    struct reader_state* s = reader_state(r);
    const char* name = s->handle != NULL ? s->drive : r->config.drive;
    if (name[0] == '\0' || name[1] != ':' || name[2] != '\0') {
        return 1; /* the first card device, or a name that is no letter */
    }
    return (uint32_t)(unsigned char)name[0] == letter;
}

/*
 * Takes the events waiting for the reader, in order, and stops at the first
 * one that changes what presence answers: a removal of the connected card's
 * drive or medium (the card is lost), or records the library had to drop (the
 * card may have been swapped meanwhile). An arrival only asks for a probe.
 */
static void take_events(struct reader* r) KOLV_REQUIRES(r->lock) {
    struct reader_state* s = reader_state(r);
    BRIQ_EVENT e;
    while (!s->lost && read(r->event_fd, &e, sizeof e) == (ssize_t)sizeof e) {
        int removal = e.event == BRIQ_EVENT_DRIVE_REMOVED || e.event == BRIQ_EVENT_MEDIA_REMOVED;
        if (s->handle != NULL && (e.lost != 0 || (removal && concerns(r, e.drive)))) {
            card_lose(r);
        } else if (s->handle == NULL && (e.lost != 0 || concerns(r, e.drive))) {
            s->probe_now = 1;
        }
    }
}

void events_follow(struct reader* r) {
    take_events(r);
    probe_take(r);
    probe_if_due(r);
}

void events_request_probe(struct reader* r) {
    reader_state(r)->probe_now = 1;
    events_wake(r);
}

int events_open(struct reader* r) {
    r->window = NULL;
    r->event_fd = -1;
    r->registration = 0;
    r->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (r->wake_fd < 0) {
        return 0;
    }
    if (BRIQCreateEventWindow(&r->window, &r->event_fd) == BRIQ_OK) {
        if (BRIQRegisterHWPNP(r->window, KOLVW_EVENT_MESSAGE, &r->registration) == BRIQ_OK) {
            return 1;
        }
        BRIQDestroyEventWindow(r->window);
    }
    close(r->wake_fd);
    r->wake_fd = -1;
    return 0;
}

void events_close(struct reader* r) {
    struct reader_state* s = reader_state(r);
    if (s->probe != NULL) {
        probe_release(s->probe); /* abandoned: it lets go of its card when it ends */
        s->probe = NULL;
    }
    BRIQUnregisterHWPNP(r->registration);
    BRIQDestroyEventWindow(r->window);
    close(r->wake_fd);
    r->window = NULL;
    r->event_fd = -1;
    r->wake_fd = -1;
}

/* What presence answers; a loss is answered once. */
static RESPONSECODE presence_of(struct reader* r) KOLV_REQUIRES(r->lock) {
    struct reader_state* s = reader_state(r);
    RESPONSECODE result = s->handle != NULL ? IFD_ICC_PRESENT : IFD_ICC_NOT_PRESENT;
    if (s->lost) {
        s->lost = 0;
        s->probe_now = 1; /* the drive may hold a card again */
    }
    atomic_store(&r->present, result == IFD_ICC_PRESENT);
    return result;
}

RESPONSECODE events_presence(DWORD lun) {
    struct reader* r = find_reader(lun);
    if (r == NULL) {
        return IFD_COMMUNICATION_ERROR;
    }
    if (!reader_trylock(r, lun)) {
        /* busy (or just closed): the exchange itself notices a card that goes */
        return atomic_load(&r->present) ? IFD_ICC_PRESENT : IFD_ICC_NOT_PRESENT;
    }
    if (!atomic_load(&r->polled)) {
        events_follow(r);
    }
    RESPONSECODE result = presence_of(r);
    reader_unlock(r);
    return result;
}

/* Waits for fds until wake_at, the wake-up drained; 0 on a failed poll. */
static int wait_for(struct pollfd* fds, int count, int64_t wake_at) {
    int64_t wait = wake_at - now_ms();
    int n = poll(fds, count, (int)(wait <= 0 ? 0 : wait < INT32_MAX ? wait : INT32_MAX));
    if (n > 0 && (fds[count - 1].revents & POLLIN)) {
        uint64_t counter;
        while (read(fds[count - 1].fd, &counter, sizeof counter) > 0) {
        }
    }
    return n >= 0 || errno == EINTR;
}

/*
 * The loop of pcscd's event thread. Each look takes the reader's lock only
 * when it is free; a busy reader (an exchange under way) wakes it when it
 * lets go. Between looks it waits on the drive's events and the wake-up, and
 * wakes by itself only for a probe retry that is due.
 */
RESPONSECODE events_poll(DWORD lun, int timeout_ms) {
    struct reader* r = find_reader(lun);
    if (r == NULL) {
        return IFD_COMMUNICATION_ERROR;
    }
    atomic_store(&r->polled, 1);
    int64_t deadline = now_ms() + (timeout_ms > 0 ? timeout_ms : 0);
    for (;;) {
        struct pollfd fds[2] = {{r->event_fd, POLLIN, 0}, {r->wake_fd, POLLIN, 0}};
        int64_t wake_at = deadline;
        int changed = 0;
        atomic_store(&r->poller_waiting, 1);
        if (reader_trylock(r, lun)) {
            atomic_store(&r->poller_waiting, 0);
            int was_present = atomic_load(&r->present);
            events_follow(r);
            struct reader_state* s = reader_state(r);
            changed = s->lost || (s->handle != NULL) != was_present;
            if (s->handle == NULL && s->retry && s->next_probe_ms < wake_at) {
                wake_at = s->next_probe_ms;
            }
            reader_unlock(r);
        } else if (find_reader(lun) != r) {
            return IFD_COMMUNICATION_ERROR; /* closed */
        } else {
            fds[0].fd = -1; /* busy: the events wait for the look */
        }
        if (changed || atomic_exchange(&r->stop_requested, 0) || now_ms() >= deadline) {
            return IFD_SUCCESS;
        }
        if (!wait_for(fds, 2, wake_at)) {
            return IFD_COMMUNICATION_ERROR;
        }
    }
}

RESPONSECODE events_stop_polling(DWORD lun) {
    struct reader* r = find_reader(lun);
    if (r == NULL) {
        return IFD_COMMUNICATION_ERROR;
    }
    atomic_store(&r->stop_requested, 1);
    events_wake(r);
    return IFD_SUCCESS;
}
