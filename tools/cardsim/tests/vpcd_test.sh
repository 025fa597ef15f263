#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# card=vpcd:PORT with our own protocol test card (vpcd_card.py) on IO type 1 and
# IO type 4 variant 0x20: APDUs and answers pass byte for byte, the cold reset
# gives the card's ATR, and a card that is missing, disconnects in the middle
# of an APDU or falls silent gives an error answer, never a hang. A card that
# speaks out of turn or gives a 40-byte ATR never gets a wrong answer passed
# off as a success, and the link stays in step for the next card. A one-byte
# APDU never reaches the card. The acceptor survives running out of
# descriptors without spinning.
# Usage: vpcd_test.sh CARDSIM BRIQCTL
set -u
cardsim=$1
briqctl=$2
here=$(cd "$(dirname "$0")" && pwd)
python=/usr/bin/python3
if [ ! -c /dev/fuse ] || ! [ -x "$python" ]; then
    echo "skipped: needs /dev/fuse and python3"
    exit 77
fi
dir=$(mktemp -d "${TMPDIR:-/tmp}/kolvw-vpcd.XXXXXX") || exit 1
export BRIQ_DOSDEVICES=$dir/map XDG_RUNTIME_DIR=$dir/locks BRIQ_SESSION=vpcd$$
mkdir -p "$dir/map" "$dir/mnt" && mkdir -m 700 "$dir/locks"
cards=()
cleanup() {
    for pid in "${cards[@]}"; do kill "$pid" 2>/dev/null; done
    [ -s "$dir/sim.pid" ] && kill "$(cat "$dir/sim.pid")" 2>/dev/null
    for _ in $(seq 50); do mountpoint -q "$dir/mnt/e" || mountpoint -q "$dir/mnt/f" || break; sleep 0.1; done
    rm -rf "$dir"
}
trap cleanup EXIT
. "$(dirname "$0")/verdict.sh"

# Two free ports, asked of the kernel.
read -r port_e port_f < <("$python" -c '
import socket
s = [socket.socket() for _ in range(2)]
for x in s: x.bind(("127.0.0.1", 0))
print(*[x.getsockname()[1] for x in s])')

timeout 30 "$cardsim" --daemon --dosdevices "$dir/map" --mount-dir "$dir/mnt" --pid-file "$dir/sim.pid" \
    --card "E:,io-type=1,card=vpcd:$port_e,card-timeout=1500" \
    --card "F:,io-type=4,variant=0x20,card=vpcd:$port_f,card-timeout=1500" || {
    echo "the card simulator did not start"
    exit 1
}

# start_card DRIVE PORT MODE: a test card connects; waits until it has.
start_card() {
    local log=$dir/card-$1.log
    "$python" "$here/vpcd_card.py" "$2" "$3" "$dir/apdus-$1.log" >"$log" 2>&1 &
    cards+=($!)
    for _ in $(seq 100); do grep -q connected "$log" && return 0; sleep 0.05; done
    fail "the $3 test card on $1 did not connect"
}
stop_cards() {
    for pid in "${cards[@]}"; do kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
    cards=()
}
briq() { timeout 20 "$briqctl" "$@" 2>&1; }

# No card connected yet: the reset fails at once with the card's error status.
out=$(briq -d E: -a)
echo "$out"
grep -q "BRIQ_ERR_CARD_STATUS+0x86" <<<"$out" ||
    fail "E: without a card: $out"

start_card E "$port_e" normal
start_card F "$port_f" normal

long=$(head -c 3000 /dev/zero | tr '\0' '\141' | od -An -tx1 -v | tr -d ' \n')
want_long=$(printf '%s' "80100000000BB8$long" | "$python" -c '
import sys; b = bytes.fromhex(sys.stdin.read()); print(" ".join("%02X" % x for x in b[::-1] + b"\x90\x00"))')
for drive in E F; do
    out=$(briq -d $drive: -a -s "00 A4 04 00 02 3F 00")
    echo "$out"
    grep -qx "< 00 3F 02 00 04 A4 00 90 00 : success" <<<"$out" ||
        fail "$drive: short APDU not passed unchanged"
    grep -qx "apdu 00a40400023f00" "$dir/apdus-$drive.log" || fail "$drive: the card saw another APDU"
done
# An extended APDU, which only type 4 carries.
out=$(briq -d F: -s "80 10 00 00 00 0B B8 $long")
[ "$(grep '^< ' <<<"$out" | sed 's/^< //; s/ : .*//')" = "$want_long" ] ||
    fail "F: 3007-byte APDU or its 3009-byte answer not passed unchanged"
grep -qx "ATR: 3B 88 80 01 00 00 00 00 00 00 00 00 00 00 09" <<<"$(briq -d E: -a)" ||
    fail "E: the cold reset does not give the card's ATR"
head -3 "$dir/apdus-E.log" | tr '\n' ' ' | grep -q "^ctl 0 ctl 1 ctl 4 " ||
    fail "E: the cold reset is not power off, power on, get ATR: $(head -3 "$dir/apdus-E.log")"

# The card drops the connection in the middle of an APDU, then falls silent:
# each time the APDU is answered 6F 00 within the time limit, and a card that
# connects again is served.
stop_cards
for mode in cut silent; do
    start_card E "$port_e" $mode
    start_card F "$port_f" $mode
    for drive in E F; do
        start=$(date +%s%N)
        out=$(briq -d $drive: -s "80 CC 00 00 01 55" -s "00 A4 04 00 02 3F 00")
        ms=$((($(date +%s%N) - start) / 1000000))
        echo "$out ($ms ms)"
        grep -qx "< 6F 00 : .*" <<<"$(grep '^< ' <<<"$out" | head -1)" ||
            fail "$drive: a $mode card does not give 6F 00"
        [ "$ms" -lt 15000 ] || fail "$drive: a $mode card held the caller $ms ms"
    done
    stop_cards
done
start_card E "$port_e" normal
grep -qx "< 00 3F 02 00 04 A4 00 90 00 : success" <<<"$(briq -d E: -a -s "00 A4 04 00 02 3F 00")" ||
    fail "E: a card that connects again is not served"

# A one-byte APDU cannot be framed (one byte is a control message). The only
# one the host sends is the type-4 recovery byte, which the controller serves
# itself; with no answer to send again it is answered 67 00, as by the
# built-in card, and the card sees nothing.
start_card F "$port_f" normal
before=$(wc -l <"$dir/apdus-F.log")
out=$(briq -d F: -a -s "37")
echo "$out"
grep -qx "< 67 00 : .*" <<<"$(grep '^< ' <<<"$out")" || fail "F: a one-byte APDU is not answered 67 00: $out"
grep -v '^ctl ' <(tail -n +$((before + 1)) "$dir/apdus-F.log") | grep . &&
    fail "F: a one-byte APDU reached the card"

# Cards that speak out of turn, and one with a 40-byte ATR: every answer is
# the right one or an error, never an unasked frame or a shifted answer, and
# a well-behaved card that connects next is served in step.
want_apdu="< 00 3F 02 00 04 A4 00 90 00 : success"
want_atr="ATR: 3B 88 80 01 00 00 00 00 00 00 00 00 00 00 09"
for mode in early chatty flood longatr; do
    stop_cards
    start_card E "$port_e" $mode
    out=$(briq -d E: -a -s "00 A4 04 00 02 3F 00" -s "00 A4 04 00 02 3F 00")
    out+=$'\n'$(briq -d E: -s "00 A4 04 00 02 3F 00")
    echo "$mode: $out"
    while read -r line; do
        [ "$line" = "$want_apdu" ] || [[ $line == "< 6F 00 : "* ]] ||
            fail "E: a $mode card gave the host '$line'"
    done < <(grep '^< ' <<<"$out")
    while read -r line; do
        [ "$line" = "$want_atr" ] || fail "E: a $mode card gave the host '$line'"
    done < <(grep '^ATR' <<<"$out")
    stop_cards
    start_card E "$port_e" normal
    out=$(briq -d E: -a -s "00 A4 04 00 02 3F 00")
    grep -qx "$want_atr" <<<"$out" && grep -qx "$want_apdu" <<<"$out" ||
        fail "E: the card after a $mode card is not served in step: $out"
done

# Descriptors run out while a card waits to connect: the acceptor neither
# spins nor dies. The daemon's soft limit is set to its lowest free
# descriptor, so that its next accept fails with EMFILE.
sim_pid=$(cat "$dir/sim.pid")
lowest=0
while [ -e "/proc/$sim_pid/fd/$lowest" ]; do lowest=$((lowest + 1)); done
cpu() { awk '{ print $14 + $15 }' "/proc/$sim_pid/stat"; }
if prlimit --pid "$sim_pid" --nofile="$lowest:" 2>/dev/null; then
    "$python" -c 'import socket, sys, time
s = socket.create_connection(("127.0.0.1", int(sys.argv[1]))); time.sleep(30)' "$port_e" &
    waiting=$!
    sleep 0.3
    before=$(cpu)
    sleep 1
    ticks=$(($(cpu) - before))
    echo "CPU while descriptors ran out: $ticks ticks in 1 s"
    [ "$ticks" -lt 25 ] || fail "the vpcd acceptor spins when descriptors run out ($ticks ticks in 1 s)"
    prlimit --pid "$sim_pid" --nofile=1024:
    kill "$waiting"
    wait "$waiting" 2>/dev/null
    stop_cards
    start_card E "$port_e" normal
    grep -qx "$want_apdu" <<<"$(briq -d E: -a -s "00 A4 04 00 02 3F 00")" ||
        fail "E: no card is served after descriptors ran out"
else
    echo "skipped the descriptor check: prlimit cannot change the daemon's limit"
fi

finish "vpcd"
