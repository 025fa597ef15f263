#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# The whole test suite: installs what is missing (the main job's packages and
# the suite's), builds the Linux library, both Windows DLLs, the API reference
# (required here) and the tests (debug, AddressSanitizer and
# UndefinedBehaviorSanitizer) with the arm64 and fuzz sibling builds, and runs
# every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh main test
jobs=$(nproc)
cmake -S . -B build/debug -DCMAKE_BUILD_TYPE=Debug -DBRIQ_SANITIZE=ON -DBRIQ_TESTS=ON \
    -DBRIQ_WINDOWS_DLLS=ON -DBRIQ_ARM64=ON -DBRIQ_DOCS_REQUIRED=ON >/dev/null
cmake --build build/debug -j "$jobs"
cd build/debug
ctest -j "$jobs" --output-on-failure --timeout 300
