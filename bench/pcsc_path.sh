#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# What the PC/SC path adds to an APDU: pyscard through a private pcscd with
# the reader driver, against briqctl on the same simulated cards (E: IO type
# 1, F: IO type 4 variant 0x20). APDUS GET CHALLENGE per run, median of RUNS
# runs, and the share of a processor pcscd uses meanwhile. The same pcscd
# also serves a driver that does nothing (pcsc_null_driver.c): its round trip
# is what pcscd and pyscard cost by themselves, and the driver's own share is
# the extra beyond it. Then how long pcscd takes to see a card pulled out
# and put back, each way (pcsc/tests/pyscard_events.py, EVENT_ROUNDS rounds,
# default 3). Release build in build/bench-pcsc (SKIP_BUILD=1 uses
# it as it is; BENCH_BUILD=DIR and BENCH_CMAKE_ARGS="-DBRIQ_BUSY_TICK=ON" pick
# another tree and options). Needs root (pcscd runs in its own mount namespace),
# /dev/fuse, pcscd and pyscard.
# On a virtual machine a wake-up on another processor can cost tens of
# microseconds, and the PC/SC path has two more of them than the direct one;
# `taskset -c N bench/pcsc_path.sh` keeps every process on one processor.
# Usage: bench/pcsc_path.sh [APDUS] [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath -m "${BENCH_BUILD:-build/bench-pcsc}")

if [ "${1:-}" != --inside ]; then
    if [ "${SKIP_BUILD:-}" != 1 ]; then
        cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DBRIQ_TESTS=OFF -DBRIQ_PCSC=ON \
            -DBRIQ_WINDOWS_DLLS=OFF ${BENCH_CMAKE_ARGS:-} >/dev/null
        cmake --build "$build" -j4 --target briqctl briq-cardsim ifd-kolvw >/dev/null
    fi
    # shellcheck disable=SC2046
    cc -O2 -shared -fPIC -Wall -Wextra -Wno-unused-parameter $(pkg-config --cflags libpcsclite) \
        -o "$build/libifd-null.so" bench/pcsc_null_driver.c
    exec pcsc/tests/with_cards.sh "$build/tools/cardsim/briq-cardsim" "$0" --inside "${1:-1000}" \
        "${2:-3}"
fi
apdus=$2
runs=$3
python=/usr/bin/python3
briqctl=$build/tools/briqctl/briqctl
. pcsc/tests/private_pcscd.sh
trap stop_pcscd EXIT
export READER_CONF=$CARDS_DIR/reader.conf
cat >"$READER_CONF" <<CONF
FRIENDLYNAME "KOLV_W E"
DEVICENAME E:
LIBPATH $build/pcsc/libifd-kolvw.so

FRIENDLYNAME "KOLV_W F"
DEVICENAME F:
LIBPATH $build/pcsc/libifd-kolvw.so

FRIENDLYNAME "KOLV_W null"
CHANNELID 0
LIBPATH $build/libifd-null.so
CONF
start_pcscd "$CARDS_DIR/pcscd" "" ""
"$python" bench/pcsc_path.py wait

script=$CARDS_DIR/challenges
for _ in $(seq "$apdus"); do echo "00 84 00 00 08"; done >"$script"
: >"$CARDS_DIR/nothing"
now_us() { echo $(($(date +%s%N) / 1000)); }
# One briqctl session with the APDUs minus one that only connects, per APDU.
briqctl_us() {
    local t0 t1 t2
    t0=$(now_us)
    "$briqctl" -d "$1" -f "$script" >/dev/null
    t1=$(now_us)
    "$briqctl" -d "$1" -f "$CARDS_DIR/nothing" >/dev/null
    t2=$(now_us)
    awk -v a="$t0" -v b="$t1" -v c="$t2" -v n="$apdus" 'BEGIN { printf "%.1f", (b - a - (c - b)) / n }'
}
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

echo "per APDU, median of $runs runs of $apdus GET CHALLENGE (microseconds)"
null=()
for _ in $(seq "$runs"); do
    null+=("$("$python" bench/pcsc_path.py null "$apdus" "$pcscd_pid" | cut -d' ' -f1)")
done
n=$(printf '%s\n' "${null[@]}" | median)
echo "pcscd and pyscard with a driver that does nothing: $n"
printf '%-4s %10s %10s %8s %14s %12s\n' card briqctl pyscard extra "extra - null" "pcscd cpu %"
for letter in E F; do
    direct=() pcsc=() cpu=()
    for _ in $(seq "$runs"); do
        direct+=("$(briqctl_us "$letter:")")
        read -r us share < <("$python" bench/pcsc_path.py "$letter" "$apdus" "$pcscd_pid")
        pcsc+=("$us")
        cpu+=("$share")
    done
    d=$(printf '%s\n' "${direct[@]}" | median)
    p=$(printf '%s\n' "${pcsc[@]}" | median)
    c=$(printf '%s\n' "${cpu[@]}" | median)
    printf '%-4s %10s %10s %8s %14s %12s\n' "$letter:" "$d" "$p" \
        "$(awk -v p="$p" -v d="$d" 'BEGIN { printf "%.1f", p - d }')" \
        "$(awk -v p="$p" -v d="$d" -v n="$n" 'BEGIN { printf "%.1f", p - d - n }')" "$c"
done

echo
export EVENT_ROUNDS=${EVENT_ROUNDS:-3}
echo "card changes seen through pcscd, $EVENT_ROUNDS round(s) each"
"$python" pcsc/tests/pyscard_events.py --quiet
