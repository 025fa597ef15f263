#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# A private pcscd with the driver serving E: and F: (see private_pcscd.sh),
# used by opensc-tool, pcsc_scan and pyscard.
# Usage: [READER_CONF=FILE] pcscd_clients.sh DRIVER [PRELOAD]   (PRELOAD: sanitizer runtime)
set -u
driver=$1
preload=${2:-}
here=$(cd "$(dirname "$0")" && pwd)
python=/usr/bin/python3
. "$here/private_pcscd.sh"
require_private_pcscd pcscd opensc-tool pcsc_scan unshare
require_pyscard "$python"

dir=$CARDS_DIR/pcscd
trap stop_pcscd EXIT
trap 'exit 1' INT TERM

# With --color, pcscd marks error-level lines with this colour.
error_colour=$(printf '\033\[35m')

start_pcscd "$dir" "$driver" "$preload" --debug --apdu --color

# Both readers up with a card in each.
readers=
for _ in $(seq 100); do
    readers=$(timeout 10 opensc-tool -l 2>&1)
    [ "$(grep -cE '^[0-9]+ +Yes +KOLV_W [EF] ' <<<"$readers")" = 2 ] && break
    kill -0 "$pcscd_pid" 2>/dev/null || break
    sleep 0.1
done
echo "$readers"
grep -qE '^0 +Yes +KOLV_W E ' <<<"$readers" || fail "opensc-tool -l: reader 0 is not E: with a card"
grep -qE '^1 +Yes +KOLV_W F ' <<<"$readers" || fail "opensc-tool -l: reader 1 is not F: with a card"

scan=$(timeout 10 pcsc_scan -r 2>&1)
echo "$scan"
grep -q '^0: KOLV_W E ' <<<"$scan" && grep -q '^1: KOLV_W F ' <<<"$scan" ||
    fail "pcsc_scan -r does not list both readers"

# ATRs: E:'s card gives its own, F:'s (no answer to a warm reset) the fixed one.
atr0=$(timeout 10 opensc-tool -r 0 -a 2>&1)
atr1=$(timeout 10 opensc-tool -r 1 -a 2>&1)
echo "reader 0 ATR: $atr0"
echo "reader 1 ATR: $atr1"
grep -qE '^3b(:[0-9a-f]{2})+$' <<<"$atr0" && [ "$atr0" != "3b:85:01:4b:4f:4c:56:57:cd" ] ||
    fail "opensc-tool -a on E: gives '$atr0'"
[ "$atr1" = "3b:85:01:4b:4f:4c:56:57:cd" ] || fail "opensc-tool -a on F: gives '$atr1'"

for r in 0 1; do
    out=$(timeout 20 opensc-tool -r $r -s "00 A4 04 00 08 F0 4B 4F 4C 56 53 49 4D" \
        -s "00 84 00 00 08" 2>&1)
    echo "$out"
    [ "$(grep -c 'Received (SW1=0x90, SW2=0x00)' <<<"$out")" = 2 ] ||
        fail "opensc-tool -s on reader $r: not two 90 00 answers"
done

timeout 60 "$python" "$here/pyscard_check.py" || fail "pyscard checks"

# The normal session is over: pcscd has logged nothing at error level
# (the driver answers every request clients make of it).
errors=$(grep -a "$error_colour" "$dir/pcscd.log")
[ -z "$errors" ] || fail "pcscd logged errors in a normal session: $errors"

# Cards pulled and put back, watched by pcsc_scan and pyscard. A check of an
# installed reader configuration (READER_CONF) stops before: the driver is
# the same.
if [ -z "${READER_CONF:-}" ]; then
    timeout 120 pcsc_scan -n >"$dir/scan.log" 2>&1 &
    scan_pid=$!
    sleep 0.5
    timeout 120 "$python" "$here/pyscard_events.py" | tee "$dir/events.log"
    [ "${PIPESTATUS[0]}" = 0 ] || fail "pull and put back"
    sleep 0.5
    kill "$scan_pid" 2>/dev/null
    wait "$scan_pid" 2>/dev/null
    # pcsc_scan prints each reader's state after every event: one removal per
    # pull, and the card there at the end.
    for r in E F; do
        states=$(grep -a -A3 "KOLV_W $r " "$dir/scan.log" | grep -a "Card state:")
        removed=$(grep -ac "Card removed" <<<"$states")
        want=$(sed -n "s/^pulls on E: \([0-9]*\), on F: \([0-9]*\)$/\1 \2/p" "$dir/events.log")
        [ $r = E ] && want=${want% *} || want=${want#* }
        echo "pcsc_scan, reader $r: $removed removal(s), last: $(tail -n 1 <<<"$states")"
        [ "$removed" = "$want" ] || fail "pcsc_scan saw $removed removal(s) on reader $r, not $want"
        tail -n 1 <<<"$states" | grep -q "Card inserted" ||
            fail "pcsc_scan: reader $r has no card at the end"
    done
    for r in 0 1; do
        out=$(timeout 20 opensc-tool -r $r -s "00 A4 04 00 08 F0 4B 4F 4C 56 53 49 4D" 2>&1)
        grep -q 'Received (SW1=0x90, SW2=0x00)' <<<"$out" ||
            fail "opensc-tool -s on reader $r after the changes: $out"
    done
    timeout 60 "$python" "$here/pyscard_check.py" >/dev/null || fail "pyscard checks after the changes"
fi

kill -0 "$pcscd_pid" 2>/dev/null || fail "pcscd died"
stop_pcscd
finish_checks 60 "pcscd with the driver: all checks passed"
