#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-3-Clause
"""Turns Doxygen's section-3 pages into manual pages that read like manual pages.

Doxygen writes one page per group; for the group of an export this script
rewrites the page into NAME (the export and its one-line summary), SYNOPSIS
(the #include, the prototype as a caller writes it, the compile and link
line), DESCRIPTION (Doxygen's text, with each parameter's [in]/[out] marker,
which Doxygen's manual output drops) and SEE ALSO (the other pages the text
names). Every page gets the same title line, dated from the given epoch, so
two runs on the same sources give the same bytes.

Usage: manpages.py --version V --date EPOCH MAN3_DIR HEADER...
"""

import argparse
import datetime
import os
import re
import sys

# The prototypes of the headers: BRIQ_EXPORT declarations and the static
# inline helpers.
PROTOTYPE = re.compile(
    r"^(?:BRIQ_EXPORT\s+|static\s+inline\s+)([A-Za-z_][\w \t\*]*?)\s*(?:BRIQAPI\s+)?"
    r"\b(BRIQ\w+)\s*\(([^)]*)\)\s*[;{]",
    re.M,
)
PARAM_DOC = re.compile(r"@param\[(in|out|in,out)\]\s+(\w+)")
GROUP = re.compile(r"@defgroup\s+(\w+)")


class Function:
    def __init__(self, name, result, params, header, directions):
        self.name = name
        self.result = result
        self.params = params  # [(type text, parameter name)]
        self.header = header
        self.directions = directions  # parameter name -> "in" / "out" / "in,out"
        self.inline = False


def read_functions(headers):
    """The exports and inline helpers of the headers, by name."""
    functions = {}
    for path in headers:
        text = open(path, encoding="utf-8").read()
        header = os.path.basename(path)
        # Parameter directions come from the group that documents the
        # function: the text between its @defgroup and the next one.
        groups = [(m.start(), m.group(1)) for m in GROUP.finditer(text)]
        for m in PROTOTYPE.finditer(text):
            result, name, arguments = m.group(1), m.group(2), m.group(3)
            start = max((pos for pos, group in groups if group == name), default=None)
            directions = {}
            if start is not None:
                directions = {p: d for d, p in PARAM_DOC.findall(text[start : m.start()])}
            params = []
            arguments = " ".join(arguments.split())
            if arguments and arguments != "void":
                for argument in arguments.split(","):
                    argument = argument.strip()
                    split = re.match(r"^(.*?)(\w+)$", argument)
                    params.append((split.group(1).strip(), split.group(2)))
            function = Function(name, " ".join(result.split()), params, header, directions)
            function.inline = m.group(0).startswith("static")
            functions[name] = function
    return functions


def roff_escape(text):
    return text.replace("\\", "\\e").replace("-", "\\-")


def sections(lines):
    """Splits a page into its head (before the first .SH) and (title, body) pairs."""
    head, parts = [], []
    for line in lines:
        if line.startswith(".SH "):
            title = line[4:].strip().strip('"')
            parts.append([title, []])
        elif parts:
            parts[-1][1].append(line)
        else:
            head.append(line)
    return head, parts


def is_empty(body):
    return all(line.strip() in ("", ".PP", ".br") for line in body)


def title_line(page, date, version):
    return '.TH "%s" 3 "%s" "KOLV_W %s" "KOLV_W"' % (page, date, version)


def name_summary(body):
    """NAME of a Doxygen group page is 'name \\- title', then the brief as ' \\- brief'."""
    text = " ".join(line.strip() for line in body if line.strip() not in ("", ".PP"))
    parts = [p.strip() for p in text.split("\\-")]
    return parts[-1] if len(parts) > 1 else ""


def synopsis(functions):
    """SYNOPSIS of an export's page: the header, the prototypes and how to link."""
    out = [".nf"]
    out.append(".B #include <%s>" % functions[0].header)
    for function in functions:
        out.append(".PP")
        lead = "%s %s(" % (function.result, function.name)
        lead = lead.replace("* ", "*")
        if not function.params:
            out.append('.B "%s%s);"' % (lead, "void"))
            continue
        indent = " " * len(lead)
        for i, (kind, name) in enumerate(function.params):
            prefix = lead if i == 0 else indent
            stars = len(kind) - len(kind.rstrip("*"))
            kind = kind.rstrip("*").rstrip() + " " + "*" * stars
            end = ");" if i == len(function.params) - 1 else ","
            out.append('.BI "%s%s" %s "%s"' % (prefix, kind, name, end))
    out.append(".fi")
    out.append(".PP")
    if all(function.inline for function in functions):
        out.append("Header only: nothing to link, the same on Windows and Linux.")
    else:
        out.extend(link_lines(functions[0].header == "briq.h"))
    return out


def overview_synopsis(body):
    """kolv_w(3): both headers and the link line before Doxygen's lists."""
    out = [".nf", ".B #include <briq.h>", ".B #include <briq_linux.h>", ".fi", ".PP"]
    out.append("The second header is for Linux programs only (notifications on a descriptor, ")
    out.append("the library's version).")
    out.append(".PP")
    out.extend(link_lines(True))
    lists = [line.replace('.SS "Modules"', '.SS "Functions (one page each)"') for line in body]
    return out + lists


def link_lines(windows_too):
    """How to build a program: pkg-config, the linker flag, the CMake target."""
    out = ["Compile and link with", ".PP", ".RS"]
    out.append(".B %s" % roff_escape("cc prog.c $(pkg-config --cflags --libs kolv_w)"))
    out.extend([".RE", ".PP"])
    out.append(
        "or link with \\fB%s\\fP; a CMake project uses \\fBfind_package(kolv_w)\\fP and the "
        "target \\fBkolv_w::kolv_w\\fP." % roff_escape("-lkolv_w")
    )
    if windows_too:
        out.append("On Windows, link with the import library of the SDK folder.")
    else:
        out.append("Linux only.")
    return out


def mark_directions(body, directions):
    """Puts [in], [out] or [in,out] before each parameter of the Parameters block."""
    out, inside = [], False
    for line in body:
        if line.startswith("\\fBParameters\\fP"):
            inside = True
        elif inside and line.startswith(".RE"):
            inside = False
        elif inside:
            m = re.match(r"^\\fI(\w+)\\fP(.*)$", line)
            if m and m.group(1) in directions:
                line = "[%s] \\fI%s\\fP%s" % (directions[m.group(1)], m.group(1), m.group(2))
        out.append(line)
    return out


def drop_prototype(body):
    """The function's own .SS prototype heading: SYNOPSIS shows it already."""
    return [line for line in body if not line.startswith(".SS ")]


def names_in(text, pages):
    """The pages of other exports and records that a text names, in order."""
    named = []
    for word in re.findall(r"\b[A-Za-z_]\w*\b", text):
        if word in pages and word not in named:
            named.append(word)
    return named


def see_also(page, named):
    """kolv_w(3) first, then the related pages; the overview points to the tools."""
    named = [n for n in named if n not in (page, "kolv_w")]
    if page == "kolv_w":
        named = named + ["briqctl(1)", "briq-cardsim(1)"]
    else:
        named = ["kolv_w"] + named
    refs = []
    for n in named:
        section = "3"
        if n.endswith(")"):
            n, section = n[:-3], n[-2]
        refs.append("\\fB%s\\fP(%s)" % (roff_escape(n), section))
    return [".PP", ",\n".join(refs)]


def convert(path, page, functions, date, version):
    """The page's lines without SEE ALSO, and the text its sections hold."""
    lines = open(path, encoding="utf-8").read().split("\n")
    head, parts = sections(lines)
    head = [title_line(page, date, version) if l.startswith(".TH ") else l for l in head]
    own = [functions[page]] if page in functions else []
    out = list(head)
    body_text = []
    for title, body in parts:
        if title == "NAME":
            summary = name_summary(body)
            if summary:
                body = ["%s \\- %s" % (page, summary)]
        elif title == "SYNOPSIS" and own:
            body = synopsis(own)
        elif title == "SYNOPSIS" and page == "kolv_w":
            body = overview_synopsis(body)
        elif title == "Detailed Description":
            if own:
                continue  # the build line, which SYNOPSIS gives
            title = "DESCRIPTION"
        elif title == "Function Documentation" and own:
            title = "DESCRIPTION"
            body = mark_directions(drop_prototype(body), own[0].directions)
        elif title == "Author":
            continue
        if is_empty(body):
            continue
        if title not in ("NAME", "SYNOPSIS"):
            body_text.extend(body)
        out.append('.SH "%s"' % title if " " in title else ".SH %s" % title)
        out.extend(body)
    return out, "\n".join(body_text)


def write(path, lines):
    # A text line that starts with an apostrophe would be read as a request.
    lines = ["\\&" + line if line.startswith("'") else line for line in lines]
    text = "\n".join(line.rstrip() for line in lines).rstrip("\n") + "\n"
    text = re.sub(r"\n{3,}", "\n\n", text)
    text = re.sub(r"(\.PP\n+)+\.PP\n", ".PP\n", text)
    open(path, "w", encoding="utf-8").write(text)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--version", required=True)
    parser.add_argument("--date", required=True, type=int, help="seconds since 1970 (UTC)")
    parser.add_argument("man3")
    parser.add_argument("headers", nargs="+")
    args = parser.parse_args()
    date = datetime.datetime.fromtimestamp(args.date, datetime.timezone.utc).strftime("%Y-%m-%d")
    functions = read_functions(args.headers)
    pages = sorted(name[:-2] for name in os.listdir(args.man3) if name.endswith(".3"))
    missing = [name for name in functions if name not in pages]
    if missing:
        sys.exit("no page for %s" % ", ".join(missing))
    converted = {}
    for page in pages:
        converted[page] = convert(
            os.path.join(args.man3, page + ".3"), page, functions, date, args.version
        )
    # Related pages: those a page names and those that name it. The header
    # pages list everything and relate nothing.
    related = [page for page in pages if not page.endswith(".h")]
    named = {page: names_in(converted[page][1], related) for page in pages}
    for page in pages:
        others = named[page] + [q for q in related if page in named[q] and q not in named[page]]
        if page == "kolv_w":
            others = [q for q in related if q not in functions]  # SYNOPSIS lists the functions
        lines = converted[page][0] + ['.SH "SEE ALSO"'] + see_also(page, others)
        write(os.path.join(args.man3, page + ".3"), lines)


if __name__ == "__main__":
    main()
