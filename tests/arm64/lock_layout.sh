#!/bin/sh
# SPDX-License-Identifier: BSD-3-Clause
# One lock name opened by the test program of this machine and by the same
# program built for arm64 (under the emulator), each in turn first: the
# second is refused (5, ERROR_ACCESS_DENIED) whichever made the lock, as the
# two lay the pthread mutex in the lock file out differently.
# Usage: lock_layout.sh HOST_TESTS ARM64_TESTS EMULATOR
set -eu
host=$1
arm64=$2
emulator=$3
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
export XDG_RUNTIME_DIR="$dir" BRIQ_SESSION=layout

open_mutex() {
    expected=$1
    name=$2
    shift 2
    got=$("$@" --child open_mutex "$name")
    if [ "$got" != "$expected" ]; then
        echo "$* opening $name: '$got', expected '$expected'"
        exit 1
    fi
}

open_mutex "opened 0" KOLV_LAYOUT_1 "$host"
open_mutex "failed 5" KOLV_LAYOUT_1 "$emulator" "$arm64"
open_mutex "opened 0" KOLV_LAYOUT_2 "$emulator" "$arm64"
open_mutex "failed 5" KOLV_LAYOUT_2 "$host"
echo "a lock made by a program of the other layout is refused, both ways"
