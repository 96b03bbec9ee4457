#!/usr/bin/env python3
"""Fails when a tracked test source (*_test.cc) is compiled by no target of
the build trees given: a test that no target builds never runs, and nothing
else says so.

    check_tests_built.py ROOT BUILD_DIR [BUILD_DIR ...]

What a tree compiles is its compile_commands.json; in a unity build a
group's source (Unity/unity_N_cxx.cxx) stands for the sources it includes.
Prints each test source that no tree compiles and exits 1, else exits 0.
"""
import json
import os
import re
import subprocess
import sys

UNITY = re.compile(r"/Unity/unity_[0-9]+_[a-z]+\.[a-z]+$")
INCLUDE = re.compile(r'^#include "([^"]+)"', re.M)


def compiled(build_dir):
    """The absolute, normalised paths of every source the tree compiles."""
    db = os.path.join(build_dir, "compile_commands.json")
    with open(db) as f:
        entries = json.load(f)
    paths = set()
    for e in entries:
        path = os.path.normpath(os.path.join(e["directory"], e["file"]))
        paths.add(path)
        if UNITY.search(path):
            with open(path) as group:
                for member in INCLUDE.findall(group.read()):
                    paths.add(os.path.normpath(os.path.join(os.path.dirname(path), member)))
    return paths


def unbuilt(root, tests, build_dirs):
    """The sources of TESTS (paths relative to ROOT) that no tree compiles."""
    built = set()
    for d in build_dirs:
        built |= compiled(d)
    return [t for t in tests if os.path.normpath(os.path.join(root, t)) not in built]


def tracked_tests(root):
    out = subprocess.run(["git", "-C", root, "ls-files", "--", "*_test.cc"], check=True, capture_output=True,
                         text=True).stdout
    return sorted(out.split())


def main(argv):
    if len(argv) < 3:
        print("usage: check_tests_built.py ROOT BUILD_DIR [BUILD_DIR ...]", file=sys.stderr)
        return 2
    root, build_dirs = os.path.abspath(argv[1]), argv[2:]
    missing = unbuilt(root, tracked_tests(root), build_dirs)
    for t in missing:
        print(f"unbuilt test: {t} (no target of {', '.join(build_dirs)} compiles it; add it to a test target)")
    if missing:
        print(f"lint: {len(missing)} test sources belong to no built target")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
