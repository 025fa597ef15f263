// SPDX-License-Identifier: BSD-3-Clause
/*
 * The card of a reader (card.h): what the library answers, translated for
 * pcscd; the handle given up as soon as an exchange finds the card gone.
 */
#include "card.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <reader.h>

#include "events.h"
#include "ifd_kolvw.h"
#include "log.h"

#define LIBRARY_ATR_MAX 64
/* The longest command each frame family carries: one sector's payload on IO
 * type 1 (480 bytes) and on types 2 and 3 (477: their frames add three bytes
 * of their own); on type 4 what every variant takes (4092; the 0x20 block
 * takes 8704, but the public interface names the family, not the variant). */
static const uint32_t kLongestCommand[5] = {0, 480u, 477u, 477u, 4092u};

static const UCHAR kolvw_fixed_atr[KOLVW_FIXED_ATR_LENGTH] = {KOLVW_FIXED_ATR};

RESPONSECODE ifd_result(int32_t rc, RESPONSECODE fallback) {
    switch (rc) {
        case BRIQ_OK:
            return IFD_SUCCESS;
        case BRIQ_ERR_BUFFER_TOO_SMALL:
            return IFD_ERROR_INSUFFICIENT_BUFFER;
        case BRIQ_ERR_NO_DEVICE:
        case BRIQ_ERR_IO_AREA_NOT_FOUND:
            return IFD_ICC_NOT_PRESENT;
        default:
            return fallback;
    }
}

/*
 * Results after which the handle may no longer reach a card: the medium, the
 * drive or its mount went away (I/O errors, no device), or nothing answers in
 * the I/O area any more (a sector without the response marker). A card that
 * answers with a status, a busy card or a caller-side error are not among
 * them.
 */
static int may_have_lost_card(int32_t rc) {
    return rc == BRIQ_ERR_IO || rc == BRIQ_ERR_NO_DEVICE || rc == BRIQ_ERR_FAILED ||
           rc == BRIQ_ERR_IO_AREA_NOT_FOUND || rc == BRIQ_ERR_BAD_RESPONSE;
}

int connect_failed_early(int32_t rc) {
    return rc == BRIQ_ERR_NO_DEVICE || rc == BRIQ_ERR_FAILED || rc == BRIQ_ERR_IO_AREA_NOT_FOUND;
}

char* list_drives(list_fn list) {
    uint32_t size = 512;
    for (int attempt = 0; attempt < 3; ++attempt) {
        char* buffer = malloc(size);
        if (buffer == NULL) {
            return NULL;
        }
        int32_t count = 0;
        int32_t rc = list(buffer, &size, &count);
        if (rc == BRIQ_OK) {
            return buffer;
        }
        free(buffer);
        if (rc != BRIQ_ERR_BUFFER_TOO_SMALL) {
            return NULL;
        }
    }
    return NULL; /* the list keeps growing */
}

int find_in_list(list_fn list, const char* drive) {
    char* buffer = list_drives(list);
    if (buffer == NULL) {
        return -1;
    }
    int found = 0;
    for (const char* p = buffer; found == 0 && *p != '\0'; p += strlen(p) + 1) {
        found = strcasecmp(p, drive) == 0;
    }
    free(buffer);
    return found;
}

DWORD reader_atr(const struct reader_config* config, const uint8_t* answer, uint32_t length,
                 UCHAR out[MAX_ATR_SIZE]) {
    if (usable_atr(answer, length)) {
        memcpy(out, answer, length);
        return length;
    }
    if (config->atr_length > 0) {
        memcpy(out, config->atr, config->atr_length);
        return config->atr_length;
    }
    memcpy(out, kolvw_fixed_atr, sizeof kolvw_fixed_atr);
    return sizeof kolvw_fixed_atr;
}

void card_disconnect(struct reader* r) {
    struct reader_state* s = reader_state(r);
    if (s->handle != NULL) {
        BRIQDisconnectDev(s->handle);
        if (r->config.drive[0] == '\0') {
            release_drive(s->drive, 0, 0);
        }
    }
    s->handle = NULL;
    s->drive[0] = '\0';
    s->lost = 0;
    s->powered = 0;
    s->fresh = 0;
    s->atr_length = 0;
}

void card_lose(struct reader* r) {
    kolvw_log(KOLVW_LOG_INFO, "reader %lX: the card of %s went away",
              (unsigned long)reader_state(r)->key, reader_state(r)->drive);
    card_disconnect(r);
    reader_state(r)->lost = 1;
    atomic_store(&r->present, 0);
}

/*
 * Whether the open handle still reaches a card: its drive is still listed
 * (no card contact) and the controller answers an information query through
 * the handle. The query travels through the medium, so a pulled medium, a
 * dead mount and a silent controller all fail it; a card put in meanwhile is
 * a new medium, which the old handle never reaches.
 */
static int card_answers(struct reader* r) KOLV_REQUIRES(r->lock) {
    struct reader_state* s = reader_state(r);
    if (find_in_list(BRIQListRemovableDrives, s->drive) == 0) {
        return 0;
    }
    uint32_t length = 0;
    return !may_have_lost_card(BRIQGetFirmwareVer(s->handle, NULL, &length));
}

/*
 * The one decision on a failed card command: when the card turns out to be
 * gone, the handle is given up, pcscd's event thread is woken to see the
 * removal, and the caller told the card is not present; otherwise the
 * library's result is translated with fallback.
 */
static RESPONSECODE exchange_result(struct reader* r, int32_t rc, RESPONSECODE fallback)
    KOLV_REQUIRES(r->lock) {
    if (rc != BRIQ_OK && may_have_lost_card(rc) && !card_answers(r)) {
        card_lose(r);
        events_wake(r);
        return IFD_ICC_NOT_PRESENT;
    }
    return ifd_result(rc, fallback);
}

/*
 * The power actions. The library has no power switch: a card is powered
 * while its medium is in the slot, and the interface offers a reset only.
 *   IFD_POWER_UP right after the probe connected the card: no call. The card
 *     just got power from the slot (a card that arrived inactive was reset by
 *     the connect), so the ATR is the one the probe learned, and the warm
 *     reset of IO types 2 to 4, with its 500 ms of pauses, is not repeated.
 *   IFD_POWER_UP at any other time, and IFD_RESET: BRIQResetCard, so that
 *     nothing of an earlier session (a verified PIN, a selection) survives.
 *   IFD_POWER_DOWN: no call; the next power-up resets. The handle stays
 *     open so that presence stays cheap.
 * A reader without a handle has its card looked for (never here: a probe
 * may take minutes).
 */
static RESPONSECODE power_up(struct reader* r, DWORD action) KOLV_REQUIRES(r->lock) {
    struct reader_state* s = reader_state(r);
    unsigned long key = (unsigned long)s->key;
    if (s->handle == NULL) {
        if (!s->lost) {
            events_request_probe(r);
        }
        return IFD_ICC_NOT_PRESENT;
    }
    if (action == IFD_POWER_UP && s->fresh) {
        s->fresh = 0;
        s->powered = 1;
        kolvw_log(KOLVW_LOG_INFO, "reader %lX: power up of %s: the arrival's ATR, no reset", key,
                  s->drive);
        return IFD_SUCCESS;
    }
    s->fresh = 0;
    uint8_t answer[LIBRARY_ATR_MAX];
    uint32_t length = sizeof answer;
    int32_t rc = BRIQResetCard(s->handle, answer, &length);
    kolvw_log(rc == BRIQ_OK ? KOLVW_LOG_INFO : KOLVW_LOG_ERROR, "reader %lX: %s of %s: reset, %s",
              key, action == IFD_RESET ? "reset" : "power up", s->drive,
              BRIQDescribeResult(rc).name);
    RESPONSECODE result = exchange_result(r, rc, IFD_ERROR_POWER_ACTION);
    if (result != IFD_SUCCESS) {
        return result;
    }
    /* Cards of some IO types answer a warm reset with nothing. */
    s->atr_length = reader_atr(&r->config, answer, rc == BRIQ_OK ? length : 0, s->atr);
    s->powered = 1;
    return IFD_SUCCESS;
}

RESPONSECODE card_power(struct reader* r, DWORD action, PUCHAR atr, PDWORD atr_length) {
    struct reader_state* s = reader_state(r);
    RESPONSECODE result = IFD_SUCCESS;
    if (action == IFD_POWER_DOWN) {
        kolvw_log(KOLVW_LOG_INFO, "reader %lX: power down: the next power up resets",
                  (unsigned long)s->key);
        s->powered = 0;
        s->fresh = 0;
        s->atr_length = 0;
    } else if (action == IFD_POWER_UP || action == IFD_RESET) {
        result = power_up(r, action);
        if (result != IFD_SUCCESS) {
            s->powered = 0;
            s->atr_length = 0;
        }
    } else {
        result = IFD_NOT_SUPPORTED;
    }
    memcpy(atr, s->atr, s->atr_length);
    *atr_length = s->atr_length;
    return result;
}

RESPONSECODE card_transmit(struct reader* r, const UCHAR* tx, DWORD tx_length, PUCHAR rx,
                           PDWORD rx_length) {
    struct reader_state* s = reader_state(r);
    DWORD capacity = *rx_length;
    *rx_length = 0;
    if (s->handle == NULL) {
        return IFD_ICC_NOT_PRESENT;
    }
    if (!s->powered) {
        return IFD_COMMUNICATION_ERROR;
    }
    uint32_t length = capacity > UINT32_MAX ? UINT32_MAX : (uint32_t)capacity;
    int comm = kolvw_log_enabled(KOLVW_LOG_COMM);
    char what[64];
    if (comm) {
        snprintf(what, sizeof what, "reader %lX %s ->", (unsigned long)s->key, s->drive);
        kolvw_log_apdu(what, tx, tx_length, 1);
    }
    int32_t rc = BRIQTransmitEx(s->handle, tx, (uint32_t)tx_length, BRIQ_MODE_NORMAL, rx, &length);
    if (comm && rc == BRIQ_OK) {
        snprintf(what, sizeof what, "reader %lX %s <-", (unsigned long)s->key, s->drive);
        kolvw_log_apdu(what, rx, length, 0);
    } else if (rc != BRIQ_OK) {
        kolvw_log(KOLVW_LOG_ERROR, "reader %lX: APDU to %s: %s", (unsigned long)s->key, s->drive,
                  BRIQDescribeResult(rc).name);
    }
    RESPONSECODE result = exchange_result(r, rc, IFD_COMMUNICATION_ERROR);
    if (result == IFD_SUCCESS && length < 2) {
        result = IFD_COMMUNICATION_ERROR; /* no status word */
    }
    if (result == IFD_SUCCESS) {
        *rx_length = length;
    }
    return result;
}

/* Copies a capability value under the caller's capacity. */
static RESPONSECODE put_value(PDWORD length, PUCHAR value, const void* data, DWORD size) {
    if (*length < size) {
        *length = size;
        return IFD_ERROR_INSUFFICIENT_BUFFER;
    }
    memcpy(value, data, size);
    *length = size;
    return IFD_SUCCESS;
}

static RESPONSECODE put_byte(PDWORD length, PUCHAR value, UCHAR byte) {
    return put_value(length, value, &byte, 1);
}

int driver_capability(DWORD tag, PDWORD length, PUCHAR value, RESPONSECODE* result) {
    switch (tag) {
        case TAG_IFD_SIMULTANEOUS_ACCESS:
            *result = put_byte(length, value, MAX_READERS);
            return 1;
        case TAG_IFD_THREAD_SAFE:
            /* every reader has its own lock and the library serialises per drive */
            *result = put_byte(length, value, 1);
            return 1;
        case TAG_IFD_SLOT_THREAD_SAFE:
            /* each slot has a lock of its own and a card of its own */
            *result = put_byte(length, value, 1);
            return 1;
        case SCARD_ATTR_VENDOR_NAME:
            *result = put_value(length, value, KOLVW_IFD_VENDOR, sizeof KOLVW_IFD_VENDOR);
            return 1;
        case SCARD_ATTR_VENDOR_IFD_VERSION: {
            uint32_t version = KOLVW_IFD_VERSION;
            *result = put_value(length, value, &version, sizeof version);
            return 1;
        }
        case TAG_IFD_POLLING_THREAD_WITH_TIMEOUT: {
            RESPONSECODE (*poll_fn)(DWORD, int) = events_poll;
            *result = put_value(length, value, &poll_fn, sizeof poll_fn);
            return 1;
        }
        case TAG_IFD_POLLING_THREAD_KILLABLE:
            /* not cancelled: it may hold a reader's lock; it is stopped instead */
            *result = put_byte(length, value, 0);
            return 1;
        case TAG_IFD_STOP_POLLING_THREAD: {
            RESPONSECODE (*stop_fn)(DWORD) = events_stop_polling;
            *result = put_value(length, value, &stop_fn, sizeof stop_fn);
            return 1;
        }
        default:
            return 0;
    }
}

RESPONSECODE card_capability(struct reader* r, DWORD tag, PDWORD length, PUCHAR value) {
    struct reader_state* s = reader_state(r);
    switch (tag) {
        case TAG_IFD_ATR:
        case SCARD_ATTR_ATR_STRING:
            return put_value(length, value, s->atr, s->atr_length);
        case TAG_IFD_SLOTS_NUMBER:
            return put_byte(length, value, (UCHAR)r->config.slots);
        case SCARD_ATTR_ICC_PRESENCE:
            return put_byte(length, value, s->handle != NULL ? 2 : 0);
        case SCARD_ATTR_MAXINPUT: {
            uint32_t type = 0;
            if (s->handle == NULL || BRIQGetSCIOType(s->handle, &type) != BRIQ_OK || type == 0) {
                return IFD_ERROR_TAG; /* unknown without a card */
            }
            uint32_t longest = kLongestCommand[type <= 4 ? type : 4];
            return put_value(length, value, &longest, sizeof longest);
        }
        case SCARD_ATTR_ICC_INTERFACE_STATUS:
            return put_byte(length, value, s->powered ? 1 : 0);
        case SCARD_ATTR_CURRENT_PROTOCOL_TYPE: {
            uint32_t protocol = (uint32_t)s->protocol;
            return put_value(length, value, &protocol, sizeof protocol);
        }
        default:
            return IFD_ERROR_TAG;
    }
}
