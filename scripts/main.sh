#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# The main job: builds the release library and tools, starts a simulated card
# of every IO type behind FUSE, and runs a briqctl session against each:
# list, connect, IO type, firmware version, answer-to-reset, SELECT, READ
# BINARY and a long echo. Stops the simulator at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh main
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j "$(nproc)" --target briqctl briq-cardsim >/dev/null

briqctl=./build/release/tools/briqctl/briqctl
cardsim=./build/release/tools/cardsim/briq-cardsim
work=$(mktemp -d)
mkdir -p "$work/map" "$work/mnt"
stop() {
    if [ -f "$work/pid" ]; then
        pid=$(cat "$work/pid")
        kill -TERM "$pid" 2>/dev/null || true
        for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    fi
    rm -rf "$work"
}
trap stop EXIT

cards=(E:,io-type=1 F:,io-type=2 G:,io-type=3 H:,io-type=4 I:,io-type=4,variant=0x10
       J:,io-type=4,variant=0x20)
args=()
for c in "${cards[@]}"; do args+=(--card "$c"); done
"$cardsim" --daemon --dosdevices "$work/map" --mount-dir "$work/mnt" --pid-file "$work/pid" \
    "${args[@]}"
export BRIQ_DOSDEVICES="$work/map"

# hex N: N bytes counting up, as hex.
hex() { local i out=""; for ((i = 0; i < $1; i++)); do out+=$(printf '%02X' $((i & 255))); done
        echo "$out"; }

echo "== drives"
"$briqctl" --list-drives --list-devices
for c in "${cards[@]}"; do
    drive=${c%%,*}
    echo
    echo "== $drive (${c#*,})"
    if [ "${c#*io-type=4}" != "$c" ]; then
        # An extended APDU: 1000 bytes of data, Le 00 00.
        echo_apdu="80100000 0003E8 $(hex 1000) 0000"
    else
        echo_apdu="80100000 FF $(hex 255) 00"
    fi
    "$briqctl" -d "$drive" --io-type --firmware --atr \
        -s "00 A4 04 00 08 F0 4B 4F 4C 56 53 49 4D" \
        -s "00 A4 00 0C 02 01 01" \
        -s "00 B0 00 00 10" \
        -s "$echo_apdu" | awk '{ if (length($0) > 120) print substr($0, 1, 70) " ... " substr($0, length($0) - 40); else print }' 
done
