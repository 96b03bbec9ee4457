#!/usr/bin/env python3
"""clang-tidy over many sources, with its answers kept by what each unit reads.

Usage: tidy_cached.py ROOT DB_DIR CACHE_DIR JOBS -- CLANG_TIDY_ARGS... -- FILES...
       tidy_cached.py --units ROOT DB_DIR FILES...

In a unity build a source has no compile command of its own: the group that
includes it (a Unity/unity_N_cxx.cxx file of the build tree) is checked in
its place, once for all its members (.clang-tidy's header filter reports what
lies in the included sources). --units prints the units that stand for FILES.

Each unit is first preprocessed with its own compile command, comments kept
(they hold the NOLINT markers). The key of its answer is the hash of that text
(with ROOT written as a placeholder, so that another checkout shares it), the
file's path under ROOT, the clang-tidy version, its arguments and
.clang-tidy. A unit whose key is known prints the answer kept; the others run
clang-tidy and keep what it printed. Preprocessing costs a tenth of a
clang-tidy run, so a warm run is a fraction of a cold one. A unit without a
compile command, or whose preprocessing fails, runs clang-tidy uncached.
Prints clang-tidy's standard output on stdout and its standard error on
stderr; always exits 0 (the caller reads the output).
"""
import concurrent.futures
import hashlib
import json
import os
import re
import shlex
import subprocess
import sys

PLACEHOLDER = "@QUARNEL_ROOT@"


UNITY = re.compile(r"/Unity/unity_[0-9]+_[a-z]+\.[a-z]+$")
INCLUDE = re.compile(r'^#include "([^"]+)"', re.M)


def load_commands(db_dir):
    commands = {}
    for e in json.load(open(os.path.join(db_dir, "compile_commands.json"))):
        f = os.path.normpath(os.path.join(e["directory"], e["file"]))
        argv = e["arguments"] if "arguments" in e else shlex.split(e["command"])
        commands.setdefault(f, (e["directory"], argv))
    return commands


def units_for(root, commands, files):
    """The units to check for FILES: a file's own command, else the first
    unity group of the database that includes it, else the file itself
    (checked without a command)."""
    group_of = {}
    for f in commands:
        if UNITY.search(f):
            try:
                text = open(f).read()
            except OSError:
                continue
            for member in INCLUDE.findall(text):
                group_of.setdefault(os.path.normpath(member), f)
    units, seen = [], set()
    for rel in files:
        path = os.path.normpath(os.path.join(root, rel))
        unit = path if path in commands else group_of.get(path, path)
        if unit not in seen:
            seen.add(unit)
            units.append(unit)
    return units


def main():
    args = sys.argv[1:]
    if args and args[0] == "--units":
        root, db_dir = os.path.realpath(args[1]), args[2]
        for unit in units_for(root, load_commands(db_dir), args[3:]):
            print(unit)
        return
    root, db_dir, cache_dir, jobs = args[0], args[1], args[2], int(args[3])
    rest = args[5:]
    sep = rest.index("--")
    tidy_args, files = rest[:sep], rest[sep + 1:]
    root = os.path.realpath(root)

    commands = load_commands(db_dir)
    files = units_for(root, commands, files)

    version = subprocess.run(["clang-tidy", "--version"], capture_output=True, text=True).stdout
    config = open(os.path.join(root, ".clang-tidy")).read() if os.path.exists(os.path.join(root, ".clang-tidy")) else ""
    base = hashlib.sha256("\0".join([version, config] + tidy_args).encode()).hexdigest()
    tidy = ["clang-tidy", "-p", db_dir] + tidy_args

    def preprocessed(path):
        entry = commands.get(path)
        if entry is None:
            return None
        directory, argv = entry
        pp, skip = [], False
        for a in argv:
            if skip:
                skip = False
                continue
            if a in ("-o", "-MF", "-MT", "-MQ"):
                skip = True
                continue
            if a in ("-c", "-MD", "-MMD"):
                continue
            pp.append(a)
        r = subprocess.run(pp + ["-E", "-C", "-o", "-"], cwd=directory, capture_output=True)
        if r.returncode != 0:
            return None
        return r.stdout.replace(root.encode(), PLACEHOLDER.encode())

    def one(rel):
        path = os.path.normpath(os.path.join(root, rel))
        text = preprocessed(path)
        key = None
        if text is not None:
            h = hashlib.sha256(base.encode())
            h.update(os.path.relpath(path, root).encode() + b"\0")
            h.update(text)
            key = h.hexdigest()
            kept = os.path.join(cache_dir, key[:2], key)
            if os.path.exists(kept + ".out") and os.path.exists(kept + ".err"):
                out = open(kept + ".out").read().replace(PLACEHOLDER, root)
                err = open(kept + ".err").read().replace(PLACEHOLDER, root)
                return out, err, True
        r = subprocess.run(tidy + [path], capture_output=True, text=True)
        if key is not None and "error:" not in r.stdout + r.stderr:
            os.makedirs(os.path.dirname(kept), exist_ok=True)
            for suffix, data in ((".out", r.stdout), (".err", r.stderr)):
                tmp = f"{kept}{suffix}.{os.getpid()}"
                with open(tmp, "w") as f:
                    f.write(data.replace(root, PLACEHOLDER))
                os.replace(tmp, kept + suffix)
        return r.stdout, r.stderr, False

    hits = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        for out, err, hit in pool.map(one, files):
            sys.stdout.write(out)
            sys.stderr.write(err)
            hits += hit
    sys.stderr.write(f"clang-tidy: {hits} of {len(files)} units answered from {cache_dir}\n")


if __name__ == "__main__":
    main()
