#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# The README's quick start as a reader runs it (run_blocks.sh), in an empty
# home folder with the staged install on PATH, as an install into /usr/local
# would put it, so the README cannot drift from what works.
# Usage: quickstart.sh README STAGE LIBDIR [FLAGS]
#   STAGE: the folder of install.staged (its prefix/ is the installed copy)
#   FLAGS: what a program needs to link with this build (the sanitizers)
set -u
here=$(cd "$(dirname "$0")" && pwd)
readme=$1 libdir=$3 flags=${4:-}
stage=$(cd "$2" && pwd) || exit 1
prefix=$stage/prefix
[ -x "$prefix/bin/briq-cardsim" ] || { echo "no staged install in $prefix"; exit 1; }
if [ ! -c /dev/fuse ]; then
    echo "skipped: /dev/fuse is missing"
    exit 77
fi
work=$(mktemp -d)
cleanup() {
    # A run that failed half-way may leave its card running.
    if [ -f "$work/home/briq-sim.pid" ]; then
        kill "$(cat "$work/home/briq-sim.pid")" 2>/dev/null
        for _ in $(seq 50); do [ -f "$work/home/briq-sim.pid" ] || break; sleep 0.1; done
    fi
    rm -rf "$work"
}
trap cleanup EXIT

# The reader's machine: the tools and the library installed, a C compiler
# (given the sanitizer flags a program of this build needs), nothing of ours
# in the environment.
mkdir -p "$work/home" "$work/run" "$work/bin"
chmod 700 "$work/run"
cat >"$work/bin/cc" <<WRAP
#!/bin/sh
exec ${CC:-/usr/bin/cc} $flags "\$@"
WRAP
chmod +x "$work/bin/cc"
for var in $(env | sed -n 's/^\(BRIQ_[A-Z_]*\)=.*/\1/p'); do unset "$var"; done
export HOME=$work/home XDG_RUNTIME_DIR=$work/run PATH=$work/bin:$prefix/bin:$PATH \
    PKG_CONFIG_LIBDIR=$prefix/$libdir/pkgconfig PKG_CONFIG_PATH= \
    LD_LIBRARY_PATH=$prefix/$libdir ASAN_OPTIONS=detect_leaks=0
bash "$here/run_blocks.sh" quickstart "$readme" "$HOME" || exit 1
if [ -f "$work/home/briq-sim.pid" ]; then
    sleep 1
    [ ! -f "$work/home/briq-sim.pid" ] || { echo "FAIL: the quick start leaves its card running"; exit 1; }
fi
