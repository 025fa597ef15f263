#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Starts, stops and kills the simulated card of one drive, each card in its
# own briq-cardsim process so that one can be pulled while the others stay.
# Environment (set by with_cards.sh): CARDSIM, BRIQ_DOSDEVICES, CARDS_MOUNT
# (the mount base), CARDS_STATE (pid files), COMMAND_LOG (optional: where the
# card logs the command sectors it receives).
# Usage: cards.sh start LETTER [KEY[=VALUE]]...   e.g. cards.sh start e io-type=1
#        cards.sh stop LETTER     (the card leaves as on a clean shutdown)
#        cards.sh kill LETTER     (SIGKILL: the mount dies under its users, and is
#                                  unmounted)
#        cards.sh die LETTER      (SIGKILL, the dead mount left in place, as when a
#                                  server crashes; start clears it)
set -u
action=$1
letter=${2%:}
letter=${letter,,}
shift 2
pid_file=$CARDS_STATE/sim-$letter.pid

# Gone once it has exited: a daemon is nobody's child, so it may stay a
# zombie for a while.
wait_gone() {
    for _ in $(seq 100); do
        state=$(cut -d' ' -f3 "/proc/$1/stat" 2>/dev/null)
        [ -z "$state" ] || [ "$state" = Z ] && return 0
        sleep 0.02
    done
    return 1
}

case $action in
start)
    desc="$letter:"
    for key in "$@"; do desc="$desc,$key"; done
    [ -z "${COMMAND_LOG:-}" ] || desc="$desc,command-log=$COMMAND_LOG"
    # A mount left dead by "die" is cleared first.
    if ! stat "$CARDS_MOUNT/$letter/." >/dev/null 2>&1; then
        fusermount3 -u -z "$CARDS_MOUNT/$letter" 2>/dev/null ||
            umount -l "$CARDS_MOUNT/$letter" 2>/dev/null
    fi
    exec timeout 30 "$CARDSIM" --daemon --dosdevices "$BRIQ_DOSDEVICES" --mount-dir "$CARDS_MOUNT" \
        --pid-file "$pid_file" --card "$desc"
    ;;
stop | kill | die)
    [ -s "$pid_file" ] || exit 0
    pid=$(cat "$pid_file")
    kill "-$([ "$action" = stop ] && echo TERM || echo KILL)" "$pid" 2>/dev/null
    wait_gone "$pid" || exit 1
    rm -f "$pid_file"
    # A killed daemon leaves its mount dead (ENOTCONN) and its drive-map
    # entries behind; the next daemon needs the mount point free.
    if [ "$action" = kill ]; then
        fusermount3 -u -z "$CARDS_MOUNT/$letter" 2>/dev/null ||
            umount -l "$CARDS_MOUNT/$letter" 2>/dev/null
    fi
    exit 0
    ;;
*)
    echo "cards.sh: unknown action $action" >&2
    exit 2
    ;;
esac
