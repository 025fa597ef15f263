#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Soak run (not part of the suite): several client processes on simulated
# cards of every IO type, each a random mix of all exports, while the card
# simulator switches hostile answers on and off at random: busy storms,
# foreign and stale answers, lengths beyond the sector, error statuses,
# dropped, repeated and out-of-order pieces, a card that stops answering, a
# pulled card and a restart of the simulator. Library and clients are built
# with AddressSanitizer, UndefinedBehaviorSanitizer and LeakSanitizer.
#
# Passes when no process crashed or leaked (memory or descriptors), no answer
# came back wrong, and no call succeeded while the card gave only hostile
# answers for the whole of it.
#
# Usage: scripts/soak.sh [MINUTES]   (default 5; env CLIENTS, default 6; SEED;
# KEEP=1 keeps the work directory with the logs)
set -euo pipefail
cd "$(dirname "$0")/.."
minutes=${1:-5}
clients=${CLIENTS:-6}
seed=${SEED:-$RANDOM}
seconds=$((minutes * 60))
RANDOM=$seed

bash scripts/install-deps.sh
build=build/soak
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DBRIQ_SANITIZE=ON -DBRIQ_TESTS=ON \
    >/dev/null
cmake --build "$build" -j "$(nproc)" --target soak_client briq-cardsim >/dev/null
client=$build/tests/soak/soak_client
cardsim=$build/tools/cardsim/briq-cardsim

work=$(mktemp -d "${TMPDIR:-/tmp}/kolvw-soak.XXXXXX")
mkdir -p "$work/map" "$work/mnt" "$work/logs"
mkdir -m 700 "$work/locks"
export BRIQ_DOSDEVICES=$work/map XDG_RUNTIME_DIR=$work/locks BRIQ_SESSION=soak$$
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:exitcode=70
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
stop_sim() {
    if [ -s "$work/sim.pid" ]; then
        local pid
        pid=$(cat "$work/sim.pid")
        kill -TERM "$pid" 2>/dev/null || true
        for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    fi
}
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    stop_sim
    if [ -z "${KEEP:-}" ]; then rm -rf "$work"; else echo "kept $work"; fi
}
trap cleanup EXIT

cards=(E:,io-type=1 F:,io-type=2 G:,io-type=3 H:,io-type=4 I:,io-type=4,variant=0x10
       J:,io-type=4,variant=0x20 K:,io-type=4,variant=0x10,fs=fat16,partitioned)
letters=EFGHIJK
type4=HIJK
start_sim() {
    local args=()
    for c in "${cards[@]}"; do args+=(--card "$c"); done
    "$cardsim" --daemon --dosdevices "$work/map" --mount-dir "$work/mnt" \
        --pid-file "$work/sim.pid" "${args[@]}" 2>>"$work/logs/cardsim.err"
}
start_sim

now() { date +%s%N; }
windows=$work/logs/windows
# knob DRIVE LINES...: writes the lines to the card's control file.
knob() {
    local drive=$1
    shift
    printf '%s\n' "$@" >"$work/mnt/${drive,,}/control" 2>/dev/null || true
}
# hostile DRIVE NAME ON OFF SECONDS: a window in which the card answers only
# with NAME; it is logged for the checker as "WINDOW DRIVE START END NAME".
hostile() {
    local drive=$1 name=$2 on=$3 off=$4 length=$5 t0 t1
    knob "$drive" "$on"
    t0=$(now)
    sleep "$length"
    t1=$(now)
    knob "$drive" "$off"
    echo "WINDOW $drive $t0 $t1 $name" >>"$windows"
}

echo "soak: $minutes min, $clients clients, cards ${cards[*]}, seed $seed, in $work"
for i in $(seq "$clients"); do
    "$client" "$letters" "$seconds" "$((seed * 100 + i))" "$work/logs/client$i.log" \
        >"$work/logs/client$i.out" 2>"$work/logs/client$i.err" &
    pids+=($!)
done

deadline=$(($(date +%s) + seconds - 5))
restarts=0
while [ "$(date +%s)" -lt "$deadline" ]; do
    drive=${letters:$((RANDOM % ${#letters})):1}
    length=0.$((RANDOM % 9 + 1))$((RANDOM % 10))
    case $((RANDOM % 13)) in
        # No process id reaches 2^30.
        0) hostile "$drive" foreign "answer-pid $((0x40000000 + RANDOM))" "answer-pid off" \
               "$length" ;;
        1) hostile "$drive" stale "answer-sequence 0" "answer-sequence off" "$length" ;;
        # A length beyond the sector in the answer header. Only the readers of
        # types 1 and 2 take their answer's length from there (type 3 and the
        # type-4 frames carry their own), so only there must every call fail;
        # elsewhere the answers are checked as usual.
        2) on="answer-length $((513 + RANDOM % 65000))"
           if [ "$drive" = E ] || [ "$drive" = F ]; then
               hostile "$drive" long "$on" "answer-length off" "$length"
           else
               knob "$drive" "$on"; sleep "$length"; knob "$drive" "answer-length off"
               echo "LENGTH $drive" >>"$windows"
           fi ;;
        3) hostile "$drive" status "forced-status $((0x81 + RANDOM % 5))" "forced-status off" \
               "$length" ;;
        4) hostile "$drive" busy "always-busy 1" "always-busy 0" "$length" ;;
        5) knob "$drive" "busy $((RANDOM % 200))"; sleep "$length"; knob "$drive" "busy 0"
           echo "STORM $drive" >>"$windows" ;;
        # A silent card holds each caller for the whole poll budget (60 s,
        # 180 s in long-command mode): rarer than the others.
        6) if [ $((RANDOM % 3)) -eq 0 ]; then
               hostile "$drive" silent "never-answer 1" "never-answer 0" "$length"
           fi ;;
        7) hostile "$drive" removed "removed 1" "removed 0" "$length" ;;
        8 | 9 | 10)
            drive=${type4:$((RANDOM % ${#type4})):1}
            case $((RANDOM % 4)) in
                0) hostile "$drive" idle "stay-idle 1" "stay-idle 0" "$length" ;;
                1) knob "$drive" "offering 2,1,3,4,5,6,7,8,9"; sleep "$length"
                   knob "$drive" "offering off"; echo "SHUFFLE $drive" >>"$windows" ;;
                2) knob "$drive" "offering 1,1,2,2,s96,3,3,4,5,6,7,8,9"; sleep "$length"
                   knob "$drive" "offering off"; echo "REPEAT $drive" >>"$windows" ;;
                *) knob "$drive" "offering 1,3,4,5,6,7,8,9"; sleep "$length"
                   knob "$drive" "offering off"; echo "DROP $drive" >>"$windows" ;;
            esac ;;
        *)
            if [ $((RANDOM % 4)) -eq 0 ] && [ "$(date +%s)" -lt $((deadline - 10)) ]; then
                # The window is the time without a simulator.
                stop_sim
                t0=$(now)
                sleep 0.$((RANDOM % 9 + 1))
                t1=$(now)
                start_sim
                restarts=$((restarts + 1))
                for d in $(echo "$letters" | fold -w1); do
                    echo "WINDOW $d $t0 $t1 restart" >>"$windows"
                done
            else
                sleep "$length"
            fi ;;
    esac
    sleep "$((RANDOM % 2)).$((RANDOM % 10))"  # quiet time between windows
done

failed=0
for i in "${!pids[@]}"; do
    if ! wait "${pids[$i]}"; then
        echo "soak: client $((i + 1)) failed (exit status $?)"
        failed=1
    fi
done
pids=()
stop_sim

cat "$work"/logs/client*.out
if grep -l "ERROR: \(Address\|Leak\|UndefinedBehavior\)Sanitizer\|runtime error" \
    "$work"/logs/*.err; then
    grep -h -A20 "ERROR: \|runtime error" "$work"/logs/*.err | head -60
    failed=1
fi
echo "soak: $restarts simulator restarts; hostile periods:" \
    "$(awk '{print $1 == "WINDOW" ? $NF : tolower($1)}' "$windows" | sort | uniq -c |
       awk '{printf "%s%s %d", (NR > 1 ? ", " : ""), $2, $1}')"

# No success inside a window where every answer of the card was hostile (idle
# shapes only APDU answers of type-4 cards).
python3 - "$windows" "$work"/logs/client*.log <<'EOF' || failed=1
import sys
windows = {}
for line in open(sys.argv[1]):
    f = line.split()
    if f[0] == "WINDOW":
        windows.setdefault(f[1] + ":", []).append((int(f[2]), int(f[3]), f[4]))
oks = wrong = inside = 0
for path in sys.argv[2:]:
    for line in open(path):
        f = line.split()
        if f[0] == "WRONG":
            wrong += 1
            continue
        oks += 1
        drive, start, end = f[1], int(f[2]), int(f[3])
        for (t0, t1, name) in windows.get(drive, []):
            if name == "idle" and not f[4].startswith("BRIQTransmit"):
                continue
            if t0 <= start and end <= t1:
                inside += 1
                print(f"soak: {f[4]} on {drive} succeeded inside a '{name}' window: {line.strip()}")
print(f"soak: {oks} checked answers, {wrong} wrong, {inside} successes inside hostile windows")
sys.exit(1 if wrong or inside else 0)
EOF
if [ "$failed" -ne 0 ]; then
    echo "soak: FAILED"
    exit 1
fi
echo "soak: passed"
