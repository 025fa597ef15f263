#!/usr/bin/env bash
# pcscd with the reader configuration and the driver of a staged install (see
# staged_install.sh): the installed reader.conf.d file with its E: and F:
# blocks made active, as an administrator would, serves simulated cards to
# the PC/SC clients of the driver's own pcscd check, with no library path set.
# Usage: pcscd_installed.sh STAGE WITH_CARDS PCSCD_CLIENTS [FLAGS]
#   FLAGS: the sanitizer flags of the build; a sanitized driver needs the
#   sanitizer runtime preloaded into pcscd.
set -u
stage=$1 with_cards=$2 clients=$3 flags=${4:-}
prefix=$stage/prefix
installed=$prefix/etc/reader.conf.d/kolv_w
[ -f "$installed" ] || { echo "no staged install with a reader configuration at $prefix"; exit 1; }
conf=$stage/work/reader.conf
sed -E '/^#FRIENDLYNAME +"KOLV_W [EF]"/,/^#LIBPATH/ s/^#//' "$installed" >"$conf"
[ "$(grep -c '^LIBPATH' "$conf")" = 2 ] || { echo "the E: and F: blocks are not in $installed"; exit 1; }
preload=
case $flags in
*-fsanitize=address*) preload=$(${CC:-cc} -print-file-name=libasan.so) ;;
esac
# pcscd loads the driver from the prefix, and the driver the library by its
# run path alone.
unset LD_LIBRARY_PATH
export READER_CONF=$conf
exec "$with_cards" "$prefix/bin/briq-cardsim" "$clients" \
    "$prefix/lib/pcsc/drivers/serial/libifd-kolvw.so" "$preload"
