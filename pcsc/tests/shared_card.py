# SPDX-License-Identifier: BSD-3-Clause
"""One side of several that use one simulated card at once, each with echo
APDUs of random data (80 10 00 00 10 DATA 00, answered DATA 90 00) whose
answers it checks.

  shared_card.py pcsc READER SECONDS            through pcscd (pyscard)
  shared_card.py briqctl DRIVE SECONDS CMD...   briqctl runs of 20 APDUs each
  shared_card.py hold LIBRARY DRIVE             connect, begin a transaction,
                                                print "held", sleep
  shared_card.py begin LIBRARY DRIVE            connect, print "connected",
                                                begin a transaction, print
                                                "began RC"

The first two print one line: SIDE: N exchanges, F failed, W wrong
(a failed briqctl run counts as one failure)."""
import ctypes
import random
import subprocess
import sys
import time

PER_RUN = 20


def echo_apdu(rng):
    data = [rng.randrange(256) for _ in range(16)]
    return [0x80, 0x10, 0x00, 0x00, 0x10] + data + [0x00], data


def side_pcsc(reader_name, seconds):
    from smartcard.Exceptions import NoCardException
    from smartcard.System import readers

    rng = random.Random()
    matching = [r for r in readers() if str(r).startswith(reader_name)]
    if not matching:
        print("pcsc %s: no such reader" % reader_name)
        return 1
    conn = matching[0].createConnection()
    # The driver finds the card on a probe of its own after pcscd starts.
    found_by = time.monotonic() + 10
    while True:
        try:
            conn.connect()
            break
        except NoCardException:
            if time.monotonic() > found_by:
                raise
            time.sleep(0.05)
    done = failed = wrong = 0
    errors = {}
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        apdu, data = echo_apdu(rng)
        done += 1
        try:
            answer, sw1, sw2 = conn.transmit(apdu)
        except Exception as error:  # the exchange failed: pyscard raises
            failed += 1
            errors[str(error)] = errors.get(str(error), 0) + 1
            continue
        if (sw1, sw2) != (0x90, 0x00):
            failed += 1
            errors["%02X %02X" % (sw1, sw2)] = errors.get("%02X %02X" % (sw1, sw2), 0) + 1
        elif answer != data:
            wrong += 1
    print("pcsc %s: %d exchanges, %d failed, %d wrong %s" % (reader_name, done, failed, wrong,
                                                             errors or ""))
    return 0


def side_briqctl(drive, seconds, command):
    rng = random.Random()
    done = failed = wrong = runs = 0
    errors = {}
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        expected = []
        script = []
        for _ in range(PER_RUN):
            apdu, data = echo_apdu(rng)
            script.append(" ".join("%02X" % b for b in apdu))
            expected.append(" ".join("%02X" % b for b in data) + " 90 00")
        run = subprocess.run(command + ["-d", drive, "-f", "-"], input="\n".join(script) + "\n",
                             capture_output=True, text=True, timeout=60)
        runs += 1
        answers = [line[2:].split(" : ")[0] for line in run.stdout.splitlines()
                   if line.startswith("< ")]
        done += len(answers)
        wrong += sum(1 for got, want in zip(answers, expected) if got != want)
        if run.returncode != 0 or len(answers) != PER_RUN:
            failed += 1
            said = run.stderr.strip().splitlines()[-1:] or ["exit %d" % run.returncode]
            errors[said[0]] = errors.get(said[0], 0) + 1
    print("briqctl %s: %d exchanges in %d runs, %d failed, %d wrong %s" %
          (drive, done, runs, failed, wrong, errors or ""))
    return 0


def connect(library, drive):
    lib = ctypes.CDLL(library)
    handle = ctypes.c_void_p()
    rc = lib.BRIQConnectDev(drive.encode(), ctypes.byref(handle))
    if rc != 0:
        print("connect %d" % rc, flush=True)
        sys.exit(1)
    return lib, handle


def side_hold(library, drive):
    lib, handle = connect(library, drive)
    print("held %d" % lib.BRIQBeginTransaction(handle), flush=True)
    time.sleep(120)
    return 0


def side_begin(library, drive):
    lib, handle = connect(library, drive)
    print("connected", flush=True)
    rc = lib.BRIQBeginTransaction(handle)
    print("began %d" % rc, flush=True)
    lib.BRIQEndTransaction(handle)
    lib.BRIQDisconnectDev(handle)
    return 0


def main(argv):
    side = argv[1]
    if side == "pcsc":
        return side_pcsc(argv[2], float(argv[3]))
    if side == "briqctl":
        return side_briqctl(argv[2], float(argv[3]), argv[4:])
    if side == "hold":
        return side_hold(argv[2], argv[3])
    if side == "begin":
        return side_begin(argv[2], argv[3])
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
