#!/usr/bin/env python3
"""The include graph between the top-level packages of src/ (src/<package>/...), and inside
each package between its library folders.

An edge A -> B means a file under src/A includes a header "B/...". A cycle (A includes B and
B includes A back, directly or through other packages) means neither can be built, tested or
understood without the other, so the tree keeps none.

Inside a package, each folder with a CMakeLists.txt of its own builds its own libraries
(src/registry/backend/disk, src/platform/router, ...): a file belongs to the deepest such
folder above it (or to its package), and the same rule holds between those folders. Cycles
that cross packages are reported once, as package cycles.

  scripts/package_graph.py [SRC_DIR]          exits 1 and prints each cycle when there is one
  scripts/package_graph.py --edges [SRC_DIR]  prints every edge between packages with one
                                              including line
"""

import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
SOURCE_SUFFIXES = ('.hpp', '.h', '.cpp', '.cc', '.ipp', '.inc', '.in')


def includes(src, package):
    """Yields (file relative to src, line number, included header) for the files of a package."""
    for folder, dirs, files in os.walk(os.path.join(src, package)):
        dirs.sort()
        for name in sorted(files):
            if not name.endswith(SOURCE_SUFFIXES):
                continue
            path = os.path.join(folder, name)
            with open(path, encoding='utf-8', errors='replace') as f:
                for number, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if m and '/' in m.group(1):
                        yield os.path.relpath(path, src), number, m.group(1)


def packages_of(src):
    return sorted(d for d in os.listdir(src) if os.path.isdir(os.path.join(src, d)))


def package_graph(src):
    """Returns {package: {included package: 'file:line -> header'}} for the folders of src."""
    packages = packages_of(src)
    graph = {p: {} for p in packages}
    for package in packages:
        for path, number, header in includes(src, package):
            target = header.split('/', 1)[0]
            if target == package or target not in graph:
                continue
            graph[package].setdefault(target, '%s:%d -> %s' % (path, number, header))
    return graph


def library_graph(src):
    """The graph between the library folders inside each package ({folder: {folder: include}}),
    with only the edges that stay inside one package; the package folder itself is a node."""
    graph = {}
    for package in packages_of(src):
        folders = {package}
        for folder, dirs, files in os.walk(os.path.join(src, package)):
            if 'CMakeLists.txt' in files:
                folders.add(os.path.relpath(folder, src).replace(os.sep, '/'))
        if len(folders) == 1:
            continue

        def owner(path):
            parts = path.split('/')[:-1]
            while '/'.join(parts) not in folders:
                parts.pop()
            return '/'.join(parts)

        for f in folders:
            graph[f] = {}
        for path, number, header in includes(src, package):
            if header.split('/', 1)[0] != package:
                continue
            source, target = owner(path.replace(os.sep, '/')), owner(header)
            if source != target:
                graph[source].setdefault(target, '%s:%d -> %s' % (path, number, header))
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


def describe_cycles(graph, kind='package'):
    """The text naming each cycle and the include that makes each of its edges; empty if none."""
    out = []
    for group in strongly_connected(graph):
        path = cycle_path(graph, group)
        out.append(kind + ' cycle: ' + ' -> '.join(path))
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
    libraries = library_graph(src)
    text = '\n'.join(t for t in (describe_cycles(graph), describe_cycles(libraries, 'library folder')) if t)
    if text:
        print(text)
        return 1
    print('no cycles between the %d packages of %s, nor between the %d library folders inside them' % (
        len(graph), os.path.normpath(src), len(libraries)))
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
