#!/usr/bin/env bash
# Runs a command while two simulated cards are served: E: (IO type 1) and F:
# (IO type 4, variant 0x20). The command gets BRIQ_DOSDEVICES, a unique
# BRIQ_SESSION, CARDS_DIR (a private scratch directory), CARDS_MOUNT (the
# mounts, each with its control file) and XDG_RUNTIME_DIR (where the named
# locks go). Everything is removed afterwards.
# Usage: with_cards.sh CARDSIM COMMAND [ARG]...
set -u
cardsim=$1
shift
if [ ! -c /dev/fuse ]; then
    echo "skipped: /dev/fuse is missing"
    exit 77
fi
dir=$(mktemp -d "${TMPDIR:-/tmp}/kolvw-pcsc.XXXXXX") || exit 1
cleanup() {
    if [ -s "$dir/sim.pid" ]; then
        pid=$(cat "$dir/sim.pid")
        kill "$pid" 2>/dev/null
        for _ in $(seq 50); do
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.1
        done
    fi
    rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 1' INT TERM
mkdir -p "$dir/map" "$dir/mnt" "$dir/scratch"
mkdir -m 700 "$dir/locks"
if ! timeout 30 "$cardsim" --daemon --dosdevices "$dir/map" --mount-dir "$dir/mnt" \
    --pid-file "$dir/sim.pid" --card E:,io-type=1 --card F:,io-type=4,variant=0x20; then
    echo "the card simulator did not start"
    exit 1
fi
export BRIQ_DOSDEVICES=$dir/map
export BRIQ_SESSION=pcsc$$
export XDG_RUNTIME_DIR=$dir/locks  # the named locks go with the rest
export CARDS_DIR=$dir/scratch
export CARDS_MOUNT=$dir/mnt
"$@"
