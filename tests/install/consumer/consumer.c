// SPDX-License-Identifier: BSD-3-Clause
/* A program of a library user, built against an installed copy only: connects
 * to the card in the drive given, prints its IO type, asks it for a challenge
 * and disconnects. Exit 0 only when the card answers 90 00 with 8 bytes. */
#include <stdio.h>

#include <briq.h>

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s DRIVE\n", argv[0]);
        return 2;
    }
    BRIQ_HANDLE handle = NULL;
    int32_t rc = BRIQConnectDev(argv[1], &handle);
    if (rc != BRIQ_OK) {
        fprintf(stderr, "BRIQConnectDev(%s): 0x%08X\n", argv[1], (unsigned)rc);
        return 1;
    }
    uint32_t ioType = 0;
    rc = BRIQGetSCIOType(handle, &ioType);
    printf("%s IO type 0x%X (0x%08X)\n", argv[1], (unsigned)ioType, (unsigned)rc);

    static const uint8_t kGetChallenge[] = {0x00, 0x84, 0x00, 0x00, 0x08};
    uint8_t answer[64];
    uint32_t length = sizeof answer;
    uint32_t statusWord = 0;
    int32_t sent = BRIQTransmit(handle, kGetChallenge, sizeof kGetChallenge, BRIQ_MODE_NORMAL,
                                answer, &length, &statusWord);
    printf("GET CHALLENGE: 0x%08X, %u bytes, SW %04X\n", (unsigned)sent, (unsigned)length,
           (unsigned)statusWord);
    int32_t closed = BRIQDisconnectDev(handle);
    return rc == BRIQ_OK && sent == BRIQ_OK && statusWord == 0x9000 && length == 8 &&
                   closed == BRIQ_OK
               ? 0
               : 1;
}
