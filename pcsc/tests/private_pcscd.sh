# SPDX-License-Identifier: BSD-3-Clause
# Sourced: a private pcscd with the driver serving E: and F: (see
# with_cards.sh). pcscd always listens on /run/pcscd/pcscd.comm, so it runs in
# its own mount namespace with a private directory over /run and an empty USB
# driver directory (no hotplug readers); clients find it through
# PCSCLITE_CSOCK_NAME. The namespace is a slave of ours, so that pcscd sees the
# mount of a card simulator started after it (the mount base is a shared
# mount).
#
# start_pcscd DIR DRIVER PRELOAD [PCSCD-OPTION]...: writes DIR/reader.conf
# (READER_CONF, when set, is a configuration to use instead: an installed one
# with its E: and F: blocks made active), starts pcscd with its log in
# DIR/pcscd.log and sets pcscd_pid. PRELOAD: a sanitizer runtime, or "".
# stop_pcscd: stops it. stop_with SIGNAL: stops it with SIGNAL and sets
# stopped_ms to how long that took.
# require_private_pcscd TOOL...: exits 77 (skipped) unless every TOOL is
# on PATH and a private mount namespace can be had.
# require_pyscard PYTHON: exits 77 (skipped) unless PYTHON has pyscard.
# fail WHAT: counts a failed check; finish_checks LINES MESSAGE: ends the
# script, with the tail of pcscd's log when a check failed.

require_private_pcscd() {
    local tool
    for tool in "$@"; do
        if ! command -v "$tool" >/dev/null; then
            echo "skipped: $tool is missing"
            exit 77
        fi
    done
    if ! unshare -m true 2>/dev/null; then
        echo "skipped: no private mount namespace for pcscd"
        exit 77
    fi
}

require_pyscard() {
    if ! "$1" -c 'import smartcard' 2>/dev/null; then
        echo "skipped: pyscard is missing"
        exit 77
    fi
}

pcscd_pid=
start_pcscd() {
    local dir=$1 driver=$2 preload=$3
    shift 3
    mkdir -p "$dir/run" "$dir/drivers"
    if [ -n "${READER_CONF:-}" ]; then
        cp "$READER_CONF" "$dir/reader.conf"
    else
        cat >"$dir/reader.conf" <<CONF
# one reader per drive
FRIENDLYNAME "KOLV_W E"
DEVICENAME E:
LIBPATH $driver

FRIENDLYNAME "KOLV_W F"
DEVICENAME F:
LIBPATH $driver
CONF
    fi
    # unshare and sh exec into pcscd, so $! is pcscd itself.
    LD_PRELOAD_FOR_PCSCD=$preload unshare -m --propagation slave sh -c '
        dir=$1
        shift
        mount --bind "$dir/run" /run && mount --bind "$dir/drivers" /usr/lib/pcsc/drivers || exit 1
        if [ -n "$LD_PRELOAD_FOR_PCSCD" ]; then
            export LD_PRELOAD=$LD_PRELOAD_FOR_PCSCD ASAN_OPTIONS=detect_leaks=0
        fi
        exec pcscd --foreground --config "$dir/reader.conf" "$@"' sh "$dir" "$@" \
        >"$dir/pcscd.log" 2>&1 &
    pcscd_pid=$!
    export PCSCLITE_CSOCK_NAME=$dir/run/pcscd/pcscd.comm
}

stop_pcscd() {
    if [ -n "$pcscd_pid" ]; then
        kill "$pcscd_pid" 2>/dev/null
        wait "$pcscd_pid" 2>/dev/null
        pcscd_pid=
    fi
}

stop_with() {
    local start
    start=$(date +%s%N)
    kill "-$1" "$pcscd_pid"
    wait "$pcscd_pid" 2>/dev/null
    pcscd_pid=
    stopped_ms=$((($(date +%s%N) - start) / 1000000))
}

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

finish_checks() {
    if [ "$failures" -ne 0 ]; then
        echo "--- pcscd log (tail) ---"
        tail -n "$1" "$dir/pcscd.log"
        echo "$failures failure(s)"
        exit 1
    fi
    echo "$2"
    exit 0
}
