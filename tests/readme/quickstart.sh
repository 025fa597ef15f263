#!/usr/bin/env bash
# The README's quick start as a reader runs it: the fenced blocks that follow
# a <!-- quickstart --> line are run in order, in one shell, as written, in an
# empty home folder with the staged install on PATH (as an install into
# /usr/local would put it); a block that follows <!-- quickstart-output -->
# is the output the command block before it must print. Any failing command
# or different output fails the test, so the README cannot drift from what
# works.
# Usage: quickstart.sh README STAGE LIBDIR [FLAGS]
#   STAGE: the folder of install.staged (its prefix/ is the installed copy)
#   FLAGS: what a program needs to link with this build (the sanitizers)
set -u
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

# Blocks in README order: command blocks as $work/block.N, their expected
# output as $work/expected.N.
awk -v dir="$work" '
    /^<!-- quickstart -->$/ { want = "block"; next }
    /^<!-- quickstart-output -->$/ { want = "expected"; next }
    want != "" && /^```/ { inside = want; want = ""; if (inside == "block") n++; next }
    inside != "" && /^```$/ { inside = ""; next }
    inside != "" { print > (dir "/" inside "." n) }
' "$readme"
blocks=$(find "$work" -maxdepth 1 -name 'block.*' | wc -l)
[ "$blocks" -gt 0 ] || { echo "FAIL: no <!-- quickstart --> block in $readme"; exit 1; }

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
script=$work/quickstart.sh
{
    echo "set -eu"
    for i in $(seq "$blocks"); do
        echo "echo '== block $i' >&2"
        echo "{"
        cat "$work/block.$i"
        echo "} >'$work/out.$i' 2>'$work/err.$i'"
    done
} >"$script"
(
    cd "$work/home"
    for var in $(env | sed -n 's/^\(BRIQ_[A-Z_]*\)=.*/\1/p'); do unset "$var"; done
    export HOME=$work/home XDG_RUNTIME_DIR=$work/run PATH=$work/bin:$prefix/bin:$PATH \
        PKG_CONFIG_LIBDIR=$prefix/$libdir/pkgconfig PKG_CONFIG_PATH= \
        LD_LIBRARY_PATH=$prefix/$libdir ASAN_OPTIONS=detect_leaks=0
    exec bash "$script"
)
status=$?
failures=0
for i in $(seq "$blocks"); do
    if [ -f "$work/expected.$i" ] && [ -f "$work/out.$i" ] &&
        ! diff -u "$work/expected.$i" "$work/out.$i"; then
        echo "FAIL: block $i prints other than the README shows:"
        cat "$work/block.$i"
        failures=$((failures + 1))
    fi
done
if [ $status -ne 0 ]; then
    last=$(find "$work" -maxdepth 1 -name 'out.*' | wc -l)
    echo "FAIL: block $last stops with status $status:"
    cat "$work/block.$last"
    echo "--- its output:"
    cat "$work/out.$last" "$work/err.$last" 2>/dev/null
    exit 1
fi
if [ -f "$work/home/briq-sim.pid" ]; then
    sleep 1
    [ ! -f "$work/home/briq-sim.pid" ] || { echo "FAIL: the quick start leaves its card running"; exit 1; }
fi
[ $failures -eq 0 ] || exit 1
echo "quick start: $blocks blocks ran as the README gives them"
