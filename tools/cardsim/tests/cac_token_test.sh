#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# card=cac with its keys in a softhsm2 token behind NSS: a token that shows its
# certificates only after a login is served with cac-pin-file, and its card
# starts logged out, takes the token's PIN in a VERIFY and refuses another; a
# token or certificate that cannot be found, and a PIN the token refuses, are
# named in the refusal.
# Usage: cac_token_test.sh CARDSIM BRIQCTL
set -u
cardsim=$1
briqctl=$2
module=/usr/lib/softhsm/libsofthsm2.so
for tool in softhsm2-util pkcs11-tool certutil modutil openssl; do
    command -v $tool >/dev/null || { echo "skipped: needs $tool"; exit 77; }
done
if [ ! -c /dev/fuse ] || [ ! -f $module ] || ! "$cardsim" --help | grep -q "cac-token"; then
    echo "skipped: needs /dev/fuse, softhsm2 and briq-cardsim with card=cac"
    exit 77
fi
dir=$(mktemp -d "${TMPDIR:-/tmp}/kolvw-cactoken.XXXXXX") || exit 1
export BRIQ_DOSDEVICES=$dir/map XDG_RUNTIME_DIR=$dir/locks BRIQ_SESSION=cactoken$$
export SOFTHSM2_CONF=$dir/softhsm2.conf
mkdir -p "$dir/map" "$dir/mnt" "$dir/tokens" "$dir/nss" && mkdir -m 700 "$dir/locks"
cleanup() {
    [ -s "$dir/sim.pid" ] && kill "$(cat "$dir/sim.pid")" 2>/dev/null
    for _ in $(seq 50); do mountpoint -q "$dir/mnt/e" || break; sleep 0.1; done
    rm -rf "$dir"
}
trap cleanup EXIT
. "$(dirname "$0")/verdict.sh"

# The token: one RSA key and its certificate, labelled tok1; NSS reaches it
# through the softhsm2 module added to an empty database.
pin=77777777
printf 'directories.tokendir = %s/tokens\nobjectstore.backend = file\n' "$dir" >"$SOFTHSM2_CONF"
echo $pin >"$dir/pin"
echo 11111111 >"$dir/wrong-pin"
{
    softhsm2-util --init-token --free --label briqtok --pin $pin --so-pin 12345678 &&
        openssl req -x509 -newkey rsa:2048 -nodes -keyout "$dir/key.pem" -out "$dir/cert.pem" \
            -days 30 -subj "/CN=briq token 1" &&
        openssl pkcs8 -topk8 -nocrypt -in "$dir/key.pem" -outform DER -out "$dir/key.der" &&
        openssl x509 -in "$dir/cert.pem" -outform DER -out "$dir/cert.der" &&
        pkcs11-tool --module $module --login --pin $pin --write-object "$dir/key.der" \
            --type privkey --id 01 --label tok1 &&
        pkcs11-tool --module $module --login --pin $pin --write-object "$dir/cert.der" \
            --type cert --id 01 --label tok1 &&
        certutil -N -d "sql:$dir/nss" --empty-password &&
        modutil -dbdir "sql:$dir/nss" -add softhsm -libfile $module -force
} >"$dir/setup.log" 2>&1 </dev/null || {
    cat "$dir/setup.log"
    echo "could not make the token"
    exit 1
}

start() {
    timeout 30 "$cardsim" --daemon --dosdevices "$dir/map" --mount-dir "$dir/mnt" \
        --pid-file "$dir/sim.pid" --card "E:,card=cac,cac-db=$dir/nss,$1" 2>"$dir/stderr"
}
# refused KEYS MESSAGE: the simulator does not start, and says MESSAGE.
refused() {
    start "$1"
    local rc=$?
    [ $rc = 2 ] || fail "$1: exit status $rc, not 2"
    grep -qF "$2" "$dir/stderr" || fail "$1: '$(cat "$dir/stderr")' does not say '$2'"
    [ -s "$dir/sim.pid" ] && kill "$(cat "$dir/sim.pid")" 2>/dev/null
    rm -f "$dir/sim.pid"
}
refused "cac-token=briqtok,cac-certs=tok1" "no certificate 'tok1' in token 'briqtok' (it shows its certificates only after a login: give cac-pin-file)"
refused "cac-token=briqtok,cac-certs=tok1+tok9,cac-pin-file=$dir/pin" "no certificate 'tok9' in token 'briqtok'"
refused "cac-token=briqtok,cac-certs=tok1,cac-pin-file=$dir/wrong-pin" "token 'briqtok' refused the PIN"
refused "cac-token=nosuch,cac-certs=tok1" "no token 'nosuch' in the NSS database"
refused "cac-certs=tok1" "no certificate 'tok1' in the NSS database"

start "cac-token=briqtok,cac-certs=tok1,cac-pin-file=$dir/pin" || {
    cat "$dir/stderr"
    echo "the card simulator did not start on the token"
    exit 1
}
# The applet, the login state (VERIFY without data), a wrong PIN, the PIN, the
# login state again: the card started logged out though the token was logged
# in to find the certificate.
out=$(timeout 20 "$briqctl" -d E: -a -s "00 A4 04 00 07 A0 00 00 00 79 01 00" -s "00 20 00 00" \
    -s "00 20 00 00 08 31 31 31 31 31 31 31 31" -s "00 20 00 00 08 37 37 37 37 37 37 37 37" \
    -s "00 20 00 00" 2>&1)
echo "$out"
answers=$(grep '^< ' <<<"$out" | sed 's/ : .*//' | tr '\n' ' ')
[[ $answers == "< 61 "??" < 6A 88 < 69 85 < 90 00 < 90 00 " ]] ||
    fail "the token's card: applet, login state, wrong PIN, PIN, login state gave '$answers'"

finish "cac token"
