# SPDX-License-Identifier: BSD-3-Clause
"""The PC/SC side of bench/pcsc_path.sh: GET CHALLENGE through pcscd.

pcsc_path.py wait: returns once the three readers have a card.
pcsc_path.py LETTER APDUS PCSCD_PID: connects to reader KOLV_W LETTER, sends
APDUS GET CHALLENGE and prints the microseconds per APDU and the share of one
processor that pcscd used meanwhile.
"""
import os
import sys
import time

from smartcard.scard import (SCARD_PCI_T1, SCARD_PROTOCOL_T1, SCARD_S_SUCCESS, SCARD_SCOPE_USER,
                             SCARD_SHARE_SHARED, SCARD_STATE_PRESENT, SCARD_STATE_UNAWARE,
                             SCARD_UNPOWER_CARD, SCardConnect, SCardDisconnect,
                             SCardEstablishContext, SCardGetStatusChange, SCardListReaders,
                             SCardReleaseContext, SCardTransmit)

GET_CHALLENGE = [0x00, 0x84, 0x00, 0x00, 0x08]


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def readers(context):
    hresult, names = SCardListReaders(context, [])
    if hresult != SCARD_S_SUCCESS:
        return {}
    return {n.split()[1]: n for n in names if n.startswith("KOLV_W ")}  # E, F and null


def wait(context):
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        found = readers(context)
        if sorted(found) == ["E", "F", "null"]:
            hresult, states = SCardGetStatusChange(
                context, 0, [(name, SCARD_STATE_UNAWARE) for name in found.values()])
            if hresult == SCARD_S_SUCCESS and all(s[1] & SCARD_STATE_PRESENT for s in states):
                return 0
        time.sleep(0.1)
    print("the readers did not come up with their cards", file=sys.stderr)
    return 1


def measure(context, letter, apdus, pcscd_pid):
    hresult, card, _ = SCardConnect(context, readers(context)[letter], SCARD_SHARE_SHARED,
                                    SCARD_PROTOCOL_T1)
    if hresult != SCARD_S_SUCCESS:
        print("cannot connect to %s: 0x%08X" % (letter, hresult), file=sys.stderr)
        return 1
    SCardTransmit(card, SCARD_PCI_T1, GET_CHALLENGE)  # the first exchange wakes everything up
    cpu = cpu_seconds(pcscd_pid)
    start = time.perf_counter()
    for _ in range(apdus):
        hresult, response = SCardTransmit(card, SCARD_PCI_T1, GET_CHALLENGE)
        if hresult != SCARD_S_SUCCESS or len(response) != 10 or response[-2:] != [0x90, 0x00]:
            print("GET CHALLENGE on %s failed: 0x%08X" % (letter, hresult), file=sys.stderr)
            return 1
    elapsed = time.perf_counter() - start
    cpu = cpu_seconds(pcscd_pid) - cpu
    SCardDisconnect(card, SCARD_UNPOWER_CARD)
    print("%.1f %.0f" % (elapsed / apdus * 1e6, cpu / elapsed * 100))
    return 0


def main():
    for _ in range(100):  # pcscd may still be starting
        hresult, context = SCardEstablishContext(SCARD_SCOPE_USER)
        if hresult == SCARD_S_SUCCESS:
            break
        time.sleep(0.1)
    if hresult != SCARD_S_SUCCESS:
        print("no pcscd: 0x%08X" % hresult, file=sys.stderr)
        return 1
    try:
        if sys.argv[1] == "wait":
            return wait(context)
        return measure(context, sys.argv[1], int(sys.argv[2]), int(sys.argv[3]))
    finally:
        SCardReleaseContext(context)


if __name__ == "__main__":
    sys.exit(main())
