#!/usr/bin/env bash
# The licence line of every project source: `scripts/spdx.sh` adds
# "SPDX-License-Identifier: BSD-3-Clause", in the comment form of the file's
# language, to each tracked source that lacks it (after a #! line, as the
# first line otherwise); `scripts/spdx.sh --check` only names those that lack
# it and fails if any does. The files are chosen here alone, so the two never
# disagree. Data (fuzz corpora, card lists), the Markdown pages, the licence
# files, the packages' changelog and the .def files (read by other tools as
# export lists) carry no line.
set -euo pipefail
cd "$(dirname "$0")/.."
check=0
case ${1:-} in
--check) check=1 ;;
"") ;;
*)
    echo "usage: scripts/spdx.sh [--check]" >&2
    exit 2
    ;;
esac
tag="SPDX-License-Identifier: BSD-3-Clause"

# comment_for FILE: the licence line as that file's comment, or nothing.
comment_for() {
    case $1 in
    *.c | *.cpp | *.h | *.inc | *.rc.in) echo "// $tag" ;;
    *.map) echo "/* $tag */" ;;
    *.1) echo ".\\\" $tag" ;;
    *.sh | *.py | *.cmake | */CMakeLists.txt | CMakeLists.txt | *.cmake.in | *.pc.in | \
        packaging/reader.conf.in | pcsc/reader.conf.example | docs/Doxyfile | .ci/run | \
        .clang-format | .clang-tidy | .gitignore) echo "# $tag" ;;
    esac
}

missing=0
while IFS= read -r file; do
    line=$(comment_for "$file")
    [ -n "$line" ] || continue
    if head -5 "$file" | grep -qF "$tag"; then
        continue
    fi
    if [ $check -eq 1 ]; then
        echo "no licence line: $file"
        missing=$((missing + 1))
        continue
    fi
    if head -1 "$file" | grep -q '^#!'; then
        { head -1 "$file"; echo "$line"; tail -n +2 "$file"; } >"$file.spdx"
    else
        { echo "$line"; cat "$file"; } >"$file.spdx"
    fi
    chmod --reference="$file" "$file.spdx"
    mv "$file.spdx" "$file"
done < <(git ls-files)
if [ $check -eq 1 ] && [ $missing -ne 0 ]; then
    echo "$missing file(s) without the licence line (scripts/spdx.sh adds it)"
    exit 1
fi
