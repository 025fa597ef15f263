#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Runs a command while two simulated cards are served, each by its own
# briq-cardsim (see cards.sh): E: (IO type 1) and F: (IO type 4, variant
# 0x20). The command gets BRIQ_DOSDEVICES, a unique BRIQ_SESSION, CARDS_DIR (a
# private scratch directory), CARDS_MOUNT (the mounts, each with its control
# file), XDG_RUNTIME_DIR (where the named locks go), COMMAND_LOG (every
# command sector the cards receive, a line each), CARDS (the cards.sh
# command) and CARDS_SHARED=1 when the mount base is a shared mount, so that a
# private mount namespace made as its slave sees cards started later.
# Everything is removed afterwards.
# Usage: with_cards.sh CARDSIM COMMAND [ARG]...
set -u
here=$(cd "$(dirname "$0")" && pwd)
if [ ! -c /dev/fuse ]; then
    echo "skipped: /dev/fuse is missing"
    exit 77
fi
dir=$(mktemp -d "${TMPDIR:-/tmp}/kolvw-pcsc.XXXXXX") || exit 1
export CARDSIM=$1
shift
export BRIQ_DOSDEVICES=$dir/map
export BRIQ_SESSION=pcsc$$
export CARDS_DIR=$dir/scratch
export CARDS_MOUNT=$dir/mnt
export CARDS_STATE=$dir
export XDG_RUNTIME_DIR=$dir/locks # the named locks go with the rest
export COMMAND_LOG=$dir/commands.log
export CARDS=$here/cards.sh
export CARDS_SHARED=0
bound=0
cleanup() {
    for pid_file in "$dir"/sim-*.pid; do
        [ -e "$pid_file" ] || continue
        l=${pid_file##*/sim-}
        "$CARDS" stop "${l%.pid}"
    done
    if [ "$bound" = 1 ]; then
        umount -l "$dir/mnt"
    fi
    rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 1' INT TERM
mkdir -p "$dir/map" "$dir/mnt" "$dir/scratch"
mkdir -m 700 "$dir/locks"
if mount --bind "$dir/mnt" "$dir/mnt" 2>/dev/null; then
    bound=1
    mount --make-shared "$dir/mnt" && CARDS_SHARED=1
fi
if ! "$CARDS" start e io-type=1 || ! "$CARDS" start f io-type=4 variant=0x20; then
    echo "the card simulator did not start"
    exit 1
fi
"$@"
