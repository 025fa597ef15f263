#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# The release facts that live in more than one file agree: the version of
# briq.h is the one CMake gives the project (and with it the packages, the
# library's name and the DLL's resource), the first entry of NEWS and of the
# packages' changelog, and the one the README states; LICENSE and
# packaging/copyright name the same holder and carry the same licence text.
# Usage: release_facts.sh SOURCE_DIR VERSION
set -u
source=$1 version=$2
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

header=$(for part in MAJOR MINOR PATCH; do
    sed -n "s/^#define BRIQ_VERSION_$part \([0-9]*\)$/\1/p" "$source/include/briq.h"
done | paste -sd.)
[ "$header" = "$version" ] || fail "briq.h says '$header', CMake '$version'"

news=$(grep -m1 -o '^KOLV_W [0-9][0-9.]* ' "$source/NEWS" | cut -d' ' -f2)
[ "$news" = "$version" ] || fail "the first entry of NEWS is '$news'"
changelog=$(sed -n '1s/^kolv-w (\([^)]*\)) .*/\1/p' "$source/packaging/changelog.in")
[ "$changelog" = "$version" ] || fail "the first entry of the packages' changelog is '$changelog'"
grep -q "version $version\b" "$source/README.md" || fail "the README does not state version $version"

# packaging/copyright in Debian's machine-readable form: the files' licence is
# BSD-3-Clause, and its text (a space before each line, '.' for a blank one)
# is LICENSE's after the copyright line.
copyright=$source/packaging/copyright
files_licence=$(awk '/^Files: \*$/ {f = 1} f && /^License:/ {print $2; exit}' "$copyright")
[ "$files_licence" = "BSD-3-Clause" ] || fail "packaging/copyright licenses the files as '$files_licence'"
holder=$(sed -n 's/^Copyright: //p' "$copyright")
[ "$(head -1 "$source/LICENSE")" = "Copyright (c) $holder" ] ||
    fail "LICENSE's first line is not 'Copyright (c) $holder'"
case $holder in *"The KOLV_W developers") ;; *) fail "the copyright holder is '$holder'" ;; esac
text=$(awk '/^License: BSD-3-Clause$/ {n++; next} n == 2 && /^ / {print} n == 2 && !/^ / {exit}' \
    "$copyright" | sed -e 's/^ //' -e 's/^\.$//')
[ -n "$text" ] || fail "packaging/copyright has no BSD-3-Clause licence paragraph"
diff <(echo "$text") <(tail -n +3 "$source/LICENSE") >/dev/null ||
    fail "the licence text of packaging/copyright differs from LICENSE"
for clause in "1. Redistributions of source code" "2. Redistributions in binary form" \
    "3. Neither the name of the copyright holder"; do
    grep -q "^$clause" "$source/LICENSE" || fail "LICENSE lacks the clause '$clause'"
done

if [ $failures -ne 0 ]; then
    echo "$failures failure(s)"
    exit 1
fi
echo "version $version and the licence agree"
