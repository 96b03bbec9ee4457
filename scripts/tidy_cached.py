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
Units that miss the cache are checked several at once: up to GROUP units
whose compile commands are the same but for the file (and its output) are
included by one temporary source, so the headers they share are parsed once
(clang-tidy's cost is mostly those headers). A diagnostic is kept in the
answer of every member whose preprocessed text reads the file it names. A
group whose run reports an error (two members define the same file-local
name, say) is checked again one unit at a time.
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
import tempfile

PLACEHOLDER = "@QUARNEL_ROOT@"
GROUP = int(os.environ.get("QUARNEL_TIDY_GROUP", "8"))
DIAGNOSTIC = re.compile(r"^(/[^:\n]+):[0-9]+:[0-9]+: (warning|error|note): ", re.M)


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

    binary = os.environ.get("QUARNEL_CLANG_TIDY", "clang-tidy")
    version = subprocess.run([binary, "--version"], capture_output=True, text=True).stdout
    config = open(os.path.join(root, ".clang-tidy")).read() if os.path.exists(os.path.join(root, ".clang-tidy")) else ""
    base = hashlib.sha256("\0".join([version, config] + tidy_args).encode()).hexdigest()
    tidy = [binary, "-p", db_dir] + tidy_args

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

    def key_of(path, text):
        h = hashlib.sha256(base.encode())
        h.update(os.path.relpath(path, root).encode() + b"\0")
        h.update(text)
        return h.hexdigest()

    def keep(key, out, err):
        kept = os.path.join(cache_dir, key[:2], key)
        os.makedirs(os.path.dirname(kept), exist_ok=True)
        for suffix, data in ((".out", out), (".err", err)):
            tmp = f"{kept}{suffix}.{os.getpid()}"
            with open(tmp, "w") as f:
                f.write(data.replace(root, PLACEHOLDER))
            os.replace(tmp, kept + suffix)

    # First pass: the cache. A unit is (path, key, text); key and text are
    # None for a unit that cannot be preprocessed.
    def look(rel):
        path = os.path.normpath(os.path.join(root, rel))
        text = preprocessed(path)
        if text is None:
            return path, None, None, None
        key = key_of(path, text)
        kept = os.path.join(cache_dir, key[:2], key)
        if os.path.exists(kept + ".out") and os.path.exists(kept + ".err"):
            out = open(kept + ".out").read().replace(PLACEHOLDER, root)
            err = open(kept + ".err").read().replace(PLACEHOLDER, root)
            return path, key, text, (out, err)
        return path, key, text, None

    def alone(unit):
        path, key, _, _ = unit
        r = subprocess.run(tidy + [path], capture_output=True, text=True)
        if key is not None and "error:" not in r.stdout + r.stderr:
            keep(key, r.stdout, r.stderr)
        return [(r.stdout, r.stderr)]

    def command_without_file(path):
        directory, argv = commands[path]
        out, skip = [], False
        for a in argv[1:]:
            if skip:
                skip = False
                continue
            if a in ("-o", "-MF", "-MT", "-MQ"):
                skip = True
                continue
            if a in ("-c", "-MD", "-MMD") or os.path.normpath(os.path.join(directory, a)) == path:
                continue
            out.append(a)
        return tuple(out)

    def together(units):
        if len(units) == 1:
            return alone(units[0])
        directory = commands[units[0][0]][0]
        args = command_without_file(units[0][0])
        with tempfile.TemporaryDirectory(prefix="tidy-group-") as tmp:
            src = os.path.join(tmp, "group.cc")
            with open(src, "w") as f:
                for path, _, _, _ in units:
                    f.write(f'#include "{path}"\n')
            # The temporary source lies outside the checkout: its settings are named.
            config_file = ["--config-file=" + os.path.join(root, ".clang-tidy")] if config else []
            r = subprocess.run(tidy + config_file + [src, "--"] + list(args), cwd=directory, capture_output=True,
                               text=True)
        if "error:" in r.stdout + r.stderr:
            return [a for u in units for a in alone(u)]
        # Each diagnostic, with the lines that follow it, goes to the members
        # that read its file.
        starts = [m.start() for m in DIAGNOSTIC.finditer(r.stdout)]
        blocks = [r.stdout[a:b] for a, b in zip(starts, starts[1:] + [len(r.stdout)])]
        def reads(text, path, file):
            return file == path or f'"{file}"'.replace(root, PLACEHOLDER).encode() in text

        # A diagnostic no member is seen to read goes to all of them: none is
        # ever lost.
        owners = []
        for b in blocks:
            file = DIAGNOSTIC.match(b).group(1)
            mine = [i for i, (path, _, text, _) in enumerate(units) if reads(text, path, file)]
            owners.append(mine or list(range(len(units))))
        answers = []
        for i, (path, key, text, _) in enumerate(units):
            mine = "".join(b for b, o in zip(blocks, owners) if i in o)
            keep(key, mine, "")
            answers.append((mine, ""))
        # What the run printed beside the diagnostics once, with the first.
        answers[0] = (answers[0][0] + (r.stdout[:starts[0]] if starts else r.stdout), r.stderr)
        return answers

    hits = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        looked = list(pool.map(look, files))
        misses = []
        for unit in looked:
            if unit[3] is not None:
                sys.stdout.write(unit[3][0])
                sys.stderr.write(unit[3][1])
                hits += 1
            else:
                misses.append(unit)
        # Groups of units that share a command but for the file, in order.
        by_command = {}
        singles = []
        for unit in misses:
            if unit[1] is None or unit[0] not in commands:
                singles.append([unit])
            else:
                by_command.setdefault(command_without_file(unit[0]), []).append(unit)
        groups = singles + [units[i:i + GROUP] for units in by_command.values()
                            for i in range(0, len(units), max(GROUP, 1))]
        # Larger groups first, so that the last to end are short.
        groups.sort(key=len, reverse=True)
        for answers in pool.map(together, groups):
            for out, err in answers:
                sys.stdout.write(out)
                sys.stderr.write(err)
    sys.stderr.write(f"clang-tidy: {hits} of {len(files)} units answered from {cache_dir}\n")


if __name__ == "__main__":
    main()
