/*
 * A pcsc-lite reader driver (IFD handler): each configured drive is one
 * reader with one slot, reached through the public library interface only.
 *
 * reader.conf: DEVICENAME is the drive ("E:", "e", "E:\"); without it,
 * CHANNELID 4..26 picks D:..Z:, any other channel the drive named by the
 * environment variable BRIQ_IFD_DRIVE, else the first drive whose card
 * answers. pcscd hands the driver nothing else of a reader's block, so the
 * reader's options follow the drive in DEVICENAME, each behind an '@' (one of
 * the few characters pcscd's configuration takes in a value): "E:@atr=3B8A...".
 * atr=HEX (':' between bytes allowed) is the ATR the reader
 * reports for cards whose IO type gives none (types 2 to 4), for middleware
 * that matches cards by ATR; it must be 2 to 33 bytes starting 3B or 3F.
 *
 * The reader follows the card through the library's drive and media events
 * (briq_linux.h), not through timers: pcscd's event thread blocks in the
 * driver's polling function until an event of the reader's drive arrives. A
 * card that arrives is probed once; one that goes is disconnected at once; a
 * card that stops answering while its medium stays is found by the next
 * exchange. IFDHICCPresence answers from that state and never reaches the
 * card. A card that went away is reported absent once before any card in that
 * drive is connected again, so that no client of the old card reaches the new
 * one.
 */
#include <ctype.h>
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <ifdhandler.h>
#include <reader.h>

#include "briq.h"
#include "briq_linux.h"

#include "ifd_kolvw.h"

#define MAX_READERS 16
/* The message of the reader's event registrations (any value serves). */
#define KOLVW_EVENT_MESSAGE 0x8001u
#define DRIVE_NAME_MAX 32
#define LIBRARY_ATR_MAX 64
/* Connect attempts on a card that is there but does not answer back off,
 * since every probe writes to the medium and costs pcscd's event thread the
 * library's failure pause; the cap keeps a card that recovers found within a
 * couple of seconds. Attempts that fail before reaching a card are not
 * repeated: the next event of the drive brings the next one. */
#define PROBE_INTERVAL_MIN_MS 1000
#define PROBE_INTERVAL_MAX_MS 2000
/* The longest command each frame family carries: one sector's payload on IO
 * type 1 (480 bytes) and on types 2 and 3 (477: their frames add three bytes
 * of their own); on type 4 what every variant takes (4092; the 0x20 block
 * takes 8704, but the public interface names the family, not the variant). */
static const uint32_t kLongestCommand[5] = {0, 480u, 477u, 477u, 4092u};

struct reader {
    pthread_mutex_t lock;
    int in_use;
    DWORD lun;                           /* the reader part of the Lun */
    char configured[DRIVE_NAME_MAX + 1]; /* "" = the first card device */
    char drive[DRIVE_NAME_MAX + 1];      /* the drive of the open handle */
    BRIQ_HANDLE handle;                  /* null while not connected */
    int lost;                            /* the card went away: report absent once */
    atomic_int present;                  /* last presence answer, for polls that find the
                                            reader busy */
    int powered;
    UCHAR atr[MAX_ATR_SIZE];
    DWORD atr_length;
    UCHAR configured_atr[MAX_ATR_SIZE]; /* atr= of DEVICENAME; length 0: the fixed ATR */
    DWORD configured_atr_length;
    DWORD protocol;
    int probe_now; /* a card may have arrived: connect at the next look */
    int retry;     /* a probe reached a card in vain: try again at next_probe_ms */
    int64_t next_probe_ms;
    int64_t probe_interval_ms;
    /* The drive and media events of the library, and a wake-up for the
     * polling function (a card lost in an exchange, or pcscd stopping). */
    void* window;
    int event_fd;
    uint32_t registration;
    int wake_fd;
    atomic_int polled; /* pcscd calls the polling function: events are taken there */
};

static pthread_mutex_t g_table_lock = PTHREAD_MUTEX_INITIALIZER;
static struct reader g_readers[MAX_READERS];
static int g_initialised;

static const UCHAR kolvw_fixed_atr[KOLVW_FIXED_ATR_LENGTH] = {KOLVW_FIXED_ATR};

/* ---- Result codes ------------------------------------------------------ */

/*
 * The one translation of library results. fallback is what the caller's
 * contract names for a general failure (IFD_COMMUNICATION_ERROR, or
 * IFD_ERROR_POWER_ACTION for power actions).
 */
static RESPONSECODE ifd_result(int32_t rc, RESPONSECODE fallback) {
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

/*
 * Connect results that come before anything is written to a card: no drive,
 * no medium or no usable volume. Trying again costs no probe.
 */
static int connect_failed_early(int32_t rc) {
    return rc == BRIQ_ERR_NO_DEVICE || rc == BRIQ_ERR_FAILED || rc == BRIQ_ERR_IO_AREA_NOT_FOUND;
}

/* ---- Helpers ----------------------------------------------------------- */

static int64_t now_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/* "e", "E:", "e:\" -> "E:"; other names are kept as given. 0 when unusable. */
static int normalise_drive(const char* name, char out[DRIVE_NAME_MAX + 1]) {
    size_t n = strlen(name);
    while (n > 0 &&
           (name[n - 1] == '\\' || name[n - 1] == '/' || isspace((unsigned char)name[n - 1]))) {
        --n;
    }
    if (n == 0 || n > DRIVE_NAME_MAX) {
        return 0;
    }
    if (isalpha((unsigned char)name[0]) && (n == 1 || (n == 2 && name[1] == ':'))) {
        out[0] = (char)toupper((unsigned char)name[0]);
        out[1] = ':';
        out[2] = '\0';
        return 1;
    }
    if (memchr(name, '\\', n) != NULL) {
        return 0; /* the library refuses backslashes in drive names */
    }
    memcpy(out, name, n);
    out[n] = '\0';
    return 1;
}

/*
 * Calls list(buffer, size, count) with a buffer large enough, and reports
 * whether drive is in the multi-string (drive "" asks for the first entry,
 * copied to first). -1 when the list cannot be read.
 */
typedef int32_t(BRIQAPI* list_fn)(char*, uint32_t*, int32_t*);

static int find_in_list(list_fn list, const char* drive, char first[DRIVE_NAME_MAX + 1]) {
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

static void disconnect(struct reader* r) {
    if (r->handle != NULL) {
        BRIQDisconnectDev(r->handle);
    }
    r->handle = NULL;
    r->drive[0] = '\0';
    r->lost = 0;
    r->powered = 0;
    r->atr_length = 0;
}

/*
 * Whether the open handle still reaches a card: its drive is still listed
 * (no card contact) and the controller answers an information query through
 * the handle. The query travels through the medium, so a pulled medium, a
 * dead mount and a silent controller all fail it; a card put in meanwhile is
 * a new medium, which the old handle never reaches.
 */
static int card_answers(struct reader* r) {
    if (find_in_list(BRIQListRemovableDrives, r->drive, NULL) == 0) {
        return 0;
    }
    uint32_t length = 0;
    return !may_have_lost_card(BRIQGetFirmwareVer(r->handle, NULL, &length));
}

static void wake_poller(struct reader* r) {
    uint64_t one = 1;
    if (r->wake_fd >= 0 && write(r->wake_fd, &one, sizeof one) < 0) {
        /* a full counter wakes it just the same */
    }
}

/* The card went away: the handle is given up, and the loss is reported absent
 * once before any card of the drive is connected again. */
static void lose_card(struct reader* r) {
    disconnect(r);
    r->lost = 1;
    atomic_store(&r->present, 0);
}

/*
 * The one decision on a failed card command: when the card turns out to be
 * gone, the handle is given up, pcscd's event thread is woken to see the
 * removal, and the caller told the card is not present; otherwise the
 * library's result is translated with fallback.
 */
static RESPONSECODE exchange_result(struct reader* r, int32_t rc, RESPONSECODE fallback) {
    if (rc != BRIQ_OK && may_have_lost_card(rc) && !card_answers(r)) {
        lose_card(r);
        wake_poller(r);
        return IFD_ICC_NOT_PRESENT;
    }
    return ifd_result(rc, fallback);
}

/*
 * Connects to the reader's card if not yet connected. A card that went away
 * is not replaced here: pcscd first has to see it absent, so that no client
 * of the old card reaches the new one.
 */
static int32_t ensure_connected(struct reader* r) {
    if (r->lost) {
        return BRIQ_ERR_NO_DEVICE;
    }
    if (r->handle != NULL) {
        return BRIQ_OK;
    }
    char drive[DRIVE_NAME_MAX + 1];
    if (r->configured[0] != '\0') {
        strcpy(drive, r->configured);
    } else if (find_in_list(BRIQListDevs, "", drive) != 1) {
        return BRIQ_ERR_NO_DEVICE;
    }
    BRIQ_HANDLE handle = NULL;
    int32_t rc = BRIQConnectDev(drive, &handle);
    if (rc == BRIQ_OK) {
        r->handle = handle;
        strcpy(r->drive, drive);
    }
    return rc;
}

/* The reader open for Lun, not locked; null when there is none. */
static struct reader* find_reader(DWORD lun) {
    DWORD key = lun >> 16;
    struct reader* found = NULL;
    pthread_mutex_lock(&g_table_lock);
    for (int i = 0; i < MAX_READERS && found == NULL; ++i) {
        if (g_readers[i].in_use && g_readers[i].lun == key) {
            found = &g_readers[i];
        }
    }
    pthread_mutex_unlock(&g_table_lock);
    return found;
}

/* Whether r, just locked, is still the reader of Lun (it may have been
 * closed between the lookup and the lock); unlocks it if not. */
static int still_open(struct reader* r, DWORD lun) {
    if (r->in_use && r->lun == lun >> 16) {
        return 1;
    }
    pthread_mutex_unlock(&r->lock);
    return 0;
}

/* The reader for Lun, locked; null when no channel is open for it. */
static struct reader* lock_reader(DWORD lun) {
    struct reader* r = find_reader(lun);
    if (r != NULL) {
        pthread_mutex_lock(&r->lock);
        if (!still_open(r, lun)) {
            r = NULL;
        }
    }
    return r;
}

static void unlock_reader(struct reader* r) {
    pthread_mutex_unlock(&r->lock);
}

static RESPONSECODE try_connect(struct reader* r);
static RESPONSECODE poll_for_change(DWORD Lun, int timeout_ms);
static RESPONSECODE stop_polling(DWORD Lun);

/* The reader's event window, registered for the library's drive and media
 * events, and its wake-up counter; 0 when they cannot be had. */
static int open_events(struct reader* r) {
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

static void close_events(struct reader* r) {
    BRIQUnregisterHWPNP(r->registration);
    BRIQDestroyEventWindow(r->window);
    close(r->wake_fd);
    r->window = NULL;
    r->event_fd = -1;
    r->wake_fd = -1;
}

/* Opens a reader for lun, registered for events before its first probe so
 * that no change after the probe is missed. */
static RESPONSECODE open_reader(DWORD lun, const char* drive) {
    DWORD key = lun >> 16;
    pthread_mutex_lock(&g_table_lock);
    if (!g_initialised) {
        for (int i = 0; i < MAX_READERS; ++i) {
            pthread_mutex_init(&g_readers[i].lock, NULL);
        }
        g_initialised = 1;
    }
    struct reader* r = NULL;
    int duplicate = 0;
    for (int i = 0; i < MAX_READERS; ++i) {
        if (g_readers[i].in_use && g_readers[i].lun == key) {
            duplicate = 1;
        } else if (!g_readers[i].in_use && r == NULL) {
            r = &g_readers[i];
        }
    }
    if (duplicate || r == NULL) {
        pthread_mutex_unlock(&g_table_lock);
        return IFD_COMMUNICATION_ERROR;
    }
    /* Taken before the table lock is let go, so no other call sees the reader
     * half made. */
    pthread_mutex_lock(&r->lock);
    r->in_use = 1;
    r->lun = key;
    pthread_mutex_unlock(&g_table_lock);
    strcpy(r->configured, drive);
    r->drive[0] = '\0';
    r->handle = NULL;
    r->lost = 0;
    atomic_store(&r->present, 0);
    atomic_store(&r->polled, 0);
    r->powered = 0;
    r->atr_length = 0;
    r->configured_atr_length = 0; /* a slot may be reused: no ATR of an earlier reader */
    r->protocol = SCARD_PROTOCOL_T1;
    r->retry = 0;
    r->next_probe_ms = 0;
    r->probe_interval_ms = PROBE_INTERVAL_MIN_MS;
    RESPONSECODE result = IFD_SUCCESS;
    if (!open_events(r)) {
        pthread_mutex_lock(&g_table_lock);
        r->in_use = 0;
        pthread_mutex_unlock(&g_table_lock);
        result = IFD_COMMUNICATION_ERROR;
    } else {
        /* the card that is there now arrives with the reader */
        r->probe_now = 1;
        try_connect(r);
    }
    pthread_mutex_unlock(&r->lock);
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

/* ---- Entry points ------------------------------------------------------ */

static int usable_atr(const uint8_t* atr, uint32_t length);

/* Reads the hex bytes of an atr= value; 0 when it is no usable ATR. */
static int parse_atr(const char* text, size_t n, UCHAR atr[MAX_ATR_SIZE], DWORD* length) {
    DWORD count = 0;
    for (size_t i = 0; i < n;) {
        if (text[i] == ':') {
            ++i;
            continue;
        }
        if (i + 1 >= n || !isxdigit((unsigned char)text[i]) ||
            !isxdigit((unsigned char)text[i + 1]) || count == MAX_ATR_SIZE) {
            return 0;
        }
        char byte[3] = {text[i], text[i + 1], '\0'};
        atr[count++] = (UCHAR)strtoul(byte, NULL, 16);
        i += 2;
    }
    *length = count;
    return usable_atr(atr, count);
}

RESPONSECODE IFDHCreateChannelByName(DWORD Lun, LPSTR DeviceName) {
    char given[256];
    char drive[DRIVE_NAME_MAX + 1];
    if (DeviceName == NULL) {
        return IFD_COMMUNICATION_ERROR;
    }
    /* The drive, then "@key=value" options. */
    const char* options = strchr(DeviceName, '@');
    size_t given_length = options != NULL ? (size_t)(options - DeviceName) : strlen(DeviceName);
    UCHAR atr[MAX_ATR_SIZE];
    DWORD atr_length = 0;
    if (given_length >= sizeof given) {
        return IFD_COMMUNICATION_ERROR;
    }
    memcpy(given, DeviceName, given_length);
    given[given_length] = '\0';
    while (options != NULL) {
        const char* item = options + 1;
        options = strchr(item, '@');
        size_t n = options != NULL ? (size_t)(options - item) : strlen(item);
        if (n > 4 && strncmp(item, "atr=", 4) == 0 &&
            parse_atr(item + 4, n - 4, atr, &atr_length)) {
            continue;
        }
        return IFD_COMMUNICATION_ERROR; /* an unknown option or a bad value: no reader */
    }
    if (!normalise_drive(given, drive)) {
        return IFD_COMMUNICATION_ERROR;
    }
    RESPONSECODE result = open_reader(Lun, drive);
    if (result == IFD_SUCCESS) {
        struct reader* r = lock_reader(Lun);
        if (r != NULL) {
            memcpy(r->configured_atr, atr, atr_length);
            r->configured_atr_length = atr_length;
            unlock_reader(r);
        }
    }
    return result;
}

RESPONSECODE IFDHCreateChannel(DWORD Lun, DWORD Channel) {
    char drive[DRIVE_NAME_MAX + 1] = "";
    const char* configured = getenv("BRIQ_IFD_DRIVE");
    if (Channel >= 4 && Channel <= 26) {
        drive[0] = (char)('A' + Channel - 1);
        drive[1] = ':';
        drive[2] = '\0';
    } else if (configured != NULL && configured[0] != '\0' && !normalise_drive(configured, drive)) {
        return IFD_COMMUNICATION_ERROR;
    }
    return open_reader(Lun, drive);
}

RESPONSECODE IFDHCloseChannel(DWORD Lun) {
    struct reader* r = lock_reader(Lun);
    if (r == NULL) {
        return IFD_COMMUNICATION_ERROR;
    }
    disconnect(r);
    close_events(r);
    pthread_mutex_lock(&g_table_lock);
    r->in_use = 0;
    pthread_mutex_unlock(&g_table_lock);
    unlock_reader(r);
    return IFD_SUCCESS;
}

RESPONSECODE IFDHGetCapabilities(DWORD Lun, DWORD Tag, PDWORD Length, PUCHAR Value) {
    if (Length == NULL || Value == NULL) {
        return IFD_COMMUNICATION_ERROR;
    }
    /* Driver-wide answers need no reader. */
    switch (Tag) {
        case TAG_IFD_SIMULTANEOUS_ACCESS:
            return put_byte(Length, Value, MAX_READERS);
        case TAG_IFD_THREAD_SAFE:
            /* every reader has its own lock and the library serialises per drive */
            return put_byte(Length, Value, 1);
        case TAG_IFD_SLOTS_NUMBER:
            return put_byte(Length, Value, 1);
        case TAG_IFD_SLOT_THREAD_SAFE:
            return put_byte(Length, Value, 0);
        case SCARD_ATTR_VENDOR_NAME:
            return put_value(Length, Value, KOLVW_IFD_VENDOR, sizeof KOLVW_IFD_VENDOR);
        case SCARD_ATTR_VENDOR_IFD_VERSION: {
            uint32_t version = KOLVW_IFD_VERSION;
            return put_value(Length, Value, &version, sizeof version);
        }
        case TAG_IFD_POLLING_THREAD_WITH_TIMEOUT: {
            RESPONSECODE (*poll_fn)(DWORD, int) = poll_for_change;
            return put_value(Length, Value, &poll_fn, sizeof poll_fn);
        }
        case TAG_IFD_POLLING_THREAD_KILLABLE:
            /* not cancelled: it may hold a reader's lock; it is stopped instead */
            return put_byte(Length, Value, 0);
        case TAG_IFD_STOP_POLLING_THREAD: {
            RESPONSECODE (*stop_fn)(DWORD) = stop_polling;
            return put_value(Length, Value, &stop_fn, sizeof stop_fn);
        }
        default:
            break;
    }
    struct reader* r = lock_reader(Lun);
    if (r == NULL) {
        return IFD_COMMUNICATION_ERROR;
    }
    RESPONSECODE result;
    switch (Tag) {
        case TAG_IFD_ATR:
        case SCARD_ATTR_ATR_STRING:
            result = put_value(Length, Value, r->atr, r->atr_length);
            break;
        case SCARD_ATTR_ICC_PRESENCE:
            result = put_byte(Length, Value, r->handle != NULL ? 2 : 0);
            break;
        case SCARD_ATTR_MAXINPUT: {
            uint32_t type = 0;
            if (r->handle == NULL || BRIQGetSCIOType(r->handle, &type) != BRIQ_OK || type == 0) {
                result = IFD_ERROR_TAG; /* unknown without a card */
            } else {
                uint32_t longest = kLongestCommand[type <= 4 ? type : 4];
                result = put_value(Length, Value, &longest, sizeof longest);
            }
            break;
        }
        case SCARD_ATTR_ICC_INTERFACE_STATUS:
            result = put_byte(Length, Value, r->powered ? 1 : 0);
            break;
        case SCARD_ATTR_CURRENT_PROTOCOL_TYPE: {
            uint32_t protocol = (uint32_t)r->protocol;
            result = put_value(Length, Value, &protocol, sizeof protocol);
            break;
        }
        default:
            result = IFD_ERROR_TAG;
            break;
    }
    unlock_reader(r);
    return result;
}

RESPONSECODE IFDHSetCapabilities(DWORD Lun, DWORD Tag, DWORD Length, PUCHAR Value) {
    (void)Lun;
    (void)Tag;
    (void)Length;
    (void)Value;
    return IFD_ERROR_TAG;
}

RESPONSECODE IFDHSetProtocolParameters(DWORD Lun, DWORD Protocol, UCHAR Flags, UCHAR PTS1,
                                       UCHAR PTS2, UCHAR PTS3) {
    (void)Flags;
    (void)PTS1;
    (void)PTS2;
    (void)PTS3;
    /* The card takes whole APDUs; either protocol is a pass-through. */
    if (Protocol != SCARD_PROTOCOL_T0 && Protocol != SCARD_PROTOCOL_T1) {
        return IFD_PROTOCOL_NOT_SUPPORTED;
    }
    struct reader* r = lock_reader(Lun);
    if (r == NULL) {
        return IFD_COMMUNICATION_ERROR;
    }
    r->protocol = Protocol;
    unlock_reader(r);
    return IFD_SUCCESS;
}

/* Whether the library's answer-to-reset can be handed to PC/SC clients. */
static int usable_atr(const uint8_t* atr, uint32_t length) {
    return length >= 2 && length <= MAX_ATR_SIZE && (atr[0] == 0x3B || atr[0] == 0x3F);
}

RESPONSECODE IFDHPowerICC(DWORD Lun, DWORD Action, PUCHAR Atr, PDWORD AtrLength) {
    if (Atr == NULL || AtrLength == NULL) {
        return IFD_COMMUNICATION_ERROR;
    }
    struct reader* r = lock_reader(Lun);
    if (r == NULL) {
        *AtrLength = 0;
        return IFD_COMMUNICATION_ERROR;
    }
    RESPONSECODE result = IFD_SUCCESS;
    if (Action == IFD_POWER_DOWN) {
        /* The handle stays open so that presence stays cheap. */
        r->powered = 0;
        r->atr_length = 0;
    } else if (Action == IFD_POWER_UP || Action == IFD_RESET) {
        uint8_t answer[LIBRARY_ATR_MAX];
        uint32_t length = sizeof answer;
        int32_t rc = ensure_connected(r);
        if (rc == BRIQ_OK) {
            result = exchange_result(r, BRIQResetCard(r->handle, answer, &length),
                                     IFD_ERROR_POWER_ACTION);
        } else {
            result = ifd_result(rc, IFD_ERROR_POWER_ACTION);
        }
        if (result == IFD_SUCCESS) {
            /* Cards of some IO types answer a warm reset with nothing: the
             * reader's configured ATR stands in, else the fixed one. */
            if (!usable_atr(answer, length) && r->configured_atr_length > 0) {
                memcpy(answer, r->configured_atr, r->configured_atr_length);
                length = r->configured_atr_length;
            } else if (!usable_atr(answer, length)) {
                memcpy(answer, kolvw_fixed_atr, sizeof kolvw_fixed_atr);
                length = sizeof kolvw_fixed_atr;
            }
            memcpy(r->atr, answer, length);
            r->atr_length = length;
            r->powered = 1;
        } else {
            r->powered = 0;
            r->atr_length = 0;
        }
    } else {
        result = IFD_NOT_SUPPORTED;
    }
    memcpy(Atr, r->atr, r->atr_length);
    *AtrLength = r->atr_length;
    unlock_reader(r);
    return result;
}

RESPONSECODE IFDHTransmitToICC(DWORD Lun, SCARD_IO_HEADER SendPci, PUCHAR TxBuffer, DWORD TxLength,
                               PUCHAR RxBuffer, PDWORD RxLength, PSCARD_IO_HEADER RecvPci) {
    if (RxLength == NULL) {
        return IFD_COMMUNICATION_ERROR;
    }
    DWORD capacity = *RxLength;
    *RxLength = 0;
    if (TxBuffer == NULL || RxBuffer == NULL || TxLength == 0 || TxLength > UINT32_MAX) {
        return IFD_COMMUNICATION_ERROR;
    }
    struct reader* r = lock_reader(Lun);
    if (r == NULL) {
        return IFD_COMMUNICATION_ERROR;
    }
    RESPONSECODE result;
    if (r->handle == NULL) {
        result = IFD_ICC_NOT_PRESENT;
    } else if (!r->powered) {
        result = IFD_COMMUNICATION_ERROR;
    } else {
        uint32_t length = capacity > UINT32_MAX ? UINT32_MAX : (uint32_t)capacity;
        int32_t rc = BRIQTransmitEx(r->handle, TxBuffer, (uint32_t)TxLength, BRIQ_MODE_NORMAL,
                                    RxBuffer, &length);
        result = exchange_result(r, rc, IFD_COMMUNICATION_ERROR);
        if (result == IFD_SUCCESS && length < 2) {
            result = IFD_COMMUNICATION_ERROR; /* no status word */
        }
        if (result == IFD_SUCCESS) {
            *RxLength = length;
        }
    }
    if (RecvPci != NULL) {
        RecvPci->Protocol = SendPci.Protocol;
        RecvPci->Length = sizeof *RecvPci;
    }
    unlock_reader(r);
    return result;
}

/* Every PC/SC client asks for the reader's features when it connects; this
 * reader has none (no PIN pad, no TLV properties), so the list is empty. */
RESPONSECODE IFDHControl(DWORD Lun, DWORD dwControlCode, PUCHAR TxBuffer, DWORD TxLength,
                         PUCHAR RxBuffer, DWORD RxLength, LPDWORD pdwBytesReturned) {
    (void)TxBuffer;
    (void)TxLength;
    (void)RxBuffer;
    (void)RxLength;
    if (pdwBytesReturned == NULL) {
        return IFD_COMMUNICATION_ERROR;
    }
    *pdwBytesReturned = 0;
    if (find_reader(Lun) == NULL) {
        return IFD_COMMUNICATION_ERROR;
    }
    return dwControlCode == CM_IOCTL_GET_FEATURE_REQUEST ? IFD_SUCCESS : IFD_ERROR_NOT_SUPPORTED;
}

/*
 * One attempt to connect, when a card may have arrived or a retry is due;
 * called with the reader locked. Attempts that fail before anything reaches a
 * card (the drive, its medium or its volume missing) wait for the drive's next
 * event; attempts that probed a card in vain are repeated, backing off.
 * Without a configured drive every attempt probes every drive, so those back
 * off whenever some removable drive is there. Returns IFD_ICC_PRESENT when
 * connected.
 */
static RESPONSECODE try_connect(struct reader* r) {
    if (r->handle != NULL) {
        return IFD_ICC_PRESENT;
    }
    if (r->lost) {
        return IFD_ICC_NOT_PRESENT; /* pcscd has to see the loss first */
    }
    if (r->probe_now) {
        r->probe_now = 0;
        r->probe_interval_ms = PROBE_INTERVAL_MIN_MS;
    } else if (!r->retry || now_ms() < r->next_probe_ms) {
        return IFD_ICC_NOT_PRESENT;
    }
    r->retry = 0;
    char any[DRIVE_NAME_MAX + 1];
    const char* wanted = r->configured[0] != '\0' ? r->configured : "";
    if (find_in_list(BRIQListRemovableDrives, wanted, any) != 1) {
        return IFD_ICC_NOT_PRESENT;
    }
    int32_t rc = ensure_connected(r);
    if (rc == BRIQ_OK) {
        r->probe_interval_ms = PROBE_INTERVAL_MIN_MS;
        /* Events queued before the connect tell of states before it. */
        BRIQ_EVENT stale;
        while (read(r->event_fd, &stale, sizeof stale) > 0) {
        }
        return IFD_ICC_PRESENT;
    }
    if (r->configured[0] == '\0' || !connect_failed_early(rc)) {
        /* counted from the end of the attempt, which took its probes' pauses */
        r->retry = 1;
        r->next_probe_ms = now_ms() + r->probe_interval_ms;
        if (r->probe_interval_ms < PROBE_INTERVAL_MAX_MS) {
            r->probe_interval_ms *= 2;
        }
    }
    return IFD_ICC_NOT_PRESENT;
}

/* Whether an event of drive letter concerns the reader: its drive, or any
 * drive while it looks for the first card device. */
static int concerns(const struct reader* r, uint32_t letter) {
    const char* name = r->handle != NULL ? r->drive : r->configured;
    if (name[0] == '\0' || name[1] != ':' || name[2] != '\0') {
        return 1; /* the first card device, or a name that is no letter */
    }
    return (uint32_t)(unsigned char)name[0] == letter;
}

/*
 * Takes the events waiting for the reader, in order, and stops at the first
 * one that changes what presence answers: a removal of the connected card's
 * drive or medium (the card is lost), or records the library had to drop (the
 * card may have been swapped meanwhile). An arrival only marks a probe for
 * try_connect. Called with the reader locked.
 */
static void take_events(struct reader* r) {
    BRIQ_EVENT e;
    while (!r->lost && read(r->event_fd, &e, sizeof e) == (ssize_t)sizeof e) {
        int removal = e.event == BRIQ_EVENT_DRIVE_REMOVED || e.event == BRIQ_EVENT_MEDIA_REMOVED;
        if (r->handle != NULL && (e.lost != 0 || (removal && concerns(r, e.drive)))) {
            lose_card(r);
        } else if (r->handle == NULL && (e.lost != 0 || concerns(r, e.drive))) {
            r->probe_now = 1;
        }
    }
}

/* Takes the waiting events and connects to a card they brought (or whose
 * retry is due); a card lost is left for presence to report first. Called
 * with the reader locked. */
static void follow_events(struct reader* r) {
    take_events(r);
    try_connect(r); /* does nothing while a loss waits to be reported */
}

/* What presence answers; a loss is answered once. Called with the reader
 * locked. */
static RESPONSECODE presence_of(struct reader* r) {
    RESPONSECODE result = r->handle != NULL ? IFD_ICC_PRESENT : IFD_ICC_NOT_PRESENT;
    if (r->lost) {
        r->lost = 0;
        r->probe_now = 1; /* the drive may hold a card again */
    }
    atomic_store(&r->present, result == IFD_ICC_PRESENT);
    return result;
}

/*
 * The polling function of pcscd's event thread for this reader
 * (TAG_IFD_POLLING_THREAD_WITH_TIMEOUT): returns when what IFDHICCPresence
 * answers may have changed, when pcscd asks it to stop, or after timeout_ms.
 * It waits on the library's events of the drive and on the reader's wake-up,
 * and wakes by itself only for a probe retry that is due. A card that
 * arrives is probed here, on pcscd's event thread.
 */
static RESPONSECODE poll_for_change(DWORD Lun, int timeout_ms) {
    struct reader* r = find_reader(Lun);
    if (r == NULL) {
        return IFD_COMMUNICATION_ERROR;
    }
    atomic_store(&r->polled, 1);
    int64_t deadline = now_ms() + (timeout_ms > 0 ? timeout_ms : 0);
    for (;;) {
        pthread_mutex_lock(&r->lock);
        if (!still_open(r, Lun)) {
            return IFD_COMMUNICATION_ERROR;
        }
        int was_present = atomic_load(&r->present);
        follow_events(r);
        int changed = r->lost || (r->handle != NULL) != was_present;
        int64_t wake_at = deadline;
        if (r->handle == NULL && r->retry && r->next_probe_ms < wake_at) {
            wake_at = r->next_probe_ms;
        }
        int event_fd = r->event_fd;
        int wake_fd = r->wake_fd;
        unlock_reader(r);
        int64_t now = now_ms();
        if (changed || now >= deadline) {
            return IFD_SUCCESS;
        }
        int64_t wait = wake_at > now ? wake_at - now : 0;
        struct pollfd fds[2] = {{event_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
        int n = poll(fds, 2, (int)(wait < INT32_MAX ? wait : INT32_MAX));
        if (n > 0 && (fds[1].revents & POLLIN)) {
            uint64_t count;
            while (read(wake_fd, &count, sizeof count) > 0) {
            }
            return IFD_SUCCESS; /* a card lost in an exchange, or pcscd stopping */
        }
        if (n < 0 && errno != EINTR) {
            return IFD_COMMUNICATION_ERROR;
        }
    }
}

/* TAG_IFD_STOP_POLLING_THREAD: pcscd removes the reader or stops; the
 * polling function returns at once and pcscd's event thread ends. It does
 * not wait for the reader's lock, which an exchange may hold for long; the
 * wake-up counter lives until the reader is closed, after this. */
static RESPONSECODE stop_polling(DWORD Lun) {
    struct reader* r = find_reader(Lun);
    if (r == NULL) {
        return IFD_COMMUNICATION_ERROR;
    }
    wake_poller(r);
    return IFD_SUCCESS;
}

/*
 * Answers from what the events said and never reaches the card. When pcscd
 * drives no polling function (older versions), the events are taken here
 * instead. A poll that finds the reader busy (an exchange or a probe under
 * way) does not wait for it: it repeats the last answer, and the exchange
 * itself notices a card that goes.
 */
RESPONSECODE IFDHICCPresence(DWORD Lun) {
    struct reader* r = find_reader(Lun);
    if (r == NULL) {
        return IFD_COMMUNICATION_ERROR;
    }
    if (pthread_mutex_trylock(&r->lock) != 0) {
        return atomic_load(&r->present) ? IFD_ICC_PRESENT : IFD_ICC_NOT_PRESENT;
    }
    if (!still_open(r, Lun)) {
        return IFD_COMMUNICATION_ERROR;
    }
    if (!atomic_load(&r->polled)) {
        follow_events(r);
    }
    RESPONSECODE result = presence_of(r);
    unlock_reader(r);
    return result;
}
