// SPDX-License-Identifier: BSD-3-Clause
/* Connects to the card of a drive and sends one APDU (GET CHALLENGE for 8
 * bytes), showing the buffer-size rules of the transmit exports.
 *
 * usage: send_apdu DRIVE        e.g. send_apdu E:
 *
 * - The longest APDU depends on the card's IO type (BRIQGetSCIOType) and,
 *   for type 4, on its variant, which no export gives: every type-4 card
 *   takes 4092 bytes, a variant-0x20 card 8704, and a card that cannot take
 *   an APDU refuses it with BRIQ_ERR_INVALID_PARAMETER before sending it.
 * - A buffer of 8704 bytes holds any answer of any IO type.
 * - A null response buffer only asks for the length, but the APDU is still
 *   sent: the card executes it and its answer is lost. A buffer that is too
 *   small gives BRIQ_ERR_BUFFER_TOO_SMALL with the length needed, and the
 *   answer is lost too. So give a large enough buffer at once. */
#include <stdio.h>

#include <briq.h>

#define MAX_RESPONSE 8704

/* The longest APDU every card of the family takes. */
static uint32_t LongestApdu(uint32_t ioType) {
    switch (ioType) {
        case 2:
        case 3:
            return 477;
        case 4:
            return 4092;
        default:
            return 480; /* type 1, and a card whose type is not known yet */
    }
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s DRIVE\n", argv[0]);
        return 2;
    }
    BRIQ_HANDLE handle = NULL;
    int32_t rc = BRIQConnectDev(argv[1], &handle);
    if (rc != BRIQ_OK) {
        fprintf(stderr, "BRIQConnectDev(%s): %s (0x%08X)\n", argv[1], BRIQDescribeResult(rc).name,
                (unsigned)rc);
        return 1;
    }
    uint32_t ioType = 0;
    BRIQGetSCIOType(handle, &ioType);
    printf("%s IO type %u, APDUs up to %u bytes%s\n", argv[1], (unsigned)ioType,
           (unsigned)LongestApdu(ioType),
           ioType == 4 ? " (up to 8704 if the card is of variant 0x20)" : "");

    static const uint8_t kGetChallenge[] = {0x00, 0x84, 0x00, 0x00, 0x08};
    uint32_t statusWord = 0;

    /* Too small on purpose: the length needed comes back, the answer not. */
    uint8_t small[4];
    uint32_t length = sizeof small;
    rc = BRIQTransmit(handle, kGetChallenge, sizeof kGetChallenge, BRIQ_MODE_NORMAL, small, &length,
                      &statusWord);
    printf("4-byte buffer: %s, %u bytes needed, SW %04X\n", BRIQDescribeResult(rc).name,
           (unsigned)length, (unsigned)statusWord);

    /* The way to do it: one call with room for any answer. */
    static uint8_t response[MAX_RESPONSE];
    length = sizeof response;
    rc = BRIQTransmit(handle, kGetChallenge, sizeof kGetChallenge, BRIQ_MODE_NORMAL, response,
                      &length, &statusWord);
    if (rc == BRIQ_OK) {
        printf("GET CHALLENGE: %u bytes, SW %04X\n", (unsigned)length, (unsigned)statusWord);
        for (uint32_t i = 0; i < length; ++i) {
            printf("%02X%s", response[i], i + 1 < length ? " " : "\n");
        }
    } else if (BRIQ_IS_CARD_STATUS(rc)) {
        printf("GET CHALLENGE: controller status 0x%02X\n", (unsigned)(rc & 0xFF));
    } else {
        printf("GET CHALLENGE: %s (0x%08X)\n", BRIQDescribeResult(rc).name, (unsigned)rc);
    }
    int32_t closed = BRIQDisconnectDev(handle);
    return rc == BRIQ_OK && statusWord == 0x9000 && closed == BRIQ_OK ? 0 : 1;
}
