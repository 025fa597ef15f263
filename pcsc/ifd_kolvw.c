// SPDX-License-Identifier: BSD-3-Clause
/*
 * A pcsc-lite reader driver (IFD handler): each configured drive is one
 * reader with one slot, and DEVICENAME "auto" one reader whose slots follow
 * the cards of every other drive; cards are reached through the public
 * library interface only.
 * This file holds the entry points alone, in the order of ifdhandler.h; each
 * checks pcscd's arguments and calls the parts that do the work:
 *   device_name.c  the reader's configuration from DEVICENAME or CHANNELID;
 *   readers.c      the reader table and its locking;
 *   events.c       following the card: probe, back-off, polling, presence;
 *   card.c         the card: results, power, APDUs, capabilities;
 *   log.c          the log, through pcscd's.
 *
 * IFDHICCPresence answers from what the drive's events said. With pcscd's
 * polling function it never reaches the card; without one (older pcscd) it
 * follows the events itself, and a card that arrived is then connected, which
 * probes it, on a thread of the driver's own so that the answer never waits.
 */
#include <stdlib.h>
#include <string.h>

#include <ifdhandler.h>
#include <reader.h>

#include "card.h"
#include "device_name.h"
#include "events.h"
#include "log.h"
#include "readers.h"

_Static_assert(KOLVW_ATR_MAX == MAX_ATR_SIZE, "the configured ATR fits PC/SC's");

RESPONSECODE IFDHCreateChannelByName(DWORD Lun, LPSTR DeviceName) {
    struct reader_config config;
    if (DeviceName == NULL || strlen(DeviceName) > UINT32_MAX) {
        return IFD_COMMUNICATION_ERROR;
    }
    if (!config_from_device_name(DeviceName, (uint32_t)strlen(DeviceName), &config)) {
        kolvw_log(KOLVW_LOG_ERROR, "reader %lX: DEVICENAME \"%s\" refused: %s", (unsigned long)Lun,
                  DeviceName, config.refusal);
        return IFD_COMMUNICATION_ERROR;
    }
    return open_reader(Lun, &config);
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

RESPONSECODE IFDHCreateChannel(DWORD Lun, DWORD Channel) {
    struct reader_config config;
    if (!config_from_channel(Channel, getenv("BRIQ_IFD_DRIVE"), &config)) {
        kolvw_log(KOLVW_LOG_ERROR, "reader %lX: CHANNELID %lu refused: %s", (unsigned long)Lun,
                  (unsigned long)Channel, config.refusal);
        return IFD_COMMUNICATION_ERROR;
    }
    return open_reader(Lun, &config);
}

RESPONSECODE IFDHCloseChannel(DWORD Lun) {
    return close_reader(Lun);
}

RESPONSECODE IFDHGetCapabilities(DWORD Lun, DWORD Tag, PDWORD Length, PUCHAR Value) {
    RESPONSECODE result;
    if (Length == NULL || Value == NULL) {
        return IFD_COMMUNICATION_ERROR;
    }
    if (driver_capability(Tag, Length, Value, &result)) {
        return result;
    }
    struct reader* r = find_reader(Lun);
    if (r == NULL || !reader_lock(r, Lun)) {
        return IFD_COMMUNICATION_ERROR;
    }
    result = card_capability(r, Tag, Length, Value);
    reader_unlock(r);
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
    struct reader* r = find_reader(Lun);
    if (r == NULL || !reader_lock(r, Lun)) {
        return IFD_COMMUNICATION_ERROR;
    }
    reader_state(r)->protocol = Protocol;
    reader_unlock(r);
    return IFD_SUCCESS;
}

RESPONSECODE IFDHPowerICC(DWORD Lun, DWORD Action, PUCHAR Atr, PDWORD AtrLength) {
    if (Atr == NULL || AtrLength == NULL) {
        return IFD_COMMUNICATION_ERROR;
    }
    *AtrLength = 0;
    struct reader* r = find_reader(Lun);
    if (r == NULL || !reader_lock(r, Lun)) {
        return IFD_COMMUNICATION_ERROR;
    }
    RESPONSECODE result = card_power(r, Action, Atr, AtrLength);
    reader_unlock(r);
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
    struct reader* r = find_reader(Lun);
    if (r == NULL || !reader_lock(r, Lun)) {
        return IFD_COMMUNICATION_ERROR;
    }
    *RxLength = capacity;
    RESPONSECODE result = card_transmit(r, TxBuffer, TxLength, RxBuffer, RxLength);
    if (RecvPci != NULL) {
        RecvPci->Protocol = SendPci.Protocol;
        RecvPci->Length = sizeof *RecvPci;
    }
    reader_unlock(r);
    return result;
}

RESPONSECODE IFDHICCPresence(DWORD Lun) {
    return events_presence(Lun);
}
