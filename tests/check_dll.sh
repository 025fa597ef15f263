#!/bin/sh
# SPDX-License-Identifier: BSD-3-Clause
# Checks a KOLV_W.dll: every export of the .def is exported undecorated, and
# only system DLLs are imported.
# usage: check_dll.sh OBJDUMP DLL DEF
set -eu
objdump=$1 dll=$2 def=$3
[ -f "$dll" ] || { echo "missing $dll"; exit 1; }
dump=$($objdump -p "$dll")
status=0
for name in $(sed -n 's/^[[:space:]]\{1,\}\(BRIQ[A-Za-z]*\).*/\1/p' "$def"); do
    if ! printf '%s\n' "$dump" | grep -Eq "^[[:space:]]*\[ *[0-9]+\] \+?(base\) )?$name\$|[[:space:]]$name\$"; then
        echo "export $name missing or decorated"; status=1
    fi
done
if printf '%s\n' "$dump" | grep -q 'BRIQ[A-Za-z]*@'; then
    echo "decorated export found"; status=1
fi
allowed='^(KERNEL32|USER32|ADVAPI32|SHELL32|OLE32|MSVCRT|api-ms-win-[a-z0-9-]+)\.DLL$'
for imp in $(printf '%s\n' "$dump" | sed -n 's/^[[:space:]]*DLL Name: //p'); do
    up=$(printf '%s' "$imp" | tr 'a-z' 'A-Z')
    if ! printf '%s\n' "$up" | grep -Eiq "$allowed"; then
        echo "non-system import: $imp"; status=1
    fi
done
[ $status -eq 0 ] && echo "$dll: exports and imports ok"
exit $status
