// SPDX-License-Identifier: BSD-3-Clause
/*
 * The reader table and its locking (readers.h): slots claimed and freed
 * under the table lock, each reader made and closed under its own lock.
 */
#include "readers.h"

#include <string.h>

#include "card.h"
#include "events.h"
#include "log.h"

static kolvw_mutex g_table_lock = {PTHREAD_MUTEX_INITIALIZER};

/* Which slots are taken, by which Lun, and the drive each is configured for
 * ("" when it follows the cards). */
static struct {
    int in_use;
    DWORD key;
    char drive[KOLVW_DRIVE_NAME_MAX + 1];
} g_table[MAX_READERS] KOLV_GUARDED_BY(g_table_lock);

/* Drives claimed by slots that follow the cards, and drives whose last
 * probe found no card: names, "" when free. Every letter fits, and more. */
#define DRIVE_MARKS 32
typedef char drive_name[KOLVW_DRIVE_NAME_MAX + 1];
static drive_name g_claimed[MAX_READERS] KOLV_GUARDED_BY(g_table_lock);
static drive_name g_no_card[DRIVE_MARKS] KOLV_GUARDED_BY(g_table_lock);
/* Counts the events seen: a probe that found no card marks its drive only
 * when no event came while it ran, since the card may have come with it. */
static uint32_t g_events_seen KOLV_GUARDED_BY(g_table_lock);
static int g_initialised KOLV_GUARDED_BY(g_table_lock);
static struct reader g_readers[MAX_READERS];

static void mutex_lock(kolvw_mutex* m) KOLV_ACQUIRE(*m) KOLV_NO_THREAD_SAFETY_ANALYSIS {
    pthread_mutex_lock(&m->m);
}

static int mutex_trylock(kolvw_mutex* m) KOLV_TRY_ACQUIRE(1, *m) KOLV_NO_THREAD_SAFETY_ANALYSIS {
    return pthread_mutex_trylock(&m->m) == 0;
}

static void mutex_unlock(kolvw_mutex* m) KOLV_RELEASE(*m) KOLV_NO_THREAD_SAFETY_ANALYSIS {
    pthread_mutex_unlock(&m->m);
}

struct reader_state* reader_state(struct reader* r) {
    return &r->guarded_;
}

struct reader* find_reader(DWORD lun) {
    DWORD key = lun;
    struct reader* found = NULL;
    mutex_lock(&g_table_lock);
    for (int i = 0; i < MAX_READERS && found == NULL; ++i) {
        if (g_table[i].in_use && g_table[i].key == key) {
            found = &g_readers[i];
        }
    }
    mutex_unlock(&g_table_lock);
    return found;
}

/* Whether r, locked, is still the reader of Lun (it may have been closed
 * between the lookup and the lock). */
static int is_open(struct reader* r, DWORD lun) KOLV_REQUIRES(r->lock) {
    return r->guarded_.open && r->guarded_.key == lun;
}

int reader_lock(struct reader* r, DWORD lun) {
    mutex_lock(&r->lock);
    if (is_open(r, lun)) {
        return 1;
    }
    mutex_unlock(&r->lock);
    return 0;
}

int reader_trylock(struct reader* r, DWORD lun) {
    if (!mutex_trylock(&r->lock)) {
        return 0;
    }
    if (is_open(r, lun)) {
        return 1;
    }
    mutex_unlock(&r->lock);
    return 0;
}

void reader_unlock(struct reader* r) {
    mutex_unlock(&r->lock);
    if (atomic_exchange(&r->poller_waiting, 0)) {
        events_wake(r);
    }
}

/* A free slot taken for Lun; null when Lun is open already or none is free. */
static struct reader* claim_slot(DWORD lun, const char* drive) KOLV_EXCLUDES(g_table_lock) {
    DWORD key = lun;
    mutex_lock(&g_table_lock);
    if (!g_initialised) {
        for (int i = 0; i < MAX_READERS; ++i) {
            pthread_mutex_init(&g_readers[i].lock.m, NULL);
        }
        g_initialised = 1;
    }
    int free_slot = -1;
    int duplicate = 0;
    for (int i = 0; i < MAX_READERS; ++i) {
        if (g_table[i].in_use && g_table[i].key == key) {
            duplicate = 1;
        } else if (!g_table[i].in_use && free_slot < 0) {
            free_slot = i;
        }
    }
    if (!duplicate && free_slot >= 0) {
        g_table[free_slot].in_use = 1;
        g_table[free_slot].key = key;
        strcpy(g_table[free_slot].drive, drive);
    }
    mutex_unlock(&g_table_lock);
    return duplicate || free_slot < 0 ? NULL : &g_readers[free_slot];
}

static void free_slot(struct reader* r) KOLV_EXCLUDES(g_table_lock) {
    mutex_lock(&g_table_lock);
    g_table[r - g_readers].in_use = 0;
    mutex_unlock(&g_table_lock);
}

RESPONSECODE open_reader(DWORD lun, const struct reader_config* config) {
    struct reader* r = claim_slot(lun, config->drive);
    if (r == NULL) {
        kolvw_log(KOLVW_LOG_ERROR, "reader %lX not opened: open already, or %d slots in use",
                  (unsigned long)lun, MAX_READERS);
        return IFD_COMMUNICATION_ERROR;
    }
    mutex_lock(&r->lock);
    /* Every field anew: the slot may have served an earlier reader. */
    r->config = *config;
    atomic_store(&r->present, 0);
    atomic_store(&r->polled, 0);
    atomic_store(&r->stop_requested, 0);
    atomic_store(&r->poller_waiting, 0);
    struct reader_state* s = reader_state(r);
    memset(s, 0, sizeof *s);
    s->key = lun;
    s->protocol = SCARD_PROTOCOL_T1;
    int ok = events_open(r);
    if (ok) {
        s->open = 1;
        /* the card that is there now arrives with the reader */
        s->probe_now = 1;
        events_follow(r);
    }
    mutex_unlock(&r->lock);
    if (!ok) {
        free_slot(r);
        kolvw_log(KOLVW_LOG_ERROR, "reader %lX not opened: no drive events", (unsigned long)lun);
        return IFD_COMMUNICATION_ERROR;
    }
    if (config->drive[0] != '\0') {
        kolvw_log(KOLVW_LOG_INFO, "reader %lX opened for %s", (unsigned long)lun, config->drive);
    } else {
        kolvw_log(KOLVW_LOG_INFO, "reader %lX opened: follows the cards of any drive",
                  (unsigned long)lun);
    }
    return IFD_SUCCESS;
}

/* The index of name in marks; -1 when absent. */
static int find_mark(drive_name* marks, int count, const char* name) {
    for (int i = 0; i < count; ++i) {
        if (marks[i][0] != '\0' && strcmp(marks[i], name) == 0) {
            return i;
        }
    }
    return -1;
}

/* Puts name into a free entry of marks; 0 when all are taken. */
static int add_mark(drive_name* marks, int count, const char* name) {
    int free_entry = -1;
    for (int i = 0; i < count && free_entry < 0; ++i) {
        if (marks[i][0] == '\0') {
            free_entry = i;
        }
    }
    if (free_entry < 0) {
        return 0;
    }
    strcpy(marks[free_entry], name);
    return 1;
}

int claim_drive(const char* drive, uint32_t* events_seen) {
    mutex_lock(&g_table_lock);
    int taken = find_mark(g_claimed, MAX_READERS, drive) >= 0 ||
                find_mark(g_no_card, DRIVE_MARKS, drive) >= 0;
    for (int i = 0; i < MAX_READERS && !taken; ++i) {
        taken = g_table[i].in_use && strcmp(g_table[i].drive, drive) == 0;
    }
    int claimed = !taken && add_mark(g_claimed, MAX_READERS, drive);
    *events_seen = g_events_seen;
    mutex_unlock(&g_table_lock);
    return claimed;
}

void release_drive(const char* drive, int no_card, uint32_t events_seen) {
    mutex_lock(&g_table_lock);
    int i = find_mark(g_claimed, MAX_READERS, drive);
    if (i >= 0) {
        g_claimed[i][0] = '\0';
    }
    if (no_card && events_seen == g_events_seen && find_mark(g_no_card, DRIVE_MARKS, drive) < 0) {
        add_mark(g_no_card, DRIVE_MARKS, drive); /* none free: it is just probed again */
    }
    mutex_unlock(&g_table_lock);
}

void forget_no_card(uint32_t letter) {
    mutex_lock(&g_table_lock);
    ++g_events_seen;
    for (int i = 0; i < DRIVE_MARKS; ++i) {
        const char* name = g_no_card[i];
        int letter_name = name[0] != '\0' && name[1] == ':' && name[2] == '\0';
        if (letter == 0 || !letter_name || (uint32_t)(unsigned char)name[0] == letter) {
            g_no_card[i][0] = '\0';
        }
    }
    mutex_unlock(&g_table_lock);
}

RESPONSECODE close_reader(DWORD lun) {
    struct reader* r = find_reader(lun);
    if (r == NULL || !reader_lock(r, lun)) {
        return IFD_COMMUNICATION_ERROR;
    }
    card_disconnect(r);
    events_close(r);
    reader_state(r)->open = 0;
    reader_unlock(r);
    free_slot(r);
    kolvw_log(KOLVW_LOG_INFO, "reader %lX closed", (unsigned long)lun);
    return IFD_SUCCESS;
}
