#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Builds the release library with the benchmarks and runs them.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DBRIQ_TESTS=OFF -DBRIQ_BENCH=ON \
    -DBRIQ_WINDOWS_DLLS=OFF >/dev/null
cmake --build build/bench -j "$(nproc)" --target briq_bench >/dev/null
./build/bench/bench/briq_bench "$@"
