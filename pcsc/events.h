// SPDX-License-Identifier: BSD-3-Clause
/*
 * Following the card through the library's drive and media events
 * (briq_linux.h), not through timers: pcscd's event thread blocks in the
 * driver's polling function until an event of the reader's drive arrives.
 * A card that arrives is probed once; one that goes is disconnected at once;
 * a card that stops answering while its medium stays is found by the next
 * exchange. A card that went away is reported absent once before any card in
 * that drive is connected again, so that no client of the old card reaches
 * the new one.
 *
 * A probe (BRIQConnectDev) may hold a card that keeps answering busy for
 * minutes and cannot be cancelled, so it runs on a thread of its own and the
 * polling function waits only on what it can cancel: the events and the
 * reader's wake-up. A stop or a close abandons a probe under way; the probe
 * lets go of what it found when it ends. The driver is linked never to be
 * unloaded (-z nodelete), so an abandoned probe never runs unloaded code.
 */
#ifndef KOLVW_EVENTS_H
#define KOLVW_EVENTS_H

#include "readers.h"

/* The reader's event window, registered for the library's drive and media
 * events, and its wake-up; 0 when they cannot be had. */
int events_open(struct reader* r) KOLV_REQUIRES(r->lock);

/* Abandons the reader's probe and lets go of its events. */
void events_close(struct reader* r) KOLV_REQUIRES(r->lock);

/* Wakes the polling function (a card lost in an exchange, a probe asked
 * for, the lock let go). Needs no lock. */
void events_wake(struct reader* r);

/* Asks for a probe at the polling function's next look. */
void events_request_probe(struct reader* r) KOLV_REQUIRES(r->lock);

/* Takes the waiting events and a finished probe's result, and starts a probe
 * that is due; a card lost is left for presence to report first. */
void events_follow(struct reader* r) KOLV_REQUIRES(r->lock);

/* IFDHICCPresence: answers from what the events said. Without a polling
 * function (older pcscd) it follows the events itself, which may start a
 * probe. A reader busy with an exchange gets the last answer at once. */
RESPONSECODE events_presence(DWORD lun);

/* TAG_IFD_POLLING_THREAD_WITH_TIMEOUT: returns when what presence answers
 * may have changed, when pcscd asks it to stop, or after timeout_ms. */
RESPONSECODE events_poll(DWORD lun, int timeout_ms);

/* TAG_IFD_STOP_POLLING_THREAD: the polling function returns at once. */
RESPONSECODE events_stop_polling(DWORD lun);

#endif
