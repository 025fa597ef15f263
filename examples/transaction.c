// SPDX-License-Identifier: BSD-3-Clause
/* Reads a file of the smart card with three APDUs in one transaction, so
 * that no other program's transaction selects another file in between:
 * SELECT MF, SELECT EF 2F00, READ BINARY. Every error path ends the
 * transaction and disconnects, in that order.
 *
 * usage: transaction DRIVE      e.g. transaction E: */
#include <stdio.h>

#include <briq.h>

/* Sends one APDU; BRIQ_OK only when the card answers SW 9000 (a status word
 * other than 9000 is reported and given as BRIQ_ERR_FAILED). */
static int32_t Send(BRIQ_HANDLE handle, const char* what, const uint8_t* apdu, uint32_t length,
                    uint8_t* data, uint32_t* dataLength) {
    uint32_t statusWord = 0;
    int32_t rc =
        BRIQTransmit(handle, apdu, length, BRIQ_MODE_NORMAL, data, dataLength, &statusWord);
    if (rc != BRIQ_OK) {
        printf("%s: %s (0x%08X)\n", what, BRIQDescribeResult(rc).name, (unsigned)rc);
        return rc;
    }
    printf("%s: SW %04X\n", what, (unsigned)statusWord);
    return statusWord == 0x9000 ? BRIQ_OK : BRIQ_ERR_FAILED;
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s DRIVE\n", argv[0]);
        return 2;
    }
    static const uint8_t kSelectMf[] = {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x3F, 0x00};
    static const uint8_t kSelectEf[] = {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x2F, 0x00};
    static const uint8_t kReadBinary[] = {0x00, 0xB0, 0x00, 0x00, 0x13};
    uint8_t data[8704]; /* room for any answer */
    uint32_t length = 0;

    BRIQ_HANDLE handle = NULL;
    int32_t rc = BRIQConnectDev(argv[1], &handle);
    if (rc != BRIQ_OK) {
        printf("BRIQConnectDev(%s): %s (0x%08X)\n", argv[1], BRIQDescribeResult(rc).name,
               (unsigned)rc);
        return 1; /* nothing to clean up */
    }
    /* Waits while another thread or process holds the drive's transaction. */
    rc = BRIQBeginTransaction(handle);
    if (rc != BRIQ_OK) {
        printf("BRIQBeginTransaction: %s (0x%08X)\n", BRIQDescribeResult(rc).name, (unsigned)rc);
        goto disconnect;
    }
    length = sizeof data;
    if ((rc = Send(handle, "SELECT MF", kSelectMf, sizeof kSelectMf, data, &length)) != BRIQ_OK) {
        goto end;
    }
    length = sizeof data;
    if ((rc = Send(handle, "SELECT EF", kSelectEf, sizeof kSelectEf, data, &length)) != BRIQ_OK) {
        goto end;
    }
    length = sizeof data;
    rc = Send(handle, "READ BINARY", kReadBinary, sizeof kReadBinary, data, &length);
    if (rc == BRIQ_OK) {
        printf("read %u bytes: \"%.*s\"\n", (unsigned)length, (int)length, (const char*)data);
    }

end:
    /* On the thread that began it; other threads would get Win32 error 288. */
    if (BRIQEndTransaction(handle) != BRIQ_OK) {
        printf("BRIQEndTransaction failed\n");
    }
disconnect:
    /* Also ends a transaction still open, but say what you mean. */
    if (BRIQDisconnectDev(handle) != BRIQ_OK) {
        printf("BRIQDisconnectDev failed\n");
    }
    return rc == BRIQ_OK ? 0 : 1;
}
