#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# The Debian packages: cpack builds them from the build tree, lintian finds no
# error in them, each holds its own files (the library in the multiarch
# folder, the driver and its reader configuration where pcscd looks) and
# declares its dependencies, and each carries the project's version,
# maintainer, changelog and copyright. As
# root they are installed with dpkg -i, used (the consumer built through the
# system pkg-config against a card of the packaged simulator, the packaged
# briqctl) and purged, leaving nothing behind. Installs of the packages are
# serialised across processes, and packages of these names that were there
# before are left alone (the install is then skipped).
# Usage: deb_packages.sh CPACK BUILD_DIR WORK VERSION LIBDIR SOURCE_DIR WITH_CARDS [FLAGS]
set -u
cpack=$1 build=$2 work=$3 version=$4 libdir=$5 source=$6 with_cards=$7 flags=${8:-}
here=$(cd "$(dirname "$0")" && pwd)
major=${version%%.*}
runtime=libkolv-w$major
packages=("$runtime" libkolv-w-dev kolv-w-tools libifd-kolvw libkolv-w-doc)
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}
finish() {
    if [ $failures -ne 0 ]; then
        echo "$failures failure(s)"
        exit 1
    fi
    echo "$1"
    exit "${2:-0}"
}

rm -rf "$work"
mkdir -p "$work"
if ! (cd "$build" && "$cpack" -G DEB -B "$work") >"$work/cpack.log" 2>&1; then
    cat "$work/cpack.log"
    exit 1
fi
deb() {
    local arch=$work/${1}_${version}_$(dpkg --print-architecture).deb
    [ -f "$arch" ] || arch=$work/${1}_${version}_all.deb
    echo "$arch"
}
for p in "${packages[@]}"; do
    [ -f "$(deb "$p")" ] || fail "no package $p"
done
[ $failures -eq 0 ] || finish ""

if command -v lintian >/dev/null; then
    lintian --fail-on error "$work"/*.deb >"$work/lintian.log" 2>&1 ||
        fail "lintian: $(grep '^E:' "$work/lintian.log")"
    grep -E '^[EW]:' "$work/lintian.log"
    # The manual pages are the reference a user reads: no warning about them either.
    pages=$(grep -E '^[EW]: ' "$work/lintian.log" | grep -E 'manual-page|manpage|whatis|groff|/man/')
    [ -z "$pages" ] || fail "lintian on the manual pages: $pages"
else
    echo "lintian is missing: the packages are not linted"
fi

# Each file in the package Debian would put it in: the library in the
# multiarch folder, the driver in pcscd's and its configuration in the folder
# pcscd reads, as libpcsclite's pkg-config file names them.
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || ${CC:-cc} -print-multiarch)
[ "$libdir" = "lib/$multiarch" ] || fail "the library folder is $libdir, not lib/$multiarch"
lib=./usr/lib/$multiarch
dropdir=$(pkg-config --variable=usbdropdir libpcsclite)
confdir=$(pkg-config --variable=serialconfdir libpcsclite)
declare -A owner=(
    ["$lib/libkolv_w.so.$version"]=$runtime ["$lib/libkolv_w.so.$major"]=$runtime
    [./usr/include/briq.h]=libkolv-w-dev [./usr/include/briq_linux.h]=libkolv-w-dev
    ["$lib/libkolv_w.so"]=libkolv-w-dev
    ["$lib/pkgconfig/kolv_w.pc"]=libkolv-w-dev
    ["$lib/cmake/kolv_w/kolv_w-config.cmake"]=libkolv-w-dev
    [./usr/share/man/man3/kolv_w.3.gz]=libkolv-w-dev
    [./usr/share/man/man3/BRIQConnectDev.3.gz]=libkolv-w-dev
    [./usr/share/man/man3/BRIQTransmitEx.3.gz]=libkolv-w-dev
    [./usr/share/doc/libkolv-w-dev/examples/send_apdu.c]=libkolv-w-dev
    [./usr/share/doc/libkolv-w-dev/examples/CMakeLists.txt]=libkolv-w-dev
    [./usr/share/doc/libkolv-w-doc/html/index.html]=libkolv-w-doc
    [./usr/bin/briqctl]=kolv-w-tools [./usr/bin/briq-cardsim]=kolv-w-tools
    [./usr/share/man/man1/briqctl.1.gz]=kolv-w-tools
    [./usr/share/man/man1/briq-cardsim.1.gz]=kolv-w-tools
    [".$dropdir/serial/libifd-kolvw.so"]=libifd-kolvw
    [".$confdir/kolv_w"]=libifd-kolvw
)
maintainer=$(sed -n 's/^Upstream-Contact: //p' "$source/packaging/copyright")
for p in "${packages[@]}"; do
    dpkg-deb -c "$(deb "$p")" | awk '{print $6}' | sed 's/ ->.*//' >"$work/$p.files"
    dpkg-deb -x "$(deb "$p")" "$work/tree-$p"
    docs=$work/tree-$p/usr/share/doc/$p
    cmp -s "$docs/copyright" "$source/packaging/copyright" || fail "$p has not the project's copyright file"
    entry=$(zcat "$docs/changelog.gz" 2>/dev/null | sed -n '1s/^kolv-w (\([^)]*\)).*/\1/p')
    [ "$entry" = "$version" ] || fail "the first changelog entry of $p is '$entry'"
    [ "$(dpkg-deb -f "$(deb "$p")" Version)" = "$version" ] || fail "$p has version $(dpkg-deb -f "$(deb "$p")" Version)"
    [ "$(dpkg-deb -f "$(deb "$p")" Maintainer)" = "$maintainer" ] ||
        fail "$p is maintained by '$(dpkg-deb -f "$(deb "$p")" Maintainer)', not '$maintainer'"
done
# The driver finds the library by a run path relative to its own folder.
readelf -d "$work/tree-libifd-kolvw$dropdir/serial/libifd-kolvw.so" |
    grep -q "RUNPATH.*\[\\\$ORIGIN/$(realpath -m --relative-to="$dropdir/serial" "/usr/lib/$multiarch")\]" ||
    fail "the packaged driver's run path: $(readelf -d "$work/tree-libifd-kolvw$dropdir/serial/libifd-kolvw.so" | grep PATH)"
for file in "${!owner[@]}"; do
    holders=$(grep -lx -- "$file" "$work"/*.files | xargs -r -n1 basename | sed 's/\.files$//')
    [ "$holders" = "${owner[$file]}" ] || fail "$file is in '${holders//$'\n'/ }', not ${owner[$file]}"
done
for p in libkolv-w-dev kolv-w-tools libifd-kolvw; do
    dpkg-deb -f "$(deb "$p")" Depends | grep -q "$runtime (= $version)" ||
        fail "$p does not depend on $runtime (= $version)"
done
dpkg-deb -f "$(deb libifd-kolvw)" Depends | grep -qw pcscd || fail "libifd-kolvw does not depend on pcscd"
dpkg-deb -f "$(deb kolv-w-tools)" Depends | grep -q libfuse3 || fail "kolv-w-tools does not depend on libfuse3"
shlibs=$(dpkg-deb --ctrl-tarfile "$(deb "$runtime")" | tar -xO ./shlibs)
[ "$shlibs" = "libkolv_w $major $runtime (>= $version)" ] || fail "shlibs of $runtime: '$shlibs'"
dpkg-deb --ctrl-tarfile "$(deb libifd-kolvw)" | tar -xO ./conffiles | grep -qx "$confdir/kolv_w" ||
    fail "$confdir/kolv_w is not a conffile"
[ $failures -eq 0 ] || finish ""

if [ "$(id -u)" -ne 0 ]; then
    finish "packages built and checked; not root, so not installed" 77
fi

# dpkg refuses to run while another dpkg or apt holds its lock: wait for it.
run_dpkg() {
    local out
    for _ in $(seq 120); do
        out=$(dpkg "$@" 2>&1) && return 0
        grep -qi lock <<<"$out" || break
        sleep 1
    done
    echo "$out"
    return 1
}
exec 9>"${TMPDIR:-/tmp}/kolv_w-deb-install.lock"
flock -w 900 9 || finish "could not take the package install lock" 1
for p in "${packages[@]}"; do
    if dpkg-query -W -f '${Status}' "$p" 2>/dev/null | grep -q 'installed\|config-files'; then
        finish "$p is already on this machine: the packages are not installed over it" 77
    fi
done
purge() { run_dpkg --purge "${packages[@]}" >/dev/null; }
trap purge EXIT
trap 'exit 1' INT TERM

files=()
for p in "${packages[@]}"; do files+=("$(deb "$p")"); done
run_dpkg -i "${files[@]}" >"$work/dpkg-install.log" || { cat "$work/dpkg-install.log"; fail "dpkg -i"; }
for file in "${!owner[@]}"; do
    [ -e "${file#.}" ] || fail "${file#.} missing after dpkg -i"
done
ldconfig -p | grep -q "libkolv_w.so.$major " || fail "ldconfig does not know libkolv_w.so.$major"
[ "$(env -u PKG_CONFIG_PATH -u PKG_CONFIG_LIBDIR pkg-config --modversion kolv_w)" = "$version" ] ||
    fail "the system pkg-config does not find kolv_w $version"
if command -v man >/dev/null; then
    [ "$(man -w briqctl 2>/dev/null)" = /usr/share/man/man1/briqctl.1.gz ] || fail "man -w briqctl"
    [ "$(man -w 3 BRIQConnectDev 2>/dev/null)" = /usr/share/man/man3/BRIQConnectDev.3.gz ] ||
        fail "man -w 3 BRIQConnectDev"
    man 3 BRIQConnectDev 2>/dev/null | grep -q "^ *BRIQConnectDev - " || fail "man 3 BRIQConnectDev"
    page=$(MANWIDTH=200 man 3 BRIQTransmitEx 2>/dev/null)
    for line in '#include <briq.h>' 'pkg-config --cflags --libs kolv_w' 'SEE ALSO'; do
        grep -qF -- "$line" <<<"$page" || fail "man 3 BRIQTransmitEx has no '$line'"
    done
fi
# shellcheck disable=SC2086,SC2046
${CC:-cc} $flags -o "$work/consumer" "$here/consumer/consumer.c" \
    $(env -u PKG_CONFIG_PATH -u PKG_CONFIG_LIBDIR pkg-config --cflags --libs kolv_w) ||
    fail "the consumer does not build against the packages"
if [ -x "$work/consumer" ]; then
    env -u LD_LIBRARY_PATH "$with_cards" /usr/bin/briq-cardsim bash -c \
        '"$0" E: && /usr/bin/briqctl -d F: -s "00 84 00 00 08" | grep -q "90 00"' "$work/consumer"
    cards=$?
    [ $cards -eq 0 ] || [ $cards -eq 77 ] || fail "the packaged library, simulator and briqctl"
fi

trap - EXIT
run_dpkg --purge "${packages[@]}" >"$work/dpkg-purge.log" || { cat "$work/dpkg-purge.log"; fail "dpkg --purge"; }
for file in "${!owner[@]}"; do
    [ ! -e "${file#.}" ] || fail "${file#.} left after dpkg --purge"
done
finish "Debian packages: built, linted, installed, used and purged"
