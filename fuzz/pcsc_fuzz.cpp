// SPDX-License-Identifier: BSD-3-Clause
// The PC/SC driver's transmit entry as pcscd calls it, with arbitrary APDUs,
// lengths and buffer sizes, on simulated cards of every IO type. Input: the
// reader, the protocol, the receive capacity, then the APDU. An answer is
// delivered only as success, at least the status word long and within the
// capacity; the receive buffer is exactly that large. The simulated card's
// echo instruction tells what the card said: a short echo answered 90 00
// carries the command's data back unchanged.
#include <stdint.h>
#include <string.h>
#include <time.h>

#include <vector>

extern "C" {
#include <ifdhandler.h>
}

#include "sim_cards.h"

namespace {

constexpr DWORD kLunStep = 1u << 16;  // the reader part of a Lun
constexpr DWORD kMaxCapacity = 9000;  // above the longest answer of any IO type

int g_readers = 0;
const timespec kProbeWait = {0, 5000000};

// 80 10 00 00 Lc data, Lc from 1 to 255, nothing behind.
bool IsShortEcho(const std::vector<UCHAR>& apdu) {
    return apdu.size() > 5 && apdu[0] == 0x80 && apdu[1] == 0x10 && apdu[4] != 0 &&
           apdu.size() == 5u + apdu[4];
}

void PowerUp(DWORD lun) {
    UCHAR atr[MAX_ATR_SIZE];
    DWORD length = sizeof atr;
    IFDHPowerICC(lun, IFD_POWER_UP, atr, &length);
}

// A reader's probe runs on a thread of the driver's own: waits (2 s at most)
// for it as a pcscd without a polling function does, through presence alone.
bool AwaitCard(DWORD lun) {
    for (int i = 0; i < 400; ++i) {
        if (IFDHICCPresence(lun) == IFD_ICC_PRESENT) {
            return true;
        }
        nanosleep(&kProbeWait, nullptr);
    }
    return false;
}

bool Start() {
    if (!FuzzAttachCards()) {
        return false;
    }
    for (int i = 0; i < FuzzCardKinds(); ++i) {
        char drive[3] = {static_cast<char>('D' + i), ':', '\0'};
        DWORD lun = static_cast<DWORD>(i) * kLunStep;
        if (IFDHCreateChannelByName(lun, drive) != IFD_SUCCESS || !AwaitCard(lun)) {
            return false;
        }
        PowerUp(lun);
    }
    g_readers = FuzzCardKinds();
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (g_readers == 0 && !Start()) {
        __builtin_trap();
    }
    if (size < 4) {
        return 0;
    }
    DWORD lun = static_cast<DWORD>(data[0] % g_readers) * kLunStep;
    SCARD_IO_HEADER send = {static_cast<DWORD>(data[1] & 3), sizeof(SCARD_IO_HEADER)};
    DWORD capacity = static_cast<DWORD>(data[2] | data[3] << 8) % (kMaxCapacity + 1);
    std::vector<UCHAR> tx(data + 4, data + size);
    std::vector<UCHAR> rx(capacity);
    DWORD rxLength = capacity;
    SCARD_IO_HEADER received = {0, 0};
    // Buffers as pcscd hands them; an empty vector stands for a null one.
    RESPONSECODE rc = IFDHTransmitToICC(lun, send, tx.empty() ? nullptr : tx.data(),
                                        static_cast<DWORD>(tx.size()),
                                        rx.empty() ? nullptr : rx.data(), &rxLength, &received);
    if (rc == IFD_SUCCESS) {
        if (rxLength < 2 || rxLength > capacity) {
            __builtin_trap();
        }
        if (IsShortEcho(tx) && rx[rxLength - 2] == 0x90 && rx[rxLength - 1] == 0x00 &&
            (rxLength - 2 != tx[4] || memcmp(rx.data(), tx.data() + 5, tx[4]) != 0)) {
            __builtin_trap();
        }
    } else if (rc != IFD_ERROR_INSUFFICIENT_BUFFER && rxLength != 0) {
        __builtin_trap();  // a failure delivers nothing (a short buffer may be told the size)
    }
    if (rc == IFD_ICC_NOT_PRESENT || rc == IFD_COMMUNICATION_ERROR) {
        // As pcscd would: it sees the card absent once, then, once the card
        // is found again, powers it up, so that later inputs reach the card.
        IFDHICCPresence(lun);
        AwaitCard(lun);
        PowerUp(lun);
    }
    FuzzForgetHistory();
    return 0;
}
