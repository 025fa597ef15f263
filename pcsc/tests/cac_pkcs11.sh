#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# A real card application end to end: libcacard's CAC card (card=cac, its keys
# and certificates in an NSS database made here) behind simulated cards of IO
# type 1 (E:), 4 (F:) and 4 variant 0x20 (G:), reached by OpenSC's PKCS#11
# module through a private pcscd, our driver, the library and the SD mailbox.
# Then a second simulator relays E:'s card from pcscd (card=pcsc:READER) and
# must answer briqctl byte for byte as E: does, and a simulator asked to relay
# a reader of its own cards refuses to start.
# Runs under with_cards.sh. Usage: cac_pkcs11.sh DRIVER PRELOAD BRIQCTL
set -u
driver=$1
preload=$2
briqctl=$3
here=$(cd "$(dirname "$0")" && pwd)
module=$(find /usr/lib /usr/lib64 -name opensc-pkcs11.so -path '*/opensc-pkcs11.so' 2>/dev/null | head -n 1)
for tool in pcscd pkcs11-tool opensc-tool certutil openssl unshare; do
    if ! command -v "$tool" >/dev/null; then
        echo "skipped: $tool is missing"
        exit 77
    fi
done
if [ -z "$module" ]; then
    echo "skipped: OpenSC's PKCS#11 module is missing"
    exit 77
fi
if ! unshare -m true 2>/dev/null; then
    echo "skipped: no private mount namespace for pcscd"
    exit 77
fi
if ! "$CARDSIM" --help | grep -q "card=KIND"; then
    echo "skipped: briq-cardsim was built without card back ends"
    exit 77
fi

work=$CARDS_DIR/cac
mkdir -p "$work"
pin=77777777

# The NSS database: three self-signed RSA certificates with their keys.
db=$work/nss
mkdir -p "$db"
echo "$pin" >"$work/pin"
head -c 64 /dev/urandom >"$work/noise"
certutil -N -d "sql:$db" -f "$work/pin" || exit 1
for i in 1 2 3; do
    certutil -S -d "sql:$db" -f "$work/pin" -z "$work/noise" -s "CN=briq test $i" -n "cert$i" \
        -x -t "CT,C,C" -k rsa -g 2048 -v 12 >/dev/null 2>&1 || {
        echo "certutil could not make cert$i"
        exit 1
    }
    certutil -L -d "sql:$db" -n "cert$i" -r >"$work/nss-cert$i.der"
done

# E: F: G: with the CAC card behind them, each in its own simulator.
"$CARDS" stop e && "$CARDS" stop f || exit 1
cac="card=cac,cac-db=$db,cac-certs=cert1+cert2+cert3"
"$CARDS" start e io-type=1 "$cac" && "$CARDS" start f io-type=4 "$cac" &&
    "$CARDS" start g io-type=4 variant=0x20 "$cac" || {
    echo "the card simulators did not start"
    exit 1
}

dir=$CARDS_DIR/pcscd
. "$here/private_pcscd.sh"
mkdir -p "$dir"
# F: and G: (IO type 4 gives no ATR) report the CAC card's, as the reader
# option allows for middleware that matches cards by ATR.
cac_atr=3B:7A:18:00:00:73:66:74:65:20:63:64:31:34:34
for l in E F G; do
    option=
    [ $l != E ] && option="@atr=$cac_atr"
    printf 'FRIENDLYNAME "KOLV_W %s"\nDEVICENAME %s:%s\nLIBPATH %s\n\n' $l $l "$option" "$driver"
done >"$work/reader.conf"
READER_CONF=$work/reader.conf start_pcscd "$dir" "$driver" "$preload"
trap stop_pcscd EXIT
trap 'exit 1' INT TERM

p11() { timeout 60 pkcs11-tool --module "$module" "$@" 2>&1; }
slots=
for _ in $(seq 100); do
    slots=$(p11 -L)
    [ "$(grep -c 'token label *: briq test 1' <<<"$slots")" = 3 ] && break
    kill -0 "$pcscd_pid" 2>/dev/null || break
    sleep 0.1
done
echo "$slots"

readers=("KOLV_W E 00 00" "KOLV_W F 01 00" "KOLV_W G 02 00")
drives=(E F G)
echo "signed through the SD mailbox" >"$work/data"
for r in 0 1 2; do
    name=${readers[$r]}
    echo "--- ${drives[$r]}: ($name)"
    grep -q "^Slot $r (.*): $name\$" <<<"$slots" || fail "$name is not slot $r"

    objects=$(p11 --slot-index $r -O)
    for i in 1 2 3; do
        grep -q "subject: *DN: CN=briq test $i" <<<"$objects" ||
            fail "$name: certificate $i is not among the objects"
    done
    for i in 1 2 3; do
        p11 --slot-index $r --read-object --type cert --id 000$i -o "$work/card$r-$i.der" >/dev/null
        cmp -s "$work/card$r-$i.der" "$work/nss-cert$i.der" ||
            fail "$name: certificate $i differs from the NSS database's"
    done

    # A wrong PIN is refused, and the right one still works afterwards.
    out=$(p11 --slot-index $r --login --pin 12345678 --sign --mechanism SHA256-RSA-PKCS --id 0001 \
        -i "$work/data" -o "$work/bad.sig")
    grep -q "C_Login failed" <<<"$out" || fail "$name: a wrong PIN was not refused: $out"
    echo "wrong PIN: $(grep C_Login <<<"$out")"
    for i in 1 2 3; do
        rm -f "$work/sig"
        p11 --slot-index $r --login --pin $pin --sign --mechanism SHA256-RSA-PKCS --id 000$i \
            -i "$work/data" -o "$work/sig" >/dev/null
        openssl x509 -inform der -in "$work/nss-cert$i.der" -pubkey -noout >"$work/pub.pem"
        openssl dgst -sha256 -verify "$work/pub.pem" -signature "$work/sig" "$work/data" \
            >/dev/null 2>&1 || fail "$name: the signature of key $i does not verify"
    done

    card=$(timeout 20 opensc-tool -r $r -n 2>&1)
    [ "$card" = "Common Access Card (CAC)" ] || fail "$name: opensc-tool -n says '$card'"
    atr=$(timeout 20 opensc-tool -r $r -a 2>&1)
    [ "$atr" = "${cac_atr,,}" ] || fail "$name: the reader reports the ATR $atr"
done

# The same cards answer briqctl directly through the library: the CAC
# applet, its FCI, and both PIN answers at APDU level.
cat >"$work/apdus" <<'APDUS'
00 A4 04 00 07 A0 00 00 00 79 01 00
00 C0 00 00 0D
00 20 00 00 08 31 32 33 34 35 36 37 38
00 20 00 00 08 37 37 37 37 37 37 37 37
APDUS
answers() { timeout 30 "$briqctl" -d "$1" -a -f "$work/apdus" 2>&1 | grep -v '^Connected: '; }
for d in E F G; do
    out=$(answers $d:)
    echo "$out"
    [ "$(grep '^< ' <<<"$out" | sed 's/ : .*//' | tr '\n' '|')" = \
        "< 61 0D|< 6F 0B 84 07 A0 00 00 00 79 01 00 A5 00 90 00|< 69 85|< 90 00|" ] ||
        fail "$d: briqctl does not get the CAC card's answers"
done

# Relay: a second simulator puts E:'s card, taken from pcscd, behind H: (IO
# type 1) and I: (IO type 4, variant 0x20). briqctl gets the same bytes.
"$CARDS" start h io-type=1 "card=pcsc:KOLV_W E 00 00" || fail "the relay of reader E did not start"
"$CARDS" start i io-type=4 variant=0x20 "card=pcsc:KOLV_W E 00 00" ||
    fail "the relay of reader E on 4/0x20 did not start"
direct=$(answers E:)
for d in H I; do
    relayed=$(answers $d:)
    want=$direct
    [ $d = I ] && want=$(sed 's/^ATR: .*/ATR: none (warm reset)/' <<<"$direct")
    [ "$relayed" = "$want" ] || fail "$d: the relayed card answers otherwise:
$relayed
--- E: directly:
$direct"
done
# The relayed card goes away (its simulator stops): the relay answers at once
# with the card's error, and the card that comes back is relayed again.
"$CARDS" stop e
start=$(date +%s)
out=$(timeout 60 "$briqctl" -d H: -s "00 A4 04 00 07 A0 00 00 00 79 01 00" 2>&1)
echo "relay without its card ($(($(date +%s) - start)) s): $out"
grep -q "^< 6F 00 " <<<"$out" || fail "H: a relay without its card does not answer 6F 00"
[ $(($(date +%s) - start)) -lt 30 ] || fail "H: a relay without its card held the caller"
"$CARDS" start e io-type=1 "$cac" || fail "E: did not start again"
for _ in $(seq 50); do
    out=$(timeout 60 "$briqctl" -d H: -s "00 A4 04 00 07 A0 00 00 00 79 01 00" 2>&1)
    grep -q "^< 61 0D " <<<"$out" && break
    sleep 0.2
done
grep -q "^< 61 0D " <<<"$out" || fail "H: the card put back is not relayed: $out"
"$CARDS" stop h
"$CARDS" stop i

# Refusals: a simulator whose own card stands behind the reader it would relay.
"$CARDS" stop g
out=$(timeout 60 "$CARDSIM" --dosdevices "$BRIQ_DOSDEVICES" --mount-dir "$CARDS_MOUNT" \
    --card "g:,io-type=4,variant=0x20" --card "j:,card=pcsc:KOLV_W G 02 00" 2>&1)
rc=$?
echo "relay of its own G: (exit $rc): $out"
[ $rc = 2 ] && grep -q "holds a card of this simulator" <<<"$out" ||
    fail "a relay of its own card G: was not refused"
out=$(timeout 60 "$CARDSIM" --dosdevices "$BRIQ_DOSDEVICES" --mount-dir "$CARDS_MOUNT" \
    --card "g:,card=pcsc:KOLV_W G 02 00" 2>&1)
rc=$?
echo "relay of itself (exit $rc): $out"
[ $rc = 2 ] && grep -q "holds a card of this simulator" <<<"$out" ||
    fail "a card relaying its own reader was not refused"

kill -0 "$pcscd_pid" 2>/dev/null || fail "pcscd died"
stop_pcscd
finish_checks 40 "CAC card through pcscd, the driver and the SD mailbox: all checks passed"
