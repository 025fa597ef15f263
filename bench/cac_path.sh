#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Time per certificate read and per signature of libcacard's CAC card
# (briq-cardsim card=cac) through the whole path, next to the same card called
# in-process without the SD mailbox. The APDUs are the ones OpenSC's PKCS#11
# module sends (recorded from its debug log): a certificate read is the second
# certificate's applet selected and its buffers read; a signature is what
# follows the PIN (applet selection, the two signing APDUs, the answer
# fetched), with the PIN verified once before. Each is replayed ROUNDS times
# (default 20), median per round, on E: (IO type 1) and F: (IO type 4,
# variant 0x20):
#   in-process   libcacard called directly (bench/cac_inprocess.c)
#   library      briqctl through the library and the SD mailbox
#   PC/SC        pyscard through a private pcscd and the reader driver
# Release build in build/bench-pcsc (SKIP_BUILD=1 uses it as it is). Needs
# root (pcscd runs in its own mount namespace), /dev/fuse, pcscd, pyscard,
# certutil, pkcs11-tool and libcacard-dev.
# Usage: bench/cac_path.sh [ROUNDS]
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath -m "${BENCH_BUILD:-build/bench-pcsc}")

if [ "${1:-}" != --inside ]; then
    if [ "${SKIP_BUILD:-}" != 1 ]; then
        cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DBRIQ_TESTS=OFF -DBRIQ_PCSC=ON \
            -DBRIQ_WINDOWS_DLLS=OFF >/dev/null
        cmake --build "$build" -j4 --target briqctl briq-cardsim ifd-kolvw >/dev/null
    fi
    # shellcheck disable=SC2046
    cc -O2 -Wall -Wextra -o "$build/cac_inprocess" bench/cac_inprocess.c \
        $(pkg-config --cflags --libs libcacard)
    exec pcsc/tests/with_cards.sh "$build/tools/cardsim/briq-cardsim" "$0" --inside "${1:-20}"
fi
rounds=$2
python=/usr/bin/python3
briqctl=$build/tools/briqctl/briqctl
module=$(find /usr/lib /usr/lib64 -name opensc-pkcs11.so 2>/dev/null | head -n 1)
work=$CARDS_DIR/cac
mkdir -p "$work/nss"
pin=77777777
echo "$pin" >"$work/pin"
head -c 64 /dev/urandom >"$work/noise"
certutil -N -d "sql:$work/nss" -f "$work/pin"
for i in 1 2 3; do
    certutil -S -d "sql:$work/nss" -f "$work/pin" -z "$work/noise" -s "CN=bench $i" -n "cert$i" \
        -x -t "CT,C,C" -k rsa -g 2048 -v 12 >/dev/null 2>&1
done
"$CARDS" stop e
"$CARDS" stop f
cac="card=cac,cac-db=$work/nss,cac-certs=cert1+cert2+cert3"
"$CARDS" start e io-type=1 "$cac"
"$CARDS" start f io-type=4 variant=0x20 "$cac"

. pcsc/tests/private_pcscd.sh
trap stop_pcscd EXIT
export READER_CONF=$CARDS_DIR/reader.conf
printf 'FRIENDLYNAME "KOLV_W E"\nDEVICENAME E:\nLIBPATH %s\n\nFRIENDLYNAME "KOLV_W F"\nDEVICENAME F:\nLIBPATH %s\n' \
    "$build/pcsc/libifd-kolvw.so" "$build/pcsc/libifd-kolvw.so" >"$READER_CONF"
start_pcscd "$CARDS_DIR/pcscd" "" ""
for _ in $(seq 100); do
    [ "$(pkcs11-tool --module "$module" -L 2>/dev/null | grep -c 'token label')" = 2 ] && break
    sleep 0.1
done

# What OpenSC sends for a signature and for a certificate read.
echo data >"$work/data"
OPENSC_DEBUG=9 pkcs11-tool --module "$module" --slot-index 0 --login --pin $pin --sign \
    --mechanism SHA256-RSA-PKCS --id 0002 -i "$work/data" -o "$work/sig" >"$work/sign.log" 2>&1
OPENSC_DEBUG=9 pkcs11-tool --module "$module" --slot-index 0 --read-object --type cert --id 0002 \
    -o "$work/cert.der" >"$work/cert.log" 2>&1
"$python" bench/cac_replay.py extract "$work/cert.log" cert >"$work/cert.apdus"
"$python" bench/cac_replay.py extract "$work/sign.log" sign >"$work/sign.apdus"
"$python" bench/cac_replay.py extract "$work/sign.log" verify >"$work/verify.apdus"
: >"$work/none.apdus"

now_us() { echo $(($(date +%s%N) / 1000)); }
# One briqctl session: PRE, then FILE ROUNDS times; minus a session of PRE alone.
briqctl_us() {
    local script=$work/script t0 t1 t2
    { cat "$3"; for _ in $(seq "$rounds"); do cat "$2"; done; } >"$script"
    t0=$(now_us)
    "$briqctl" -d "$1" -f "$script" >/dev/null
    t1=$(now_us)
    "$briqctl" -d "$1" -f "$3" >/dev/null
    t2=$(now_us)
    echo $(((t1 - t0 - (t2 - t1)) / rounds))
}
options="use_hw=no soft=(,bench,CAC,,cert1,cert2,cert3) db=\"sql:$work/nss\""
echo "microseconds per operation, median of $rounds rounds (library: mean)"
printf '%-22s %5s %12s %10s %10s\n' operation APDUs in-process library PC/SC
for op in cert sign; do
    pre=$work/none.apdus
    [ $op = sign ] && pre=$work/verify.apdus
    n=$(wc -l <"$work/$op.apdus")
    inproc=$("$build/cac_inprocess" "$options" bench "$work/$op.apdus" "$rounds" "$pre")
    for d in E F; do
        lib=$(briqctl_us $d: "$work/$op.apdus" "$pre")
        reader="KOLV_W E 00 00"
        [ $d = F ] && reader="KOLV_W F 01 00"
        pc=$("$python" bench/cac_replay.py pcsc "$reader" "$work/$op.apdus" "$rounds" "$pre")
        label="certificate read"
        [ $op = sign ] && label="signature"
        printf '%-22s %5s %12s %10s %10s\n' "$label, $d:" "$n" "$inproc" "$lib" "$pc"
    done
done
