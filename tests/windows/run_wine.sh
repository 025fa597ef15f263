#!/bin/sh
# SPDX-License-Identifier: BSD-3-Clause
# Runs both KOLV_W.dll builds under Wine against the cards of a card
# simulator process: the export-level checks with each DLL, a 32-bit and a
# 64-bit process on one card (a held transaction holds the other off; the
# holder killed, the other takes the abandoned locks over), the 32-bit
# __stdcall caller, and the programs of examples/ built with MinGW against the
# Windows SDK folder (x86 and x64), their output compared with what the cards
# of cards.txt answer; last, that listing leaves a drive on which no card
# answers holding the files it had.
#
# Wine calls a drive FAT only when its raw device (dosdevices/x::) is a FAT
# image that also lies inside the drive's root directory, so each card's
# volume.img is bind-mounted onto a placeholder file in its root and x::
# names that path. The ntfs card of cards.txt gets no such mount, and Wine
# reports it as NTFS. Everything runs in a private mount namespace, so the
# mounts end with the run.
# usage: run_wine.sh BUILD_DIR CARDSIM
set -eu
build=$1 cardsim=$2
here=$(cd "$(dirname "$0")" && pwd)
wine32=/usr/lib/wine/wine wine64=/usr/lib/wine/wine64
if [ "${KOLV_WINE_NAMESPACE:-}" != 1 ]; then
    [ -r /dev/fuse ] && [ -w /dev/fuse ] || { echo "no /dev/fuse: the card simulator cannot mount"; exit 77; }
    [ "$(id -u)" -eq 0 ] || { echo "not root: the drive images cannot be bind-mounted"; exit 77; }
    for w in "$wine32" "$wine64"; do
        [ -x "$w" ] || { echo "missing $w (install wine32:i386 and wine64)"; exit 77; }
    done
    unshare --mount true 2>/dev/null || { echo "no private mount namespace here"; exit 77; }
    export KOLV_WINE_NAMESPACE=1
    exec unshare --mount --propagation private sh "$0" "$@"
fi

. "$here/../exports/cards.sh"
work=$(mktemp -d)
export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
cleanup() {
    wineserver -k 2>/dev/null || true
    for image in "$work"/mnt/*/root/VOLUME.IMG "$work"/plain/mnt/*/root/VOLUME.IMG; do
        umount "$image" 2>/dev/null || true
    done
    stop_cards "$work"
    stop_cards "$work/plain"
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP
started=$(date +%s)
step() { echo "== $1 ($(($(date +%s) - started)) s)"; }

step "prefix"
"$wine64" wineboot -i >/dev/null 2>&1
wineserver -w
# Z: (the host's /) is not wanted: every program runs from C:.
rm -f "$WINEPREFIX/dosdevices/z:"

# Volume-mode cards become write-protected only once their placeholder exists.
CARD_KEYS_FILTER=write-protected start_cards "$cardsim" "$WINEPREFIX/dosdevices" "$work"
for check in $CHECK_ARGS; do
    letter=$(printf '%s' "$check" | cut -c1 | tr 'A-Z' 'a-z')
    mnt="$work/mnt/$letter"
    case $check in *:ntfs) continue ;; esac
    : > "$mnt/root/VOLUME.IMG"
    mount --bind "$mnt/volume.img" "$mnt/root/VOLUME.IMG"
    ln -sfn "$mnt/root/VOLUME.IMG" "$WINEPREFIX/dosdevices/$letter::"
    case $check in *:volume*) echo "write-protected yes" > "$mnt/control" ;; esac
done
drive=$(printf '%s' "$CHECK_ARGS" | awk '{print substr($1, 1, 2)}')

cp "$build/windows-i686/KOLV_W.dll" "$build/windows-i686/export_checks.exe" \
    "$build/windows-i686/stdcall_caller.exe" "$work/prefix/drive_c/" 2>/dev/null ||
    { echo "the i686 DLL or its test programs are not built"; exit 1; }
mkdir -p "$work/prefix/drive_c/x64"
cp "$build/windows-x86_64/KOLV_W.dll" "$build/windows-x86_64/export_checks.exe" \
    "$work/prefix/drive_c/x64/"
cd "$work/prefix/drive_c"
status=0
step "i686 export checks"
"$wine32" export_checks.exe $CHECK_ARGS || status=1
step "x86_64 export checks"
"$wine64" x64/export_checks.exe $CHECK_ARGS || status=1

# The DLL's own log, to a file: the calls, the verdict on the drive, the APDUs.
step "i686 log to a file"
BRIQ_LOG=debug BRIQ_LOG_FILE='C:\briq.log' "$wine32" export_checks.exe $CHECK_ARGS \
    >"$work/logged.out" 2>&1 ||
    { echo "FAIL the export checks with the log on"; tail -5 "$work/logged.out"; status=1; }
for line in "] info BRIQConnectDev(drive=$drive) = 0x0 BRIQ_OK" "] info $drive a card device: IO type" \
    "] debug APDU > ("; do
    tr -d '\r' < briq.log 2>/dev/null | grep -qF -- "$line" ||
        { echo "FAIL the DLL's log has no line with: $line"; status=1; }
done

# holder_waiter WINE_HOLDER HOLDER_EXE WINE_WAITER WAITER_EXE
holder_waiter() {
    holder="" waiter=""
    if ! hold_and_kill "$@"; then
        for pid in $holder $waiter; do kill -KILL "$pid" 2>/dev/null || true; done
        exec 3>&-
        echo "holder:"; cat "$work/hold.out"; echo "waiter:"; cat "$work/wait.out" 2>/dev/null
        return 1
    fi
}

hold_and_kill() {
    rm -f "$work/hold.in" "$work/hold.out" "$work/wait.out"
    mkfifo "$work/hold.in"
    "$1" "$2" hold "$drive" < "$work/hold.in" > "$work/hold.out" 2>&1 &
    holder=$!
    exec 3> "$work/hold.in"
    wait_line "$work/hold.out" "begun 0" 60 || { echo "FAIL the holder did not begin"; return 1; }
    "$3" "$4" wait "$drive" > "$work/wait.out" 2>&1 &
    waiter=$!
    wait_line "$work/wait.out" "connected 0" 60 || { echo "FAIL the waiter did not connect"; return 1; }
    sleep 1
    if grep -q "^begun" "$work/wait.out"; then
        echo "FAIL the waiter began while the other process held the transaction"; return 1
    fi
    # Make the card slow, let the holder's echo reach it (the holder now also
    # holds the card lock) and kill the holder in the middle of the exchange.
    # The delay is fixed when a command arrives, so the waiter's first command
    # may still get it: long enough to kill the holder in, no longer.
    control="$work/mnt/$(printf '%s' "$drive" | cut -c1 | tr 'A-Z' 'a-z')/control"
    before=$(commands_seen "$control")
    echo "delay-us 4000000" > "$control"
    echo go >&3
    for _ in $(seq 500); do
        [ "$(commands_seen "$control")" != "$before" ] && break
        sleep 0.02
    done
    [ "$(commands_seen "$control")" != "$before" ] || { echo "FAIL the holder sent nothing"; return 1; }
    kill -KILL "$holder"
    wait "$holder" 2>/dev/null || true
    holder=""
    exec 3>&-
    echo "delay-us 0" > "$control"
    if grep -q "^echo" "$work/hold.out"; then
        echo "FAIL the holder's exchange ended before it was killed"; return 1
    fi
    if ! wait "$waiter"; then
        echo "FAIL the waiter did not take the abandoned locks over"; return 1
    fi
    waiter=""
    tr -d '\r' < "$work/wait.out" | grep -qx "through 0" || { echo "FAIL the waiter's echo"; return 1; }
    echo "the waiter took the abandoned locks over"
}

# wait_line FILE LINE SECONDS
wait_line() {
    for _ in $(seq $(($3 * 20))); do
        tr -d '\r' < "$1" 2>/dev/null | grep -qx "$2" && return 0
        sleep 0.05
    done
    return 1
}

commands_seen() {
    sed -n 's/^commands \([0-9]*\).*/\1/p' "$1"
}

step "32-bit holder, 64-bit waiter"
holder_waiter "$wine32" export_checks.exe "$wine64" x64/export_checks.exe || status=1
step "64-bit holder, 32-bit waiter"
holder_waiter "$wine64" x64/export_checks.exe "$wine32" export_checks.exe || status=1
# A Windows program under Wine takes Wine's named mutexes, a Linux program
# the card's own locks: they share none. A transaction that a Wine program
# holds does not hold off a Linux program on the same card.
step "Wine holder, Linux program"
wine_and_linux() {
    letter=$(printf '%s' "$drive" | cut -c1 | tr 'A-Z' 'a-z')
    mkdir -p "$work/linux-map"
    ln -sfn "$work/mnt/$letter/root" "$work/linux-map/$letter:"
    ln -sfn "$work/mnt/$letter/volume.img" "$work/linux-map/$letter::"
    rm -f "$work/hold.in" "$work/hold.out" "$work/linux.out"
    mkfifo "$work/hold.in"
    "$wine32" export_checks.exe hold "$drive" < "$work/hold.in" > "$work/hold.out" 2>&1 &
    holder=$!
    exec 3> "$work/hold.in"
    ok=1
    if ! wait_line "$work/hold.out" "begun 0" 60; then
        echo "FAIL the Wine holder did not begin"; ok=0
    elif ! BRIQ_DOSDEVICES="$work/linux-map" timeout 60 "$build/tests/export_checks" wait "$drive" \
        > "$work/linux.out" 2>&1 || ! grep -qx "through 0" "$work/linux.out"; then
        echo "FAIL the Linux program did not get through while Wine held a transaction"
        cat "$work/linux.out"; ok=0
    else
        echo "the Linux program got through while the Wine program held its transaction"
    fi
    echo go >&3
    exec 3>&-
    wait "$holder" 2>/dev/null || true
    [ $ok = 1 ]
}
wine_and_linux || status=1
step "32-bit stdcall caller"
"$wine32" stdcall_caller.exe "$drive" || status=1

# What the examples print on the cards of cards.txt: every drive but the ntfs
# one may hold a card; only file-mode cards are listed as devices (a
# write-protected card is reached in volume mode, which listing does not try).
expected_examples() {
    removable="" devices="" types=""
    for check in $CHECK_ARGS; do
        d=$(printf '%s' "$check" | cut -c1-2) type=$(printf '%s' "$check" | cut -d: -f2)
        case $check in *:ntfs) continue ;; esac
        removable="$removable $d"
        case $check in *:volume) continue ;; esac
        devices="$devices $d" types="$types$d IO type $type
"
    done
    echo "removable drives ($(echo $removable | wc -w)):$removable"
    echo "card devices ($(echo $devices | wc -w)):$devices"
    printf '%s' "$types"
    echo "== send_apdu $drive"
    echo "$drive IO type 1, APDUs up to 480 bytes"
    echo "4-byte buffer: BRIQ_ERR_BUFFER_TOO_SMALL, 8 bytes needed, SW 9000"
    echo "GET CHALLENGE: 8 bytes, SW 9000"
    echo "HEX8"
    for d in "$drive" "$volume_drive"; do
        echo "== transaction $d"
        printf '%s\n' "SELECT MF: SW 9000" "SELECT EF: SW 9000" "READ BINARY: SW 9000" \
            'read 19 bytes: "KOLV SIMULATED CARD"'
    done
    echo "== hotplug_win32"
    echo "registered"
    echo "unregistered: BRIQ_OK (0x00000000)"
}
volume_drive=$(printf '%s\n' $CHECK_ARGS | grep ':volume$' | head -1 | cut -c1-2)
# The newest: a build folder keeps the SDK folders of earlier versions.
sdk=$(ls -dt "$build"/windows-sdk/KOLV_W-* 2>/dev/null | head -1)
for arch in x86 x64; do
    step "examples ($arch), built against the SDK folder"
    case $arch in x86) cc=i686-w64-mingw32-gcc w=$wine32 ;; *) cc=x86_64-w64-mingw32-gcc w=$wine64 ;; esac
    out="$work/prefix/drive_c/examples-$arch"
    mkdir -p "$out"
    cp "$sdk/$arch/KOLV_W.dll" "$out/" || { echo "FAIL no SDK folder in $build"; status=1; continue; }
    built=1
    for program in list_devices send_apdu transaction hotplug_win32; do
        "$cc" -std=c99 -Wall -Wextra -Werror -o "$out/$program.exe" "$here/../../examples/$program.c" \
            -I"$sdk/include" -L"$sdk/$arch" -lKOLV_W -lshell32 || { echo "FAIL $program ($arch) does not build"; built=0; }
    done
    [ $built = 1 ] || { status=1; continue; }
    (
        cd "$out"
        "$w" list_devices.exe || echo "exit $?"
        echo "== send_apdu $drive"
        "$w" send_apdu.exe "$drive" || echo "exit $?"
        for d in "$drive" "$volume_drive"; do
            echo "== transaction $d"
            "$w" transaction.exe "$d" || echo "exit $?"
        done
        echo "== hotplug_win32"
        "$w" hotplug_win32.exe 1 || echo "exit $?"
    ) 2>&1 | tr -d '\r' | sed -E 's/^([0-9A-F]{2} ){7}[0-9A-F]{2}$/HEX8/' > "$work/examples-$arch.out"
    expected_examples > "$work/examples.expected"
    diff -u "$work/examples.expected" "$work/examples-$arch.out" || { echo "FAIL the examples ($arch)"; status=1; }
done
# Listing leaves a drive on which no card answers with the same files: a
# silent card of its own simulator, its volume made FAT for Wine as above.
step "listing leaves a drive without a card as it was"
plain_drive() {
    # A running wineserver would not see the new drive.
    wineserver -w
    mkdir -p "$work/plain"
    "$cardsim" --daemon --dosdevices "$WINEPREFIX/dosdevices" --mount-dir "$work/plain/mnt" \
        --pid-file "$work/plain/sim.pid" --card "R:,never-answer" ||
        { echo "FAIL the silent card did not start"; return 1; }
    root="$work/plain/mnt/r/root"
    : > "$root/VOLUME.IMG"
    mount --bind "$work/plain/mnt/r/volume.img" "$root/VOLUME.IMG"
    ln -sfn "$root/VOLUME.IMG" "$WINEPREFIX/dosdevices/r::"
    printf 'keep\n' > "$root/NOTES.TXT"
    # The image itself holds the FAT, which may change: its content is not compared.
    before=$(cd "$root" && ls -A && md5sum NOTES.TXT)
    listed=$(cd "$work/prefix/drive_c/examples-x86" && "$wine32" list_devices.exe 2>&1 | tr -d '\r')
    after=$(cd "$root" && ls -A && md5sum NOTES.TXT)
    if ! printf '%s\n' "$listed" | grep -q '^removable drives.* R:'; then
        echo "FAIL the silent card's drive was not probed"; printf '%s\n' "$listed"; return 1
    fi
    if printf '%s\n' "$listed" | grep -q '^card devices.* R:'; then
        echo "FAIL the silent card was listed"; return 1
    fi
    if [ "$before" != "$after" ]; then
        echo "FAIL listing changed the drive:"; echo "$before"; echo "--"; echo "$after"; return 1
    fi
    echo "the drive kept its files:" $after
}
plain_drive || status=1
step "done"
exit $status
