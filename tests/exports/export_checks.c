// SPDX-License-Identifier: BSD-3-Clause
/* Checks of every export through include/briq.h alone, against the cards of a
 * card simulator process. The same source runs against libkolv_w.so and,
 * cross-built, against both KOLV_W.dll builds under Wine, so that the three
 * pass literally the same checks.
 *
 *   export_checks CARD...      listing, then every check on each card
 *   export_checks hold DRIVE   connect, begin a transaction, say "begun", and
 *                              on a line from stdin send one echo (the
 *                              runner kills it while the echo is in flight)
 *   export_checks wait DRIVE   connect, say "connected", begin (waits for the
 *                              holder), then send one echo and end
 *
 * CARD is LETTER:TYPE[:VARIANT][:volume][:ntfs], for example E:1, J:4:20,
 * K:1:volume. "volume": the medium is write-protected, so the card is reached
 * through SMART_IO.CRD on the raw volume; "ntfs": the platform reports the
 * drive as NTFS, so neither list may name it although its card answers.
 * Exit 0 when every check passed. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "briq.h"

#ifdef _WIN32
#include "io_guard.h"
#else
#include "briq_linux.h"
#endif

typedef struct {
    char drive[4];
    int type;    /* 1 to 4 */
    int variant; /* 0, 0x10 or 0x20 (type 4) */
    int volume;
    int ntfs;
} Card;

enum { kMaxCards = 20, kMaxApdu = 4200, kMaxResponse = 8704 };

static int g_checks = 0;
static int g_failures = 0;
static const char* g_where = "";

static int Expect(int ok, int line, const char* what) {
    ++g_checks;
    if (!ok) {
        ++g_failures;
        printf("FAIL %s line %d: %s\n", g_where, line, what);
    }
    return ok;
}
#define EXPECT(cond) Expect((cond) != 0, __LINE__, #cond)

static int ExpectRc(int32_t rc, int32_t expected, int line, const char* what) {
    ++g_checks;
    if (rc != expected) {
        ++g_failures;
        printf("FAIL %s line %d: %s gave 0x%08X, expected 0x%08X\n", g_where, line, what,
               (unsigned)rc, (unsigned)expected);
        return 0;
    }
    return 1;
}
#define EXPECT_RC(call, expected) ExpectRc((call), (expected), __LINE__, #call)

static int ParseCard(const char* text, Card* card) {
    memset(card, 0, sizeof *card);
    if (strlen(text) < 3 || text[1] != ':') {
        return 0;
    }
    card->drive[0] = text[0];
    card->drive[1] = ':';
    card->type = text[2] - '0';
    const char* p = text + 3;
    while (*p == ':') {
        ++p;
        if (strncmp(p, "volume", 6) == 0) {
            card->volume = 1;
        } else if (strncmp(p, "ntfs", 4) == 0) {
            card->ntfs = 1;
        } else {
            card->variant = (int)strtol(p, NULL, 16);
        }
        p = strchr(p, ':') != NULL ? strchr(p, ':') : p + strlen(p);
    }
    return card->type >= 1 && card->type <= 4;
}

/* ---- APDUs ------------------------------------------------------------- */

/* The simulated card's echo instruction with n data bytes (short or
 * extended form); returns the APDU length. */
static uint32_t EchoApdu(uint32_t n, uint8_t seed, uint8_t* apdu) {
    uint32_t at = 0;
    apdu[at++] = 0x80;
    apdu[at++] = 0x10;
    apdu[at++] = 0x00;
    apdu[at++] = 0x00;
    if (n <= 255) {
        apdu[at++] = (uint8_t)n;
    } else {
        apdu[at++] = 0x00;
        apdu[at++] = (uint8_t)(n >> 8);
        apdu[at++] = (uint8_t)n;
    }
    for (uint32_t i = 0; i < n; ++i) {
        apdu[at++] = (uint8_t)(i * 13 + seed);
    }
    apdu[at++] = 0x00;
    if (n > 255) {
        apdu[at++] = 0x00;
    }
    return at;
}

static const uint8_t* EchoData(const uint8_t* apdu, uint32_t n) {
    return apdu + (n <= 255 ? 5 : 7);
}

typedef int32_t(BRIQAPI* TransmitFn)(BRIQ_HANDLE, const uint8_t*, uint32_t, int32_t, uint8_t*,
                                     uint32_t*, uint32_t*);
typedef int32_t(BRIQAPI* TransmitExFn)(BRIQ_HANDLE, const uint8_t*, uint32_t, int32_t, uint8_t*,
                                       uint32_t*);

/* One echo of n bytes through fn; checks data and status word. */
static void CheckEcho(BRIQ_HANDLE h, TransmitFn fn, int32_t mode, uint32_t n, uint8_t seed) {
    static uint8_t apdu[kMaxApdu];
    static uint8_t response[kMaxResponse];
    uint32_t length = EchoApdu(n, seed, apdu);
    uint32_t got = sizeof response;
    uint32_t sw = 0;
    if (EXPECT_RC(fn(h, apdu, length, mode, response, &got, &sw), BRIQ_OK)) {
        EXPECT(sw == 0x9000);
        EXPECT(got == n && memcmp(response, EchoData(apdu, n), n) == 0);
    }
}

/* A short script of the card's file commands: answers as the card's file
 * tree defines them, whatever the frame family. */
static void CheckFileCommands(BRIQ_HANDLE h) {
    static const uint8_t selectApp[] = {0x00, 0xA4, 0x04, 0x00, 0x08, 0xF0, 'K',
                                        'O',  'L',  'V',  'S',  'I',  'M'};
    static const uint8_t selectEf[] = {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x01, 0x01};
    static const uint8_t read8[] = {0x00, 0xB0, 0x00, 0x00, 0x08};
    static const uint8_t update[] = {0x00, 0xD6, 0x00, 0x02, 0x03, 0xDE, 0xAD, 0xBE};
    static const uint8_t beyond[] = {0x00, 0xB0, 0x7F, 0x00, 0x01};
    static const uint8_t unknown[] = {0x00, 0xCA, 0x00, 0x00, 0x00};
    static const uint8_t challenge[] = {0x00, 0x84, 0x00, 0x00, 0x08};
    uint8_t r[64];
    uint32_t n = sizeof r;
    uint32_t sw = 0;
    EXPECT_RC(BRIQTransmit(h, selectApp, sizeof selectApp, 0, r, &n, &sw), BRIQ_OK);
    EXPECT(sw == 0x9000);
    n = sizeof r;
    EXPECT_RC(BRIQTransmit(h, selectEf, sizeof selectEf, 0, r, &n, &sw), BRIQ_OK);
    EXPECT(sw == 0x9000 && n == 0);
    n = sizeof r;
    EXPECT_RC(BRIQTransmit(h, update, sizeof update, 0, r, &n, &sw), BRIQ_OK);
    EXPECT(sw == 0x9000);
    n = sizeof r;
    EXPECT_RC(BRIQTransmit(h, read8, sizeof read8, 0, r, &n, &sw), BRIQ_OK);
    /* EF 0101 starts with bytes (i * 31 + 7); bytes 2 to 4 were just written. */
    static const uint8_t expected[] = {7, 38, 0xDE, 0xAD, 0xBE, 162, 193, 224};
    EXPECT(sw == 0x9000 && n == 8 && memcmp(r, expected, 8) == 0);
    /* Errors of the smart card come back as status words, not as results. */
    n = sizeof r;
    EXPECT_RC(BRIQTransmit(h, beyond, sizeof beyond, 0, r, &n, &sw), BRIQ_OK);
    EXPECT(sw == 0x6B00 && n == 0);
    n = sizeof r;
    EXPECT_RC(BRIQTransmit(h, unknown, sizeof unknown, 0, r, &n, &sw), BRIQ_OK);
    EXPECT(sw == 0x6D00 && n == 0);
    uint8_t first[8];
    n = sizeof first;
    EXPECT_RC(BRIQTransmit(h, challenge, sizeof challenge, 0, first, &n, &sw), BRIQ_OK);
    EXPECT(sw == 0x9000 && n == 8);
    n = sizeof r;
    EXPECT_RC(BRIQTransmit(h, challenge, sizeof challenge, 0, r, &n, &sw), BRIQ_OK);
    EXPECT(sw == 0x9000 && n == 8 && memcmp(first, r, 8) != 0);
}

/* The size rule on the two answer shapes: a null buffer asks (the APDU still
 * goes out), a small one is refused untouched, an exact one is filled. */
static void CheckTransmitSizes(BRIQ_HANDLE h) {
    uint8_t apdu[64];
    uint32_t length = EchoApdu(20, 3, apdu);
    uint8_t r[32];
    uint32_t n = 0;
    uint32_t sw = 0;
    EXPECT_RC(BRIQTransmitEx(h, apdu, length, 0, NULL, &n), BRIQ_OK);
    EXPECT(n == 22);
    n = 21;
    memset(r, 0xA5, sizeof r);
    EXPECT_RC(BRIQTransmitEx(h, apdu, length, 0, r, &n), BRIQ_ERR_BUFFER_TOO_SMALL);
    EXPECT(n == 22 && r[0] == 0xA5);
    n = 22;
    EXPECT_RC(BRIQTransmitEx(h, apdu, length, 0, r, &n), BRIQ_OK);
    EXPECT(n == 22 && memcmp(r, EchoData(apdu, 20), 20) == 0 && r[20] == 0x90 && r[21] == 0x00);
    n = 19;
    EXPECT_RC(BRIQTransmit(h, apdu, length, 0, r, &n, &sw), BRIQ_ERR_BUFFER_TOO_SMALL);
    EXPECT(n == 20 && sw == 0x9000);
    n = 22;
    EXPECT_RC(BRIQTransmitSpecialEx(h, apdu, length, 0, r, &n), BRIQ_OK);
    EXPECT(n == 22 && memcmp(r, EchoData(apdu, 20), 20) == 0);
}

static void CheckCard(const Card* card) {
    char where[64];
    snprintf(where, sizeof where, "%.3s type %d%s%s", card->drive, card->type,
             card->variant == 0x10   ? " v10"
             : card->variant == 0x20 ? " v20"
                                     : "",
             card->volume ? " volume" : " file");
    g_where = where;
    BRIQ_HANDLE h = NULL;
    if (!EXPECT_RC(BRIQConnectDev(card->drive, &h), BRIQ_OK) || !EXPECT(h != NULL)) {
        return;
    }

    char name[8];
    uint32_t n = 0;
    EXPECT_RC(BRIQGetDriveName(h, NULL, &n), BRIQ_OK);
    EXPECT(n == 3);
    n = 2;
    memset(name, 'x', sizeof name);
    EXPECT_RC(BRIQGetDriveName(h, name, &n), BRIQ_ERR_BUFFER_TOO_SMALL);
    EXPECT(n == 3 && name[0] == 'x');
    n = 3;
    EXPECT_RC(BRIQGetDriveName(h, name, &n), BRIQ_OK);
    EXPECT(strcmp(name, card->drive) == 0);
    uint32_t ioType = 0;
    EXPECT_RC(BRIQGetSCIOType(h, &ioType), BRIQ_OK);
    EXPECT(ioType == (uint32_t)card->type);

    uint8_t data[64];
    n = 0;
    EXPECT_RC(BRIQGetFirmwareVer(h, NULL, &n), BRIQ_OK);
    uint32_t needed = n;
    EXPECT(needed >= 8 && needed <= sizeof data);
    n = sizeof data;
    EXPECT_RC(BRIQGetFirmwareVer(h, data, &n), BRIQ_OK);
    EXPECT(n == needed && memcmp(data, "SIM 1.00", 8) == 0);
    n = sizeof data;
    EXPECT_RC(BRIQGetFlashID(h, data, &n), BRIQ_OK);
    EXPECT(n == 6 && memcmp(data, "\x4B\x4F\x4C\x56\x00\x01", 6) == 0);

    /* Cold reset on type 1 gives the card's answer-to-reset; the warm reset
     * of the other types gives none. */
    n = sizeof data;
    EXPECT_RC(BRIQResetCard(h, data, &n), BRIQ_OK);
    if (card->type == 1) {
        EXPECT(n == 4 && memcmp(data, "\x3B\x02\x4B\x4F", 4) == 0);
    } else {
        EXPECT(n == 0);
    }

    EXPECT_RC(BRIQBeginTransaction(h), BRIQ_OK);
    EXPECT_RC(BRIQBeginTransaction(h), BRIQ_ERR_FAILED);
    CheckFileCommands(h);
    EXPECT_RC(BRIQEndTransaction(h), BRIQ_OK);
    EXPECT_RC(BRIQEndTransaction(h), BRIQ_OK);

    static const uint32_t kShort[] = {1, 200, 250};
    static const uint32_t kLong[] = {1, 255, 256, 1000, 4000};
    const uint32_t* lengths = card->type == 4 ? kLong : kShort;
    int count = card->type == 4 ? 5 : 3;
    for (int i = 0; i < count; ++i) {
        CheckEcho(h, BRIQTransmit, BRIQ_MODE_NORMAL, lengths[i], (uint8_t)i);
    }
    CheckEcho(h, BRIQTransmit, BRIQ_MODE_LONG, lengths[count - 1], 9);
    CheckEcho(h, BRIQTransmitSpecial, BRIQ_MODE_NORMAL, lengths[count - 1], 5);
    CheckTransmitSizes(h);

    EXPECT_RC(BRIQResetController(h, BRIQ_RESET_CONTROLLER), BRIQ_OK);
    CheckEcho(h, BRIQTransmit, BRIQ_MODE_NORMAL, 16, 1);
    EXPECT_RC(BRIQResetController(h, BRIQ_RESET_CONTROLLER_AND_CARD), BRIQ_OK);
    CheckEcho(h, BRIQTransmit, BRIQ_MODE_NORMAL, 16, 2);

    EXPECT_RC(BRIQDisconnectDev(h), BRIQ_OK);
}

/* ---- Listing ------------------------------------------------------------ */

static uint32_t MultiString(const Card* cards, int count, int fileOnly, char* out, int* names) {
    uint32_t at = 0;
    *names = 0;
    for (char letter = 'D'; letter <= 'Z'; ++letter) {
        for (int i = 0; i < count; ++i) {
            const Card* c = &cards[i];
            if (c->drive[0] == letter && !c->ntfs && !(fileOnly && c->volume)) {
                memcpy(out + at, c->drive, 3);
                at += 3;
                ++*names;
            }
        }
    }
    out[at++] = '\0';
    return at;
}

typedef int32_t(BRIQAPI* ListFn)(char*, uint32_t*, int32_t*);

/* The list is exactly the expected drives in letter order, under the size
 * rule. */
static void CheckList(ListFn fn, const char* what, const char* expected, uint32_t size, int names) {
    g_where = what;
    char list[128];
    uint32_t n = 0;
    int32_t count = -1;
    EXPECT_RC(fn(NULL, &n, &count), BRIQ_OK);
    EXPECT(n == size && count == names);
    n = size - 1;
    count = -1;
    memset(list, 'x', sizeof list);
    EXPECT_RC(fn(list, &n, &count), BRIQ_ERR_BUFFER_TOO_SMALL);
    EXPECT(n == size && count == names && list[0] == 'x');
    n = size;
    EXPECT_RC(fn(list, &n, &count), BRIQ_OK);
    if (!EXPECT(n == size && count == names && memcmp(list, expected, size) == 0)) {
        printf("  got %d name(s), %u bytes:", (int)count, (unsigned)n);
        for (uint32_t i = 0; i < n && i < size; ++i) {
            printf(" %02X", (unsigned char)list[i]);
        }
        printf("\n");
    }
}

static void CheckListing(const Card* cards, int count) {
    char expected[128];
    int names = 0;
    uint32_t size = MultiString(cards, count, 0, expected, &names);
    CheckList(BRIQListRemovableDrives, "BRIQListRemovableDrives", expected, size, names);
    /* Only cards that answer through their I/O file count as devices. */
    size = MultiString(cards, count, 1, expected, &names);
    CheckList(BRIQListDevs, "BRIQListDevs", expected, size, names);
}

/* Arguments that must be refused before anything happens; the handle that
 * no connect gave must be refused by the registry. */
static void CheckRefusals(void) {
    g_where = "refusals";
    uint8_t apdu[] = {0x00, 0x84, 0x00, 0x00, 0x08};
    uint8_t r[16];
    uint32_t n = sizeof r;
    uint32_t sw = 0;
    uint32_t u = 0;
    BRIQ_HANDLE h = NULL;
    BRIQ_HANDLE stranger = (BRIQ_HANDLE)(intptr_t)0x7F00;
    EXPECT_RC(BRIQConnectDev(NULL, &h), BRIQ_ERR_INVALID_PARAMETER);
    EXPECT_RC(BRIQConnectDev("E:", NULL), BRIQ_ERR_INVALID_PARAMETER);
    EXPECT_RC(BRIQConnectDev("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456", &h), BRIQ_ERR_INVALID_PARAMETER);
    EXPECT_RC(BRIQConnectDev("Y:", &h), BRIQ_ERR_NO_DEVICE);
    EXPECT(h == NULL);
    EXPECT_RC(BRIQListRemovableDrives(NULL, NULL, NULL), BRIQ_ERR_INVALID_PARAMETER);
    EXPECT_RC(BRIQListDevs(NULL, &u, NULL), BRIQ_ERR_INVALID_PARAMETER);
    EXPECT_RC(BRIQDisconnectDev(NULL), BRIQ_ERR_INVALID_PARAMETER);
    EXPECT_RC(BRIQDisconnectDev((BRIQ_HANDLE)(intptr_t)-1), BRIQ_ERR_INVALID_PARAMETER);
    EXPECT_RC(BRIQGetSCIOType(NULL, &u), BRIQ_ERR_INVALID_PARAMETER);
    EXPECT_RC(BRIQTransmit(stranger, apdu, 5, 0, r, NULL, &sw), BRIQ_ERR_INVALID_PARAMETER);
    EXPECT_RC(BRIQRegisterHWPNP(NULL, 0x8001, NULL), BRIQ_ERR_INVALID_PARAMETER);
    /* A handle value that was never connected. */
    EXPECT_RC(BRIQGetSCIOType(stranger, &u), BRIQ_ERR_FAILED);
    EXPECT_RC(BRIQBeginTransaction(stranger), BRIQ_ERR_FAILED);
    n = sizeof r;
    EXPECT_RC(BRIQTransmit(stranger, apdu, 5, 0, r, &n, &sw), BRIQ_ERR_FAILED);
}

/* ---- Result texts and the version ---------------------------------------- */

/* One sentence: a capital letter first, a full stop last. */
static int IsSentence(const char* s) {
    size_t n = strlen(s);
    return n > 1 && s[0] >= 'A' && s[0] <= 'Z' && s[n - 1] == '.';
}

static void CheckResultTexts(void) {
    g_where = "result texts";
    /* Each BRIQ_ERR_* code by its own name is briqctl's describe test; here
     * the codes around them, and a sentence for every one. */
    static const struct {
        int32_t code;
        const char* name;
    } cases[] = {
        {BRIQ_OK, "BRIQ_OK"},
        {BRIQ_ERR_NO_DEVICE, "BRIQ_ERR_NO_DEVICE"},
        {BRIQ_ERR_CARD_STATUS + 0x01, "BRIQ_ERR_CARD_STATUS"},
        {BRIQ_ERR_CARD_STATUS + 0xFF, "BRIQ_ERR_CARD_STATUS"},
        {BRIQ_ERR_CARD_STATUS, "unknown result"}, /* status byte 0 is no card status */
        {5, "ERROR_ACCESS_DENIED"},
        {288, "ERROR_NOT_OWNER"},
        {1234, "Win32 error"},
        {0x0EFFFFFF, "Win32 error"},
        {0x0F000009, "unknown result"},
        {0x0FFF0001, "unknown result"},
        {-1, "unknown result"},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        BRIQ_RESULT_TEXT text = BRIQDescribeResult(cases[i].code);
        if (!EXPECT(text.name != NULL && strcmp(text.name, cases[i].name) == 0)) {
            printf("  for 0x%08X (%s)\n", (unsigned)cases[i].code, cases[i].name);
        }
    }
    /* Every code an export returns, and the Win32 ones, has its sentence. */
    int withoutSentence = 0;
    for (int32_t code = 0; code <= BRIQ_ERR_NO_DEVICE;
         code = code == 1450 ? BRIQ_ERR_INVALID_PARAMETER : code + 1) {
        BRIQ_RESULT_TEXT text = BRIQDescribeResult(code);
        if (text.sentence == NULL || !IsSentence(text.sentence)) {
            printf("  no sentence for 0x%08X (%s)\n", (unsigned)code, text.name);
            ++withoutSentence;
        }
    }
    EXPECT(withoutSentence == 0);
    char version[32];
    snprintf(version, sizeof version, "%d.%d.%d", BRIQ_VERSION_MAJOR, BRIQ_VERSION_MINOR,
             BRIQ_VERSION_PATCH);
    EXPECT(strcmp(BRIQ_VERSION_STRING, version) == 0);
    EXPECT(BRIQ_VERSION ==
           BRIQ_MAKE_VERSION(BRIQ_VERSION_MAJOR, BRIQ_VERSION_MINOR, BRIQ_VERSION_PATCH));
#ifndef _WIN32
    EXPECT(BRIQGetLibraryVersion() == BRIQ_VERSION);
#endif
}

/* ---- Two processes on one card ----------------------------------------- */

static int Hold(const char* drive) {
    BRIQ_HANDLE h = NULL;
    int32_t rc = BRIQConnectDev(drive, &h);
    if (rc == BRIQ_OK) {
        rc = BRIQBeginTransaction(h);
    }
    printf("begun %d\n", (int)rc);
    fflush(stdout);
    char line[16];
    if (rc != BRIQ_OK || fgets(line, sizeof line, stdin) == NULL) {
        return 1;
    }
    uint8_t apdu[64];
    uint8_t r[64];
    uint32_t n = sizeof r;
    uint32_t sw = 0;
    rc = BRIQTransmit(h, apdu, EchoApdu(16, 1, apdu), 0, r, &n, &sw);
    printf("echo %d\n", (int)rc);
    return 0;
}

static int Wait(const char* drive) {
    g_where = drive;
    BRIQ_HANDLE h = NULL;
    int32_t rc = BRIQConnectDev(drive, &h);
    printf("connected %d\n", (int)rc);
    fflush(stdout);
    if (rc != BRIQ_OK) {
        return 1;
    }
    rc = BRIQBeginTransaction(h);
    printf("begun %d\n", (int)rc);
    fflush(stdout);
    CheckEcho(h, BRIQTransmit, BRIQ_MODE_NORMAL, 100, 4);
    EXPECT_RC(BRIQEndTransaction(h), BRIQ_OK);
    EXPECT_RC(BRIQDisconnectDev(h), BRIQ_OK);
    printf("through %d\n", g_failures);
    return rc == BRIQ_OK && g_failures == 0 ? 0 : 1;
}

int main(int argc, char** argv) {
    setvbuf(stdout, NULL, _IOLBF, 0);
    if (argc == 3 && strcmp(argv[1], "hold") == 0) {
        return Hold(argv[2]);
    }
    if (argc == 3 && strcmp(argv[1], "wait") == 0) {
        return Wait(argv[2]);
    }
    Card cards[kMaxCards];
    int count = 0;
    for (int i = 1; i < argc; ++i) {
        if (count == kMaxCards || !ParseCard(argv[i], &cards[count])) {
            fprintf(stderr, "usage: export_checks LETTER:TYPE[:VARIANT][:volume][:ntfs]...\n");
            return 2;
        }
        ++count;
    }
#ifdef _WIN32
    if (!IoGuardInstall()) {
        printf("FAIL cannot watch the library's file calls\n");
        return 1;
    }
#endif
    CheckListing(cards, count);
    CheckRefusals();
    CheckResultTexts();
    for (int i = 0; i < count; ++i) {
        CheckCard(&cards[i]);
    }
#ifdef _WIN32
    g_where = "file calls";
    g_failures += IoGuardReport();
#endif
    printf("export checks: %d checks, %d failed\n", g_checks, g_failures);
    return g_failures == 0 ? 0 : 1;
}
