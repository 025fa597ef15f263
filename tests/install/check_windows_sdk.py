#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-3-Clause
"""Checks the Windows SDK folder as a Windows developer would use it.

For each architecture folder (x86, x64): the DLL exports every name of the
.def undecorated and carries the project version in its version resource; the
MSVC import library is in the short import format and maps the symbols a
caller of briq.h references (on x86 the decorated _NAME@N) onto exactly those
exports; a MinGW caller that references every export links with either import
library and imports the undecorated names from KOLV_W.dll. No artifact holds
the source or build path, plainly or in the underscore form dlltool makes. The
API reference is in doc/html: the overview and a page per export of briq.h.

usage: check_windows_sdk.py SDK VERSION LLVM_READOBJ CALLER_C PATH...
"""
import re
import struct
import subprocess
import sys
import tempfile
from pathlib import Path

ARCHS = {"x86": "i686-w64-mingw32-gcc", "x64": "x86_64-w64-mingw32-gcc"}
failures = []


def fail(message):
    print("FAIL: " + message)
    failures.append(message)


def run(*command):
    return subprocess.run(command, check=True, capture_output=True, text=True).stdout


def def_names(def_file):
    """Export names of a .def as callers' symbols: decorated on x86."""
    names = []
    for line in def_file.read_text().splitlines():
        m = re.match(r"\s+(BRIQ\w+(@\d+)?)\s*$", line)
        if m:
            names.append(m.group(1))
    return names


def dll_exports(readobj, dll):
    return set(re.findall(r"^\s*Name: (\S+)$", run(readobj, "--coff-exports", str(dll)), re.M))


def exe_imports(readobj, exe, dll_name):
    text = run(readobj, "--coff-imports", str(exe))
    for block in text.split("Import {")[1:]:
        if re.search(r"^\s*Name: %s$" % re.escape(dll_name), block, re.M | re.I):
            return set(re.findall(r"^\s*Symbol: (\S+)", block, re.M))
    return set()


def import_name(symbol, name_type):
    """The name the loader looks up for a short import member (PE/COFF)."""
    if name_type == "name":
        return symbol
    stripped = symbol[1:] if symbol[:1] in "?@_" else symbol
    if name_type == "noprefix":
        return stripped
    if name_type == "undecorate":
        return stripped.split("@", 1)[0]
    return None  # by ordinal, or unknown


def short_imports(readobj, lib):
    """(symbol, name the DLL is asked for, DLL) of every short import member."""
    entries = []
    text = run(readobj, "--coff-imports", str(lib))
    for member in re.split(r"\n(?=File: )", text):
        if not re.search(r"^Format: COFF-import-file", member, re.M):
            continue
        dll = re.search(r"^File: (\S+)", member, re.M).group(1)
        name_type = re.search(r"^Name type: (\S+)", member, re.M).group(1)
        for symbol in re.findall(r"^Symbol: (\S+)", member, re.M):
            if not symbol.startswith("__imp_"):
                entries.append((symbol, import_name(symbol, name_type), dll))
    return entries


def version_resource(dll_bytes):
    """(file version, product version, FileVersion string, ProductVersion string)."""
    at = dll_bytes.find(struct.pack("<I", 0xFEEF04BD))
    if at < 0:
        return None
    _, _, fms, fls, pms, pls = struct.unpack_from("<6I", dll_bytes, at)

    def quad(ms, ls):
        return "%d.%d.%d.%d" % (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)

    def string(key):
        # VS String: key in UTF-16 with its zero, padding to 4 bytes, value.
        pattern = re.escape((key + "\0").encode("utf-16-le")) + rb"(?:\0\0)?((?:[^\0]\0)*)\0\0"
        m = re.search(pattern, dll_bytes)
        return m.group(1).decode("utf-16-le") if m else None

    return quad(fms, fls), quad(pms, pls), string("FileVersion"), string("ProductVersion")


def mangled(path):
    return re.sub(r"[^A-Za-z0-9]", "_", path)


def main():
    sdk, version, readobj, caller = Path(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
    forbidden = [p for path in sys.argv[5:] for p in (path, mangled(path))]

    header = sdk / "include" / "briq.h"
    if not header.is_file():
        fail("include/briq.h missing")
    else:
        # The API reference: the overview and a page per export of the header.
        html = sdk / "doc" / "html"
        names = re.findall(r"BRIQAPI (BRIQ\w+)", header.read_text())
        for page in ["index.html", "group__kolv__w.html"] + ["group__%s.html" % n for n in names]:
            if not (html / page).is_file():
                fail("doc/html/%s missing" % page)
    for artifact in sorted(p for p in sdk.rglob("*") if p.is_file()):
        data = artifact.read_bytes()
        for path in forbidden:
            if path.encode() in data:
                fail("%s holds the build path %s" % (artifact.relative_to(sdk), path))

    for folder, compiler in ARCHS.items():
        here = sdk / folder
        files = [here / n for n in ("KOLV_W.dll", "KOLV_W.lib", "libKOLV_W.dll.a", "KOLV_W.def")]
        missing = [f.name for f in files if not f.is_file()]
        if missing:
            fail("%s: missing %s" % (folder, ", ".join(missing)))
            continue
        dll, msvc_lib, mingw_lib, def_file = files
        symbols = def_names(def_file)
        undecorated = {s.split("@", 1)[0] for s in symbols}
        exports = dll_exports(readobj, dll)
        if exports != undecorated:
            fail("%s: DLL exports %s, the .def names %s" % (folder, sorted(exports), sorted(undecorated)))

        want = ".".join(version.split(".") + ["0"] * (4 - len(version.split("."))))
        got = version_resource(dll.read_bytes())
        if got != (want, want, version, version):
            fail("%s: version resource %s, expected %s" % (folder, got, (want, want, version, version)))

        entries = short_imports(readobj, msvc_lib)
        mapping = {symbol: name for symbol, name, _ in entries}
        caller_symbols = {("_" + s if folder == "x86" else s) for s in symbols}
        if set(mapping) != caller_symbols:
            fail("%s: KOLV_W.lib short imports %s, callers reference %s"
                 % (folder, sorted(mapping), sorted(caller_symbols)))
        wrong = ["%s -> %s in %s" % entry for entry in entries
                 if entry[1] not in exports or entry[2] != "KOLV_W.dll"]
        if wrong:
            fail("%s: KOLV_W.lib maps onto no export: %s" % (folder, ", ".join(wrong)))
        print("%s: KOLV_W.lib %s" % (folder, ", ".join(
            "%s -> %s" % (s, mapping[s]) for s in sorted(mapping)[:2])))

        with tempfile.TemporaryDirectory() as scratch:
            for lib in (mingw_lib, msvc_lib):
                exe = Path(scratch) / ("caller-" + lib.name + ".exe")
                link = subprocess.run([compiler, "-I", str(sdk / "include"), caller, str(lib),
                                       "-o", str(exe)], capture_output=True, text=True)
                if link.returncode != 0:
                    fail("%s: a MinGW caller does not link with %s:\n%s"
                         % (folder, lib.name, link.stderr))
                    continue
                imported = exe_imports(readobj, exe, "KOLV_W.dll")
                if imported != undecorated:
                    fail("%s: the caller linked with %s imports %s"
                         % (folder, lib.name, sorted(imported)))

    if failures:
        print("%d failure(s)" % len(failures))
        return 1
    print("Windows SDK %s: all checks passed" % sdk)
    return 0


if __name__ == "__main__":
    sys.exit(main())
