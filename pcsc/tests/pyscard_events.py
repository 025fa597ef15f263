# SPDX-License-Identifier: BSD-3-Clause
"""Cards pulled and put back under the private pcscd, watched through pyscard.

Each way a card can go (medium reported absent, drive-map entry removed,
simulator killed and restarted, simulator dead with its mount left behind,
there with a card of another IO type, swapped for another card at once) must
show as a removal and then an insertion, the card must work again afterwards,
and a client connected across the change must get a removal error. A card
pulled while an APDU is in flight must fail that APDU with a removal error
while the other reader keeps answering. Prints how long pcscd took to see each
change (--quiet: only the figures).
"""
import os
import statistics
import subprocess
import sys
import threading
import time

from smartcard.scard import (SCARD_E_NO_SMARTCARD, SCARD_E_TIMEOUT, SCARD_LEAVE_CARD,
                             SCARD_PCI_T1, SCARD_PROTOCOL_T1, SCARD_RESET_CARD, SCARD_S_SUCCESS,
                             SCARD_SCOPE_USER, SCARD_SHARE_SHARED, SCARD_STATE_CHANGED,
                             SCARD_STATE_EMPTY, SCARD_STATE_PRESENT, SCARD_STATE_UNAWARE,
                             SCARD_W_REMOVED_CARD, SCardBeginTransaction, SCardConnect,
                             SCardDisconnect, SCardEndTransaction,
                             SCardEstablishContext, SCardGetErrorMessage,
                             SCardGetStatusChange, SCardListReaders, SCardReconnect,
                             SCardReleaseContext, SCardStatus, SCardTransmit)

FIXED_ATR = [0x3B, 0x85, 0x01, 0x4B, 0x4F, 0x4C, 0x56, 0x57, 0xCD]
SELECT_APPLET = [0x00, 0xA4, 0x04, 0x00, 0x08, 0xF0, 0x4B, 0x4F, 0x4C, 0x56, 0x53, 0x49, 0x4D]
GET_CHALLENGE = [0x00, 0x84, 0x00, 0x00, 0x08]
REMOVAL_ERRORS = (SCARD_W_REMOVED_CARD, SCARD_E_NO_SMARTCARD)
WAIT_LIMIT_S = 10.0

CARDS = os.environ["CARDS"]
MOUNT = os.environ["CARDS_MOUNT"]
DRIVE_MAP = os.environ["BRIQ_DOSDEVICES"]
ASIDE = os.path.join(os.environ["CARDS_DIR"], "aside")

failures = []
figures = []  # (way, removal seconds, insertion seconds)
pulls = {"E": 0, "F": 0}
quiet = "--quiet" in sys.argv


def say(text):
    if not quiet:
        print(text, flush=True)


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL:", what, flush=True)
    return condition


def error_text(hresult):
    return "%s (0x%08X)" % (SCardGetErrorMessage(hresult), hresult & 0xFFFFFFFF)


def control(letter, line):
    with open(os.path.join(MOUNT, letter, "control"), "w") as f:
        f.write(line)


def cards(*args):
    subprocess.run([CARDS] + list(args), check=True)


def move_drive(letter, out):
    os.makedirs(ASIDE, exist_ok=True)
    for suffix in (":", "::", ":.type", ":.fs"):
        in_map = os.path.join(DRIVE_MAP, letter + suffix)
        aside = os.path.join(ASIDE, letter + suffix)
        os.rename(in_map, aside) if out else os.rename(aside, in_map)


class Pcsc:
    def __init__(self):
        hresult, self.context = SCardEstablishContext(SCARD_SCOPE_USER)
        assert hresult == SCARD_S_SUCCESS, error_text(hresult)
        hresult, names = SCardListReaders(self.context, [])
        assert hresult == SCARD_S_SUCCESS, error_text(hresult)
        self.readers = {n.split()[1]: n for n in names if n.split()[:2] in (["KOLV_W", "E"],
                                                                             ["KOLV_W", "F"])}

    def wait(self, letter, present, since):
        """Seconds from since until pcscd reports the card present (or gone),
        or None when it does not within WAIT_LIMIT_S."""
        reader = self.readers[letter.upper()]
        known = SCARD_STATE_UNAWARE
        while True:
            left = since + WAIT_LIMIT_S - time.monotonic()
            if left <= 0:
                return None
            hresult, states = SCardGetStatusChange(self.context, int(left * 1000), [(reader, known)])
            if hresult == SCARD_E_TIMEOUT:
                return None
            if hresult != SCARD_S_SUCCESS:
                check(False, "%s: SCardGetStatusChange: %s" % (letter, error_text(hresult)))
                return None
            event = states[0][1]
            if event & (SCARD_STATE_PRESENT if present else SCARD_STATE_EMPTY):
                return time.monotonic() - since
            known = event & ~SCARD_STATE_CHANGED

    def connect(self, letter):
        hresult, card, _ = SCardConnect(self.context, self.readers[letter.upper()], SCARD_SHARE_SHARED,
                                        SCARD_PROTOCOL_T1)
        check(hresult == SCARD_S_SUCCESS, "%s: SCardConnect: %s" % (letter, error_text(hresult)))
        return card if hresult == SCARD_S_SUCCESS else None

    def close(self):
        SCardReleaseContext(self.context)


def transmit(card, apdu):
    hresult, response = SCardTransmit(card, SCARD_PCI_T1, apdu)
    return hresult, response


def works(pcsc, letter, fixed_atr, what):
    """The card answers, with the ATR of its IO type, also after a reset."""
    card = pcsc.connect(letter)
    if card is None:
        return
    hresult, _, _, _, atr = SCardStatus(card)
    check(hresult == SCARD_S_SUCCESS and (atr == FIXED_ATR) == fixed_atr,
          "%s %s: ATR %s" % (letter, what, " ".join("%02X" % b for b in atr)))
    for step in ("", " after reset"):
        hresult, response = transmit(card, SELECT_APPLET)
        check(hresult == SCARD_S_SUCCESS and response == [0x90, 0x00],
              "%s %s: select%s: %s %s" % (letter, what, step, error_text(hresult), response))
        if not step:
            hresult, _ = SCardReconnect(card, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1,
                                        SCARD_RESET_CARD)
            check(hresult == SCARD_S_SUCCESS, "%s %s: reset: %s" % (letter, what,
                                                                  error_text(hresult)))
    SCardDisconnect(card, SCARD_LEAVE_CARD)


def pull_and_put_back(pcsc, way, letter, pull, put_back, fixed_atr_after):
    say("-- %s (%s:)" % (way, letter.upper()))
    pulls[letter.upper()] += 1
    held = pcsc.connect(letter)  # a client in a transaction across the change
    if held is not None:
        hresult = SCardBeginTransaction(held)
        check(hresult == SCARD_S_SUCCESS, "%s: transaction: %s" % (way, error_text(hresult)))
    start = time.monotonic()
    pull()
    removal = pcsc.wait(letter, False, start)
    check(removal is not None, "%s: removal not seen" % way)
    start = time.monotonic()
    put_back()
    insertion = pcsc.wait(letter, True, start)
    check(insertion is not None, "%s: insertion not seen" % way)
    if removal is not None and insertion is not None:
        figures.append((way, removal, insertion))
        say("%s: removal seen after %.0f ms, insertion after %.0f ms" %
            (way, removal * 1000, insertion * 1000))
    if held is not None:
        hresult = SCardStatus(held)[0]
        check(hresult == SCARD_W_REMOVED_CARD,
              "%s: status of the old connection: %s" % (way, error_text(hresult)))
        hresult = SCardEndTransaction(held, SCARD_LEAVE_CARD)
        check(hresult == SCARD_W_REMOVED_CARD,
              "%s: end of the transaction across it: %s" % (way, error_text(hresult)))
        hresult = SCardBeginTransaction(held)
        check(hresult == SCARD_W_REMOVED_CARD,
              "%s: transaction on the old connection: %s" % (way, error_text(hresult)))
        hresult, _ = transmit(held, SELECT_APPLET)
        check(hresult in REMOVAL_ERRORS,
              "%s: APDU on the old connection: %s" % (way, error_text(hresult)))
        SCardDisconnect(held, SCARD_LEAVE_CARD)
    works(pcsc, letter.upper(), fixed_atr_after, "after " + way)


def pull_in_flight(pcsc):
    """E: is pulled while it works on an APDU; F: answers meanwhile (to another
    client: pcscd serves the requests of one context in turn)."""
    say("-- pulled during an APDU (E:)")
    pulls["E"] += 1
    card = pcsc.connect("E")
    other_client = Pcsc()
    other = other_client.connect("F")
    if card is None or other is None:
        return
    control("e", "delay-us 2000000\n")
    outcome = {}

    def exchange():
        start = time.monotonic()
        outcome["result"] = transmit(card, SELECT_APPLET)[0]
        outcome["seconds"] = time.monotonic() - start

    thread = threading.Thread(target=exchange)
    thread.start()
    time.sleep(0.3)
    start = time.monotonic()
    hresult, response = transmit(other, GET_CHALLENGE)
    other_seconds = time.monotonic() - start
    check(hresult == SCARD_S_SUCCESS and len(response) == 10,
          "F: while E: works: %s" % error_text(hresult))
    check(other_seconds < 1.0, "F: answered after %.2f s while E: worked" % other_seconds)
    control("e", "removed yes\n")
    thread.join(30)
    result = outcome.get("result")
    check(result in REMOVAL_ERRORS, "E: APDU in flight: %s" %
          (error_text(result) if result is not None else "no answer in 30 s"))
    say("APDU in flight: %s after %.0f ms; F: answered in %.1f ms meanwhile" %
        (error_text(result) if result is not None else "-", outcome.get("seconds", 0) * 1000,
         other_seconds * 1000))
    SCardDisconnect(card, SCARD_LEAVE_CARD)
    SCardDisconnect(other, SCARD_LEAVE_CARD)
    other_client.close()
    check(pcsc.wait("E", False, time.monotonic()) is not None, "in flight: removal not seen")
    start = time.monotonic()
    control("e", "delay-us 0\nremoved no\n")
    check(pcsc.wait("E", True, start) is not None, "in flight: insertion not seen")
    works(pcsc, "E", False, "after the pull in flight")


def main():
    pcsc = Pcsc()
    if not check(sorted(pcsc.readers) == ["E", "F"], "readers: %s" % sorted(pcsc.readers)):
        return 1
    rounds = int(os.environ.get("EVENT_ROUNDS", "1"))
    for _ in range(rounds):
        pull_and_put_back(pcsc, "medium absent", "e", lambda: control("e", "removed yes\n"),
                          lambda: control("e", "removed no\n"), False)
        pull_and_put_back(pcsc, "drive-map entry removed", "f", lambda: move_drive("f", True),
                          lambda: move_drive("f", False), True)
        pull_and_put_back(pcsc, "drive-map entry removed, type 1", "e",
                          lambda: move_drive("e", True), lambda: move_drive("e", False), False)
        if os.environ.get("CARDS_SHARED") == "1":
            pull_and_put_back(pcsc, "simulator killed, type-4 card put in", "e",
                              lambda: cards("kill", "e"),
                              lambda: cards("start", "e", "io-type=4", "variant=0x20"), True)
            pull_and_put_back(pcsc, "simulator killed, type-1 card put back", "e",
                              lambda: cards("kill", "e"), lambda: cards("start", "e", "io-type=1"),
                              False)
            # Nothing announces a mount whose server died: the library's look
            # at the drives finds it.
            pull_and_put_back(pcsc, "simulator died, its mount left dead", "e",
                              lambda: cards("die", "e"), lambda: cards("start", "e", "io-type=1"),
                              False)
            # Another card at once: seen as the old one's removal and the new
            # one's arrival.
            pull_and_put_back(pcsc, "card swapped for another", "e",
                              lambda: (cards("kill", "e"),
                                       cards("start", "e", "io-type=4", "variant=0x20")),
                              lambda: None, True)
            pull_and_put_back(pcsc, "card swapped back", "e",
                              lambda: (cards("kill", "e"), cards("start", "e", "io-type=1")),
                              lambda: None, False)
        else:
            print("skipped the killed simulator: the mount base is not a shared mount")
    pull_in_flight(pcsc)
    pcsc.close()
    for way in sorted({f[0] for f in figures}):
        removal = [f[1] * 1000 for f in figures if f[0] == way]
        insertion = [f[2] * 1000 for f in figures if f[0] == way]
        print("%-40s removal %4.0f ms (max %4.0f), insertion %4.0f ms (max %4.0f), %d run(s)" %
              (way, statistics.median(removal), max(removal), statistics.median(insertion),
               max(insertion), len(removal)))
    print("pulls on E: %d, on F: %d" % (pulls["E"], pulls["F"]))
    print("events: %d failure(s)" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
