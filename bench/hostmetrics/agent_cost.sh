#!/usr/bin/env bash
# CPU per scrape round and memory of the agent itself running the host
# metrics receiver (agent.yaml: eight scrapers every second, each batch
# encoded and sent over OTLP/HTTP to a loopback sink). Prints CPU per round (user + system, from /proc/PID/stat, over
# the rounds after a warm-up), VmRSS, its anonymous part and VmHWM.
#
#   bash bench/hostmetrics/agent_cost.sh [build-dir] [seconds]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
secs=${2:-60}
agent=$build/main/quarnel-agent
[ -x "$agent" ] || { echo "no agent at $agent (build the quarnel-agent target)" >&2; exit 2; }
work=$(mktemp -d)
pid=
trap 'kill "$pid" "$sink" 2>/dev/null || true; rm -rf "$work"' EXIT
python3 - <<'PY' &
import http.server
class H(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", 0)))
        self.send_response(200)
        self.send_header("Content-Type", "application/x-protobuf")
        self.send_header("Content-Length", "0")
        self.end_headers()
    def log_message(self, *args):
        pass
http.server.ThreadingHTTPServer(("127.0.0.1", 19172), H).serve_forever()
PY
sink=$!
"$agent" --config="file:$root/bench/hostmetrics/agent.yaml" 2>"$work/stderr" &
pid=$!
sleep 5
kill -0 "$pid" 2>/dev/null || { echo "agent ended early:" >&2; cat "$work/stderr" >&2; exit 1; }
ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
hz=$(getconf CLK_TCK)
before=$(ticks)
sleep "$secs"
after=$(ticks)
st=/proc/$pid/status
echo "agent: $(echo "($after - $before) * 1000 / $hz / $secs" | bc -l | cut -c1-6) ms CPU per round of eight scrapes," \
  "VmRSS $(awk '/^VmRSS:/ {print $2}' $st) kB (anon $(awk '/^RssAnon:/ {print $2}' $st) kB), VmHWM $(awk '/^VmHWM:/ {print $2}' $st) kB"
