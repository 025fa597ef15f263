#!/bin/sh
# SPDX-License-Identifier: BSD-3-Clause
# Generates the API reference into OUT: doxygen's HTML and manual pages, the
# pages rewritten by docs/manpages.py and compressed as Debian ships them.
# The date on the pages is SOURCE_DATE_EPOCH, else the last commit's, else
# the header's modification time, so that two runs on one tree give the same
# bytes. The build (docs/docs.cmake) and the reproducibility test run this.
# Usage: generate.sh SOURCE_DIR OUT VERSION [DOXYGEN [PYTHON3]]
set -eu
src=$1 out=$2 version=$3 doxygen=${4:-doxygen} python=${5:-python3}
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
    SOURCE_DATE_EPOCH=$(git -C "$src" log -1 --format=%ct 2>/dev/null || true)
fi
if [ -z "$SOURCE_DATE_EPOCH" ]; then
    SOURCE_DATE_EPOCH=$(stat -c %Y "$src/include/briq.h")
fi
export SOURCE_DATE_EPOCH
mkdir -p "$out"
out=$(cd "$out" && pwd)
rm -rf "$out/html" "$out/man"
cd "$src"
KOLV_DOCS_OUT=$out KOLV_VERSION=$version "$doxygen" docs/Doxyfile
"$python" docs/manpages.py --version "$version" --date "$SOURCE_DATE_EPOCH" "$out/man/man3" \
    include/briq.h include/briq_linux.h
for page in "$out"/man/man3/*.3; do
    gzip -9n -c "$page" >"$page.gz"
done
