// SPDX-License-Identifier: BSD-3-Clause
/*
 * The reader's card through the public library interface: the translation
 * of library results, the connection, the power and APDU paths and the
 * capabilities pcscd asks for. Everything here that takes a reader runs
 * under its lock and may wait on the card (pcscd serialises a reader's
 * exchanges itself); nothing here probes for a card (events.c does).
 */
#ifndef KOLVW_CARD_H
#define KOLVW_CARD_H

#include "readers.h"

/* The one translation of library results. fallback is what the caller's
 * contract names for a general failure (IFD_COMMUNICATION_ERROR, or
 * IFD_ERROR_POWER_ACTION for power actions). */
RESPONSECODE ifd_result(int32_t rc, RESPONSECODE fallback);

/* Connect results that come before anything is written to a card: no drive,
 * no medium or no usable volume. Trying again costs no probe. */
int connect_failed_early(int32_t rc);

/* Calls list(buffer, size, count) with a buffer large enough: the
 * multi-string, to be freed; null when the list cannot be read. */
typedef int32_t(BRIQAPI* list_fn)(char*, uint32_t*, int32_t*);
char* list_drives(list_fn list);

/* Whether drive is in the multi-string of list; -1 when the list cannot be
 * read. */
int find_in_list(list_fn list, const char* drive);

/* The ATR a reader reports for a card whose reset answered answer (length
 * bytes, 0 for none): the card's own when PC/SC can carry it, else the
 * configured one, else the fixed one. Returns its length. */
DWORD reader_atr(const struct reader_config* config, const uint8_t* answer, uint32_t length,
                 UCHAR out[MAX_ATR_SIZE]);

/* Lets the card go: the handle is closed, nothing is powered. */
void card_disconnect(struct reader* r) KOLV_REQUIRES(r->lock);

/* The card went away: the handle is given up, and the loss is reported
 * absent once before any card of the drive is connected again. */
void card_lose(struct reader* r) KOLV_REQUIRES(r->lock);

/* IFDHPowerICC on a locked reader. */
RESPONSECODE card_power(struct reader* r, DWORD action, PUCHAR atr, PDWORD atr_length)
    KOLV_REQUIRES(r->lock);

/* IFDHTransmitToICC on a locked reader; *rx_length is the capacity in and
 * the answer's length out (0 on failure). */
RESPONSECODE card_transmit(struct reader* r, const UCHAR* tx, DWORD tx_length, PUCHAR rx,
                           PDWORD rx_length) KOLV_REQUIRES(r->lock);

/* Capabilities that need no reader; 0 when tag is none of them. */
int driver_capability(DWORD tag, PDWORD length, PUCHAR value, RESPONSECODE* result);

/* Capabilities of a locked reader and its card. */
RESPONSECODE card_capability(struct reader* r, DWORD tag, PDWORD length, PUCHAR value)
    KOLV_REQUIRES(r->lock);

#endif
