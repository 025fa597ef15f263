#!/bin/sh
# Runs the DLL session program under Wine against simulated cards: the card
# simulator writes its drive entries straight into the Wine prefix's
# dosdevices, where Wine looks for drive letters.
# usage: run_wine.sh WINE64 BUILD_DIR CARDSIM
set -eu
wine=$1 build=$2 cardsim=$3
# Without FUSE there is no card simulator process to talk to.
[ -r /dev/fuse ] && [ -w /dev/fuse ] || { echo "no /dev/fuse"; exit 77; }
work=$(mktemp -d)
export WINEPREFIX="$work/prefix" WINEDEBUG=-all
cleanup() {
    [ -f "$work/sim.pid" ] && kill "$(cat "$work/sim.pid")" 2>/dev/null || true
    for _ in $(seq 50); do [ -f "$work/sim.pid" ] || break; sleep 0.1; done
    wineserver -k 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
"$wine" wineboot -i >/dev/null 2>&1
mkdir -p "$work/mnt"
"$cardsim" --daemon --dosdevices "$WINEPREFIX/dosdevices" --mount-dir "$work/mnt" \
    --pid-file "$work/sim.pid" --card E:,io-type=1 --card F:,io-type=4,variant=0x20 \
    --card G:,io-type=3
cp "$build/KOLV_W.dll" "$build/dll_session.exe" "$work/"
cd "$work"
status=0
for drive in E: F: G:; do
    echo "== $drive"
    "$wine" ./dll_session.exe "$drive" 2>/dev/null || status=1
done
exit $status
