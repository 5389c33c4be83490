#!/usr/bin/env python3
"""Checks that the folders of edge/ depend on each other one way only.

A folder depends on another when one of its files includes a header of the other
(#include "other/..."). The check fails when these dependencies form a cycle, printing each
cycle with one include line that closes it.

Given a build folder (check-layers.py BUILD), it also checks the built libraries: no folder's
objects may need a symbol that only a folder above it defines (one that it does not reach
through its includes), as a function declared in a folder's header and defined by a folder
that uses it would. Such a program links only while the linker happens to see the folder
above, and a test of the lower folder alone does not link at all.
"""
import pathlib
import re
import subprocess
import sys

root = pathlib.Path(__file__).resolve().parent.parent / "edge"
include = re.compile(r'^\s*#\s*include\s+"([a-z0-9_]+)/[^"]+"', re.M)
edges = {}  # folder -> {folder: "file:line" of one include}
for path in sorted(root.rglob("*")):
    if path.suffix not in (".h", ".cpp") or not path.is_file():
        continue
    folder = path.relative_to(root).parts[0]
    text = path.read_text(encoding="utf-8", errors="replace")
    for m in include.finditer(text):
        target = m.group(1)
        if target != folder and (root / target).is_dir():
            line = text.count("\n", 0, m.start()) + 1
            edges.setdefault(folder, {}).setdefault(target, f"{path.relative_to(root.parent)}:{line}")

# Depth-first search for cycles; each cycle is reported once, from its smallest folder name.
cycles = set()
def visit(node, stack):
    for nxt in edges.get(node, {}):
        if nxt in stack:
            cyc = stack[stack.index(nxt):]
            i = cyc.index(min(cyc))
            cycles.add(tuple(cyc[i:] + cyc[:i]))
        elif len(stack) < 40:
            visit(nxt, stack + [nxt])
for start in edges:
    visit(start, [start])

for cyc in sorted(cycles):
    ring = list(cyc) + [cyc[0]]
    print("cycle: " + " -> ".join(ring))
    for a, b in zip(ring, ring[1:]):
        print(f"  {a} -> {b}: {edges[a][b]}")
if cycles:
    sys.exit(1)
print(f"{len(edges)} folders, no include cycle")

if len(sys.argv) < 2:
    sys.exit(0)


def reach(folder):
    seen, todo = {folder}, [folder]
    while todo:
        for nxt in edges.get(todo.pop(), {}):
            if nxt not in seen:
                seen.add(nxt)
                todo.append(nxt)
    return seen


# Each folder's libraries, as the build made them: what they define and what they need.
build = pathlib.Path(sys.argv[1]) / "edge"
defined = {}  # symbol -> {folder: library}
needed = {}   # folder -> {symbol: library}
for lib in sorted(build.glob("*/*.a")):
    folder = lib.parent.name
    out = subprocess.run(["nm", "-g", "-C", "--no-sort", str(lib)], capture_output=True, text=True, check=True).stdout
    for row in out.splitlines():
        parts = row.split(None, 2) if not row.startswith(" ") else ["", *row.split(None, 1)]
        if len(parts) < 3:
            continue
        kind, name = parts[1], parts[2]
        if kind == "U":
            needed.setdefault(folder, {}).setdefault(name, lib.name)
        elif kind not in ("w", "v"):
            defined.setdefault(name, {}).setdefault(folder, lib.name)
if not needed:
    print(f"no libraries under {build}: build first")
    sys.exit(1)

faults = []
for folder, symbols in sorted(needed.items()):
    below = reach(folder)
    for name, lib in sorted(symbols.items()):
        where = defined.get(name, {})
        if where and not below & where.keys():
            owner = sorted(where)[0]
            faults.append(f"{folder} ({lib}) needs {name}, defined only above it in {owner} ({where[owner]})")
for fault in faults:
    print(fault)
if faults:
    sys.exit(1)
print(f"{len(needed)} folders' libraries, each needing only what it or the folders below it define")
