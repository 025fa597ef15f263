/*
 * The card of a reader (card.h): what the library answers, translated for
 * pcscd; the handle given up as soon as an exchange finds the card gone.
 */
#include "card.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <reader.h>

#include "events.h"
#include "ifd_kolvw.h"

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

int find_in_list(list_fn list, const char* drive, char first[KOLVW_DRIVE_NAME_MAX + 1]) {
    char small[512];
    char* buffer = small;
    uint32_t size = sizeof small;
    int32_t count = 0;
    int32_t rc = list(buffer, &size, &count);
    if (rc == BRIQ_ERR_BUFFER_TOO_SMALL) {
        buffer = malloc(size);
        if (buffer == NULL) {
            return -1;
        }
        rc = list(buffer, &size, &count);
    }
    int found = rc == BRIQ_OK ? 0 : -1;
    for (const char* p = buffer; found == 0 && *p != '\0'; p += strlen(p) + 1) {
        if (drive[0] == '\0') {
            found = normalise_drive(p, first);
        } else if (strcasecmp(p, drive) == 0) {
            found = 1;
        }
    }
    if (buffer != small) {
        free(buffer);
    }
    return found;
}

void card_disconnect(struct reader* r) {
    struct reader_state* s = reader_state(r);
    if (s->handle != NULL) {
        BRIQDisconnectDev(s->handle);
    }
    s->handle = NULL;
    s->drive[0] = '\0';
    s->lost = 0;
    s->powered = 0;
    s->atr_length = 0;
}

void card_lose(struct reader* r) {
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
    if (find_in_list(BRIQListRemovableDrives, s->drive, NULL) == 0) {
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

/* Powers the card up or resets it: its own answer-to-reset when PC/SC can
 * carry it, else the configured one, else the fixed one. A reader without a
 * handle has its card looked for (never here: a probe may take minutes). */
static RESPONSECODE power_up(struct reader* r) KOLV_REQUIRES(r->lock) {
    struct reader_state* s = reader_state(r);
    if (s->handle == NULL) {
        if (!s->lost) {
            events_request_probe(r);
        }
        return IFD_ICC_NOT_PRESENT;
    }
    uint8_t answer[LIBRARY_ATR_MAX];
    uint32_t length = sizeof answer;
    RESPONSECODE result =
        exchange_result(r, BRIQResetCard(s->handle, answer, &length), IFD_ERROR_POWER_ACTION);
    if (result != IFD_SUCCESS) {
        return result;
    }
    /* Cards of some IO types answer a warm reset with nothing. */
    const struct reader_config* c = &r->config;
    if (!usable_atr(answer, length) && c->atr_length > 0) {
        memcpy(answer, c->atr, c->atr_length);
        length = c->atr_length;
    } else if (!usable_atr(answer, length)) {
        memcpy(answer, kolvw_fixed_atr, sizeof kolvw_fixed_atr);
        length = sizeof kolvw_fixed_atr;
    }
    memcpy(s->atr, answer, length);
    s->atr_length = length;
    s->powered = 1;
    return IFD_SUCCESS;
}

RESPONSECODE card_power(struct reader* r, DWORD action, PUCHAR atr, PDWORD atr_length) {
    struct reader_state* s = reader_state(r);
    RESPONSECODE result = IFD_SUCCESS;
    if (action == IFD_POWER_DOWN) {
        /* The handle stays open so that presence stays cheap. */
        s->powered = 0;
        s->atr_length = 0;
    } else if (action == IFD_POWER_UP || action == IFD_RESET) {
        result = power_up(r);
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
    int32_t rc = BRIQTransmitEx(s->handle, tx, (uint32_t)tx_length, BRIQ_MODE_NORMAL, rx, &length);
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
        case TAG_IFD_SLOTS_NUMBER:
            *result = put_byte(length, value, 1);
            return 1;
        case TAG_IFD_SLOT_THREAD_SAFE:
            *result = put_byte(length, value, 0);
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
