#!/bin/sh
# SPDX-License-Identifier: BSD-3-Clause
# Checks that a shared library defines no dynamic symbol other than BRIQ* functions.
set -eu
so=$1
syms=$(nm -D --defined-only "$so" | awk '{print $2, $3}')
[ -n "$syms" ] || { echo "no exports in $so"; exit 1; }
bad=$(printf '%s\n' "$syms" | grep -v -E '^T BRIQ[A-Za-z]+$' || true)
if [ -n "$bad" ]; then
    echo "unexpected exports in $so:"; printf '%s\n' "$bad"; exit 1
fi
echo "$so: only BRIQ functions exported"
