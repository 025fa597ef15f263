#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Runs the README's recipe NAME as a reader would: the fenced blocks that
# follow a <!-- NAME --> line, in order, in one shell, as written, in DIR; a
# block that follows <!-- NAME-output --> is what the command block before it
# must print (a line of eight hex bytes stands for any such line: the card's
# random challenge). Exits 1 when a command fails or prints otherwise.
# Usage: run_blocks.sh NAME README DIR
set -u
name=$1 readme=$2 dir=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Command blocks as $work/block.N, their expected output as $work/expected.N.
awk -v dir="$work" -v mark="<!-- $name -->" -v out="<!-- $name-output -->" '
    $0 == mark { want = "block"; next }
    $0 == out { want = "expected"; next }
    want != "" && /^```/ { inside = want; want = ""; if (inside == "block") n++; next }
    inside != "" && /^```$/ { inside = ""; next }
    inside != "" { print > (dir "/" inside "." n) }
' "$readme"
blocks=$(find "$work" -maxdepth 1 -name 'block.*' | wc -l)
[ "$blocks" -gt 0 ] || { echo "FAIL: no <!-- $name --> block in $readme"; exit 1; }

script=$work/recipe.sh
{
    echo "set -eu"
    for i in $(seq "$blocks"); do
        echo "echo '== $name block $i' >&2"
        echo "{"
        cat "$work/block.$i"
        echo "} >'$work/out.$i' 2>'$work/err.$i'"
    done
} >"$script"
(cd "$dir" && exec bash "$script")
status=$?

normalise() { tr -d '\r' <"$1" | sed -E 's/^([0-9A-F]{2} ){7}[0-9A-F]{2}$/(8 random bytes)/'; }
failures=0
for i in $(seq "$blocks"); do
    if [ -f "$work/expected.$i" ] && [ -f "$work/out.$i" ] &&
        ! diff -u <(normalise "$work/expected.$i") <(normalise "$work/out.$i"); then
        echo "FAIL: $name block $i prints other than the README shows:"
        cat "$work/block.$i"
        failures=$((failures + 1))
    fi
done
if [ $status -ne 0 ]; then
    last=$(find "$work" -maxdepth 1 -name 'out.*' | wc -l)
    echo "FAIL: $name block $last stops with status $status:"
    cat "$work/block.$last"
    echo "--- its output:"
    cat "$work/out.$last" "$work/err.$last" 2>/dev/null
    exit 1
fi
[ $failures -eq 0 ] || exit 1
echo "$name: every block ran as the README gives it"
