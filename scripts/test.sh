#!/usr/bin/env bash
# The whole test suite: installs what is missing, builds the Linux library,
# both Windows DLLs and the tests (debug, AddressSanitizer and
# UndefinedBehaviorSanitizer), and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)
cmake -S . -B build/debug -DCMAKE_BUILD_TYPE=Debug -DBRIQ_SANITIZE=ON -DBRIQ_WINDOWS_DLLS=ON >/dev/null
cmake --build build/debug -j "$jobs"
cd build/debug
ctest -j "$jobs" --output-on-failure --timeout 300
