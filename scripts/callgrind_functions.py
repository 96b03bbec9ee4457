#!/usr/bin/env python3
"""The agent's own functions that ran under callgrind, one mangled name a
line, sorted, with every symbol that shares a listed function's section:

    scripts/callgrind_functions.py CALLGRIND_OUT AGENT

CALLGRIND_OUT is a run of AGENT (an agent linked without the function
order: valgrind reads no symbols from the grouped sections) made with
--demangle=no. Used by startup_functions.sh and logpath_functions.py.
"""
import re
import subprocess
import sys

# Every function with a cost has a "fn=" block; "ob=" names the object it
# belongs to. Names and objects are compressed: "(id) name" the first time,
# "(id)" after.
path, agent = sys.argv[1], sys.argv[2]
objects, functions, names = {}, {}, set()
current_ob = None


def unpack(value, table):
    if value.startswith("("):
        ident, _, name = value.partition(")")
        name = name.strip()
        if name:
            table[ident] = name
        return table.get(ident, "")
    return value


with open(path, errors="replace") as f:
    for line in f:
        if line.startswith("ob="):
            current_ob = unpack(line[3:].strip(), objects)
        elif line.startswith("fn="):
            name = unpack(line[3:].strip(), functions)
            # Recursion levels are shown as name'2, name'3, ...
            name = name.split("'")[0]
            # Only symbol names: not callgrind's "(below main)" or bare addresses.
            if current_ob == agent and re.fullmatch(r"[A-Za-z_][A-Za-z0-9_.$]*", name):
                names.add(name)
        elif line.startswith(("cob=", "cfn=")):
            # Keep the tables complete; callees have their own "fn=" block.
            unpack(line[4:].strip(), objects if line.startswith("cob=") else functions)
# A function's section is named after one of its symbols: a complete
# constructor (C1) is an alias of the base one (C2) and lives in its
# section, and so do identical functions folded into one. So every symbol at
# the address of a listed one is listed too. A thunk (_ZThn8_..., _ZTv...)
# may share the section of the function it adjusts "this" for: that
# function is listed with it.
addresses, at = {}, {}
nm = subprocess.run(["nm", "--defined-only", agent], capture_output=True, text=True, check=True)
for line in nm.stdout.splitlines():
    parts = line.split()
    if len(parts) == 3 and parts[1] in "tTwWiu":
        addresses[parts[2]] = parts[0]
        at.setdefault(parts[0], []).append(parts[2])
listed = set()
for name in names:
    listed.add(name)
    listed.update(at.get(addresses.get(name), []))
    thunk = re.match(r"_ZT(?:h|v)[n0-9_]*?_(?:n?[0-9]+_)?(.*)", name)
    if thunk and thunk.group(1):
        listed.add("_Z" + thunk.group(1))
for name in sorted(n for n in listed if re.fullmatch(r"[A-Za-z_][A-Za-z0-9_.$]*", n)):
    print(name)
