#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# A private pcscd with the driver serving E: and F: and no client: for
# IDLE_SECONDS (default 60) the cards receive no command sector and pcscd
# uses under 0.1 % of a processor. Then pcscd stops within a second of
# SIGTERM while both readers' polling threads are blocked.
# Usage: pcscd_idle.sh DRIVER [PRELOAD]   (PRELOAD: sanitizer runtime)
set -u
driver=$1
preload=${2:-}
here=$(cd "$(dirname "$0")" && pwd)
idle=${IDLE_SECONDS:-60}
. "$here/private_pcscd.sh"
require_private_pcscd pcscd opensc-tool unshare

dir=$CARDS_DIR/pcscd-idle
trap stop_pcscd EXIT
trap 'exit 1' INT TERM
commands() { if [ -f "$COMMAND_LOG" ]; then wc -l <"$COMMAND_LOG"; else echo 0; fi; }
# CPU time of a process's threads so far, in nanoseconds (the scheduler's
# own count: clock ticks are too coarse for a minute's idleness)
cpu_ns() { cat /proc/"$1"/task/*/schedstat | awk '{sum += $1} END {printf "%.0f\n", sum}'; }

# Starts pcscd and waits until both readers have a card.
start_with_cards() {
    start_pcscd "$dir" "$driver" "$preload" --info
    local readers=
    for _ in $(seq 100); do
        readers=$(timeout 10 opensc-tool -l 2>&1)
        [ "$(grep -cE '^[0-9]+ +Yes +KOLV_W [EF] ' <<<"$readers")" = 2 ] && return 0
        kill -0 "$pcscd_pid" 2>/dev/null || break
        sleep 0.1
    done
    fail "both readers with a card: $readers"
    return 1
}

start_with_cards
# What the arrival brought (probes, pcscd's power-up and, after its grace
# period, power-down) is over.
sleep 7
before=$(commands)
cpu_before=$(cpu_ns "$pcscd_pid")
sleep "$idle"
after=$(commands)
cpu_after=$(cpu_ns "$pcscd_pid")
cpu_ms=$(((cpu_after - cpu_before) / 1000000))
echo "idle for $idle s: $((after - before)) command sector(s), pcscd used $cpu_ms ms of CPU"
[ "$after" = "$before" ] ||
    fail "the cards received $((after - before)) command sector(s) while idle: $(tail -n 3 "$COMMAND_LOG")"
# 0.1 % of the idle time
[ "$cpu_ms" -lt "$idle" ] || fail "pcscd used $cpu_ms ms of CPU in $idle s"

# Both event threads are blocked in the polling function now. SIGINT makes
# pcscd remove each reader, which stops its polling function and ends its
# thread; SIGTERM makes it exit at once.
# (pcscd itself waits up to a second before it removes the readers.)
stop_with INT
echo "pcscd removed its readers and stopped $stopped_ms ms after SIGINT"
[ "$stopped_ms" -lt 2000 ] || fail "pcscd took $stopped_ms ms to stop after SIGINT"
stops=$(grep -ac "Request stop" "$dir/pcscd.log")
ended=$(grep -ac "EHStatusHandlerThread() Die" "$dir/pcscd.log")
[ "$stops" = 2 ] && [ "$ended" = 2 ] ||
    fail "pcscd asked $stops polling function(s) to stop and $ended event thread(s) ended, not 2"
start_with_cards
stop_with TERM
echo "pcscd stopped $stopped_ms ms after SIGTERM"
[ "$stopped_ms" -lt 1000 ] || fail "pcscd took $stopped_ms ms to stop after SIGTERM"

finish_checks 40 "idle pcscd: all checks passed"
