#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# A private pcscd serving E: and F: (see private_pcscd.sh) and a third
# reader whose drive G: is stuck, while pcscd keeps serving E: and F:.
#   busy-probe:      G:'s card answers every poll busy, so the probe of it (a
#                    connect the library holds for minutes) runs all along.
#                    pcscd removes its readers on SIGINT within 1 s (after
#                    the second it takes to notice the signal) and stops on
#                    SIGTERM within 1 s.
#   stopped-server:  G:'s FUSE server is stopped (SIGSTOP) under a working
#                    reader; pcscd stops on SIGTERM within 1 s.
# Usage: pcscd_stuck.sh MODE DRIVER [PRELOAD]   (PRELOAD: sanitizer runtime)
set -u
mode=$1
driver=$2
preload=${3:-}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/private_pcscd.sh"
require_private_pcscd pcscd opensc-tool unshare

dir=$CARDS_DIR/pcscd-$mode
sim_stopped=
cleanup() {
    [ -z "$sim_stopped" ] || kill -CONT "$sim_stopped" 2>/dev/null
    stop_pcscd
}
trap cleanup EXIT
trap 'exit 1' INT TERM
mkdir -p "$dir"

# reader.conf with E:, F: and G:.
write_conf() {
    for letter in E F G; do
        printf 'FRIENDLYNAME "KOLV_W %s"\nDEVICENAME %s:\nLIBPATH %s\n\n' "$letter" "$letter" "$driver"
    done
}
write_conf >"$dir/conf.all"
export READER_CONF=$dir/conf.all

readers() { timeout 10 opensc-tool -l 2>&1; }
# Waits (10 s at most) until opensc-tool -l matches the extended regex $1.
await_readers() {
    local out=
    for _ in $(seq 200); do
        out=$(readers)
        grep -qE "$1" <<<"$out" && return 0
        kill -0 "$pcscd_pid" 2>/dev/null || break
        sleep 0.05
    done
    echo "$out"
    return 1
}
# E: and F: answer an APDU each, within 5 s.
serving() {
    local r out
    for r in 0 1; do
        out=$(timeout 5 opensc-tool -r $r -s "00 A4 04 00 08 F0 4B 4F 4C 56 53 49 4D" 2>&1)
        grep -q 'Received (SW1=0x90, SW2=0x00)' <<<"$out" || return 1
    done
}
ms_since() { echo $((($(date +%s%N) - $1) / 1000000)); }
g_commands() {
    local n
    n=$(grep -c '^G' "$COMMAND_LOG" 2>/dev/null)
    echo "${n:-0}"
}

# Starts pcscd; E: and F: with a card, G: listed (with a card when $1 is
# "card").
start_all() {
    start_pcscd "$dir" "$driver" "$preload" --debug
    local g='[0-9]+ +No +KOLV_W G '
    [ "${1:-}" = card ] && g='[0-9]+ +Yes +KOLV_W G '
    await_readers "^0 +Yes +KOLV_W E " && await_readers "^1 +Yes +KOLV_W F " &&
        await_readers "$g" || fail "pcscd did not come up with its three readers"
}

case $mode in
busy-probe)
    "$CARDS" start g io-type=1 always-busy || exit 1
    for stop in INT TERM; do
        before=$(g_commands)
        start_all
        # the probe reaches the card and stays there
        for _ in $(seq 100); do
            [ "$(g_commands)" -gt "$before" ] && break
            sleep 0.05
        done
        [ "$(g_commands)" -gt "$before" ] || fail "SIG$stop: no probe reached G:'s card"
        sleep 0.5
        serving || fail "SIG$stop: E: and F: are not served while G:'s card is probed"
        stop_with "$stop"
        echo "pcscd stopped $stopped_ms ms after SIG$stop during the probe"
        if [ "$stop" = INT ]; then
            # pcscd notices SIGINT within a second by itself, then removes
            # each reader (stops its polling function, closes it, unloads
            # the driver): that part is the driver's, timed by pcscd's log
            # (each line starts with the microseconds since the one before).
            removal_ms=$(awk '/RFCleanupReaders\(\) entering cleaning function/ {on = 1; next}
                              on {sum += $1} END {printf "%d\n", sum / 1000}' "$dir/pcscd.log")
            ended=$(grep -ac "EHStatusHandlerThread() Die" "$dir/pcscd.log")
            echo "pcscd removed its $ended readers in $removal_ms ms"
            [ "$ended" = 3 ] || fail "$ended event thread(s) ended on SIGINT, not 3"
            [ "$removal_ms" -lt 1000 ] || fail "removing the readers took $removal_ms ms"
            [ "$stopped_ms" -lt 2000 ] || fail "pcscd took $stopped_ms ms to stop after SIGINT"
        else
            [ "$stopped_ms" -lt 1000 ] || fail "pcscd took $stopped_ms ms to stop after SIGTERM"
        fi
    done
    ;;
stopped-server)
    "$CARDS" start g io-type=1 || exit 1
    start_all card
    sim_stopped=$(cat "$CARDS_STATE/sim-g.pid")
    kill -STOP "$sim_stopped"
    sleep 1.5 # past the watcher's recheck of the drives
    serving || fail "E: and F: are not served while G:'s server is stopped"
    # Waited for 5 s at most: a thread that hangs on the stopped mount keeps
    # the process from ending (its other threads gone, a zombie with a task
    # left), until the server runs again.
    echo "pcscd's files on G:'s mount: $(find /proc/"$pcscd_pid"/fd -lname "$CARDS_MOUNT/g/*" \
        -printf '%l ' 2>/dev/null)"
    start=$(date +%s%N)
    kill -TERM "$pcscd_pid"
    for _ in $(seq 250); do
        tasks=$(ls "/proc/$pcscd_pid/task" 2>/dev/null | wc -l)
        state=$(cut -d' ' -f3 "/proc/$pcscd_pid/stat" 2>/dev/null)
        [ "$tasks" -le 1 ] && [ "${state:-Z}" = Z ] && break
        sleep 0.02
    done
    stopped_ms=$(ms_since "$start")
    echo "pcscd ended $stopped_ms ms after SIGTERM, G:'s server stopped"
    [ "$stopped_ms" -lt 1000 ] ||
        fail "pcscd took $stopped_ms ms to end after SIGTERM: $(cat /proc/"$pcscd_pid"/task/*/stack 2>/dev/null | head -n 8 | tr '\n' ' ')"
    kill -CONT "$sim_stopped"
    sim_stopped=
    wait "$pcscd_pid" 2>/dev/null
    pcscd_pid=
    ;;
*)
    echo "pcscd_stuck.sh: unknown mode $mode" >&2
    exit 2
    ;;
esac
kill -0 "${pcscd_pid:-0}" 2>/dev/null && stop_pcscd
finish_checks 60 "pcscd with a stuck drive ($mode): all checks passed"
