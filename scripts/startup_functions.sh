#!/usr/bin/env bash
# Lists the agent's own functions that run while it starts on the shipped
# configuration (configs/default.yaml), idles and shuts down, one mangled
# name a line, sorted, into main/startup-functions.txt. The agent's link puts
# these functions together at the start of its code, so that starting touches
# a few hundred kilobytes of it instead of pages spread over all of it.
# Runs the built agent under callgrind (valgrind), so it takes a few minutes.
# Regenerate after larger changes to what start-up runs (new components in the
# default table, a new start-up path); a stale list only loses part of the
# gain.
#
#   bash scripts/startup_functions.sh [build-dir] [seconds]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
secs=${2:-90}
agent=$build/main/quarnel-agent
out=$root/main/startup-functions.txt
[ -x "$agent" ] || { echo "no agent at $agent (build the quarnel-agent target)" >&2; exit 2; }
command -v valgrind >/dev/null || { echo "valgrind is needed" >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# An agent linked with the order has its start-up code in a section of its
# own, whose symbols valgrind does not read; profile the same objects linked
# without the order.
if readelf -SW "$agent" | grep -q ' \.text\.startup_first '; then
  link=$(ninja -C "$build" -t commands main/quarnel-agent | tail -1)
  link=$(sed -e 's| -Wl,-T,[^ ]*startup-order\.ld||' -e "s| -o main/quarnel-agent | -o $work/quarnel-agent |" <<<"$link")
  (cd "$build" && bash -c "$link")
  agent=$work/quarnel-agent
fi
# Mangled names are the names of the functions' sections.
valgrind --tool=callgrind --demangle=no --dump-line=no --callgrind-out-file="$work/callgrind.out" \
  "$agent" --config="file:$root/configs/default.yaml" 2>"$work/stderr" &
pid=$!
sleep "$secs"
if ! kill -0 "$pid" 2>/dev/null; then
  echo "agent ended early:" >&2
  cat "$work/stderr" >&2
  exit 1
fi
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
[ "$status" -eq 0 ] || { echo "agent exit status $status" >&2; tail -20 "$work/stderr" >&2; exit 1; }
python3 - "$work/callgrind.out" "$(readlink -f "$agent")" >"$out.tmp" <<'PY'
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
PY
# A run that saw almost none of the agent (no symbols read) must not replace
# the list.
if [ "$(wc -l <"$out.tmp")" -lt 500 ]; then
  echo "callgrind saw only $(wc -l <"$out.tmp") functions of the agent; the list is left as it is" >&2
  rm -f "$out.tmp"
  exit 1
fi
mv "$out.tmp" "$out"
echo "$(wc -l <"$out") functions in $out"
