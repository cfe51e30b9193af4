#!/usr/bin/env python3
"""The package include graph: the checker finds the cycles it must (tables of small trees), and
the tree's own src/ has none."""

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
                text = package_graph.describe_cycles(graph)
                self.assertEqual(bool(text), bool(want))
                with contextlib.redirect_stdout(io.StringIO()) as out:
                    self.assertEqual(package_graph.main([tmp]), 1 if want else 0)
                self.assertEqual(out.getvalue().strip(), text or 'no cycles between the %d packages of %s' % (
                    len(graph), os.path.normpath(tmp)))

    def test_report_names_the_path_and_the_includes(self):
        with tempfile.TemporaryDirectory() as tmp:
            make_tree(tmp, {
                'a/a.hpp': '// first\n#include "b/b.hpp"\n',
                'b/b.hpp': '#include "c/c.hpp"\n',
                'c/c.cpp': '\n\n#include "a/a.hpp"\n',
            })
            text = package_graph.describe_cycles(package_graph.package_graph(tmp))
            self.assertEqual(text.splitlines(), [
                'package cycle: a -> b -> c -> a',
                '  a/a.hpp:2 -> b/b.hpp',
                '  b/b.hpp:1 -> c/c.hpp',
                '  c/c.cpp:3 -> a/a.hpp',
            ])


class TreeTest(unittest.TestCase):
    def test_src_has_no_package_cycle(self):
        src = os.path.join(ROOT, 'src')
        graph = package_graph.package_graph(src)
        self.assertIn('platform', graph)
        self.assertIn('sevlog', graph['utils'])
        self.assertEqual(package_graph.describe_cycles(graph), '')


if __name__ == '__main__':
    unittest.main(verbosity=2)
