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
python3 "$root/scripts/callgrind_functions.py" "$work/callgrind.out" "$(readlink -f "$agent")" >"$out.tmp"
# A run that saw almost none of the agent (no symbols read) must not replace
# the list.
if [ "$(wc -l <"$out.tmp")" -lt 500 ]; then
  echo "callgrind saw only $(wc -l <"$out.tmp") functions of the agent; the list is left as it is" >&2
  rm -f "$out.tmp"
  exit 1
fi
mv "$out.tmp" "$out"
echo "$(wc -l <"$out") functions in $out"
