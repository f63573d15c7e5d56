#!/usr/bin/env python3
"""docs/verbs.md's index of the verbs: each ordinal with its verb, the family that owns it, the
source that binds it and the function the row names.

It reads the verb rows of core/action.hpp (ordinal, payload type, verb name), the rows of every
family's sources (`static const VerbBinding rows[] = {...}` in state/families/<family>/) and
the ordinals a family's table names as not built yet (family.cpp). Without arguments it prints
the index; with --write it replaces the index in docs/verbs.md between its two marker lines. A test
(OneViewVerbIndex) runs it and compares its output with docs/verbs.md and with the verb table.
"""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
FAMILIES = ROOT / "src/state/families"
BEGIN = "<!-- verb-index: written by scripts/verb-index.py -->"
END = "<!-- verb-index end -->"


def payload_rows():
    text = (ROOT / "src/core/action.hpp").read_text()
    rows = re.findall(r"/\*\s*(\d+)\s*\*/\s*X\((\w+),\s*(\w+)\)", text)
    by_type = {}
    names = {}
    for ordinal, payload, verb in rows:
        by_type[payload] = int(ordinal)
        names[int(ordinal)] = verb
    if sorted(names) != list(range(len(names))):
        sys.exit("verb-index: the action rows are not numbered 0..n-1")
    return by_type, names


def split_top(text):
    """The comma-separated items of `text`, commas inside <>, () or {} kept."""
    items, depth, cur = [], 0, []
    for ch in text:
        if ch in "<({":
            depth += 1
        elif ch in ">)}":
            depth -= 1
        if ch == "," and depth == 0:
            items.append("".join(cur).strip())
            cur = []
        else:
            cur.append(ch)
    if "".join(cur).strip():
        items.append("".join(cur).strip())
    return items


def strip_comments(text):
    text = re.sub(r"/\*.*?\*/", "", text, flags=re.S)
    return re.sub(r"//[^\n]*", "", text)


def bindings(by_type):
    """ordinal -> (family, source, function) for every row of every family's sources."""
    found = {}
    for source in sorted(FAMILIES.glob("*/*.cpp")):
        family = source.parent.name
        text = strip_comments(source.read_text())
        for block in re.finditer(r"static const VerbBinding rows\[\] = \{(.*?)\};", text, flags=re.S):
            for item in split_top(block.group(1)):
                m = re.fullmatch(r"(\w+)<(.*)>\(\)", item, flags=re.S)
                if not m:
                    sys.exit(f"verb-index: {source.relative_to(ROOT)}: a row that is not a call: {item}")
                maker, args = m.group(1), [a.strip() for a in split_top(m.group(2))]
                payload = args[0]
                if payload not in by_type:
                    sys.exit(f"verb-index: {source.relative_to(ROOT)}: {payload} is not a payload type")
                if maker == "bind":
                    function = " then ".join(args[1:])
                else:
                    function = f"{maker}<{payload}>"
                ordinal = by_type[payload]
                if ordinal in found:
                    sys.exit(f"verb-index: ordinal {ordinal} bound twice")
                found[ordinal] = (family, str(source.relative_to(FAMILIES)), function)
    return found


def unbuilt():
    """ordinal -> family, for the ordinals a family's table names as not built yet."""
    out = {}
    for table in sorted(FAMILIES.glob("*/family.cpp")):
        text = strip_comments(table.read_text())
        m = re.search(r'return \{[^;]*"([0-9,\-]*)"\s*\};', text)
        if not m:
            continue
        for item in filter(None, m.group(1).split(",")):
            lo, _, hi = item.partition("-")
            for o in range(int(lo), int(hi or lo) + 1):
                out[o] = table.parent.name
    return out


def index():
    by_type, names = payload_rows()
    bound = bindings(by_type)
    waiting = unbuilt()
    lines = [BEGIN, "", "| ordinal | verb | family | source | function |", "|---|---|---|---|---|"]
    for o in sorted(names):
        if o in bound:
            family, source, function = bound[o]
            lines.append(f"| {o} | `{names[o]}` | {family} | `{source}` | `{function}` |")
        elif o in waiting:
            lines.append(f"| {o} | `{names[o]}` | {waiting[o]} | | not available yet |")
        else:
            sys.exit(f"verb-index: ordinal {o} ({names[o]}) has no family")
    lines += ["", END]
    return "\n".join(lines) + "\n"


def main():
    text = index()
    if sys.argv[1:] == ["--write"]:
        readme = ROOT / "docs" / "verbs.md"
        old = readme.read_text()
        start, end = old.find(BEGIN), old.find(END)
        if start < 0 or end < start:
            sys.exit("verb-index: docs/verbs.md has no index markers")
        readme.write_text(old[:start] + text + old[end + len(END) + 1:])
    elif sys.argv[1:]:
        sys.exit("usage: scripts/verb-index.py [--write]")
    else:
        sys.stdout.write(text)


if __name__ == "__main__":
    main()
