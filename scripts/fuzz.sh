#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# A fuzzing campaign: builds the fuzz targets (clang, libFuzzer, ASan and
# UBSan) and runs each for SECONDS (default 600) on all cores, growing its
# corpus under fuzz/corpus/TARGET. Afterwards each corpus is minimised in
# place (inputs named regress-* are findings and always kept). Prints
# executions, executions per second and edges covered per target; exits 1
# when a target found something (the inputs are under build/fuzz/findings).
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]
#
# FUZZ_JOBS overrides the number of parallel jobs (default: all cores).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=${1:-600}
shift || true
case $seconds in
    '' | *[!0-9]*)
        echo "usage: scripts/fuzz.sh [SECONDS] [TARGET...]" >&2
        exit 2
        ;;
esac
jobs=${FUZZ_JOBS:-$(nproc)}

bash scripts/install-deps.sh
build=$root/build/fuzz
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
    -DCMAKE_CXX_COMPILER=clang++ -DBRIQ_FUZZ=ON -DBRIQ_TESTS=OFF -DBRIQ_WINDOWS_DLLS=OFF >/dev/null
cmake --build "$build" -j "$jobs" >/dev/null

# Longest input per target: room for every field the target reads.
declare -A max_len=(
    [fat_locator_fuzz]=600
    [readers_fuzz]=800
    [hex_fuzz]=20000
    [plan_fuzz]=4096
    [device_name_fuzz]=300
    [pcsc_fuzz]=8800
)
if [ $# -gt 0 ]; then
    targets=("$@")
    for t in "${targets[@]}"; do
        if [ ! -x "$build/fuzz/$t" ]; then
            echo "fuzz.sh: no target $t" >&2
            exit 2
        fi
    done
else
    targets=()
    for t in fat_locator_fuzz readers_fuzz hex_fuzz plan_fuzz device_name_fuzz pcsc_fuzz; do
        if [ -x "$build/fuzz/$t" ]; then
            targets+=("$t")
        else
            echo "fuzz.sh: $t was not built, skipped" >&2
        fi
    done
fi

findings=$build/findings
summary=$build/campaign.txt
mkdir -p "$findings"
printf '%-18s %12s %10s %8s %8s %s\n' target executions exec/s edges corpus findings |
    tee "$summary"
status=0
for t in "${targets[@]}"; do
    binary=$build/fuzz/$t
    corpus=$root/fuzz/corpus/$t
    mkdir -p "$corpus"
    log=$build/$t.log
    before=$(find "$findings" -name "$t-*" | wc -l)
    # -fork keeps going past a finding so one run reports them all; the
    # corpus directory collects what every job found.
    "$binary" -fork="$jobs" -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 \
        -max_total_time="$seconds" -max_len="${max_len[$t]:-4096}" -timeout=10 \
        -rss_limit_mb=2048 -artifact_prefix="$findings/$t-" "$corpus" >"$log" 2>&1 || true
    last=$(grep -E '^#[0-9]+: cov:' "$log" | tail -1)
    execs=$(sed -E 's/^#([0-9]+):.*/\1/' <<<"$last")
    time=$(sed -E 's/.* time: ([0-9]+)s.*/\1/' <<<"$last")
    rate=$((execs / (time > 0 ? time : 1)))
    found=$(($(find "$findings" -name "$t-*" | wc -l) - before))

    # Minimise: the findings first, then whatever else adds coverage.
    fresh=$build/merge/$t
    rm -rf "$fresh"
    mkdir -p "$fresh"
    find "$corpus" -maxdepth 1 -type f -name 'regress-*' -exec cp {} "$fresh"/ \;
    "$binary" -merge=1 -max_len="${max_len[$t]:-4096}" -timeout=10 -rss_limit_mb=2048 \
        "$fresh" "$corpus" >"$build/$t.merge.log" 2>&1
    find "$corpus" -maxdepth 1 -type f -delete
    find "$fresh" -maxdepth 1 -type f -exec cp {} "$corpus"/ \;
    size=$(find "$corpus" -type f | wc -l)
    # Edges the minimised corpus covers, counted by one replay of it.
    edges=$("$binary" -runs=0 -max_len="${max_len[$t]:-4096}" "$corpus" 2>&1 |
        sed -nE 's/^#[0-9]+[[:space:]]+DONE +cov: ([0-9]+) .*/\1/p')

    printf '%-18s %12s %10s %8s %8s %s\n' "$t" "$execs" "$rate" "$edges" "$size" "$found" |
        tee -a "$summary"
    if [ "$found" -ne 0 ]; then
        status=1
    fi
done
echo "jobs: $jobs, seconds per target: $seconds; logs and findings in $build" | tee -a "$summary"
exit $status
