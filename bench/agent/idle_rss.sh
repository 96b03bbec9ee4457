#!/usr/bin/env bash
# Resident memory of an idle agent: starts build/main/quarnel-agent on the
# configuration the repository ships (configs/default.yaml: OTLP gRPC and
# HTTP receivers on localhost:4317/4318, batch, OTLP/HTTP exporter, the
# agent's own metrics on :8888), waits (60 s by default), reads VmRSS, its
# anonymous, file and shared parts and VmHWM from /proc, stops it with
# SIGTERM and checks that it ended with status 0. Another configuration can
# be named as the third argument. QUARNEL_IDLE_MAPS=1 also lists the
# mappings that hold the most resident memory.
#
#   bash bench/agent/idle_rss.sh [build-dir] [seconds] [config]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
secs=${2:-60}
config=${3:-$root/configs/default.yaml}
agent=$build/main/quarnel-agent
[ -x "$agent" ] || { echo "no agent at $agent (build the quarnel-agent target)" >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$agent" --config="file:$config" 2>"$work/stderr" &
pid=$!
sleep "$secs"
if ! kill -0 "$pid" 2>/dev/null; then
  echo "agent ended early:" >&2
  cat "$work/stderr" >&2
  exit 1
fi
rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status")
hwm=$(awk '/^VmHWM:/ {print $2}' "/proc/$pid/status")
threads=$(awk '/^Threads:/ {print $2}' "/proc/$pid/status")
rss_anon=$(awk '/^RssAnon:/ {print $2}' "/proc/$pid/status")
rss_file=$(awk '/^RssFile:/ {print $2}' "/proc/$pid/status")
rss_shmem=$(awk '/^RssShmem:/ {print $2}' "/proc/$pid/status")
# Shared library pages count in full in RSS; PSS shares them out and the
# anonymous part is the agent's own memory.
pss=$(awk '/^Pss:/ {print $2}' "/proc/$pid/smaps_rollup")
anon=$(awk '/^Anonymous:/ {print $2}' "/proc/$pid/smaps_rollup")
# The largest mappings by resident size, to see what holds the memory.
if [ -n "${QUARNEL_IDLE_MAPS:-}" ]; then
  awk '/^[0-9a-f]+-[0-9a-f]+ / {name = $6 == "" ? "[anon]" : $6} /^Rss:/ {rss[name] += $2}
       END {for (n in rss) printf "%8d KiB  %s\n", rss[n], n}' "/proc/$pid/smaps" | sort -rn | head -15
fi
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
echo "idle for ${secs} s: VmRSS ${rss} KiB ($((rss / 1024)) MiB; anon ${rss_anon}, file ${rss_file}, shmem ${rss_shmem}), peak ${hwm} KiB, PSS ${pss} KiB, anonymous ${anon} KiB, threads ${threads}, exit status ${status}"
[ "$status" -eq 0 ]
