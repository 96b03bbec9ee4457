#!/usr/bin/env python3
"""Tests of check_tests_built.py on a small checkout and its build trees: a
test compiled on its own, one inside a unity group, one only in the second
tree all count as built; a tracked test that no tree compiles fails the
check, naming it; an untracked one is not looked at."""
import contextlib
import io
import json
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_tests_built  # noqa: E402


class CheckTestsBuilt(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.root = os.path.join(self.dir.name, "src")
        for rel in ("a/own_test.cc", "a/grouped_test.cc", "b/second_tree_test.cc", "b/lib.cc"):
            self.write(os.path.join(self.root, rel), "int x;\n")
        subprocess.run(["git", "init", "-q", self.root], check=True)
        subprocess.run(["git", "-C", self.root, "add", "."], check=True)
        # The first tree: one test compiled on its own (a path relative to
        # the command's directory), another inside a unity group.
        self.first = os.path.join(self.dir.name, "build")
        unity = os.path.join(self.first, "a/CMakeFiles/a_tests.dir/Unity/unity_0_cxx.cxx")
        self.write(unity, f'/* generated */\n#include "{self.root}/a/grouped_test.cc"\n')
        self.database(self.first, [
            {"directory": os.path.join(self.first, "a"), "file": "../../src/a/own_test.cc"},
            {"directory": os.path.join(self.first, "a"), "file": unity},
            {"directory": os.path.join(self.first, "b"), "file": os.path.join(self.root, "b/lib.cc")},
        ])
        self.second = os.path.join(self.dir.name, "build-asan")
        self.database(self.second, [
            {"directory": self.second, "file": os.path.join(self.root, "b/second_tree_test.cc")},
        ])

    def write(self, path, text):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)

    def database(self, build, entries):
        for e in entries:
            e["command"] = "c++ -c " + e["file"]
        self.write(os.path.join(build, "compile_commands.json"), json.dumps(entries))

    def run_check(self, *builds):
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            status = check_tests_built.main(["check_tests_built.py", self.root, *builds])
        return status, out.getvalue()

    def test_every_test_built_by_one_of_the_trees_passes(self):
        self.assertEqual(self.run_check(self.first, self.second), (0, ""))

    def test_a_test_that_no_tree_compiles_fails_naming_it(self):
        status, out = self.run_check(self.first)
        self.assertEqual(status, 1)
        self.assertIn("unbuilt test: b/second_tree_test.cc", out)
        self.assertNotIn("own_test.cc", out)
        self.assertNotIn("grouped_test.cc", out)

    def test_a_new_tracked_test_in_no_target_fails(self):
        self.write(os.path.join(self.root, "a/forgotten_test.cc"), "int y;\n")
        self.assertEqual(self.run_check(self.first, self.second), (0, ""))  # untracked: not a source yet
        subprocess.run(["git", "-C", self.root, "add", "a/forgotten_test.cc"], check=True)
        status, out = self.run_check(self.first, self.second)
        self.assertEqual(status, 1)
        self.assertEqual(out.splitlines()[0].split(" (")[0], "unbuilt test: a/forgotten_test.cc")

    def test_a_source_left_out_of_its_unity_group_is_unbuilt(self):
        unity = os.path.join(self.first, "a/CMakeFiles/a_tests.dir/Unity/unity_0_cxx.cxx")
        self.write(unity, "/* generated */\n")
        status, out = self.run_check(self.first, self.second)
        self.assertEqual(status, 1)
        self.assertIn("unbuilt test: a/grouped_test.cc", out)


if __name__ == "__main__":
    unittest.main()
