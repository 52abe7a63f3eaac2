#!/usr/bin/env python3
"""Prints the include graph of the node between its folders and exits 1 when folders include
each other in a cycle.

A folder is a module folder (falcrin_net/pull, framework/connection, ...) or a top folder
(portability, framework itself, http_poc, windows_service). Only the node's library sources count,
as the build collects them: unit tests (*_test.cc), fuzz targets and program entries (*_main.cc,
but framework/sk_main.cc, the node's main function, is library code) may include what they test.

    scripts/include_graph.py            the graph, then each cycle with the includes that close it
    scripts/include_graph.py --dot      the graph in Graphviz form
"""

import argparse
import os
import re
import sys
from collections import defaultdict

ROOTS = ["portability", "framework", "falcrin_net", "http_poc", "windows_service"]
# Folders whose subfolders are modules of their own.
SPLIT = {"framework", "falcrin_net"}
# The layers the folders are meant to form, lowest first: a folder may include folders of lower
# layers. Within a cycle, the includes that point to the same or a higher layer are the ones to
# cut; they are listed as such. The top folder `framework` holds the node's main function, so it
# ranks with the composition of the node.
LAYERS = [
    ["portability"],
    ["falcrin_net/log"],
    ["falcrin_net/base"],
    ["falcrin_net/util"],
    ["falcrin_net/time", "falcrin_net/nodeid"],
    ["framework/timer", "framework/index_trees"],
    ["framework/interface"],
    ["framework/connection"],
    ["framework/nat", "falcrin_net/sliceLayout"],
    ["falcrin_net/storage"],
    ["falcrin_net/cc"],
    ["falcrin_net/balance"],
    ["falcrin_net/pull"],
    ["falcrin_net/push"],
    ["falcrin_net/api"],
    ["http_poc"],
    ["framework"],
    ["windows_service"],
]
RANK = {folder: n for n, layer in enumerate(LAYERS) for folder in layer}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
SKIP = re.compile(r"(_test|_fuzz|_main)\.cc$")


def folder_of(path):
    parts = path.split("/")
    if parts[0] in SPLIT and len(parts) > 2:
        return parts[0] + "/" + parts[1]
    return parts[0]


def source_files(top):
    for root in ROOTS:
        for dirpath, _, names in os.walk(os.path.join(top, root)):
            for name in sorted(names):
                if not name.endswith((".cc", ".h")) or (SKIP.search(name) and name != "sk_main.cc"):
                    continue
                yield os.path.relpath(os.path.join(dirpath, name), top)


def build_graph(top):
    """folder -> folder -> [(including file, included file)]"""
    edges = defaultdict(lambda: defaultdict(list))
    folders = set()
    for path in source_files(top):
        src = folder_of(path)
        folders.add(src)
        with open(os.path.join(top, path), encoding="utf-8", errors="replace") as f:
            for line in f:
                m = INCLUDE.match(line)
                if not m or m.group(1).split("/")[0] not in ROOTS:
                    continue
                dst = folder_of(m.group(1))
                if dst != src:
                    edges[src][dst].append((path, m.group(1)))
    return folders, edges


def strongly_connected(folders, edges):
    """Tarjan's algorithm; components in reverse topological order."""
    index, low, on_stack, stack, out = {}, {}, set(), [], []

    def visit(v):
        index[v] = low[v] = len(index)
        stack.append(v)
        on_stack.add(v)
        for w in sorted(edges.get(v, {})):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            comp = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                comp.append(w)
                if w == v:
                    break
            out.append(sorted(comp))

    sys.setrecursionlimit(10000)
    for v in sorted(folders):
        if v not in index:
            visit(v)
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dot", action="store_true", help="print the graph for Graphviz")
    parser.add_argument("--root", default=os.path.join(os.path.dirname(__file__), ".."))
    args = parser.parse_args()

    folders, edges = build_graph(args.root)
    components = strongly_connected(folders, edges)
    cycles = [c for c in components if len(c) > 1]

    if args.dot:
        print("digraph includes {")
        for src in sorted(edges):
            for dst in sorted(edges[src]):
                print(f'  "{src}" -> "{dst}" [label={len(edges[src][dst])}];')
        print("}")
        return 1 if cycles else 0

    print(f"{len(folders)} folders; each line: folder -> folders it includes (includes)")
    for src in sorted(folders):
        targets = ", ".join(f"{d} ({len(edges[src][d])})" for d in sorted(edges.get(src, {})))
        print(f"  {src} -> {targets or '-'}")

    if not cycles:
        print("no cycle between folders")
        return 0
    for n, comp in enumerate(cycles, 1):
        members = set(comp)
        print(f"\ncycle {n}: {len(comp)} of {len(folders)} folders include each other:")
        print("  " + ", ".join(comp))
        print("  includes inside it that point to the same or a higher layer, each with its files:")
        for src in comp:
            for dst in sorted(edges.get(src, {})):
                if dst not in members or RANK.get(dst, -1) < RANK.get(src, len(LAYERS)):
                    continue
                files = sorted({path for path, _ in edges[src][dst]})
                print(f"    {src} -> {dst}: " + ", ".join(files))
    return 1


if __name__ == "__main__":
    sys.exit(main())
