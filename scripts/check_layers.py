#!/usr/bin/env python3
"""Checks the include direction between the layers of src/.

The top-level folders of src/ are layers, listed bottom to top in LAYERS; a
file may include only from its own layer and the layers below it. Inside the
tree, the folders are modules; their include graph must have no loop.

Usage: check_layers.py [SRC_DIR]   (default: the src/ beside this script)
Prints every violation and exits 1 when there is one.
"""
import os
import re
import sys

LAYERS = [
    "base",
    "rt",
    "platform",
    "logger",
    "ui_state",
    "config",
    "smart_card",
    "apdu_sniffer",
    "mqtt",
    "server_link",
    "com_port",
    "app",
    "shell",
]
# smart_card and apdu_sniffer form one layer: the sniffer sits beside the
# readers and each may include the other's headers.
SAME_LAYER = {"apdu_sniffer": "smart_card"}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
SOURCE_SUFFIXES = (".hpp", ".cpp", ".h", ".c", ".ipp")


def layer_rank(folder):
    folder = SAME_LAYER.get(folder, folder)
    return LAYERS.index(folder) if folder in LAYERS else None


def module_of(rel):
    """The folder that holds a file, relative to src/ ('' for the root)."""
    return os.path.dirname(rel)


def scan(src):
    """Yields (file, included path) for every quoted include under src."""
    for root, _dirs, files in os.walk(src):
        for name in sorted(files):
            if not name.endswith(SOURCE_SUFFIXES):
                continue
            path = os.path.join(root, name)
            rel = os.path.relpath(path, src)
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
            for m in INCLUDE.finditer(text):
                yield rel, m.group(1)


def find_cycles(edges):
    """Strongly connected components with more than one module (Tarjan)."""
    index, low, on_stack, stack, out = {}, {}, set(), [], []
    counter = [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on_stack.add(v)
        for w in sorted(edges.get(v, ())):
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
            if len(comp) > 1:
                out.append(sorted(comp))

    sys.setrecursionlimit(10000)
    for v in sorted(edges):
        if v not in index:
            visit(v)
    return out


# The programs' entry points: kestrum, and its window program kestrum-window.
ENTRY_POINTS = ("main.cpp", "window_main.cpp")


def check(src):
    problems = []
    edges = {}
    for rel, inc in scan(src):
        if not os.path.exists(os.path.join(src, inc)):
            continue  # a system or third-party header
        top = rel.split(os.sep)[0] if os.sep in rel else None
        inc_top = inc.split("/")[0] if "/" in inc else None
        if top is None and rel not in ENTRY_POINTS:
            problems.append(f"{rel}: only the entry points stand at the top of src/")
        if top is not None:
            rank = layer_rank(top)
            if rank is None:
                problems.append(f"{rel}: folder '{top}' is not a layer")
                continue
            inc_rank = layer_rank(inc_top) if inc_top else None
            if inc_rank is None:
                problems.append(f"{rel}: includes '{inc}', which is outside every layer")
            elif inc_rank > rank:
                problems.append(f"{rel}: includes '{inc}' from the higher layer '{inc_top}'")
        a, b = module_of(rel), os.path.dirname(inc)
        if a != b:
            edges.setdefault(a, set()).add(b)
    for comp in find_cycles(edges):
        problems.append("include loop between modules: " + " -> ".join(comp))
    return problems


def main(argv):
    here = os.path.dirname(os.path.abspath(__file__))
    src = argv[1] if len(argv) > 1 else os.path.join(here, "..", "src")
    problems = check(os.path.normpath(src))
    for p in problems:
        print(p)
    if problems:
        print(f"check_layers: {len(problems)} problem(s)")
        return 1
    print("check_layers: includes follow the layers")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
