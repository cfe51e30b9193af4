#!/usr/bin/env python3
"""The package include graph and the graph between library folders inside a package: the
checker finds the cycles it must (tables of small trees), and the tree's own src/ has none."""

import contextlib
import importlib.util
import io
import os
import sys
import tempfile
import unittest

ROOT = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), '..', '..'))
spec = importlib.util.spec_from_file_location('package_graph', os.path.join(ROOT, 'scripts', 'package_graph.py'))
package_graph = importlib.util.module_from_spec(spec)
spec.loader.exec_module(package_graph)


def make_tree(base, files):
    for path, text in files.items():
        full = os.path.join(base, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, 'w') as f:
            f.write(text)


def check_main(test, tmp, want_cycles):
    """main's exit status and output: the cycles' text, or the line naming what was checked."""
    graph, libraries = package_graph.package_graph(tmp), package_graph.library_graph(tmp)
    text = '\n'.join(t for t in (package_graph.describe_cycles(graph),
                                 package_graph.describe_cycles(libraries, 'library folder')) if t)
    test.assertEqual(bool(text), want_cycles)
    with contextlib.redirect_stdout(io.StringIO()) as out:
        test.assertEqual(package_graph.main([tmp]), 1 if want_cycles else 0)
    test.assertEqual(out.getvalue().strip(), text or (
        'no cycles between the %d packages of %s, nor between the %d library folders inside them' % (
            len(graph), os.path.normpath(tmp), len(libraries))))


class CheckerTest(unittest.TestCase):
    # (name, files, expected groups of packages in a cycle)
    CASES = [
        ('none', {
            'a/a.hpp': '#include "b/b.hpp"\n',
            'b/b.hpp': '#include "c/c.hpp"\n',
            'c/c.hpp': '#include <vector>\n',
        }, []),
        ('two packages', {
            'a/a.cpp': '#include "b/b.hpp"\n',
            'b/b.cpp': '#include "a/a.hpp"\n',
            'a/a.hpp': '', 'b/b.hpp': '',
        }, [['a', 'b']]),
        ('through others, from a sub-folder', {
            'a/x/deep.cpp': '  #  include "b/b.hpp"\n',
            'b/b.hpp': '#include "c/sub/c.hpp"\n',
            'c/sub/c.hpp': '#include "a/a.hpp"\n',
            'a/a.hpp': '', 'd/d.hpp': '#include "a/a.hpp"\n',
        }, [['a', 'b', 'c']]),
        ('two separate cycles', {
            'a/a.hpp': '#include "b/b.hpp"\n', 'b/b.hpp': '#include "a/a.hpp"\n',
            'c/c.hpp': '#include "d/d.hpp"\n', 'd/d.hpp': '#include "c/c.hpp"\n',
        }, [['a', 'b'], ['c', 'd']]),
        ('sub-folders of one package, local and system includes, unknown folders', {
            'a/x/x.hpp': '#include "a/y/y.hpp"\n', 'a/y/y.hpp': '#include "a/x/x.hpp"\n',
            'b/b.cpp': '#include "b.hpp"\n#include <a/a.hpp>\n#include "gen/a.hpp"\n',
            'b/notes.txt': '#include "a/a.hpp"\n',
            'a/a.hpp': '#include "b/b.hpp"\n', 'b/b.hpp': '',
        }, []),
    ]

    def test_cycles(self):
        for name, files, want in self.CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as tmp:
                make_tree(tmp, files)
                graph = package_graph.package_graph(tmp)
                self.assertEqual(package_graph.strongly_connected(graph), want)
                self.assertEqual(bool(package_graph.describe_cycles(graph)), bool(want))
                check_main(self, tmp, bool(want))

    # Folders with a CMakeLists.txt build libraries of their own inside a package:
    # (name, files, expected groups of library folders in a cycle, of packages in a cycle)
    LIBRARY_CASES = [
        ('two library folders include each other', {
            'r/d/CMakeLists.txt': '', 'r/f/CMakeLists.txt': '',
            'r/d/store.hpp': '#include "r/f/contract.hpp"\n',
            'r/f/loader.cpp': '#include "r/d/store.hpp"\n', 'r/f/contract.hpp': '',
        }, [['r/d', 'r/f']], []),
        ('the contract in a library folder of its own, nested in the loader\'s', {
            'r/d/CMakeLists.txt': '', 'r/f/CMakeLists.txt': '', 'r/f/contract/CMakeLists.txt': '',
            'r/d/store.hpp': '#include "r/f/contract/contract.hpp"\n',
            'r/f/loader.cpp': '#include "r/d/store.hpp"\n#include "r/f/contract/contract.hpp"\n',
            'r/f/contract/contract.hpp': '',
        }, [], []),
        ('plain sub-folders belong to the library folder above them, or to the package', {
            'r/d/CMakeLists.txt': '', 'r/d/x/deep.hpp': '#include "r/e/e.hpp"\n',
            'r/e/e.hpp': '#include "r/d/x/deep.hpp"\n',
        }, [['r', 'r/d']], []),
        ('a cycle across packages is reported once, as a package cycle', {
            'a/x/CMakeLists.txt': '', 'a/y/CMakeLists.txt': '',
            'a/x/x.hpp': '#include "b/b.hpp"\n', 'b/b.hpp': '#include "a/y/y.hpp"\n', 'a/y/y.hpp': '',
        }, [], [['a', 'b']]),
    ]

    def test_library_folder_cycles(self):
        for name, files, want, want_packages in self.LIBRARY_CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as tmp:
                make_tree(tmp, files)
                libraries = package_graph.library_graph(tmp)
                self.assertEqual(package_graph.strongly_connected(libraries), want)
                self.assertEqual(package_graph.strongly_connected(package_graph.package_graph(tmp)), want_packages)
                check_main(self, tmp, bool(want or want_packages))

    def test_report_names_the_path_and_the_includes(self):
        with tempfile.TemporaryDirectory() as tmp:
            make_tree(tmp, {
                'a/a.hpp': '// first\n#include "b/b.hpp"\n',
                'b/b.hpp': '#include "c/c.hpp"\n',
                'c/c.cpp': '\n\n#include "a/a.hpp"\n',
                'c/l/CMakeLists.txt': '', 'c/l/l.cpp': '#include "c/c.hpp"\n', 'c/c.hpp': '#include "c/l/l.hpp"\n',
            })
            with contextlib.redirect_stdout(io.StringIO()) as out:
                self.assertEqual(package_graph.main([tmp]), 1)
            self.assertEqual(out.getvalue().splitlines(), [
                'package cycle: a -> b -> c -> a',
                '  a/a.hpp:2 -> b/b.hpp',
                '  b/b.hpp:1 -> c/c.hpp',
                '  c/c.cpp:3 -> a/a.hpp',
                'library folder cycle: c -> c/l -> c',
                '  c/c.hpp:1 -> c/l/l.hpp',
                '  c/l/l.cpp:1 -> c/c.hpp',
            ])


class TreeTest(unittest.TestCase):
    def test_src_has_no_package_cycle(self):
        src = os.path.join(ROOT, 'src')
        graph = package_graph.package_graph(src)
        self.assertIn('platform', graph)
        self.assertIn('sevlog', graph['utils'])
        self.assertEqual(package_graph.describe_cycles(graph), '')
        libraries = package_graph.library_graph(src)
        self.assertIn('registry/fileslogsloader/contract', libraries['registry/backend/disklogserver'])
        self.assertIn('platform/errors', libraries['platform/router'])
        self.assertEqual(package_graph.describe_cycles(libraries, 'library folder'), '')


if __name__ == '__main__':
    unittest.main(verbosity=2)
