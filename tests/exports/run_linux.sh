#!/bin/sh
# SPDX-License-Identifier: BSD-3-Clause
# The export-level checks against libkolv_w.so, on the cards of a card
# simulator process reached through the stand-in's drive map.
# usage: run_linux.sh CARDSIM EXPORT_CHECKS
set -eu
cardsim=$1 checks=$2
[ -r /dev/fuse ] && [ -w /dev/fuse ] || { echo "no /dev/fuse: the card simulator cannot mount"; exit 77; }
here=$(cd "$(dirname "$0")" && pwd)
. "$here/cards.sh"
work=$(mktemp -d)
trap 'stop_cards "$work"; rm -rf "$work"' EXIT
start_cards "$cardsim" "$work/map" "$work"
for letter in $NTFS_DRIVES; do
    printf 'NTFS' > "$work/map/$letter:.fs"
done
BRIQ_DOSDEVICES="$work/map" BRIQ_SESSION="exports$$" "$checks" $CHECK_ARGS
