// SPDX-License-Identifier: BSD-3-Clause
/*
 * The reader table: one record per slot pcscd opened, found by its Lun (a
 * reader of several slots is opened once per slot, each with its own Lun),
 * the drives that slots following the cards have taken, and the locking
 * every entry point goes through.
 *
 * Locks: the table lock guards which slots are taken and by which Lun; each
 * reader's lock guards what reader_state() gives (the card, the probe, what
 * presence reports). No thread holds both at once: a reader is claimed under
 * the table lock, then made under its own. A reader's lock is held for an
 * exchange with its card but never across a probe of a card, which runs on a
 * thread of its own (events.c), so that no stop or close waits on the card.
 * The clang thread-safety analysis checks the table's fields and every call
 * that needs a reader's lock; C cannot name a sibling member as a guard, so a
 * reader's guarded fields live behind reader_state(), which needs the lock.
 */
#ifndef KOLVW_READERS_H
#define KOLVW_READERS_H

#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>

#include <ifdhandler.h>

#include "briq.h"
#include "device_name.h"
#include "thread_safety.h"

#define MAX_READERS 16

/* A pthread mutex the analysis knows as a lock. */
typedef struct KOLV_CAPABILITY("mutex") kolvw_mutex {
    pthread_mutex_t m;
} kolvw_mutex;

struct probe;

/* What a reader's lock guards. */
struct reader_state {
    int open;                             /* made and not being closed */
    DWORD key;                            /* the Lun it was made for */
    char drive[KOLVW_DRIVE_NAME_MAX + 1]; /* the drive of the open handle */
    BRIQ_HANDLE handle;                   /* null while not connected */
    int lost;                             /* the card went away: report absent once */
    int powered;
    int fresh; /* connected by a probe and not powered since: the ATR is the probe's */
    UCHAR atr[MAX_ATR_SIZE];
    DWORD atr_length;
    DWORD protocol;
    int probe_now; /* a card may have arrived: probe at the next look */
    int retry;     /* a probe reached a card in vain: try again at next_probe_ms */
    int64_t next_probe_ms;
    int64_t probe_interval_ms;
    struct probe* probe; /* the probe under way or done and not yet taken; null: none */
};

struct reader {
    kolvw_mutex lock;
    /* Set while the reader is made (under its lock) and left alone until it
     * is closed: read without the lock. */
    struct reader_config config;
    void* window; /* the library's event window and its registration */
    uint32_t registration;
    int event_fd; /* the window's events, BRIQ_EVENT records */
    int wake_fd;  /* an eventfd that wakes the polling function */
    /* Read and written without the lock. */
    atomic_int present;           /* last presence answer, for polls that find the reader busy */
    atomic_int polled;            /* pcscd calls the polling function: events are taken there */
    atomic_int stop_requested;    /* pcscd asked the polling function to return */
    atomic_int poller_waiting;    /* the polling function waits for the lock: wake it at unlock */
    struct reader_state guarded_; /* only through reader_state() */
};

/* The state the reader's lock guards. */
struct reader_state* reader_state(struct reader* r) KOLV_REQUIRES(r->lock);

/* The reader made for Lun, not locked; null when there is none. It stays in
 * the table until its channel is closed: lock it with reader_lock. */
struct reader* find_reader(DWORD lun);

/* Locks r and checks that it is still the reader of Lun (it may have been
 * closed since the lookup); 0, and not locked, when not. */
int reader_lock(struct reader* r, DWORD lun) KOLV_TRY_ACQUIRE(1, r->lock);

/* As reader_lock, but 0 at once when another thread holds the lock. */
int reader_trylock(struct reader* r, DWORD lun) KOLV_TRY_ACQUIRE(1, r->lock);

/* Unlocks r, waking a polling function that waits for the lock. */
void reader_unlock(struct reader* r) KOLV_RELEASE(r->lock);

/* Makes the reader for Lun from config: registered for the drive's events,
 * and its first probe started. IFD_COMMUNICATION_ERROR when Lun is taken, the
 * table is full or the events cannot be had. */
RESPONSECODE open_reader(DWORD lun, const struct reader_config* config);

/*
 * Drives of readers that follow the cards (configured drive ""): a slot
 * probes only a drive it has claimed, so that two slots never take one card.
 * A drive configured for a reader by letter is never claimed; nor is one
 * whose last probe found no card there, until an event of that drive comes.
 * claim_drive: 1 when the caller has the drive now; *events_seen is for
 * release_drive. release_drive: given back; no_card marks it as holding no
 * card, unless an event of any drive came since the claim.
 */
int claim_drive(const char* drive, uint32_t* events_seen);
void release_drive(const char* drive, int no_card, uint32_t events_seen);

/* An event of drive letter (0: of any drive, as after lost records): it may
 * hold a card now. */
void forget_no_card(uint32_t letter);

/* Closes the reader of Lun: its card let go, its probe abandoned, its slot
 * freed. Waits for no card. */
RESPONSECODE close_reader(DWORD lun);

#endif
