#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Every program and every user on one card at once: a private pcscd (root,
# its own environment, no login) with the driver, briqctl as root from
# another login going through the raw volume under other letters, and
# briqctl as uid 65534 with its own login and letters, all send checked echo
# APDUs to two simulated cards (IO type 1, and 4 with variant 0x20) for
# SECONDS; none may fail or get a wrong answer. Then a transaction held by
# uid 65534 keeps root's waiting until its holder is killed.
# Usage: shared_card.sh CARDSIM DRIVER BRIQCTL LIBRARY [PRELOAD] [SECONDS]
#   (PRELOAD: the sanitizer runtime of a sanitized build, or "")
set -u
cardsim=$(realpath "$1") driver=$(realpath "$2") briqctl=$(realpath "$3")
library=$(realpath "$4") preload=${5:-} seconds=${6:-3}
here=$(cd "$(dirname "$0")" && pwd)
python=/usr/bin/python3
nobody=65534
. "$here/private_pcscd.sh"
for tool in pcscd unshare setpriv; do
    if ! command -v "$tool" >/dev/null; then
        echo "skipped: $tool is missing"
        exit 77
    fi
done
if [ "$(id -u)" != 0 ] || [ ! -c /dev/fuse ] || ! unshare -m true 2>/dev/null; then
    echo "skipped: needs root, /dev/fuse and a mount namespace"
    exit 77
fi
require_pyscard "$python"

dir=$(mktemp -d "${TMPDIR:-/tmp}/kolvw-shared.XXXXXX") || exit 1
chmod 755 "$dir"
sim_pid_file=$dir/sim.pid
cleanup() {
    stop_pcscd
    [ -n "${holder:-}" ] && kill -9 "$holder" 2>/dev/null
    [ -s "$sim_pid_file" ] && kill "$(cat "$sim_pid_file")" 2>/dev/null
    for _ in $(seq 100); do [ -e "$sim_pid_file" ] || break; sleep 0.05; done
    rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# The cards, open to every user; pcscd's drive map (E:, F: both ways) is the
# simulator's own.
mkdir -p "$dir/map-pcscd" "$dir/mnt" "$dir/map-root" "$dir/map-nobody" "$dir/login-root" \
    "$dir/login-nobody"
chmod 700 "$dir/login-root"
chown "$nobody:$nobody" "$dir/login-nobody"
chmod 700 "$dir/login-nobody"
if ! timeout 30 "$cardsim" --daemon --allow-other --dosdevices "$dir/map-pcscd" \
    --mount-dir "$dir/mnt" --pid-file "$sim_pid_file" \
    --card e:,io-type=1 --card f:,io-type=4,variant=0x20; then
    echo "the card simulator did not start"
    exit 1
fi
# Root's other login: H: and I: are only the raw volumes. uid 65534: J: and
# K:, both ways.
ln -s "$dir/mnt/e/volume.img" "$dir/map-root/h::"
ln -s "$dir/mnt/f/volume.img" "$dir/map-root/i::"
for pair in j:e k:f; do
    ln -s "$dir/mnt/${pair#*:}/root" "$dir/map-nobody/${pair%:*}:"
    ln -s "$dir/mnt/${pair#*:}/volume.img" "$dir/map-nobody/${pair%:*}::"
done
# pcscd as a system service starts it: no login, no session.
(
    unset XDG_RUNTIME_DIR BRIQ_SESSION
    export BRIQ_DOSDEVICES=$dir/map-pcscd
    start_pcscd "$dir/pcscd" "$driver" "$preload"
    echo "$pcscd_pid" >"$dir/pcscd.pid"
)
pcscd_pid=$(cat "$dir/pcscd.pid")
export PCSCLITE_CSOCK_NAME=$dir/pcscd/run/pcscd/pcscd.comm
for _ in $(seq 100); do
    [ -S "$PCSCLITE_CSOCK_NAME" ] && "$python" -c '
import sys
from smartcard.System import readers
sys.exit(0 if len(readers()) == 2 else 1)' 2>/dev/null && break
    sleep 0.1
done

sanitizer_env=()
[ -n "$preload" ] && sanitizer_env=(ASAN_OPTIONS=detect_leaks=0)
as_root=(env -u BRIQ_SESSION "${sanitizer_env[@]}" XDG_RUNTIME_DIR="$dir/login-root"
    BRIQ_DOSDEVICES="$dir/map-root")
# uid 65534 may not reach the source and build trees (a clone in a folder of
# mode 0700): it runs copies of the script, briqctl and the library.
mkdir "$dir/prog"
cp "$here/shared_card.py" "$briqctl" "$dir/prog/"
cp -P "$(dirname "$library")"/libkolv_w.so* "$dir/prog/"
chmod -R a+rX "$dir/prog"
as_nobody=(setpriv --reuid="$nobody" --regid="$nobody" --clear-groups
    env -u BRIQ_SESSION "${sanitizer_env[@]}" XDG_RUNTIME_DIR="$dir/login-nobody"
    BRIQ_DOSDEVICES="$dir/map-nobody" HOME=/ LD_LIBRARY_PATH="$dir/prog")
nobody_script=$dir/prog/shared_card.py nobody_briqctl=$dir/prog/$(basename "$briqctl")
nobody_library=$dir/prog/$(basename "$library")
side() {
    sides=$((sides + 1))
    "$@" >"$dir/side.$sides" 2>&1 &
}
sides=0
side "$python" "$here/shared_card.py" pcsc "KOLV_W E" "$seconds"
side "$python" "$here/shared_card.py" pcsc "KOLV_W F" "$seconds"
side "${as_root[@]}" "$python" "$here/shared_card.py" briqctl H: "$seconds" "$briqctl"
side "${as_root[@]}" "$python" "$here/shared_card.py" briqctl I: "$seconds" "$briqctl"
side "${as_nobody[@]}" "$python" "$nobody_script" briqctl J: "$seconds" "$nobody_briqctl"
side "${as_nobody[@]}" "$python" "$nobody_script" briqctl K: "$seconds" "$nobody_briqctl"
wait
for i in $(seq "$sides"); do
    line=$(tail -n 1 "$dir/side.$i")
    echo "$line"
    [[ $line =~ :\ ([0-9]+)\ exchanges.*\ ([0-9]+)\ failed,\ ([0-9]+)\ wrong ]] ||
        { fail "side $i: $(cat "$dir/side.$i")"; continue; }
    [ "${BASH_REMATCH[1]}" -gt 0 ] || fail "side $i made no exchange"
    [ "${BASH_REMATCH[2]}" = 0 ] && [ "${BASH_REMATCH[3]}" = 0 ] || fail "side $i: $line"
done

# A transaction of uid 65534 on K: holds off root's on I: (the same card by
# its raw volume) until the holder is killed.
ld=()
[ -n "$preload" ] && ld=(LD_PRELOAD="$preload")
"${as_nobody[@]}" "${ld[@]}" "$python" "$nobody_script" hold "$nobody_library" K: \
    >"$dir/hold.out" 2>&1 &
holder=$!
for _ in $(seq 200); do grep -q '^held' "$dir/hold.out" && break; sleep 0.05; done
grep -qx 'held 0' "$dir/hold.out" || fail "uid $nobody did not begin a transaction: $(cat "$dir/hold.out")"
coproc waiter { "${as_root[@]}" "${ld[@]}" "$python" "$here/shared_card.py" begin "$library" I: 2>&1; }
read -r -t 30 line <&"${waiter[0]}"
[ "$line" = connected ] || fail "root did not connect: $line"
if read -r -t 1 line <&"${waiter[0]}"; then
    fail "root began a transaction while uid $nobody held one: $line"
fi
kill -9 "$holder" 2>/dev/null
read -r -t 30 line <&"${waiter[0]}"
[ "$line" = "began 0" ] || fail "after the holder was killed root got '$line'"
[ -n "${waiter_PID:-}" ] && wait "$waiter_PID" 2>/dev/null
holder=

if [ "$failures" -ne 0 ]; then
    echo "--- pcscd log (tail) ---"
    tail -n 40 "$dir/pcscd/pcscd.log"
    echo "$failures failure(s)"
    exit 1
fi
echo "every side got every answer right; a killed holder let the other user in"
