#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# pcscd with the reader configuration and the driver of a staged install (see
# staged_install.sh), with no library path set. First the installed
# reader.conf.d file alone: its one reader follows cards put into any drive
# (pcscd_follow.sh beside PCSCD_CLIENTS). Then with its E: and F: blocks made
# active instead, as an administrator who ties readers to drives would: they
# serve simulated cards to the PC/SC clients of the driver's own pcscd check.
# Usage: pcscd_installed.sh STAGE WITH_CARDS PCSCD_CLIENTS [FLAGS]
#   FLAGS: the sanitizer flags of the build; a sanitized driver needs the
#   sanitizer runtime preloaded into pcscd.
set -u
stage=$1 with_cards=$2 clients=$3 flags=${4:-}
prefix=$stage/prefix
installed=$prefix/etc/reader.conf.d/kolv_w
[ -f "$installed" ] || { echo "no staged install with a reader configuration at $prefix"; exit 1; }
conf=$stage/work/reader.conf
sed -E -e '/^#FRIENDLYNAME +"KOLV_W [EF]"/,/^#LIBPATH/ s/^#//' \
    -e '/^FRIENDLYNAME +"KOLV_W"$/,/^LIBPATH/ s/^/#/' "$installed" >"$conf"
[ "$(grep -c '^LIBPATH' "$conf")" = 2 ] || { echo "the E: and F: blocks are not in $installed"; exit 1; }
preload=
case $flags in
*-fsanitize=address*) preload=$(${CC:-cc} -print-file-name=libasan.so) ;;
esac
# pcscd loads the driver from the prefix, and the driver the library by its
# run path alone.
unset LD_LIBRARY_PATH
export READER_CONF=$conf
driver=$prefix/lib/pcsc/drivers/serial/libifd-kolvw.so
READER_CONF= "$with_cards" "$prefix/bin/briq-cardsim" "$(dirname "$clients")/pcscd_follow.sh" \
    "$driver" "$preload" "$installed" 300
rc=$?
[ "$rc" = 0 ] || exit "$rc"
exec "$with_cards" "$prefix/bin/briq-cardsim" "$clients" "$driver" "$preload"
