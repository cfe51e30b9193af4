#!/usr/bin/env python3
"""The include graph between the top-level packages of src/ (src/<package>/...).

An edge A -> B means a file under src/A includes a header "B/...". A cycle (A includes B and
B includes A back, directly or through other packages) means neither can be built, tested or
understood without the other, so the tree keeps none.

  scripts/package_graph.py [SRC_DIR]          exits 1 and prints each cycle when there is one
  scripts/package_graph.py --edges [SRC_DIR]  prints every edge with one including line
"""

import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
SOURCE_SUFFIXES = ('.hpp', '.h', '.cpp', '.cc', '.ipp', '.inc', '.in')


def package_graph(src):
    """Returns {package: {included package: 'file:line -> header'}} for the folders of src."""
    packages = {d for d in os.listdir(src) if os.path.isdir(os.path.join(src, d))}
    graph = {p: {} for p in packages}
    for package in sorted(packages):
        for folder, dirs, files in os.walk(os.path.join(src, package)):
            dirs.sort()
            for name in sorted(files):
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                path = os.path.join(folder, name)
                with open(path, encoding='utf-8', errors='replace') as f:
                    for number, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        if not m or '/' not in m.group(1):
                            continue
                        target = m.group(1).split('/', 1)[0]
                        if target == package or target not in packages:
                            continue
                        graph[package].setdefault(
                            target, '%s:%d -> %s' % (os.path.relpath(path, src), number, m.group(1)))
    return graph


def strongly_connected(graph):
    """The groups of two or more packages that reach each other (Tarjan), each sorted."""
    index, low, stack, on_stack, groups = {}, {}, [], set(), []
    counter = [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on_stack.add(v)
        for w in sorted(graph.get(v, {})):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            group = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                group.append(w)
                if w == v:
                    break
            if len(group) > 1:
                groups.append(sorted(group))

    for v in sorted(graph):
        if v not in index:
            visit(v)
    return sorted(groups)


def cycle_path(graph, group):
    """One closed path through the group, starting and ending at its first package."""
    members = set(group)
    start = group[0]
    # Breadth-first from the start back to itself, inside the group only.
    previous = {}
    frontier = [start]
    while frontier:
        following = []
        for v in frontier:
            for w in sorted(graph[v]):
                if w not in members or w in previous:
                    continue
                previous[w] = v
                following.append(w)
        if start in previous:
            break
        frontier = following
    path = [start]
    v = previous[start]
    while v != start:
        path.append(v)
        v = previous[v]
    path.append(start)
    return list(reversed(path))


def describe_cycles(graph):
    """The text naming each cycle and the include that makes each of its edges; empty if none."""
    out = []
    for group in strongly_connected(graph):
        path = cycle_path(graph, group)
        out.append('package cycle: ' + ' -> '.join(path))
        for a, b in zip(path, path[1:]):
            out.append('  ' + graph[a][b])
    return '\n'.join(out)


def main(argv):
    edges = '--edges' in argv
    args = [a for a in argv if a != '--edges']
    src = args[0] if args else os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'src')
    graph = package_graph(src)
    if edges:
        for a in sorted(graph):
            for b in sorted(graph[a]):
                print('%s -> %s    (%s)' % (a, b, graph[a][b]))
        return 0
    text = describe_cycles(graph)
    if text:
        print(text)
        return 1
    print('no cycles between the %d packages of %s' % (len(graph), os.path.normpath(src)))
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
