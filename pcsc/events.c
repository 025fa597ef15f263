// SPDX-License-Identifier: BSD-3-Clause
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
#include "log.h"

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
    DWORD key;       /* the reader's Lun, for the log */
    char wanted[KOLVW_DRIVE_NAME_MAX + 1]; /* "": any drive the probe can claim */
    int listed;  /* the drive (or, for "", some drive the probe claimed) was there */
    int reached; /* a probe reached a card in vain: worth trying again */
    int32_t rc;
    BRIQ_HANDLE handle; /* connected; given up with the probe unless taken */
    int claimed;        /* drive is claimed (claim_drive) while the handle is the probe's */
    char drive[KOLVW_DRIVE_NAME_MAX + 1];
    int learned; /* answer holds what a power-up reports; 0: it resets */
    uint8_t answer[64];
    uint32_t answer_length;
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
    if (p->claimed) {
        release_drive(p->drive, 0, 0);
    }
    close(p->wake_fd);
    free(p);
}

/* Connect results that say the drive holds no card at all, so that a reader
 * following the cards leaves it alone until an event of that drive: no
 * drive, medium or volume, or no card answering in the mailbox (a plain
 * memory card). */
static int found_no_card(int32_t rc) {
    return connect_failed_early(rc) || rc == BRIQ_ERR_BAD_RESPONSE;
}

/*
 * What a power-up reports for the card just connected. A card of IO type 1
 * (or of a type not known yet) gives its ATR to a cold reset, which takes no
 * pause; the other types give none, and their warm reset pauses 500 ms for
 * nothing the card would not have after its power-up in the slot.
 */
static void learn_answer(struct probe* p) {
    uint32_t type = 0;
    p->answer_length = 0;
    if (BRIQGetSCIOType(p->handle, &type) == BRIQ_OK && type >= 2) {
        p->learned = 1;
        return;
    }
    uint32_t length = sizeof p->answer;
    int32_t rc = BRIQResetCard(p->handle, p->answer, &length);
    p->learned = rc == BRIQ_OK;
    p->answer_length = rc == BRIQ_OK ? length : 0;
}

/* One connect of the probe, logged with its result. */
static void probe_connect(struct probe* p, const char* drive) {
    p->rc = BRIQConnectDev(drive, &p->handle);
    strcpy(p->drive, drive);
    if (p->rc != BRIQ_OK) {
        p->handle = NULL;
        p->reached = p->reached ||
                     (p->wanted[0] == '\0' ? !found_no_card(p->rc) : !connect_failed_early(p->rc));
    }
    kolvw_log(KOLVW_LOG_INFO, "reader %lX: probe of %s: %s", (unsigned long)p->key, drive,
              p->rc == BRIQ_OK ? "a card" : BRIQDescribeResult(p->rc).sentence);
}

/* A reader following the cards: each drive it can claim, in list order
 * (no card contact), until one connects. */
static void probe_follow(struct probe* p) {
    char* names = list_drives(BRIQListRemovableDrives);
    for (const char* n = names; n != NULL && *n != '\0'; n += strlen(n) + 1) {
        char drive[KOLVW_DRIVE_NAME_MAX + 1];
        uint32_t events_seen = 0;
        if (!normalise_drive(n, drive) || !claim_drive(drive, &events_seen)) {
            continue;
        }
        p->listed = 1;
        probe_connect(p, drive);
        if (p->rc == BRIQ_OK) {
            p->claimed = 1;
            break;
        }
        release_drive(drive, found_no_card(p->rc), events_seen);
    }
    free(names);
}

/* The probe itself: the drive listed (no card contact), then the connect. */
static void probe_run(struct probe* p) {
    if (p->wanted[0] == '\0') {
        probe_follow(p);
    } else {
        p->listed = find_in_list(BRIQListRemovableDrives, p->wanted) == 1;
        if (p->listed) {
            probe_connect(p, p->wanted);
        }
    }
    if (p->handle != NULL) {
        learn_answer(p);
    }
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
    p->key = reader_state(r)->key;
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

/* Takes a finished probe's result: the card, its drive's claim and what a
 * power-up reports. */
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
        p->claimed = 0;
        strcpy(s->drive, p->drive);
        s->fresh = p->learned;
        s->atr_length =
            p->learned ? reader_atr(&r->config, p->answer, p->answer_length, s->atr) : 0;
        kolvw_log(KOLVW_LOG_INFO, "reader %lX: card arrived in %s", (unsigned long)s->key,
                  s->drive);
        s->probe_interval_ms = PROBE_INTERVAL_MIN_MS;
        s->probe_now = 0;
        /* Events queued until now tell of states before the connect. */
        BRIQ_EVENT stale;
        while (read(r->event_fd, &stale, sizeof stale) == (ssize_t)sizeof stale) {
            forget_no_card(stale.lost != 0 ? 0 : stale.drive);
        }
    } else if (p->listed && p->reached) {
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
        forget_no_card(e.lost != 0 ? 0 : e.drive);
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
    kolvw_log(KOLVW_LOG_PERIODIC, "reader %lX: %s", (unsigned long)lun,
              result == IFD_ICC_PRESENT ? "card present" : "no card");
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
