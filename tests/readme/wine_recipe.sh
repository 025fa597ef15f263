#!/bin/sh
# SPDX-License-Identifier: BSD-3-Clause
# The README's Windows recipe under Wine, run as written (run_blocks.sh): the
# program built with MinGW against the SDK folder, the simulated card linked
# into a fresh prefix with its volume bind-mounted into its root, the
# program's output compared with the README's. Root is needed for the bind
# mount; everything runs in a private mount namespace with its own /tmp, so
# the recipe's fixed paths and its mounts end with the run.
# usage: wine_recipe.sh README BUILD_DIR CARDSIM_DIR
set -eu
readme=$1 build=$2 cardsim_dir=$3
here=$(cd "$(dirname "$0")" && pwd)
if [ "${KOLV_RECIPE_NAMESPACE:-}" != 1 ]; then
    [ -r /dev/fuse ] && [ -w /dev/fuse ] || { echo "no /dev/fuse: the card simulator cannot mount"; exit 77; }
    [ "$(id -u)" -eq 0 ] || { echo "not root: the recipe's bind mount needs root"; exit 77; }
    command -v wine >/dev/null || { echo "wine is missing"; exit 77; }
    command -v x86_64-w64-mingw32-gcc >/dev/null || { echo "MinGW-w64 is missing"; exit 77; }
    unshare --mount true 2>/dev/null || { echo "no private mount namespace here"; exit 77; }
    export KOLV_RECIPE_NAMESPACE=1
    exec unshare --mount --propagation private sh "$0" "$@"
fi
# The newest: a build folder keeps the SDK folders of earlier versions.
sdk=$(ls -dt "$build"/windows-sdk/KOLV_W-* 2>/dev/null | head -1)
[ -n "$sdk" ] && [ -f "$sdk/x64/KOLV_W.dll" ] || { echo "the Windows SDK folder is not built"; exit 1; }
# The recipe's fixed paths are under /tmp, so /tmp becomes a tmpfs of its own;
# the sources and the build (which may themselves lie under /tmp) are first
# bound where that mount cannot hide them.
stash=/mnt
[ -d "$stash" ] || { stash=/run/kolvw-recipe; mkdir -p "$stash"; }
mount -t tmpfs tmpfs "$stash"
mkdir "$stash/src" "$stash/build" "$stash/cardsim"
mount --bind "$(cd "$here/../.." && pwd)" "$stash/src"
mount --bind "$(cd "$build" && pwd)" "$stash/build"
mount --bind "$(cd "$cardsim_dir" && pwd)" "$stash/cardsim"
readme=$stash/src/$(realpath --relative-to="$here/../.." "$readme")
sdk=$stash/build/$(realpath --relative-to="$build" "$sdk")
cardsim_dir=$stash/cardsim
here=$stash/src/tests/readme
mount -t tmpfs tmpfs /tmp
work=$(mktemp -d)
cleanup() {
    WINEPREFIX=/tmp/briq-wine wineserver -k 2>/dev/null || true
    umount /tmp/briq-mnt/e/root/VOLUME.IMG 2>/dev/null || true
    if [ -f /tmp/briq-sim.pid ]; then
        kill "$(cat /tmp/briq-sim.pid)" 2>/dev/null || true
        for _ in $(seq 50); do [ -f /tmp/briq-sim.pid ] || break; sleep 0.1; done
    fi
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP
# The reader's folder: the SDK and the examples beside each other.
ln -s "$sdk" "$work/SDK"
ln -s "$here/../../examples" "$work/examples"
export PATH="$cardsim_dir:$PATH" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY WINEPREFIX
bash "$here/run_blocks.sh" wine-recipe "$readme" "$work"
