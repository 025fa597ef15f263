// SPDX-License-Identifier: BSD-3-Clause
/*
 * Calls the driver's entry points as pcscd does, against the two simulated
 * cards of with_cards.sh: E: (IO type 1, real answer-to-reset) and F: (IO
 * type 4 variant 0x20, no answer to a warm reset).
 */
#include <dirent.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <ifdhandler.h>
#include <reader.h>

#include "device_name.h"
#include "ifd_kolvw.h"

static int g_failures;

#define CHECK(cond)                                                                  \
    do {                                                                             \
        if (!(cond)) {                                                               \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            ++g_failures;                                                            \
        }                                                                            \
    } while (0)

/* pcscd's log function, which the driver writes through when it is there:
 * the lines are shown, and the probes of Q: counted. */
static pthread_mutex_t g_log_lock = PTHREAD_MUTEX_INITIALIZER;
static int g_probes_of_q;

void log_msg(const int priority, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void log_msg(const int priority, const char* fmt, ...) {
    char line[640];
    va_list args;
    va_start(args, fmt);
    vsnprintf(line, sizeof line, fmt, args);
    va_end(args);
    pthread_mutex_lock(&g_log_lock);
    g_probes_of_q += strstr(line, "probe of Q:") != NULL;
    pthread_mutex_unlock(&g_log_lock);
    fprintf(stderr, "[%d] %s\n", priority, line);
}

static int probes_of_q(void) {
    pthread_mutex_lock(&g_log_lock);
    int n = g_probes_of_q;
    pthread_mutex_unlock(&g_log_lock);
    return n;
}

#define LUN_E 0x00010000
#define LUN_F 0x00020000

static const UCHAR kSelectApplet[] = {0x00, 0xA4, 0x04, 0x00, 0x08, 0xF0, 0x4B,
                                      0x4F, 0x4C, 0x56, 0x53, 0x49, 0x4D};
static const UCHAR kSelectFile[] = {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x01, 0x01};
static const UCHAR kFixedAtr[] = {KOLVW_FIXED_ATR};

static RESPONSECODE transmit(DWORD lun, const UCHAR* command, DWORD length, UCHAR* response,
                             DWORD* response_length) {
    SCARD_IO_HEADER send = {SCARD_PROTOCOL_T1, sizeof send};
    SCARD_IO_HEADER receive = {0, 0};
    return IFDHTransmitToICC(lun, send, (PUCHAR)command, length, response, response_length,
                             &receive);
}

/* An APDU answered with exactly SW1 SW2 = 90 00 and no data. */
static int plain_success(DWORD lun, const UCHAR* command, DWORD length) {
    UCHAR response[258];
    DWORD n = sizeof response;
    return transmit(lun, command, length, response, &n) == IFD_SUCCESS && n == 2 &&
           response[0] == 0x90 && response[1] == 0x00;
}

/* Echo command 80 10 of size data bytes (+ Le); 1 when the answer is the data
 * back, byte for byte, then 90 00. */
static int echo_ok(DWORD lun, DWORD size, UCHAR seed) {
    UCHAR command[5 + 255 + 1];
    UCHAR response[260];
    memcpy(command, "\x80\x10\x00\x00", 4);
    command[4] = (UCHAR)size;
    for (DWORD i = 0; i < size; ++i) {
        command[5 + i] = (UCHAR)(seed + i * 7);
    }
    command[5 + size] = 0x00;
    DWORD n = sizeof response;
    if (transmit(lun, command, 5 + size + 1, response, &n) != IFD_SUCCESS || n != size + 2) {
        return 0;
    }
    return memcmp(response, command + 5, size) == 0 && response[size] == 0x90 &&
           response[size + 1] == 0x00;
}

static void power_up(DWORD lun, UCHAR* atr, DWORD* atr_length) {
    *atr_length = MAX_ATR_SIZE;
    CHECK(IFDHPowerICC(lun, IFD_POWER_UP, atr, atr_length) == IFD_SUCCESS);
}

static int is_fixed_atr(const UCHAR* atr, DWORD length) {
    return length == sizeof kFixedAtr && memcmp(atr, kFixedAtr, length) == 0;
}

static int path_join(char* out, size_t size, const char* dir, const char* name) {
    return snprintf(out, size, "%s/%s", dir, name) < (int)size;
}

/* Moves the drive-map entries of drive letter (lower case) out of or back
 * into the map. */
static int move_drive(char letter, int out) {
    const char* map = getenv("BRIQ_DOSDEVICES");
    const char* scratch = getenv("CARDS_DIR");
    const char* suffixes[] = {":", "::", ":.type", ":.fs"};
    int ok = 1;
    for (size_t i = 0; i < 4; ++i) {
        char name[16], in_map[512], aside[512];
        snprintf(name, sizeof name, "%c%s", letter, suffixes[i]);
        ok &= path_join(in_map, sizeof in_map, map, name);
        ok &= path_join(aside, sizeof aside, scratch, name);
        ok &= rename(out ? in_map : aside, out ? aside : in_map) == 0;
    }
    return ok;
}

static int write_control(char letter, const char* line) {
    char path[512];
    snprintf(path, sizeof path, "%s/%c/control", getenv("CARDS_MOUNT"), letter);
    FILE* f = fopen(path, "w");
    if (f == NULL) {
        return 0;
    }
    int ok = fputs(line, f) >= 0;
    return (fclose(f) == 0) && ok;
}

/* Runs "$CARDS ACTION ARGS" (cards.sh of with_cards.sh); 1 on success. */
static int cards(const char* args) {
    char command[512];
    snprintf(command, sizeof command, "\"%s\" %s", getenv("CARDS"), args);
    return system(command) == 0;
}

static int64_t now_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

typedef RESPONSECODE (*poll_function)(DWORD lun, int timeout_ms);
typedef RESPONSECODE (*stop_function)(DWORD lun);
static poll_function g_poll;

/* The polling function pcscd's event thread blocks in, as pcscd gets it. */
static poll_function polling_function(DWORD lun) {
    poll_function fn = NULL;
    DWORD length = sizeof fn;
    CHECK(IFDHGetCapabilities(lun, TAG_IFD_POLLING_THREAD_WITH_TIMEOUT, &length, (PUCHAR)&fn) ==
          IFD_SUCCESS);
    CHECK(length == sizeof fn && fn != NULL);
    return fn;
}

/* Command sectors the simulated cards have received so far (the command log
 * of with_cards.sh: one line per sector). */
static long commands_received(void) {
    FILE* f = fopen(getenv("COMMAND_LOG"), "r");
    if (f == NULL) {
        return 0;
    }
    long lines = 0;
    for (int c; (c = fgetc(f)) != EOF;) {
        lines += c == '\n';
    }
    fclose(f);
    return lines;
}

/* One presence answer: the state the events left, at once. */
static int presence_is(DWORD lun, RESPONSECODE wanted) {
    int64_t start = now_ms();
    RESPONSECODE rc = IFDHICCPresence(lun);
    int64_t took = now_ms() - start;
    if (rc != wanted || took > 100) {
        fprintf(stderr, "presence: %ld in %lld ms, wanted %ld\n", (long)rc, (long long)took,
                (long)wanted);
        return 0;
    }
    return 1;
}

/* As pcscd's event thread does: presence, then the polling function, until
 * presence answers wanted; 0 when it does not within 5 s. */
static int await_presence(DWORD lun, RESPONSECODE wanted) {
    int64_t start = now_ms();
    for (;;) {
        RESPONSECODE rc = IFDHICCPresence(lun);
        int64_t left = start + 5000 - now_ms();
        if (rc == wanted) {
            return 1;
        }
        if (left <= 0) {
            fprintf(stderr, "presence still %ld after 5 s, wanted %ld\n", (long)rc, (long)wanted);
            return 0;
        }
        g_poll(lun, (int)left);
    }
}

static void test_driver_capabilities(void) {
    /* tag, expected single byte */
    static const struct {
        DWORD tag;
        UCHAR value;
    } cases[] = {
        {TAG_IFD_SLOTS_NUMBER, 1},
        {TAG_IFD_SLOT_THREAD_SAFE, 1},
        {TAG_IFD_THREAD_SAFE, 1},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        UCHAR value[8] = {0xFF};
        DWORD length = sizeof value;
        CHECK(IFDHGetCapabilities(LUN_E, cases[i].tag, &length, value) == IFD_SUCCESS);
        CHECK(length == 1 && value[0] == cases[i].value);
    }
    UCHAR value[8];
    DWORD length = sizeof value;
    CHECK(IFDHGetCapabilities(LUN_E, TAG_IFD_SIMULTANEOUS_ACCESS, &length, value) == IFD_SUCCESS);
    CHECK(length == 1 && value[0] >= 2);
}

static void test_device_names(void) {
    static const struct {
        const char* name;
        RESPONSECODE expected;
    } cases[] = {
        {"E:", IFD_SUCCESS},
        {"e", IFD_SUCCESS},
        {"e:\\", IFD_SUCCESS},
        {"", IFD_COMMUNICATION_ERROR},
        {"\\\\.\\E:", IFD_COMMUNICATION_ERROR},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789", IFD_COMMUNICATION_ERROR},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        DWORD lun = 0x00100000;
        RESPONSECODE rc = IFDHCreateChannelByName(lun, (LPSTR)cases[i].name);
        if (rc != cases[i].expected) {
            fprintf(stderr, "DEVICENAME \"%s\": %ld\n", cases[i].name, (long)rc);
        }
        CHECK(rc == cases[i].expected);
        if (rc == IFD_SUCCESS) {
            /* every accepted spelling reaches the card of E: */
            CHECK(await_presence(lun, IFD_ICC_PRESENT));
            CHECK(IFDHCloseChannel(lun) == IFD_SUCCESS);
        }
    }
}

/* A reader's atr= option (behind the drive in DEVICENAME) stands in only for
 * cards that give no ATR: F:'s type-4 card; E:'s type-1 card keeps its own.
 * Every case opens the same slot: one without atr= has none of the last. */
enum atr_kind { OWN_ATR, CONFIGURED_ATR, FIXED_ATR };

static void test_configured_atr(void) {
    static const UCHAR configured[] = {0x3B, 0x02, 0x14, 0x50};
    static const struct {
        const char* name;
        RESPONSECODE expected;
        enum atr_kind atr; /* what the power-up gives */
    } cases[] = {
        {"F:@atr=3B021450", IFD_SUCCESS, CONFIGURED_ATR},
        {"F:", IFD_SUCCESS, FIXED_ATR},
        {"F:@atr=3b:02:14:50", IFD_SUCCESS, CONFIGURED_ATR},
        {"E:@atr=3B021450", IFD_SUCCESS, OWN_ATR},
        {"F:@atr=", IFD_COMMUNICATION_ERROR, 0},
        {"F:@atr=3B", IFD_COMMUNICATION_ERROR, 0},       /* one byte */
        {"F:@atr=4B021450", IFD_COMMUNICATION_ERROR, 0}, /* no TS */
        {"F:@atr=3B02145", IFD_COMMUNICATION_ERROR, 0},  /* half a byte */
        {"F:@atr=3B0214XY", IFD_COMMUNICATION_ERROR, 0},
        {"F:@atr=3B000000000000000000000000000000000000000000000000000000000000000000",
         IFD_COMMUNICATION_ERROR, 0}, /* 34 bytes */
        {"F:@speed=9600", IFD_COMMUNICATION_ERROR, 0},
        {"@atr=3B021450", IFD_COMMUNICATION_ERROR, 0},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        DWORD lun = 0x00110000;
        RESPONSECODE rc = IFDHCreateChannelByName(lun, (LPSTR)cases[i].name);
        if (rc != cases[i].expected) {
            fprintf(stderr, "DEVICENAME \"%s\": %ld\n", cases[i].name, (long)rc);
        }
        CHECK(rc == cases[i].expected);
        if (rc != IFD_SUCCESS) {
            continue;
        }
        CHECK(await_presence(lun, IFD_ICC_PRESENT));
        UCHAR atr[MAX_ATR_SIZE];
        DWORD atr_length;
        power_up(lun, atr, &atr_length);
        enum atr_kind kind = OWN_ATR;
        if (atr_length == sizeof configured && memcmp(atr, configured, atr_length) == 0) {
            kind = CONFIGURED_ATR;
        } else if (is_fixed_atr(atr, atr_length)) {
            kind = FIXED_ATR;
        }
        if (kind != cases[i].atr) {
            fprintf(stderr, "DEVICENAME \"%s\": ATR of %lu bytes, kind %d\n", cases[i].name,
                    (unsigned long)atr_length, (int)kind);
        }
        CHECK(kind == cases[i].atr);
        CHECK(IFDHCloseChannel(lun) == IFD_SUCCESS);
    }
}

/* The APDU exchange and ATR policy on one open reader. */
static void test_card(DWORD lun, int expect_fixed_atr) {
    CHECK(await_presence(lun, IFD_ICC_PRESENT));
    UCHAR atr[MAX_ATR_SIZE];
    DWORD atr_length;
    power_up(lun, atr, &atr_length);
    CHECK(atr_length >= 2 && atr[0] == 0x3B);
    CHECK(is_fixed_atr(atr, atr_length) == expect_fixed_atr);

    UCHAR cached[MAX_ATR_SIZE];
    DWORD cached_length = sizeof cached;
    CHECK(IFDHGetCapabilities(lun, TAG_IFD_ATR, &cached_length, cached) == IFD_SUCCESS);
    CHECK(cached_length == atr_length && memcmp(cached, atr, atr_length) == 0);
    cached_length = 1;
    CHECK(IFDHGetCapabilities(lun, SCARD_ATTR_ATR_STRING, &cached_length, cached) ==
          IFD_ERROR_INSUFFICIENT_BUFFER);

    /* The longest APDU: extended ones only where the frames carry them (F:'s
     * type-4 card). */
    uint32_t longest = 0;
    DWORD longest_length = sizeof longest;
    CHECK(IFDHGetCapabilities(lun, SCARD_ATTR_MAXINPUT, &longest_length, (PUCHAR)&longest) ==
          IFD_SUCCESS);
    CHECK(longest_length == 4 && longest == (expect_fixed_atr ? 4092u : 480u));

    CHECK(IFDHSetProtocolParameters(lun, SCARD_PROTOCOL_T1, 0, 0, 0, 0) == IFD_SUCCESS);
    CHECK(IFDHSetProtocolParameters(lun, SCARD_PROTOCOL_T0, 0, 0, 0, 0) == IFD_SUCCESS);
    CHECK(IFDHSetProtocolParameters(lun, SCARD_PROTOCOL_RAW, 0, 0, 0, 0) ==
          IFD_PROTOCOL_NOT_SUPPORTED);

    CHECK(plain_success(lun, kSelectApplet, sizeof kSelectApplet));
    CHECK(plain_success(lun, kSelectFile, sizeof kSelectFile));
    UCHAR response[300];
    DWORD n = sizeof response;
    CHECK(transmit(lun, (const UCHAR*)"\x00\xB0\x00\x00\x10", 5, response, &n) == IFD_SUCCESS);
    CHECK(n == 18 && response[16] == 0x90 && response[17] == 0x00);
    n = sizeof response;
    CHECK(transmit(lun, (const UCHAR*)"\x00\x84\x00\x00\x08", 5, response, &n) == IFD_SUCCESS);
    CHECK(n == 10 && response[8] == 0x90 && response[9] == 0x00);
    CHECK(echo_ok(lun, 200, 0x11));
    CHECK(echo_ok(lun, 255, 0x5A));

    /* A receive buffer one byte short of data + status word. */
    UCHAR echo[5 + 200] = {0x80, 0x10, 0x00, 0x00, 200};
    n = 201;
    CHECK(transmit(lun, echo, sizeof echo, response, &n) == IFD_ERROR_INSUFFICIENT_BUFFER);
    CHECK(n == 0);
    n = 202;
    CHECK(transmit(lun, echo, sizeof echo, response, &n) == IFD_SUCCESS && n == 202);

    /* Powered down: no exchange; a warm reset gives a usable ATR again. */
    DWORD length = sizeof atr;
    CHECK(IFDHPowerICC(lun, IFD_POWER_DOWN, atr, &length) == IFD_SUCCESS && length == 0);
    n = sizeof response;
    CHECK(transmit(lun, kSelectApplet, sizeof kSelectApplet, response, &n) ==
          IFD_COMMUNICATION_ERROR);
    CHECK(n == 0);
    CHECK(IFDHICCPresence(lun) == IFD_ICC_PRESENT);
    length = sizeof atr;
    CHECK(IFDHPowerICC(lun, IFD_RESET, atr, &length) == IFD_SUCCESS);
    CHECK(length >= 2 && atr[0] == 0x3B);
    CHECK(plain_success(lun, kSelectApplet, sizeof kSelectApplet));
}

static void test_channels(void) {
    /* CHANNELID 5 is E:; any other channel the configured card (without one
     * it follows the cards: see test_following_readers). */
    static const struct {
        DWORD channel;
        const char* configured; /* BRIQ_IFD_DRIVE, null: unset */
        int expect_fixed_atr;   /* 1: F:'s card, 0: E:'s card */
    } cases[] = {
        {5, NULL, 0},
        {6, NULL, 1},
        {0, "f", 1},
        {1, "E:", 0},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        if (cases[i].configured != NULL) {
            setenv("BRIQ_IFD_DRIVE", cases[i].configured, 1);
        } else {
            unsetenv("BRIQ_IFD_DRIVE");
        }
        DWORD lun = 0x00200000;
        CHECK(IFDHCreateChannel(lun, cases[i].channel) == IFD_SUCCESS);
        CHECK(await_presence(lun, IFD_ICC_PRESENT));
        UCHAR atr[MAX_ATR_SIZE];
        DWORD atr_length;
        power_up(lun, atr, &atr_length);
        if (is_fixed_atr(atr, atr_length) != cases[i].expect_fixed_atr) {
            fprintf(stderr, "channel %lu (%s): wrong card\n", (unsigned long)cases[i].channel,
                    cases[i].configured ? cases[i].configured : "-");
            ++g_failures;
        }
        CHECK(echo_ok(lun, 16, (UCHAR)i));
        CHECK(IFDHCloseChannel(lun) == IFD_SUCCESS);
    }
    unsetenv("BRIQ_IFD_DRIVE");
}

/* The longest command SCARD_ATTR_MAXINPUT gives for cards of IO types 2 and
 * 3 (E: and F: show types 1 and 4): their frames take three bytes of the
 * sector's 480. */
static void test_longest_command_per_type(void) {
    static const struct {
        const char* card; /* cards.sh start arguments */
        const char* drive;
        uint32_t longest;
    } cases[] = {
        {"g io-type=2", "G:", 477u},
        {"h io-type=3", "H:", 477u},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        char start[64];
        snprintf(start, sizeof start, "start %s", cases[i].card);
        CHECK(cards(start));
        DWORD lun = 0x00400000;
        CHECK(IFDHCreateChannelByName(lun, (LPSTR)cases[i].drive) == IFD_SUCCESS);
        CHECK(await_presence(lun, IFD_ICC_PRESENT));
        uint32_t longest = 0;
        DWORD length = sizeof longest;
        CHECK(IFDHGetCapabilities(lun, SCARD_ATTR_MAXINPUT, &length, (PUCHAR)&longest) ==
              IFD_SUCCESS);
        if (longest != cases[i].longest) {
            fprintf(stderr, "%s: longest command %u\n", cases[i].card, (unsigned)longest);
        }
        CHECK(length == 4 && longest == cases[i].longest);
        UCHAR atr[MAX_ATR_SIZE];
        DWORD atr_length;
        power_up(lun, atr, &atr_length);
        CHECK(echo_ok(lun, 200, 0x33));
        CHECK(IFDHCloseChannel(lun) == IFD_SUCCESS);
        char stop[16];
        snprintf(stop, sizeof stop, "stop %c", cases[i].card[0]);
        CHECK(cards(stop));
    }
}

/* The status word of READ BINARY of one byte: 90 00 with the applet's file
 * selected, 69 86 (no current file) after a reset. */
static unsigned read_binary_status(DWORD lun) {
    static const UCHAR kReadBinary[] = {0x00, 0xB0, 0x00, 0x00, 0x01};
    UCHAR response[16];
    DWORD n = sizeof response;
    if (transmit(lun, kReadBinary, sizeof kReadBinary, response, &n) != IFD_SUCCESS || n < 2) {
        return 0;
    }
    return (unsigned)response[n - 2] << 8 | response[n - 1];
}

/* Presence of each of count slots after the polling function had its look;
 * returns how many have a card. */
static int present_slots(const DWORD* luns, int count, int present[]) {
    int n = 0;
    for (int i = 0; i < count; ++i) {
        g_poll(luns[i], 50);
        present[i] = IFDHICCPresence(luns[i]) == IFD_ICC_PRESENT;
        n += present[i];
    }
    return n;
}

/* Waits up to 5 s until wanted of the slots have a card. */
static int await_slots(const DWORD* luns, int count, int wanted, int present[]) {
    int64_t start = now_ms();
    int n;
    while ((n = present_slots(luns, count, present)) != wanted && now_ms() - start < 5000) {
    }
    if (n != wanted) {
        fprintf(stderr, "%d slot(s) with a card, wanted %d\n", n, wanted);
    }
    return n == wanted;
}

/*
 * Readers that follow the cards: the slots of DEVICENAME "auto" take the cards
 * of drives no reader is configured for (E: and F: are), each card one slot.
 * The power-up that reports an arrival sends the card nothing; a power-up
 * after a power-down, and a reset, reset the card (its selection is gone).
 * A slot follows its drive; a card that comes back finds a free slot again.
 */
static void test_following_readers(void) {
    CHECK(cards("start g io-type=1") && cards("start h io-type=4 variant=0x20"));
    const DWORD slots[3] = {0x00300000, 0x00300001, 0x00300002};
    for (int i = 0; i < 3; ++i) {
        CHECK(IFDHCreateChannelByName(slots[i], "auto:") == IFD_SUCCESS);
    }
    UCHAR count = 0;
    DWORD length = 1;
    CHECK(IFDHGetCapabilities(slots[0], TAG_IFD_SLOTS_NUMBER, &length, &count) == IFD_SUCCESS);
    CHECK(length == 1 && count == KOLVW_FOLLOW_SLOTS);
    int present[3];
    CHECK(await_slots(slots, 3, 2, present));
    int64_t settle = now_ms();
    while (now_ms() - settle < 300) {
        CHECK(present_slots(slots, 3, present) == 2); /* no third card for the third slot */
    }
    int fixed = 0;
    DWORD type1 = 0;
    for (int i = 0; i < 3; ++i) {
        if (!present[i]) {
            continue;
        }
        long before = commands_received();
        UCHAR atr[MAX_ATR_SIZE];
        DWORD atr_length;
        power_up(slots[i], atr, &atr_length);
        CHECK(commands_received() == before); /* the arrival's ATR: no reset */
        fixed += is_fixed_atr(atr, atr_length);
        type1 = is_fixed_atr(atr, atr_length) ? type1 : slots[i];
        /* Power down and up, then a reset: each ends the selection. */
        static const DWORD actions[] = {IFD_POWER_DOWN, IFD_RESET};
        for (size_t a = 0; a < sizeof actions / sizeof actions[0]; ++a) {
            CHECK(plain_success(slots[i], kSelectApplet, sizeof kSelectApplet));
            CHECK(plain_success(slots[i], kSelectFile, sizeof kSelectFile));
            CHECK(read_binary_status(slots[i]) == 0x9000);
            atr_length = MAX_ATR_SIZE;
            CHECK(IFDHPowerICC(slots[i], actions[a], atr, &atr_length) == IFD_SUCCESS);
            if (actions[a] == IFD_POWER_DOWN) {
                CHECK(atr_length == 0);
                power_up(slots[i], atr, &atr_length);
            }
            CHECK(atr_length >= 2);
            unsigned sw = read_binary_status(slots[i]);
            if (sw != 0x6986) {
                fprintf(stderr, "slot %lX, action %lu: READ BINARY %04X after it\n",
                        (unsigned long)slots[i], (unsigned long)actions[a], sw);
            }
            CHECK(sw == 0x6986);
        }
    }
    CHECK(fixed == 1 && type1 != 0); /* G:'s type-1 card and H:'s type-4 card */

    /* G:'s card goes: its slot only; it comes back into a free slot. */
    CHECK(cards("stop g"));
    CHECK(await_slots(slots, 3, 1, present));
    CHECK(cards("start g io-type=1"));
    CHECK(await_slots(slots, 3, 2, present));
    for (int i = 0; i < 3; ++i) {
        CHECK(IFDHCloseChannel(slots[i]) == IFD_SUCCESS);
    }

    /* CHANNELID 0 follows the cards with one slot: the first free card (G:'s),
     * and only its own drive's removal takes it. */
    unsetenv("BRIQ_IFD_DRIVE");
    DWORD lun = 0x00210000;
    CHECK(IFDHCreateChannel(lun, 0) == IFD_SUCCESS);
    CHECK(await_presence(lun, IFD_ICC_PRESENT));
    UCHAR atr[MAX_ATR_SIZE];
    DWORD atr_length;
    power_up(lun, atr, &atr_length);
    CHECK(!is_fixed_atr(atr, atr_length));
    CHECK(move_drive('h', 1));
    int64_t start = now_ms();
    while (now_ms() - start < 500) {
        g_poll(lun, 100);
        CHECK(presence_is(lun, IFD_ICC_PRESENT));
    }
    CHECK(plain_success(lun, kSelectApplet, sizeof kSelectApplet));
    CHECK(move_drive('h', 0));
    CHECK(move_drive('g', 1));
    CHECK(await_presence(lun, IFD_ICC_NOT_PRESENT));
    CHECK(move_drive('g', 0));
    CHECK(await_presence(lun, IFD_ICC_PRESENT));
    CHECK(IFDHCloseChannel(lun) == IFD_SUCCESS);
    CHECK(cards("stop g") && cards("stop h"));
}

/* Slots that follow the cards probe a drive where no card answers (Q:, as a
 * plain memory card would be) once, not again while they are idle (a card
 * that did not answer would be probed again after 1 s and 2 s), until an
 * event of that drive comes. */
static void test_silent_drive_probed_once(void) {
    CHECK(cards("start q io-type=1 never-answer"));
    const DWORD slots[2] = {0x00500000, 0x00500001};
    int before = probes_of_q();
    for (int i = 0; i < 2; ++i) {
        CHECK(IFDHCreateChannelByName(slots[i], "auto:") == IFD_SUCCESS);
    }
    int present[2];
    /* Settled: the first probes done, and those of the drive's own events
     * (they come late, and may come during the first probe). */
    int64_t start = now_ms();
    while (now_ms() - start < 2500) {
        present_slots(slots, 2, present);
    }
    int settled = probes_of_q();
    CHECK(settled > before);
    start = now_ms();
    while (now_ms() - start < 3500) { /* past the retries of a card that did not answer */
        CHECK(present_slots(slots, 2, present) == 0);
    }
    if (probes_of_q() != settled) {
        fprintf(stderr, "Q: probed %d more times while the slots were idle\n",
                probes_of_q() - settled);
    }
    CHECK(probes_of_q() == settled);
    /* Q: gone (long enough for the drive watcher to see it) and back: its
     * next probe. */
    CHECK(cards("stop q"));
    start = now_ms();
    while (now_ms() - start < 2000) {
        present_slots(slots, 2, present);
    }
    CHECK(cards("start q io-type=1 never-answer"));
    start = now_ms();
    while (probes_of_q() == settled && now_ms() - start < 5000) {
        present_slots(slots, 2, present);
    }
    CHECK(probes_of_q() > settled);
    for (int i = 0; i < 2; ++i) {
        CHECK(IFDHCloseChannel(slots[i]) == IFD_SUCCESS);
    }
    CHECK(cards("stop q"));
}

/* The polling function blocked for a minute on another thread, as pcscd's
 * event thread is, until it is stopped. */
struct blocked {
    DWORD lun;
    RESPONSECODE rc;
    int64_t returned_ms;
};

static void* poll_long(void* arg) {
    struct blocked* b = arg;
    b->rc = g_poll(b->lun, 60000);
    b->returned_ms = now_ms();
    return NULL;
}

/* Whether a thread of this process is named name. */
static int thread_named(const char* name) {
    DIR* tasks = opendir("/proc/self/task");
    int found = 0;
    for (struct dirent* t; tasks != NULL && !found && (t = readdir(tasks)) != NULL;) {
        char path[300], comm[32] = "";
        snprintf(path, sizeof path, "/proc/self/task/%s/comm", t->d_name);
        FILE* f = fopen(path, "r");
        if (f != NULL) {
            found = fgets(comm, sizeof comm, f) != NULL && strncmp(comm, name, strlen(name)) == 0;
            fclose(f);
        }
    }
    if (tasks != NULL) {
        closedir(tasks);
    }
    return found;
}

/* A card that answers busy holds a probe (a connect) for minutes. Opening its
 * reader, stopping its polling function and closing it each return within a
 * second while that probe runs, and the probe's end meets no reader. */
static void test_busy_probe(void) {
    CHECK(cards("start g io-type=1 always-busy"));
    long before = commands_received();
    DWORD lun = 0x00300000;
    int64_t start = now_ms();
    CHECK(IFDHCreateChannelByName(lun, "G:") == IFD_SUCCESS);
    CHECK(now_ms() - start < 1000);
    stop_function stop = NULL;
    DWORD length = sizeof stop;
    CHECK(IFDHGetCapabilities(lun, TAG_IFD_STOP_POLLING_THREAD, &length, (PUCHAR)&stop) ==
          IFD_SUCCESS);
    struct blocked t = {lun, 0, 0};
    pthread_t thread;
    CHECK(pthread_create(&thread, NULL, poll_long, &t) == 0);
    /* the probe reaches the card */
    while (commands_received() == before && now_ms() - start < 5000) {
        nanosleep(&(struct timespec){0, 20000000}, NULL);
    }
    CHECK(commands_received() > before);
    nanosleep(&(struct timespec){0, 300000000}, NULL);
    CHECK(presence_is(lun, IFD_ICC_NOT_PRESENT));
    CHECK(thread_named("kolvw-probe"));
    int64_t asked = now_ms();
    CHECK(stop != NULL && stop(lun) == IFD_SUCCESS);
    pthread_join(thread, NULL);
    fprintf(stderr, "busy probe: polling function stopped after %lld ms\n",
            (long long)(t.returned_ms - asked));
    CHECK(t.rc == IFD_SUCCESS && t.returned_ms - asked < 1000);
    asked = now_ms();
    CHECK(IFDHCloseChannel(lun) == IFD_SUCCESS);
    fprintf(stderr, "busy probe: reader closed after %lld ms\n", (long long)(now_ms() - asked));
    CHECK(now_ms() - asked < 1000);
    CHECK(IFDHICCPresence(lun) == IFD_COMMUNICATION_ERROR);
    /* The same slot serves another reader at once; the abandoned probe's card
     * goes, and the probe ends on its own. */
    CHECK(IFDHCreateChannelByName(lun, "E:") == IFD_SUCCESS);
    CHECK(await_presence(lun, IFD_ICC_PRESENT));
    CHECK(cards("stop g"));
    CHECK(presence_is(lun, IFD_ICC_PRESENT));
    CHECK(IFDHCloseChannel(lun) == IFD_SUCCESS);
}

static void test_unknown_reader(void) {
    UCHAR buffer[64];
    DWORD n = sizeof buffer;
    DWORD lun = 0x00770000;
    CHECK(IFDHICCPresence(lun) == IFD_COMMUNICATION_ERROR);
    CHECK(IFDHPowerICC(lun, IFD_POWER_UP, buffer, &n) == IFD_COMMUNICATION_ERROR && n == 0);
    n = sizeof buffer;
    CHECK(transmit(lun, kSelectApplet, sizeof kSelectApplet, buffer, &n) ==
          IFD_COMMUNICATION_ERROR);
    CHECK(n == 0);
    CHECK(IFDHCloseChannel(lun) == IFD_COMMUNICATION_ERROR);
    /* a Lun that is already open is refused */
    CHECK(IFDHCreateChannelByName(LUN_E, "F:") == IFD_COMMUNICATION_ERROR);
    DWORD returned = 99;
    CHECK(IFDHControl(LUN_E, 0x42000001, buffer, 0, buffer, sizeof buffer, &returned) ==
          IFD_ERROR_NOT_SUPPORTED);
    CHECK(returned == 0);
    /* the feature request every client sends: an empty list */
    returned = 99;
    CHECK(IFDHControl(LUN_E, CM_IOCTL_GET_FEATURE_REQUEST, NULL, 0, buffer, sizeof buffer,
                      &returned) == IFD_SUCCESS);
    CHECK(returned == 0);
    CHECK(IFDHControl(lun, CM_IOCTL_GET_FEATURE_REQUEST, NULL, 0, buffer, sizeof buffer,
                      &returned) == IFD_COMMUNICATION_ERROR);
}

static void reconnect_card(DWORD lun, int expect_fixed_atr) {
    UCHAR atr[MAX_ATR_SIZE];
    DWORD atr_length;
    power_up(lun, atr, &atr_length);
    CHECK(is_fixed_atr(atr, atr_length) == expect_fixed_atr);
    CHECK(plain_success(lun, kSelectApplet, sizeof kSelectApplet));
}

/*
 * Each way a card goes while it is powered: the polling function returns
 * and presence reports it absent, an exchange on the old handle says the card
 * is not present, and once it comes back (in the second round a different
 * card) it is found, with a fresh answer-to-reset.
 */
static void test_card_loss(void) {
    static const struct {
        const char* what;
        char letter;
        const char* pull; /* control line, or cards.sh arguments */
        const char* put_back;
        int fixed_atr_after; /* the card put back is of IO type 4 */
    } cases[] = {
        {"medium", 'e', "removed yes\n", "removed no\n", 0},
        {"drive map", 'f', NULL, NULL, 1},
        {"daemon killed, other card", 'e', "kill e", "start e io-type=4 variant=0x20", 1},
        {"daemon killed, first card again", 'e', "kill e", "start e io-type=1", 0},
    };
    UCHAR response[16];
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        DWORD lun = cases[i].letter == 'e' ? LUN_E : LUN_F;
        fprintf(stderr, "card loss: %s\n", cases[i].what);
        CHECK(presence_is(lun, IFD_ICC_PRESENT));
        UCHAR atr[MAX_ATR_SIZE];
        DWORD atr_length;
        power_up(lun, atr, &atr_length);
        int control = cases[i].pull != NULL && cases[i].pull[0] == 'r';
        if (cases[i].pull == NULL) {
            CHECK(move_drive(cases[i].letter, 1));
        } else {
            CHECK(control ? write_control(cases[i].letter, cases[i].pull) : cards(cases[i].pull));
        }
        CHECK(await_presence(lun, IFD_ICC_NOT_PRESENT));
        DWORD n = sizeof response;
        CHECK(transmit(lun, kSelectApplet, sizeof kSelectApplet, response, &n) ==
              IFD_ICC_NOT_PRESENT);
        CHECK(presence_is(lun, IFD_ICC_NOT_PRESENT));
        if (cases[i].pull == NULL) {
            CHECK(move_drive(cases[i].letter, 0));
        } else {
            CHECK(control ? write_control(cases[i].letter, cases[i].put_back)
                          : cards(cases[i].put_back));
        }
        CHECK(await_presence(lun, IFD_ICC_PRESENT));
        reconnect_card(lun, cases[i].fixed_atr_after);
    }

    /* Swapped between two polls, under a powered card: the old handle never
     * reaches the new card, and the loss is reported absent once. */
    CHECK(cards("kill e") && cards("start e io-type=4 variant=0x20"));
    DWORD n = sizeof response;
    CHECK(transmit(LUN_E, kSelectApplet, sizeof kSelectApplet, response, &n) ==
          IFD_ICC_NOT_PRESENT);
    CHECK(presence_is(LUN_E, IFD_ICC_NOT_PRESENT));
    CHECK(await_presence(LUN_E, IFD_ICC_PRESENT));
    reconnect_card(LUN_E, 1);
    CHECK(cards("kill e") && cards("start e io-type=1"));
    CHECK(await_presence(LUN_E, IFD_ICC_NOT_PRESENT));
    CHECK(await_presence(LUN_E, IFD_ICC_PRESENT));
    reconnect_card(LUN_E, 0);

    /* A controller that stops answering while its medium stays is found by
     * the next exchange. Probing it in vain backs off: the second attempt 1 s
     * after the first, then every 2 s; and it is found again once it answers. */
    CHECK(write_control('e', "never-answer yes\n"));
    n = sizeof response;
    CHECK(transmit(LUN_E, kSelectApplet, sizeof kSelectApplet, response, &n) ==
          IFD_ICC_NOT_PRESENT);
    CHECK(presence_is(LUN_E, IFD_ICC_NOT_PRESENT));
    /* The probes run on the driver's own thread: an attempt shows as command
     * sectors reaching the card after a quiet time. Each attempt takes the
     * same time (its reads and the library's failure pause), so the intervals
     * show in the distances between starts: the second 1 s after the first
     * attempt, then 2 s each. */
    int64_t attempt_start[4] = {0};
    int attempts = 0;
    long commands_seen = commands_received();
    int64_t last_command = 0;
    int64_t start = now_ms();
    while (attempts < 4 && now_ms() - start < 20000) {
        g_poll(LUN_E, 50);
        long commands = commands_received();
        if (commands > commands_seen) {
            int64_t now = now_ms();
            if (now - last_command > 600) {
                attempt_start[attempts++] = now;
            }
            last_command = now;
            commands_seen = commands;
        }
        CHECK(presence_is(LUN_E, IFD_ICC_NOT_PRESENT));
    }
    CHECK(attempts == 4);
    int64_t distance[3] = {0};
    for (int i = 1; i < attempts; ++i) {
        distance[i - 1] = attempt_start[i] - attempt_start[i - 1];
        fprintf(stderr, "probe %d starts %lld ms after probe %d\n", i + 1,
                (long long)distance[i - 1], i);
    }
    CHECK(distance[0] >= 1000);
    CHECK(distance[1] - distance[0] >= 800 && distance[1] - distance[0] <= 1300);
    CHECK(distance[2] - distance[1] >= -300 && distance[2] - distance[1] <= 300);
    CHECK(write_control('e', "never-answer no\n"));
    start = now_ms();
    CHECK(await_presence(LUN_E, IFD_ICC_PRESENT));
    CHECK(now_ms() - start < 2600); /* the next retry finds it */
    reconnect_card(LUN_E, 0);

    /* A card that answers with an error status is still there. */
    CHECK(write_control('e', "forced-status 0x6f\n"));
    n = sizeof response;
    CHECK(transmit(LUN_E, kSelectApplet, sizeof kSelectApplet, response, &n) ==
          IFD_COMMUNICATION_ERROR);
    CHECK(write_control('e', "forced-status -1\n"));
    CHECK(presence_is(LUN_E, IFD_ICC_PRESENT));
    CHECK(plain_success(LUN_E, kSelectApplet, sizeof kSelectApplet));
}

/* Adds (or removes) removable drives I: to Z: in the drive map, all behind
 * one empty directory. */
static int flood_drives(int add) {
    const char* map = getenv("BRIQ_DOSDEVICES");
    char root[512];
    int ok = path_join(root, sizeof root, getenv("CARDS_DIR"), "flood");
    if (add) {
        mkdir(root, 0700);
    }
    for (char letter = 'i'; letter <= 'z'; ++letter) {
        char name[16], link[512], type[512];
        snprintf(name, sizeof name, "%c:", letter);
        ok &= path_join(link, sizeof link, map, name);
        snprintf(name, sizeof name, "%c:.type", letter);
        ok &= path_join(type, sizeof type, map, name);
        if (add) {
            FILE* f = fopen(type, "w");
            ok &= f != NULL && fputs("removable\n", f) >= 0;
            ok &= f != NULL && fclose(f) == 0;
            ok &= symlink(root, link) == 0;
        } else {
            ok &= unlink(link) == 0 && unlink(type) == 0;
        }
    }
    return ok;
}

/* Records the library had to drop (the reader did not read while drives
 * came and went by the dozen) may have hidden a swap of the card: the
 * connected card is reported removed, then found again. The socket holds a
 * few hundred records and the loss is told in the first record sent after
 * the reader emptied it. Other drives' events alone leave the card alone. */
static void test_lost_records(void) {
    CHECK(await_presence(LUN_E, IFD_ICC_PRESENT) && await_presence(LUN_F, IFD_ICC_PRESENT));
    for (int round = 0; round < 8; ++round) {
        CHECK(flood_drives(1));
        nanosleep(&(struct timespec){0, 40000000}, NULL);
        CHECK(flood_drives(0));
        nanosleep(&(struct timespec){0, 40000000}, NULL);
    }
    for (int i = 0; i < 3; ++i) {
        g_poll(LUN_E, 100);
        g_poll(LUN_F, 100);
        CHECK(presence_is(LUN_E, IFD_ICC_PRESENT) && presence_is(LUN_F, IFD_ICC_PRESENT));
    }
    CHECK(flood_drives(1)); /* the next records tell of the loss */
    CHECK(await_presence(LUN_E, IFD_ICC_NOT_PRESENT));
    CHECK(await_presence(LUN_E, IFD_ICC_PRESENT));
    reconnect_card(LUN_E, 0);
    CHECK(await_presence(LUN_F, IFD_ICC_NOT_PRESENT) && await_presence(LUN_F, IFD_ICC_PRESENT));
    reconnect_card(LUN_F, 1);
    CHECK(flood_drives(0));
}

/* Events of the drive that come while its card is probed tell of states
 * before the connect: the card found is not dropped for them. The probe is
 * slowed by the card's answers; the drive-map entries go and come back
 * while it runs (the probe's open files stay valid). */
static void test_events_during_probe(void) {
    CHECK(write_control('e', "removed yes\n"));
    CHECK(await_presence(LUN_E, IFD_ICC_NOT_PRESENT));
    CHECK(write_control('e', "delay-us 300000\n"));
    long before = commands_received();
    CHECK(write_control('e', "removed no\n"));
    int64_t start = now_ms();
    while (commands_received() == before && now_ms() - start < 5000) {
        g_poll(LUN_E, 20); /* the arrival starts the probe */
    }
    CHECK(move_drive('e', 1));
    nanosleep(&(struct timespec){0, 50000000}, NULL);
    CHECK(move_drive('e', 0));
    /* Nothing looks at the events until the probe is over (the card quiet
     * for a second): they wait, queued before the connect is taken. */
    long seen = commands_received();
    int64_t quiet_since = now_ms();
    while (now_ms() - quiet_since < 1000 && now_ms() - start < 15000) {
        nanosleep(&(struct timespec){0, 50000000}, NULL);
        if (commands_received() != seen) {
            seen = commands_received();
            quiet_since = now_ms();
        }
    }
    /* The first look takes the probe's card, and presence reports it. */
    CHECK(g_poll(LUN_E, 2000) == IFD_SUCCESS);
    CHECK(presence_is(LUN_E, IFD_ICC_PRESENT));
    CHECK(write_control('e', "delay-us 0\n"));
    start = now_ms();
    while (now_ms() - start < 600) {
        g_poll(LUN_E, 100);
        CHECK(presence_is(LUN_E, IFD_ICC_PRESENT));
    }
    reconnect_card(LUN_E, 0);
}

struct pull {
    char letter;
    int polled; /* a poll during the exchange answered at once */
    int ok;
};

static void* pull_soon(void* arg) {
    struct pull* p = arg;
    nanosleep(&(struct timespec){0, 300000000}, NULL);
    int64_t start = now_ms();
    p->polled = IFDHICCPresence(LUN_E) == IFD_ICC_PRESENT && now_ms() - start < 100;
    p->ok = write_control(p->letter, "removed yes\n");
    return NULL;
}

/* Pulled while the card works on an APDU: the exchange says not present, and
 * a poll meanwhile does not wait for it. */
static void test_pull_in_flight(void) {
    UCHAR atr[MAX_ATR_SIZE];
    DWORD atr_length;
    power_up(LUN_E, atr, &atr_length);
    CHECK(write_control('e', "delay-us 2000000\n"));
    struct pull p = {'e', 0, 0};
    pthread_t thread;
    CHECK(pthread_create(&thread, NULL, pull_soon, &p) == 0);
    UCHAR response[16];
    DWORD n = sizeof response;
    CHECK(transmit(LUN_E, kSelectApplet, sizeof kSelectApplet, response, &n) ==
          IFD_ICC_NOT_PRESENT);
    pthread_join(thread, NULL);
    CHECK(p.ok && p.polled);
    CHECK(await_presence(LUN_E, IFD_ICC_NOT_PRESENT));
    CHECK(write_control('e', "delay-us 0\nremoved no\n"));
    CHECK(await_presence(LUN_E, IFD_ICC_PRESENT));
    reconnect_card(LUN_E, 0);
}

/* Idle readers send the cards nothing: presence answers and the polling
 * function wait on events only. pcscd stops the polling function of a reader
 * it removes, at once, while it is blocked. */
static void test_idle_and_stop(void) {
    UCHAR value[8] = {0xFF};
    DWORD length = sizeof value;
    CHECK(IFDHGetCapabilities(LUN_E, TAG_IFD_POLLING_THREAD_KILLABLE, &length, value) ==
          IFD_SUCCESS);
    CHECK(length == 1 && value[0] == 0);
    stop_function stop = NULL;
    length = sizeof stop;
    CHECK(IFDHGetCapabilities(LUN_E, TAG_IFD_STOP_POLLING_THREAD, &length, (PUCHAR)&stop) ==
          IFD_SUCCESS);
    CHECK(length == sizeof stop && stop != NULL);

    CHECK(await_presence(LUN_E, IFD_ICC_PRESENT) && await_presence(LUN_F, IFD_ICC_PRESENT));
    long before = commands_received();
    for (int i = 0; i < 3; ++i) {
        CHECK(g_poll(LUN_E, 200) == IFD_SUCCESS);
        CHECK(g_poll(LUN_F, 200) == IFD_SUCCESS);
        for (int j = 0; j < 20; ++j) {
            CHECK(presence_is(LUN_E, IFD_ICC_PRESENT) && presence_is(LUN_F, IFD_ICC_PRESENT));
        }
    }
    CHECK(commands_received() == before);

    if (stop != NULL) {
        struct blocked b = {LUN_F, 0, 0};
        pthread_t thread;
        CHECK(pthread_create(&thread, NULL, poll_long, &b) == 0);
        nanosleep(&(struct timespec){0, 200000000}, NULL);
        int64_t asked = now_ms();
        CHECK(stop(LUN_F) == IFD_SUCCESS);
        pthread_join(thread, NULL);
        fprintf(stderr, "polling function stopped %lld ms after the request\n",
                (long long)(b.returned_ms - asked));
        CHECK(b.rc == IFD_SUCCESS && b.returned_ms - asked < 1000);
    }
}

struct worker {
    DWORD lun;
    int failures;
};

static void* exchange_loop(void* arg) {
    struct worker* w = arg;
    for (int i = 0; i < 25; ++i) {
        if (!echo_ok(w->lun, (DWORD)(1 + i * 9), (UCHAR)i) ||
            IFDHICCPresence(w->lun) != IFD_ICC_PRESENT) {
            ++w->failures;
        }
    }
    return NULL;
}

/* Both readers at once, with presence polls in between, as pcscd's threads do. */
static void test_threads(void) {
    struct worker workers[4] = {{LUN_E, 0}, {LUN_F, 0}, {LUN_E, 0}, {LUN_F, 0}};
    pthread_t threads[4];
    for (int i = 0; i < 4; ++i) {
        CHECK(pthread_create(&threads[i], NULL, exchange_loop, &workers[i]) == 0);
    }
    for (int i = 0; i < 4; ++i) {
        pthread_join(threads[i], NULL);
        CHECK(workers[i].failures == 0);
    }
}

int main(void) {
    g_poll = polling_function(LUN_E);
    if (g_poll == NULL) {
        return 1;
    }
    test_device_names();
    test_configured_atr();
    CHECK(IFDHCreateChannelByName(LUN_E, "E:") == IFD_SUCCESS);
    CHECK(IFDHCreateChannelByName(LUN_F, "F:") == IFD_SUCCESS);
    test_driver_capabilities();
    test_card(LUN_E, 0);
    test_card(LUN_F, 1);
    test_channels();
    test_following_readers();
    test_silent_drive_probed_once();
    test_longest_command_per_type();
    test_busy_probe();
    test_unknown_reader();
    test_threads();
    test_idle_and_stop();
    test_card_loss();
    test_pull_in_flight();
    test_lost_records();
    test_events_during_probe();
    CHECK(IFDHCloseChannel(LUN_E) == IFD_SUCCESS);
    CHECK(IFDHCloseChannel(LUN_F) == IFD_SUCCESS);
    if (g_failures != 0) {
        fprintf(stderr, "%d check(s) failed\n", g_failures);
        return 1;
    }
    printf("driver: all checks passed\n");
    return 0;
}
