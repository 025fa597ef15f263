#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# A private pcscd on the installed reader configuration (its one active
# block: DEVICENAME auto:): cards put into drives that no configuration names
# show in its slots, with the insertion time of each IO type; a selection
# does not survive a power-down or a reset; the driver's log names a refused
# DEVICENAME and masks a VERIFY's PIN.
# Usage: pcscd_follow.sh DRIVER PRELOAD CONF MAX_INSERTION_MS (see follow_check.py)
#   CONF: the installed reader configuration, or its template
#   (packaging/reader.conf.in, the driver put in for its LIBPATH; a block with
#   a bad atr= is added to it).
set -u
driver=$1 preload=$2 conf=$3 max_ms=$4
here=$(cd "$(dirname "$0")" && pwd)
python=/usr/bin/python3
. "$here/private_pcscd.sh"
require_private_pcscd pcscd unshare
require_pyscard "$python"

dir=$CARDS_DIR/pcscd
trap stop_pcscd EXIT
trap 'exit 1' INT TERM
mkdir -p "$dir"
refused=0
if grep -q '@KOLV_' "$conf"; then
    sed "s|^LIBPATH .*|LIBPATH      $driver|" "$conf" >"$dir/installed.conf"
    cat >>"$dir/installed.conf" <<CONF

FRIENDLYNAME "KOLV_W refused"
DEVICENAME   Q:@atr=4B00
LIBPATH      $driver
CONF
    refused=1
else
    cp "$conf" "$dir/installed.conf"
fi
[ "$(grep -c '^DEVICENAME *auto:$' "$dir/installed.conf")" = 1 ] || fail "no active DEVICENAME auto:"

export READER_CONF=$dir/installed.conf LIBKOLVW_ifdLogLevel=7
start_pcscd "$dir" "$driver" "$preload" --debug
"$python" "$here/follow_check.py" "$CARDS" "$max_ms" || fail "follow_check.py"

log=$dir/pcscd.log
if [ "$refused" = 1 ]; then
    grep -q 'DEVICENAME "Q:@atr=4B00" refused: atr= is no ATR' "$log" ||
        fail "no log line for the refused atr="
fi
grep -q 'kolvw: reader .* -> 00 20 00 81 06 \*\* \*\* \*\* \*\* \*\* \*\*' "$log" ||
    fail "no masked VERIFY in the log"
! grep -q '39 38 37 36 35 34' "$log" || fail "the VERIFY's PIN is in the log"
grep -q 'power up of .*: the arrival.s ATR, no reset' "$log" || fail "no arrival power-up logged"
grep -E 'kolvw: .*(refused|power up|arrived|went away|probe)' "$log" | head -n 40
finish_checks 60 "pcscd: the reader follows the cards"
