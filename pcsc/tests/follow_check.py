# SPDX-License-Identifier: BSD-3-Clause
"""pyscard against a private pcscd whose one reader follows the cards.

Usage: follow_check.py CARDS MAX_INSERTION_MS

The cards of E: and F: are there from the start. Cards of IO types 1, 4 and
4/0x20 are put into drives no reader was configured for, one after another,
each timed from its drive's appearance until a client sees it powered; the
earlier cards stay. Types 1 and 4 are bound by MAX_INSERTION_MS; 4/0x20 is
reported only: its first connection primes the card (11 commands, each read
after the probe's 20 ms pause), about 250 ms in the library alone. A card's selection is gone after a power-down and up and
after a reset. A VERIFY goes to the log with its PIN masked (checked by the
caller). A pulled card leaves its slot alone.
"""
import subprocess
import sys
import time

from smartcard.scard import (
    SCARD_PROTOCOL_T1,
    SCARD_RESET_CARD,
    SCARD_S_SUCCESS,
    SCARD_SCOPE_USER,
    SCARD_SHARE_SHARED,
    SCARD_STATE_CHANGED,
    SCARD_STATE_PRESENT,
    SCARD_STATE_UNAWARE,
    SCARD_UNPOWER_CARD,
    SCARD_LEAVE_CARD,
    SCardConnect,
    SCardDisconnect,
    SCardEstablishContext,
    SCardGetStatusChange,
    SCardListReaders,
    SCardReconnect,
    SCardTransmit,
)

SELECT_APPLET = [0x00, 0xA4, 0x04, 0x00, 0x08, 0xF0, 0x4B, 0x4F, 0x4C, 0x56, 0x53, 0x49, 0x4D]
SELECT_EF = [0x00, 0xA4, 0x00, 0x0C, 0x02, 0x01, 0x01]
READ_BINARY = [0x00, 0xB0, 0x00, 0x00, 0x01]
VERIFY = [0x00, 0x20, 0x00, 0x81, 0x06, 0x39, 0x38, 0x37, 0x36, 0x35, 0x34]

cards_sh, max_ms = sys.argv[1], int(sys.argv[2])
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL:", what)


# pcscd may still be starting: its readers, waited for.
names = []
deadline = time.monotonic() + 10
while len(names) < 8 and time.monotonic() < deadline:
    rv, context = SCardEstablishContext(SCARD_SCOPE_USER)
    if rv == SCARD_S_SUCCESS:
        rv, names = SCardListReaders(context, [])
        names = names if rv == SCARD_S_SUCCESS else []
    if len(names) < 8:
        time.sleep(0.1)
check(len(names) == 8, "slots: %s" % (names,))
print("readers:", ", ".join(names))


def states(current=None):
    """The readers' states (name, state, ATR), after waiting up to 100 ms
    for a change from current."""
    if current is None:
        wanted = [(name, SCARD_STATE_UNAWARE) for name in names]
    else:
        wanted = [(name, state & ~SCARD_STATE_CHANGED) for name, state, _ in current]
    rv, now = SCardGetStatusChange(context, 100, wanted)
    if rv != SCARD_S_SUCCESS:
        return current or [(name, 0, []) for name in names]
    return list(now)


def with_card(current):
    return {name for name, state, atr in current if state & SCARD_STATE_PRESENT and atr}


def wait_for(count, timeout_s=10.0):
    """Waits until count slots show a card with its ATR; their names."""
    deadline = time.monotonic() + timeout_s
    current = states()
    while len(with_card(current)) != count and time.monotonic() < deadline:
        current = states(current)
    return with_card(current)


held = wait_for(2)
check(len(held) == 2, "E: and F: cards at the start: %d slots" % len(held))

# Each new card is timed from the moment its drive exists.
timings = []
for letter, keys, label, bound in [
    ("g", ["io-type=1"], "1", max_ms),
    ("h", ["io-type=4"], "4", max_ms),
    ("i", ["io-type=4", "variant=0x20"], "4/0x20", None),
]:
    before = with_card(states())
    subprocess.run([cards_sh, "start", letter] + keys, check=True)
    start = time.monotonic()
    current = states()
    while len(with_card(current)) <= len(before) and time.monotonic() - start < 10:
        current = states(current)
    took_ms = (time.monotonic() - start) * 1000
    arrived = with_card(current) - before
    check(len(arrived) == 1 and before <= with_card(current),
          "%s: %d new slot(s) with a card, the earlier ones kept" % (label, len(arrived)))
    print("insertion of IO type %s into %s: in %s after %.0f ms"
          % (label, letter.upper(), ", ".join(arrived), took_ms))
    timings.append((label, took_ms, arrived))
    if bound is not None:
        check(took_ms <= bound, "IO type %s took %.0f ms (bound %d ms)" % (label, took_ms, bound))


def transmit(card, apdu):
    rv, answer = SCardTransmit(card, SCARD_PROTOCOL_T1, apdu)
    return answer if rv == SCARD_S_SUCCESS else []


def status_word(answer):
    return answer[-2] << 8 | answer[-1] if len(answer) >= 2 else 0


# A selection made in one session is gone after a power-down and up, and
# after a reset: on the type-1 and the type-4/0x20 card.
for label, _, arrived in timings[0::2]:
    for action, action_name in [(SCARD_UNPOWER_CARD, "power down and up"),
                                (SCARD_RESET_CARD, "reset")]:
        name = next(iter(arrived), None)
        if name is None:
            continue
        rv, card, protocol = SCardConnect(context, name, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1)
        check(rv == SCARD_S_SUCCESS, "%s: connect" % name)
        if rv != SCARD_S_SUCCESS:
            continue
        check(status_word(transmit(card, SELECT_APPLET)) == 0x9000, "%s: select" % label)
        check(status_word(transmit(card, SELECT_EF)) == 0x9000, "%s: select EF" % label)
        check(status_word(transmit(card, READ_BINARY)) == 0x9000, "%s: read" % label)
        rv, protocol = SCardReconnect(card, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, action)
        check(rv == SCARD_S_SUCCESS, "%s: %s" % (label, action_name))
        sw = status_word(transmit(card, READ_BINARY))
        check(sw == 0x6986, "IO type %s: READ BINARY %04X after %s" % (label, sw, action_name))
        if action == SCARD_RESET_CARD:
            transmit(card, VERIFY)  # its PIN never reaches the log
        SCardDisconnect(card, SCARD_LEAVE_CARD)
print("selection gone after a power down and up and after a reset")

# G:'s card pulled: one card fewer, the others stay where they were.
before = wait_for(5)
subprocess.run([cards_sh, "stop", "g"], check=True)
after = wait_for(4)
check(len(after) == 4 and after <= before, "G: pulled: %d cards, %s" % (len(after), after))

if failures:
    print("%d failure(s)" % len(failures))
    sys.exit(1)
print("the reader follows the cards")
