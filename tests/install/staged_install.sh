#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# What a user gets from cmake --install: the build tree installed into an
# empty staging prefix has the files, the soname, a manual page per export,
# nothing outside the prefix and no path back into the build or source tree;
# the tools and the driver find the library by their run path alone; the
# consumer program builds once through pkg-config and once through
# find_package against that copy only, and both, with the installed briqctl,
# talk to simulated cards served by the installed briq-cardsim. The prefix is
# kept for the pcscd check that follows. An install into the system prefix
# /usr/local (under DESTDIR) puts the driver and its reader configuration
# where pcscd looks, as libpcsclite's pkg-config file names the folders.
# Usage: staged_install.sh CMAKE BUILD_DIR STAGE LIBDIR VERSION WITH_CARDS [FLAGS]
#   FLAGS: compiler and linker flags of the consumer (the sanitizers of the build)
set -u
cmake=$1 build=$(cd "$2" && pwd) stage=$3 libdir=$4 version=$5 with_cards=$6 flags=${7:-}
here=$(cd "$(dirname "$0")" && pwd)
source=$(cd "$here/../.." && pwd)
prefix=$stage/prefix work=$stage/work
major=${version%%.*}
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

rm -rf "$stage"
mkdir -p "$prefix" "$work"
if ! "$cmake" --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1; then
    cat "$work/install.log"
    exit 1
fi
outside=$(grep -v "^$prefix/" "$build/install_manifest.txt")
[ -z "$outside" ] || fail "installed outside the prefix: $outside"
# Debian's multiarch folder where the compiler has one.
multiarch=$(${CC:-cc} -print-multiarch 2>/dev/null)
[ -z "$multiarch" ] || [ "$libdir" = "lib/$multiarch" ] || fail "the library folder is $libdir"

for file in "$libdir/libkolv_w.so.$version" include/briq.h include/briq_linux.h bin/briqctl bin/briq-cardsim \
    "$libdir/pkgconfig/kolv_w.pc" "$libdir/cmake/kolv_w/kolv_w-config.cmake" \
    "$libdir/cmake/kolv_w/kolv_w-config-version.cmake" "$libdir/cmake/kolv_w/kolv_w-targets.cmake" \
    share/man/man1/briqctl.1.gz share/man/man1/briq-cardsim.1.gz \
    lib/pcsc/drivers/serial/libifd-kolvw.so etc/reader.conf.d/kolv_w; do
    [ -f "$prefix/$file" ] || fail "not installed: $file"
done
[ "$(readlink "$prefix/$libdir/libkolv_w.so.$major")" = "libkolv_w.so.$version" ] ||
    fail "libkolv_w.so.$major does not link to libkolv_w.so.$version"
[ "$(readlink "$prefix/$libdir/libkolv_w.so")" = "libkolv_w.so.$major" ] ||
    fail "libkolv_w.so does not link to libkolv_w.so.$major"
soname=$(objdump -p "$prefix/$libdir/libkolv_w.so.$version" | awk '$1 == "SONAME" {print $2}')
[ "$soname" = "libkolv_w.so.$major" ] || fail "soname is '$soname'"
# The prefix itself may lie in the build tree; any other mention is a leak.
for file in $(grep -rIl -e "$source" -e "$build" "$prefix"); do
    sed "s|$prefix||g" "$file" | grep -q -e "$source" -e "$build" &&
        fail "$file names the build or source tree"
done

# The API manual pages: kolv_w(3) and one page per export of the installed
# header, each found by man in the prefix under its export's name.
exports=$(cat "$prefix/include/briq.h" "$prefix/include/briq_linux.h" |
    grep -o 'BRIQAPI BRIQ[A-Za-z]*' | cut -d' ' -f2)
[ "$(echo "$exports" | wc -w)" -ge 20 ] || fail "the installed headers declare only: $exports"
for page in kolv_w $exports; do
    [ -f "$prefix/share/man/man3/$page.3.gz" ] || fail "no manual page $page(3)"
done
if command -v man >/dev/null; then
    for page in kolv_w $exports; do
        text=$(MANPATH= man -M "$prefix/share/man" 3 "$page" 2>&1)
        grep -q "^ *$page - " <<<"$text" || fail "man 3 $page: $(head -3 <<<"$text")"
    done
    overview=$(MANPATH= man -M "$prefix/share/man" 3 kolv_w 2>/dev/null)
    for page in $exports; do
        grep -q "$page(3)" <<<"$overview" || fail "kolv_w(3) does not list $page(3)"
    done
else
    fail "man is missing (man-db): the manual pages are not read"
fi

# conf_names_driver CONF DRIVER: every LIBPATH of the reader configuration
# names the installed driver.
conf_names_driver() {
    local paths
    paths=$(sed -n 's/^#*LIBPATH *//p' "$1" | sort -u)
    [ "$paths" = "$2" ] || fail "$1 names the driver '${paths//$'\n'/ }', not $2"
}
conf=$prefix/etc/reader.conf.d/kolv_w
# One active reader, the one that follows the cards.
active=$(grep -v -e '^#' -e '^$' "$conf" | tr -s ' ')
[ "$active" = "FRIENDLYNAME \"KOLV_W\"
DEVICENAME auto:
LIBPATH $prefix/lib/pcsc/drivers/serial/libifd-kolvw.so" ] ||
    fail "reader.conf.d/kolv_w: the active lines are not the one reader that follows the cards"
conf_names_driver "$conf" "$prefix/lib/pcsc/drivers/serial/libifd-kolvw.so"

# runpath_finds_library BINARY ROOT LIBRARY_DIR: without LD_LIBRARY_PATH the
# loader takes libkolv_w from LIBRARY_DIR (ROOT being the DESTDIR the binary
# was installed under); a run path naming ROOT would not survive a move.
runpath_finds_library() {
    local resolved
    resolved=$(env -u LD_LIBRARY_PATH ldd "$1" | awk '$1 == "libkolv_w.so.'"$major"'" {print $3}')
    [ -n "$resolved" ] && [ "$(realpath "$resolved")" = "$(realpath "$3/libkolv_w.so.$major")" ] ||
        fail "$1 loads libkolv_w from '$resolved', not $3"
    readelf -d "$1" | grep -E 'R(UN)?PATH' | grep -q -e "$2" -e "$build" &&
        fail "$1 has an absolute run path: $(readelf -d "$1" | grep -E 'R(UN)?PATH')"
}
for binary in bin/briqctl lib/pcsc/drivers/serial/libifd-kolvw.so; do
    runpath_finds_library "$prefix/$binary" "$prefix" "$prefix/$libdir"
done

# The system prefix /usr/local: the library and tools inside it, the driver
# and its reader configuration where pcscd looks.
system=$stage/system
if DESTDIR=$system "$cmake" --install "$build" --prefix /usr/local >"$work/install-system.log" 2>&1; then
    dropdir=$(pkg-config --variable=usbdropdir libpcsclite)
    confdir=$(pkg-config --variable=serialconfdir libpcsclite)
    driver=$dropdir/serial/libifd-kolvw.so
    for file in "$driver" "$confdir/kolv_w" "/usr/local/$libdir/libkolv_w.so.$version" \
        /usr/local/bin/briqctl; do
        [ -f "$system$file" ] || fail "not installed for /usr/local: $file"
    done
    [ -f "$system$confdir/kolv_w" ] && conf_names_driver "$system$confdir/kolv_w" "$driver"
    [ -f "$system$driver" ] && runpath_finds_library "$system$driver" "$system" "$system/usr/local/$libdir"
else
    cat "$work/install-system.log"
    fail "the install into /usr/local under DESTDIR"
fi

# Through pkg-config, with only the staged prefix to search.
export PKG_CONFIG_LIBDIR=$prefix/$libdir/pkgconfig PKG_CONFIG_PATH=
pc_version=$(pkg-config --modversion kolv_w)
[ "$pc_version" = "$version" ] || fail "pkg-config gives version '$pc_version'"
# shellcheck disable=SC2086,SC2046
${CC:-cc} $flags -Wall -Wextra -o "$work/consumer-pkg-config" "$here/consumer/consumer.c" \
    $(pkg-config --cflags --libs kolv_w) || fail "the pkg-config build failed"

# Through find_package: the version asked for is found, a newer major is not.
configure() { # build-dir version
    "$cmake" -S "$here/consumer" -B "$1" -DCMAKE_PREFIX_PATH="$prefix" -DKOLV_W_WANT="$2" \
        -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF \
        -DCMAKE_C_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" >"$1.log" 2>&1
}
if configure "$work/cmake" "$version" && "$cmake" --build "$work/cmake" >>"$work/cmake.log" 2>&1; then
    cp "$work/cmake/consumer" "$work/consumer-find-package"
else
    cat "$work/cmake.log"
    fail "the find_package build failed"
fi
configure "$work/cmake-newer" "$((major + 1))" && fail "find_package(kolv_w $((major + 1))) succeeded"

export LD_LIBRARY_PATH=$prefix/$libdir
for consumer in "$work"/consumer-*; do
    resolved=$(ldd "$consumer" | awk '$1 == "libkolv_w.so.'"$major"'" {print $3}')
    [ "$resolved" = "$prefix/$libdir/libkolv_w.so.$major" ] ||
        fail "$(basename "$consumer") loads libkolv_w from '$resolved'"
done

# Against simulated cards (E: IO type 1, F: IO type 4 variant 0x20).
"$with_cards" "$prefix/bin/briq-cardsim" bash -c '
    status=0
    for consumer in "$0"/consumer-*; do
        for drive in E: F:; do
            "$consumer" "$drive" || { echo "FAIL: $(basename "$consumer") on $drive"; status=1; }
        done
    done
    "$1/bin/briqctl" -d E: -s "00 84 00 00 08" | grep -q "90 00" ||
        { echo "FAIL: the installed briqctl"; status=1; }
    exit $status' "$work" "$prefix"
cards=$?
[ $cards -eq 0 ] || [ $cards -eq 77 ] || fail "the installed copy against simulated cards"

if [ $failures -ne 0 ]; then
    echo "$failures failure(s)"
    exit 1
fi
[ $cards -eq 77 ] && exit 77
echo "staged install in $prefix: all checks passed"
