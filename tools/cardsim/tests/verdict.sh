# SPDX-License-Identifier: BSD-3-Clause
# Sourced by the simulator's shell tests: fail records a failed check and goes
# on, so that one run shows every failure; finish NAME says the verdict and
# exits with it.
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}
finish() {
    [ "$failures" = 0 ] && echo "$1: all checks passed"
    [ "$failures" = 0 ]
    exit
}
