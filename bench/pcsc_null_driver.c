// SPDX-License-Identifier: BSD-3-Clause
/*
 * A reader driver that does nothing: one slot with a card that answers every
 * APDU at once with eight bytes and 90 00. bench/pcsc_path.sh measures pcscd
 * and pyscard through it, so that what the real driver adds can be told
 * apart from what the PC/SC path itself costs. Built with unused parameters
 * allowed: most entry points look at none of theirs.
 */
#include <string.h>

#include <ifdhandler.h>
#include <reader.h>

static const UCHAR kAtr[] = {0x3B, 0x80, 0x80, 0x01, 0x01};

RESPONSECODE IFDHCreateChannelByName(DWORD Lun, LPSTR DeviceName) {
    return IFD_SUCCESS;
}

RESPONSECODE IFDHCreateChannel(DWORD Lun, DWORD Channel) {
    return IFD_SUCCESS;
}

RESPONSECODE IFDHCloseChannel(DWORD Lun) {
    return IFD_SUCCESS;
}

RESPONSECODE IFDHGetCapabilities(DWORD Lun, DWORD Tag, PDWORD Length, PUCHAR Value) {
    if (Tag != TAG_IFD_SLOTS_NUMBER && Tag != TAG_IFD_THREAD_SAFE &&
        Tag != TAG_IFD_SIMULTANEOUS_ACCESS) {
        return IFD_ERROR_TAG;
    }
    if (*Length < 1) {
        return IFD_ERROR_INSUFFICIENT_BUFFER;
    }
    Value[0] = Tag == TAG_IFD_SIMULTANEOUS_ACCESS ? 16 : 1;
    *Length = 1;
    return IFD_SUCCESS;
}

RESPONSECODE IFDHSetCapabilities(DWORD Lun, DWORD Tag, DWORD Length, PUCHAR Value) {
    return IFD_ERROR_TAG;
}

RESPONSECODE IFDHSetProtocolParameters(DWORD Lun, DWORD Protocol, UCHAR Flags, UCHAR PTS1,
                                       UCHAR PTS2, UCHAR PTS3) {
    return IFD_SUCCESS;
}

RESPONSECODE IFDHPowerICC(DWORD Lun, DWORD Action, PUCHAR Atr, PDWORD AtrLength) {
    memcpy(Atr, kAtr, sizeof kAtr);
    *AtrLength = sizeof kAtr;
    return IFD_SUCCESS;
}

RESPONSECODE IFDHTransmitToICC(DWORD Lun, SCARD_IO_HEADER SendPci, PUCHAR TxBuffer, DWORD TxLength,
                               PUCHAR RxBuffer, PDWORD RxLength, PSCARD_IO_HEADER RecvPci) {
    if (*RxLength < 10) {
        return IFD_ERROR_INSUFFICIENT_BUFFER;
    }
    memset(RxBuffer, 0x5A, 8);
    RxBuffer[8] = 0x90;
    RxBuffer[9] = 0x00;
    *RxLength = 10;
    return IFD_SUCCESS;
}

RESPONSECODE IFDHControl(DWORD Lun, DWORD dwControlCode, PUCHAR TxBuffer, DWORD TxLength,
                         PUCHAR RxBuffer, DWORD RxLength, LPDWORD pdwBytesReturned) {
    *pdwBytesReturned = 0;
    return dwControlCode == CM_IOCTL_GET_FEATURE_REQUEST ? IFD_SUCCESS : IFD_ERROR_NOT_SUPPORTED;
}

RESPONSECODE IFDHICCPresence(DWORD Lun) {
    return IFD_ICC_PRESENT;
}
