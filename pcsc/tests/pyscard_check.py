# SPDX-License-Identifier: BSD-3-Clause
"""pyscard against the private pcscd: both readers, byte-exact answers."""
import sys

from smartcard.CardConnection import CardConnection
from smartcard.System import readers
from smartcard.scard import SCARD_ATTR_MAXINPUT, SCARD_ATTR_VENDOR_NAME, SCARD_RESET_CARD

FIXED_ATR = [0x3B, 0x85, 0x01, 0x4B, 0x4F, 0x4C, 0x56, 0x57, 0xCD]
SELECT_APPLET = [0x00, 0xA4, 0x04, 0x00, 0x08, 0xF0, 0x4B, 0x4F, 0x4C, 0x56, 0x53, 0x49, 0x4D]
SELECT_EF = [0x00, 0xA4, 0x00, 0x0C, 0x02, 0x01, 0x01]

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL:", what)


def valid_t1_atr(atr):
    """TS direct, T=1 offered, TCK makes T0..TCK XOR to zero."""
    x = 0
    for b in atr[1:]:
        x ^= b
    return atr[0] == 0x3B and x == 0


def exchange(conn, name, apdu, want_data=None, want_length=None):
    data, sw1, sw2 = conn.transmit(apdu)
    check((sw1, sw2) == (0x90, 0x00), "%s: %02X %02X" % (name, sw1, sw2))
    if want_data is not None:
        check(data == want_data, "%s: data differs" % name)
    if want_length is not None:
        check(len(data) == want_length, "%s: %d bytes" % (name, len(data)))
    return data


def run(reader, letter, seed):
    conn = reader.createConnection()
    conn.connect(CardConnection.T1_protocol)
    atr = conn.getATR()
    print("%s: ATR %s" % (reader, " ".join("%02X" % b for b in atr)))
    check(valid_t1_atr(atr), "%s: ATR is not a valid T=1 ATR" % letter)
    check((atr == FIXED_ATR) == (letter == "F"), "%s: unexpected ATR" % letter)
    check(conn.getProtocol() == CardConnection.T1_protocol, "%s: not T=1" % letter)
    vendor = bytes(conn.getAttrib(SCARD_ATTR_VENDOR_NAME)).rstrip(b"\0")
    check(vendor == b"KOLV_W", "%s: vendor %r" % (letter, vendor))
    # extended APDUs on F:'s type-4 card only
    longest = int.from_bytes(bytes(conn.getAttrib(SCARD_ATTR_MAXINPUT)), "little")
    check(longest == (4092 if letter == "F" else 480), "%s: longest APDU %d" % (letter, longest))

    exchange(conn, letter + " select applet", SELECT_APPLET, want_data=[])
    exchange(conn, letter + " select EF", SELECT_EF, want_data=[])
    written = [(seed + 3 * i) & 0xFF for i in range(32)]
    exchange(conn, letter + " update binary", [0x00, 0xD6, 0x00, 0x10, 32] + written, [])
    exchange(conn, letter + " read binary", [0x00, 0xB0, 0x00, 0x10, 32], want_data=written)
    exchange(conn, letter + " get challenge", [0x00, 0x84, 0x00, 0x00, 0x08], want_length=8)
    for size in (200, 255):
        payload = [(seed + 7 * i) & 0xFF for i in range(size)]
        exchange(conn, "%s echo %d" % (letter, size),
                 [0x80, 0x10, 0x00, 0x00, size] + payload + [0x00], want_data=payload)

    # A warm reset through pcscd: the card works on, with a valid ATR.
    conn.reconnect(CardConnection.T1_protocol, SCARD_RESET_CARD)
    check(valid_t1_atr(conn.getATR()), "%s: ATR after reset" % letter)
    exchange(conn, letter + " select after reset", SELECT_APPLET, want_data=[])
    exchange(conn, letter + " select EF after reset", SELECT_EF, want_data=[])
    exchange(conn, letter + " data kept", [0x00, 0xB0, 0x00, 0x10, 32], want_data=written)
    conn.disconnect()


def main():
    found = {str(r).split()[1]: r for r in readers() if str(r).startswith("KOLV_W ")}
    check(sorted(found) == ["E", "F"], "readers: %s" % sorted(found))
    for seed, letter in enumerate(sorted(found)):
        run(found[letter], letter, 0x21 + seed * 0x40)
    print("pyscard: %d failure(s)" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
