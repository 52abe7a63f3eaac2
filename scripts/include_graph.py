#!/usr/bin/env python3
"""Prints the include graph of the node between its folders and exits 1 when folders include
each other in a cycle, or when a folder includes one listed after it in cmake/layers.cmake.

The build refuses an include of a higher layer's header (each layer compiles against an include
tree of its own and the layers below); this script also holds the folders within a layer to
their listed order, and names any folder the layers leave out.

A folder is a module folder (falcrin_net/pull, framework/connection, ...) or a top folder
(portability, framework itself, dashboard, media_service, service_host). Only the node's library sources count,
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

ROOTS = ["portability", "framework", "falcrin_net", "dashboard", "media_service", "service_host"]
# Folders whose subfolders are modules of their own.
SPLIT = {"framework", "falcrin_net"}


def read_order(top):
    """The folders in the order of cmake/layers.cmake (lowest first) and each folder's layer."""
    order, layer_of = [], {}
    with open(os.path.join(top, "cmake", "layers.cmake"), encoding="utf-8") as f:
        text = re.sub(r"#.*", "", f.read())
    for m in re.finditer(r"^sk_layer\(([^)]*)\)", text, re.M):
        name, *folders = m.group(1).split()
        for folder in folders:
            order.append(folder)
            layer_of[folder] = name
    return order, layer_of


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

    order, layer_of = read_order(args.root)
    rank = {folder: n for n, folder in enumerate(order)}
    status = 0
    unlisted = sorted(folders - set(order))
    if unlisted:
        print("folders missing from cmake/layers.cmake: " + ", ".join(unlisted))
        status = 1
    upward = [(src, dst) for src in sorted(edges) for dst in sorted(edges[src])
              if src in rank and dst in rank and rank[dst] > rank[src]]
    for src, dst in upward:
        files = sorted({path for path, _ in edges[src][dst]})
        print(f"upward include: {src} ({layer_of[src]}) -> {dst} ({layer_of[dst]}): "
              + ", ".join(files))
        status = 1
    if not cycles:
        print("no cycle between folders")
        if not upward:
            print("no folder includes one above it in cmake/layers.cmake")
        return status
    for n, comp in enumerate(cycles, 1):
        print(f"\ncycle {n}: {len(comp)} of {len(folders)} folders include each other:")
        print("  " + ", ".join(comp))
    return 1

if __name__ == "__main__":
    sys.exit(main())
