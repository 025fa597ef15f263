# SPDX-License-Identifier: BSD-3-Clause
"""The PC/SC and APDU-file side of bench/cac_path.sh.

cac_replay.py extract LOG cert|sign|verify: the APDUs OpenSC's PKCS#11 module
sent (its debug log, OPENSC_DEBUG=9) for one certificate read (the second
certificate's applet: its selection up to the next selection), for one
signature after the login (the APDUs behind the PIN), or the PIN
verification itself; one APDU in hex per line.
cac_replay.py pcsc READER FILE ROUNDS [PRE]: connects to READER through
pcscd, sends the APDUs of PRE once, then those of FILE ROUNDS times, and
prints the median microseconds of one round; fails on an answer that is not
90 00, 61 XX or 6C XX.
"""
import statistics
import sys
import time


def outgoing_apdus(log):
    apdus, need, cur = [], 0, []
    for line in open(log, errors="replace"):
        if line.startswith("Outgoing APDU ("):
            need = int(line.split("(")[1].split()[0])
            cur = []
            continue
        if need:
            cur += [int(x, 16) for x in line.split()[:min(16, need - len(cur))]]
            if len(cur) >= need:
                apdus.append(bytes(cur[:need]))
                need = 0
    return apdus


def extract(log, what):
    apdus = outgoing_apdus(log)
    if what == "cert":
        start = apdus.index(bytes.fromhex("00A4040007A0000000790101"))
        end = next(i for i in range(start + 1, len(apdus)) if apdus[i][:4] == b"\x00\xa4\x04\x00")
        segment = apdus[start:end]
    else:
        verify = next(i for i, a in enumerate(apdus) if a[:5] == bytes.fromhex("0020000008"))
        segment = [apdus[verify]] if what == "verify" else apdus[verify + 1:]
    for a in segment:
        print(a.hex().upper())


def load(path):
    return [list(bytes.fromhex(line.strip())) for line in open(path) if line.strip()]


def pcsc(reader, path, rounds, pre):
    from smartcard.scard import (SCARD_PCI_T0, SCARD_PCI_T1, SCARD_PROTOCOL_T0,
                                 SCARD_PROTOCOL_T1, SCARD_S_SUCCESS, SCARD_SCOPE_USER,
                                 SCARD_SHARE_SHARED, SCARD_LEAVE_CARD, SCardConnect,
                                 SCardDisconnect, SCardEstablishContext, SCardReleaseContext,
                                 SCardTransmit)
    hresult, context = SCardEstablishContext(SCARD_SCOPE_USER)
    assert hresult == SCARD_S_SUCCESS
    hresult, card, protocol = SCardConnect(context, reader, SCARD_SHARE_SHARED,
                                           SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1)
    assert hresult == SCARD_S_SUCCESS, hresult
    pci = SCARD_PCI_T0 if protocol == SCARD_PROTOCOL_T0 else SCARD_PCI_T1

    def send(apdus):
        for apdu in apdus:
            hresult, answer = SCardTransmit(card, pci, apdu)
            if hresult != SCARD_S_SUCCESS or len(answer) < 2 or answer[-2] not in (0x90, 0x61, 0x6C):
                sys.exit("%s: %s answered %s" % (reader, bytes(apdu).hex(), bytes(answer).hex()))

    if pre:
        send(load(pre))
    apdus = load(path)
    times = []
    for _ in range(rounds):
        t0 = time.perf_counter()
        send(apdus)
        times.append((time.perf_counter() - t0) * 1e6)
    SCardDisconnect(card, SCARD_LEAVE_CARD)
    SCardReleaseContext(context)
    print("%.0f" % statistics.median(times))


if __name__ == "__main__":
    if sys.argv[1] == "extract":
        extract(sys.argv[2], sys.argv[3])
    else:
        pcsc(sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5] if len(sys.argv) > 5 else None)
