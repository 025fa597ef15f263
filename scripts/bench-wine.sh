#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Measures the poll tick of the 64-bit DLL build under Wine (a fresh prefix).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/bench-win64 -DCMAKE_TOOLCHAIN_FILE=windows/toolchain-x86_64.cmake \
    -DCMAKE_BUILD_TYPE=Release -DBRIQ_BENCH=ON >/dev/null
cmake --build build/bench-win64 -j "$(nproc)" --target tick_probe >/dev/null
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
prefix=$(mktemp -d)
trap 'WINEPREFIX=$prefix wineserver -k 2>/dev/null || true; rm -rf "$prefix"' EXIT
export WINEPREFIX=$prefix WINEDEBUG=-all
"$wine" wineboot -i >/dev/null 2>&1
"$wine" build/bench-win64/tick_probe.exe "$@"
