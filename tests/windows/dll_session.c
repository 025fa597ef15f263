/* A session through KOLV_W.dll on Windows (or under Wine), linked with the
 * import library: list, connect, IO type, firmware, answer-to-reset, a
 * transaction around an APDU and a long echo. Prints what it sees; exit 0
 * only when every call gives what a card should. */
#include <stdio.h>
#include <string.h>

#include "briq.h"

static int failures = 0;

/* Counts a failure without stopping, so one bad call does not hide the results of the later ones. */
static void Check(const char* what, int32_t rc) {
    printf("%-24s 0x%08X\n", what, (unsigned)rc);
    if (rc != BRIQ_OK) {
        ++failures;
    }
}

int main(int argc, char** argv) {
    const char* drive = argc > 1 ? argv[1] : "E:";
    char list[128];
    uint32_t size = sizeof list;
    int32_t count = 0;
    Check("BRIQListRemovableDrives", BRIQListRemovableDrives(list, &size, &count));
    printf("  %d drive(s), first %s\n", (int)count, count > 0 ? list : "-");
    /* The previous call stored its own length here, so the capacity has to be set again; the same
       holds for length below. */
    size = sizeof list;
    Check("BRIQListDevs", BRIQListDevs(list, &size, &count));
    printf("  %d device(s), first %s\n", (int)count, count > 0 ? list : "-");

    BRIQ_HANDLE h = NULL;
    Check("BRIQConnectDev", BRIQConnectDev(drive, &h));
    /* Every later call needs the handle, so the session ends here. */
    if (h == NULL) {
        return 1;
    }
    uint32_t ioType = 0;
    Check("BRIQGetSCIOType", BRIQGetSCIOType(h, &ioType));
    printf("  IO type %u\n", (unsigned)ioType);
    uint8_t data[64];
    uint32_t length = sizeof data;
    Check("BRIQGetFirmwareVer", BRIQGetFirmwareVer(h, data, &length));
    /* The precision limits the print to the bytes received, eight at most, so the text needs no
       terminating zero. */
    printf("  firmware %.*s\n", (int)(length < 8 ? length : 8), (const char*)data);
    length = sizeof data;
    Check("BRIQResetCard", BRIQResetCard(h, data, &length));
    printf("  answer-to-reset %u bytes\n", (unsigned)length);

    Check("BRIQBeginTransaction", BRIQBeginTransaction(h));
    /* GET CHALLENGE for eight random bytes. The status word comes back in sw, so length must be 8,
       not 10. */
    uint8_t challenge[] = {0x00, 0x84, 0x00, 0x00, 0x08};
    uint8_t response[8704];
    uint32_t sw = 0;
    length = sizeof response;
    Check("BRIQTransmit challenge", BRIQTransmit(h, challenge, sizeof challenge, 0, response,
                                                 &length, &sw));
    printf("  %u bytes, status %04X\n", (unsigned)length, (unsigned)sw);
    if (sw != 0x9000 || length != 8) {
        ++failures;
    }
    Check("BRIQEndTransaction", BRIQEndTransaction(h));

    /* Five header bytes, 200 data bytes and a final length byte. Static storage is zeroed, which
       supplies the bytes not set below. */
    static uint8_t echo[5 + 200 + 1];
    echo[0] = 0x80;
    echo[1] = 0x10;
    echo[4] = 200;
    for (int i = 0; i < 200; ++i) {
        /* The product wraps at 256 (37 * 7 = 259 becomes 3), yet all 200 values differ, so a
           shifted or repeated echo shows. */
        echo[5 + i] = (uint8_t)(i * 7);
    }
    length = sizeof response;
    Check("BRIQTransmit echo", BRIQTransmit(h, echo, sizeof echo, 0, response, &length, &sw));
    /* The length is tested before memcmp, so stale bytes in response are not compared. */
    if (sw != 0x9000 || length != 200 || memcmp(response, echo + 5, 200) != 0) {
        printf("  echo answer wrong\n");
        ++failures;
    }
    Check("BRIQDisconnectDev", BRIQDisconnectDev(h));
    printf("%s\n", failures == 0 ? "session ok" : "session FAILED");
    return failures == 0 ? 0 : 1;
}
