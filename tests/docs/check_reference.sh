#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# The API reference as a reader gets it: generated twice from one tree it is
# the same to the byte, dated by SOURCE_DATE_EPOCH when that is set; every
# manual page has a whatis line of its own name and a summary, no empty
# section and no groff warning; each export's page shows its header, its
# prototype without the export macros, the link line, SEE ALSO and the
# [in]/[out] marker of every parameter; the HTML names the exports in its
# titles and module list, has no empty heading, and shows every example.
# Usage: check_reference.sh SOURCE_DIR WORK VERSION DOXYGEN PYTHON3
set -u
src=$1 work=$2 version=$3 doxygen=$4 python=$5
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}
for tool in man lexgrog; do
    command -v $tool >/dev/null || { echo "$tool is missing (man-db)"; exit 77; }
done
rm -rf "$work"
mkdir -p "$work"
generate() {
    sh "$src/docs/generate.sh" "$src" "$1" "$version" "$doxygen" "$python" >"$1.log" 2>&1 ||
        { cat "$1.log"; exit 1; }
}
(unset SOURCE_DATE_EPOCH; generate "$work/a")
(unset SOURCE_DATE_EPOCH; generate "$work/b")
diff -r "$work/a" "$work/b" >"$work/diff.log" ||
    fail "two builds differ: $(head -5 "$work/diff.log")"
if committed=$(TZ=UTC git -C "$src" log -1 --format=%cd --date=format-local:%Y-%m-%d 2>/dev/null); then
    grep -q "^\.TH \"kolv_w\" 3 \"$committed\" " "$work/a/man/man3/kolv_w.3" ||
        fail "the pages are not dated $committed, the last commit's date"
fi
(export SOURCE_DATE_EPOCH=86400; generate "$work/epoch")
grep -q '^\.TH "kolv_w" 3 "1970-01-02" ' "$work/epoch/man/man3/kolv_w.3" ||
    fail "SOURCE_DATE_EPOCH is not the pages' date: $(head -1 "$work/epoch/man/man3/kolv_w.3")"

man3=$work/a/man/man3 html=$work/a/html
render() { MANWIDTH=200 LC_ALL=C.UTF-8 man -l "$1" 2>/dev/null; }
for page in "$man3"/*.3; do
    name=$(basename "$page" .3)
    whatis=$(lexgrog "$page" | sed -n 's/^[^:]*: "\(.*\)"$/\1/p')
    case $whatis in
        "$name - $name" | "$name - ") fail "$name: whatis without a summary: '$whatis'" ;;
        "$name - "*) ;;
        *) fail "$name: bad whatis entry '$whatis'" ;;
    esac
    warnings=$(LC_ALL=C.UTF-8 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null)
    [ -z "$warnings" ] || fail "$name: groff says: $warnings"
    # A section whose body is only paragraph breaks.
    empty=$(awk '/^\.SH/ { if (open && !text) print title; title = $0; open = 1; text = 0; next }
                 open && !/^(\.PP|\.br|[[:space:]]*)$/ { text = 1 }
                 END { if (open && !text) print title }' "$page")
    [ -z "$empty" ] || fail "$name: empty section $empty"
done

exports=$(sed -n 's/^BRIQ_EXPORT [^(]* \(BRIQ[A-Za-z]*\)(.*/\1/p' "$src"/include/briq*.h)
[ -n "$exports" ] || fail "no exports found in the headers"
for name in $exports; do
    text=$(render "$man3/$name.3")
    header=briq.h
    grep -q "^BRIQ_EXPORT [^(]* $name(" "$src/include/briq_linux.h" && header=briq_linux.h
    for line in "#include <$header>" "$name(" 'pkg-config --cflags --libs kolv_w' '-lkolv_w' \
        'SEE ALSO' 'kolv_w(3)'; do
        grep -qF -- "$line" <<<"$text" || fail "$name(3) has no '$line'"
    done
    grep -q 'BRIQ_EXPORT\|BRIQAPI' <<<"$(sed -n '/^SYNOPSIS/,/^DESCRIPTION/p' <<<"$text")" &&
        fail "$name(3): export macros in SYNOPSIS"
    # Each parameter line of the Parameters block carries its direction.
    unmarked=$(awk '/^\\fBParameters\\fP/ { on = 1; next } on && /^\.RE/ { on = 0 }
                    on && /^\\fI/ { print }' "$man3/$name.3")
    [ -z "$unmarked" ] || fail "$name(3): parameters without [in]/[out]: $unmarked"
done
text=$(render "$man3/BRIQTransmitEx.3")
for line in '[in] command' '[out] response' '[in,out] responseLength'; do
    grep -qF -- "$line" <<<"$text" || fail "BRIQTransmitEx(3) has no '$line'"
done

leaked=$(grep -rl 'BRIQ_EXPORT' "$html" "$man3")
[ -z "$leaked" ] || fail "BRIQ_EXPORT shown in ${leaked//$'\n'/ }"
leaked=$(grep -rlE 'BRIQAPI(</a>)? +(<a [^>]*>)?BRIQ[A-Z][a-z]' "$html")
[ -z "$leaked" ] || fail "BRIQAPI in the prototypes of ${leaked//$'\n'/ }"
for file in "$html"/*.html; do
    # A heading followed at once by the next heading is an empty section.
    heading='groupheader">[^<]*</h2>(<a [^>]*></a>)?<h2 class="groupheader"'
    if tr -d '\n' <"$file" | grep -qE "$heading"; then
        fail "$(basename "$file"): empty section"
    fi
done
titles=$(grep -o '<td class="entry">.*<a class="el" href="group__[^"]*"[^>]*>[^<]*</a>' \
    "$html/modules.html" | sed 's/.*">\([^<]*\)<\/a>$/\1/')
[ -n "$titles" ] || fail "no module list in modules.html"
while IFS= read -r title; do
    [[ $title =~ ^(kolv_w|BRIQ[A-Za-z]+)$ ]] || fail "module list entry '$title' is not a name"
done <<<"$titles"

grep -q '<div class="title">BRIQTransmitEx<' "$html/group__BRIQTransmitEx.html" ||
    fail "the page of BRIQTransmitEx is not titled by its name"
for example in "$src"/examples/*.c; do
    grep -qF ">$(basename "$example")<" "$html/examples.html" 2>/dev/null ||
        fail "$(basename "$example") is not among the examples of the reference"
done

if [ $failures -ne 0 ]; then
    echo "$failures failure(s)"
    exit 1
fi
echo "reference: reproducible, pages and HTML as checked"
