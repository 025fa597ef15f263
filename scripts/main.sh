#!/usr/bin/env bash
# The main job: builds the release library and tools, lays out a small drive
# map (a FAT32 card, an NTFS disk, an empty CD-ROM drive) and lists the drives
# that may hold a card.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DBRIQ_TESTS=OFF -DBRIQ_WINDOWS_DLLS=OFF >/dev/null
cmake --build build/release -j "$jobs" >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/map" "$work/card" "$work/disk"
truncate -s 40M "$work/card.img"
mkfs.fat -F 32 -n CARD "$work/card.img" >/dev/null
ln -s "$work/card" "$work/map/e:"
ln -s "$work/card.img" "$work/map/e::"
echo removable >"$work/map/e:.type"
ln -s "$work/disk" "$work/map/f:"
echo fixed >"$work/map/f:.type"
echo NTFS >"$work/map/f:.fs"
ln -s "$work/disk" "$work/map/g:"
echo cdrom >"$work/map/g:.type"
touch "$work/map/g:.nomedia"
echo "drive map: E: FAT32 card, F: NTFS disk, G: empty CD-ROM drive"
BRIQ_DOSDEVICES="$work/map" ./build/release/tools/briq-list-drives
