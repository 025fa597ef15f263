#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Braces on every control statement, in all of the project's own C and C++ code: runs clang-tidy's
# readability-braces-around-statements (.clang-tidy) over every tracked source file and the
# project headers they include, with the compile commands of a configured build.
#
# Usage: scripts/check-braces.sh [-B BUILD_DIR] [--fix] [PATH...]
#   -B BUILD_DIR  a configured build (default build/debug); every compile_commands.json below it
#                 is used, so the Windows, fuzz and cross builds' sources count too. A file that
#                 no build compiles (benchmarks, examples when they are off) is checked with the
#                 project's include folders alone.
#   --fix         add the missing braces (then run clang-format over what changed)
#   PATH...       folders or files to check (default: the whole repository)
# Exits 0 when nothing lacks braces, 1 with one line per statement when something does.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/debug
fix=()
paths=()
while [ $# -gt 0 ]; do
    case $1 in
        -B) build=$(cd "$2" && pwd); shift 2 ;;
        --fix) fix=(--fix-errors); shift ;;
        -h | --help) sed -n '2,13p' "$0"; exit 0 ;;
        -*) echo "check-braces: unknown option $1" >&2; exit 2 ;;
        *) paths+=("$1"); shift ;;
    esac
done
tidy=$(command -v clang-tidy || command -v clang-tidy-14 || true)
if [ -z "$tidy" ]; then
    echo "check-braces: clang-tidy is not installed (scripts/install-deps.sh installs it)" >&2
    exit 2
fi
if [ ! -f "$build/compile_commands.json" ]; then
    echo "check-braces: no $build/compile_commands.json; configure the build first" >&2
    exit 2
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/check-braces.XXXXXX")
trap 'rm -rf "$work"' EXIT

# One compile command per file to check, merged from every build; the list of files goes to
# $work/files, the header filter (the checked folders, never a build's) to $work/filter.
cd "$root"
git ls-files -- "${paths[@]}" >"$work/tracked" 2>/dev/null ||
    find "${paths[@]:-.}" -path ./build -prune -o -type f -print | sed 's|^\./||' >"$work/tracked"
python3 - "$root" "$build" "$work" <<'EOF'
import glob, json, os, re, sys
root, build, work = sys.argv[1:4]
tracked = [l for l in open(os.path.join(work, "tracked")).read().split("\n") if l]
sources = [f for f in tracked if f.endswith((".c", ".cc", ".cpp"))]
commands = {}
# The main build first: it defines what the cross builds leave out (the optional back ends).
dbs = sorted(glob.glob(os.path.join(build, "**", "compile_commands.json"), recursive=True))
dbs.sort(key=lambda db: os.path.dirname(db) != build)
for db in dbs:
    for entry in json.load(open(db)):
        path = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
        commands.setdefault(os.path.relpath(path, root), entry)
merged = []
for f in sources:
    entry = commands.get(f)
    if entry is None:
        c = f.endswith(".c")
        flags = ["-std=c11" if c else "-std=c++20", "-I" + os.path.join(root, "include"),
                 "-I" + root, "-I" + os.path.join(root, os.path.dirname(f))]
        entry = {"directory": root, "file": os.path.join(root, f),
                 "arguments": ["cc" if c else "c++"] + flags + ["-c", os.path.join(root, f)]}
    else:
        entry = dict(entry, file=os.path.normpath(os.path.join(entry["directory"], entry["file"])))
    merged.append(entry)
json.dump(merged, open(os.path.join(work, "compile_commands.json"), "w"))
open(os.path.join(work, "files"), "w").write("".join(e["file"] + "\n" for e in merged))
# Headers of the project's own folders; a build folder inside the tree never counts.
tops = sorted({f.split("/")[0] for f in tracked if "/" in f and not f.startswith("build")})
filt = "^" + re.escape(root) + "/(" + "|".join(re.escape(t) for t in tops) + ")/"
open(os.path.join(work, "filter"), "w").write(filt)
EOF
filter=$(cat "$work/filter")
if [ ${#paths[@]} -gt 0 ]; then
    # Headers of the named paths only.
    filter="^$root/($(printf '%s|' "${paths[@]%/}" | sed 's/|$//'))"
fi
jobs=$(($(nproc) < 8 ? $(nproc) : 8))
# Fixes go one file at a time: two runs fixing one shared header would garble it.
[ ${#fix[@]} -eq 0 ] || jobs=1
# Compile errors of a file no build compiles are not this check's concern; the braces warnings
# clang-tidy still finds in it are.
mkdir "$work/out"
export TIDY=$tidy WORK=$work FILTER=$filter FIX=${fix[*]:-}
# One output file per source, so that parallel runs never mix their lines.
xargs -a "$work/files" -P "$jobs" -n 1 sh -c '"$TIDY" -p "$WORK" --quiet $FIX \
    --header-filter="$FILTER" --extra-arg=-Wno-unknown-warning-option --extra-arg=-Wno-error \
    "$0" >"$WORK/out/$(echo "$0" | tr / _)" 2>/dev/null || true'
cat "$work"/out/* | grep -E '\[readability-braces-around-statements' | sed "s|^$root/||" | sort -u \
    >"$work/missing" || true
if [ -s "$work/missing" ] && [ ${#fix[@]} -gt 0 ]; then
    echo "check-braces: braces added to $(wc -l <"$work/missing") statements;" \
        "clang-format -i the changed files"
    exit 0
fi
if [ -s "$work/missing" ]; then
    cat "$work/missing"
    echo "check-braces: $(wc -l <"$work/missing") statements without braces" \
        "(fix: scripts/check-braces.sh --fix ${paths[*]}; then clang-format -i the changed files)"
    exit 1
fi
echo "check-braces: every control statement has braces ($(wc -l <"$work/files") files)"
