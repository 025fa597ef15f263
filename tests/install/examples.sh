#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# The programs of examples/ as a user builds them: against the staged install
# only, once through pkg-config and once through find_package(kolv_w). Both
# builds run on simulated cards (E: IO type 1, F: IO type 4 variant 0x20)
# and their output is compared with what those cards answer; a drive without
# a card must make them fail with the library's code, and a card G: that comes
# and goes must reach the hot-plug example as its four events.
# Usage: examples.sh CMAKE STAGE LIBDIR WITH_CARDS [FLAGS]
#   STAGE: the folder of install.staged (its prefix/ is the installed copy)
set -u
cmake=$1 stage=$2 libdir=$3 with_cards=$4 flags=${5:-}
here=$(cd "$(dirname "$0")" && pwd)
examples=$(cd "$here/../../examples" && pwd)
prefix=$stage/prefix work=$stage/examples
programs=(list_devices send_apdu transaction hotplug_linux)
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}
[ -x "$prefix/bin/briq-cardsim" ] || { echo "no staged install in $prefix"; exit 1; }
rm -rf "$work"
mkdir -p "$work/pkg-config"

export PKG_CONFIG_LIBDIR=$prefix/$libdir/pkgconfig PKG_CONFIG_PATH=
for program in "${programs[@]}"; do
    # shellcheck disable=SC2086,SC2046
    ${CC:-cc} $flags -std=c99 -Wall -Wextra -Werror -o "$work/pkg-config/$program" \
        "$examples/$program.c" $(pkg-config --cflags --libs kolv_w) ||
        fail "$program does not build through pkg-config"
done
if ! "$cmake" -S "$examples" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF \
    -DCMAKE_C_FLAGS="$flags -Werror" -DCMAKE_EXE_LINKER_FLAGS="$flags" >"$work/cmake.log" 2>&1 ||
    ! "$cmake" --build "$work/cmake" >>"$work/cmake.log" 2>&1; then
    cat "$work/cmake.log"
    fail "the examples do not build through find_package"
fi

# What each program prints on these cards; the challenge bytes are random.
cat >"$work/expected" <<'OUT'
== list_devices
removable drives (2): E: F:
card devices (2): E: F:
E: IO type 1
F: IO type 4
exit 0
== send_apdu E:
E: IO type 1, APDUs up to 480 bytes
4-byte buffer: BRIQ_ERR_BUFFER_TOO_SMALL, 8 bytes needed, SW 9000
GET CHALLENGE: 8 bytes, SW 9000
HEX8
exit 0
== send_apdu F:
F: IO type 4, APDUs up to 4092 bytes (up to 8704 if the card is of variant 0x20)
4-byte buffer: BRIQ_ERR_BUFFER_TOO_SMALL, 8 bytes needed, SW 9000
GET CHALLENGE: 8 bytes, SW 9000
HEX8
exit 0
== transaction E:
SELECT MF: SW 9000
SELECT EF: SW 9000
READ BINARY: SW 9000
read 19 bytes: "KOLV SIMULATED CARD"
exit 0
== transaction F:
SELECT MF: SW 9000
SELECT EF: SW 9000
READ BINARY: SW 9000
read 19 bytes: "KOLV SIMULATED CARD"
exit 0
== transaction G:
BRIQConnectDev(G:): BRIQ_ERR_NO_DEVICE (0x0F00000E)
exit 1
== hotplug_linux
registered
G: drive added
G: drive removed
G: medium inserted
G: medium removed
unregistered: BRIQ_OK (0x00000000)
exit 0
OUT

export LD_LIBRARY_PATH=$prefix/$libdir
run_all() { # BIN_DIR: every program on the cards, in the order of expected
    for call in list_devices "send_apdu E:" "send_apdu F:" "transaction E:" "transaction F:" \
        "transaction G:"; do
        echo "== $call"
        # shellcheck disable=SC2086
        "$1"/$call 2>&1
        echo "exit $?"
    done | sed -E 's/^([0-9A-F]{2} ){7}[0-9A-F]{2}$/HEX8/'
    # A card put in and taken out while the example watches. The order of a
    # drive's two events depends on which change the library sees first, so
    # the events are compared sorted.
    echo "== hotplug_linux"
    "$1"/hotplug_linux 30 4 >"$1/hotplug.out" 2>&1 &
    local watcher=$!
    await_line "$1/hotplug.out" registered && "$CARDS" start g io-type=1 &&
        await_line "$1/hotplug.out" "G: medium inserted" && "$CARDS" stop g
    wait $watcher
    local status=$?
    head -1 "$1/hotplug.out"
    sed '1d;$d' "$1/hotplug.out" | sort
    tail -1 "$1/hotplug.out"
    echo "exit $status"
}
await_line() { # FILE LINE: up to 10 s
    for _ in $(seq 200); do
        grep -qx "$2" "$1" 2>/dev/null && return 0  # the file may not be made yet
        sleep 0.05
    done
    return 1
}
export -f run_all await_line
for build in pkg-config cmake; do
    [ -x "$work/$build/transaction" ] || continue
    "$with_cards" "$prefix/bin/briq-cardsim" bash -c 'run_all "$0"' "$work/$build" \
        >"$work/$build.out" 2>&1
    cards=$?
    if [ $cards -eq 77 ]; then
        cat "$work/$build.out"
        exit 77
    fi
    diff -u "$work/expected" "$work/$build.out" || fail "the $build build's output on the cards"
done

if [ $failures -ne 0 ]; then
    echo "$failures failure(s)"
    exit 1
fi
echo "examples: built through pkg-config and find_package, output as expected on the cards"
