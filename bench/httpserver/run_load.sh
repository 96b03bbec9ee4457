#!/usr/bin/env bash
# Loopback load test of the HTTP server core beside nginx, in one run.
#
# Both servers answer every request with an empty 200; h2load drives each
# over HTTP/1.1 (--h1) and over h2c with prior knowledge. Each server is
# pinned to the same CPUs (taskset) with the same thread count: ours with
# THREADS I/O threads (handlers run on WORKERS more threads inside those
# CPUs), nginx with THREADS worker processes. h2load runs on other CPUs.
# Not run by CI. Needs nghttp2-client (h2load) and nginx-light
# (scripts/setup.sh installs both) and a RelWithDebInfo build with
# benchmarks (the default):
#
#   ninja -C build httpserver_noop
#   bench/httpserver/run_load.sh [build dir]
#
# Settings (environment): THREADS (2), WORKERS (4), CLIENTS (64),
# STREAMS (h2 streams per client, 10), DURATION (seconds, 10), ROUNDS
# (alternating rounds per protocol and server, 3; the best round counts).
# Prints requests/s, p99 latency, server CPU time and context switches per
# request for each server and protocol, and the ratio ours / nginx. "ours"
# runs its no-op handler on the connection's thread (it declares that it
# never blocks); "ours-w" hands every request to a worker thread, as
# handlers that may block are served.
set -euo pipefail

build=${1:-build}
threads=${THREADS:-2}
workers=${WORKERS:-4}
clients=${CLIENTS:-64}
streams=${STREAMS:-10}
duration=${DURATION:-10}
rounds=${ROUNDS:-3}
ncpu=$(nproc)
if ((ncpu < threads * 2)); then
  echo "run_load: need at least $((threads * 2)) CPUs" >&2
  exit 1
fi
server_cpus="0-$((threads - 1))"
client_cpus="$threads-$((ncpu - 1))"
client_threads=$((ncpu - threads < 4 ? ncpu - threads : 4))

noop="$build/bench/httpserver/httpserver_noop"
[ -x "$noop" ] || { echo "run_load: $noop not built" >&2; exit 1; }
command -v h2load >/dev/null || { echo "run_load: h2load missing (nghttp2-client)" >&2; exit 1; }
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$nginx_bin" ] || { echo "run_load: nginx missing (nginx-light)" >&2; exit 1; }

work=$(mktemp -d /tmp/httpserver_load_XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
ours_port=$(free_port)
oursw_port=$(free_port)
nginx_h1_port=$(free_port)
nginx_h2_port=$(free_port)

taskset -c "$server_cpus" "$noop" "127.0.0.1:$ours_port" "$threads" "$workers" &
ours_pid=$!
pids+=($!)
taskset -c "$server_cpus" "$noop" "127.0.0.1:$oursw_port" "$threads" "$workers" blocking &
oursw_pid=$!
pids+=($!)

mkdir -p "$work/nginx"
cat >"$work/nginx/nginx.conf" <<CONF
daemon off;
master_process on;
worker_processes $threads;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 100000000;
  keepalive_timeout 120s;
  client_body_temp_path $work/nginx/body;
  server {
    listen 127.0.0.1:$nginx_h1_port;
    listen 127.0.0.1:$nginx_h2_port http2;
    http2_max_concurrent_streams 128;
    location / { return 200; }
  }
}
CONF
taskset -c "$server_cpus" "$nginx_bin" -p "$work/nginx" -c "$work/nginx/nginx.conf" 2>"$work/nginx/stderr" &
nginx_pid=$!
pids+=($!)

# Waits until a port answers.
wait_port() {
  for _ in $(seq 1 100); do
    if curl -s -o /dev/null "http://127.0.0.1:$1/"; then return 0; fi
    sleep 0.1
  done
  echo "run_load: nothing answers on port $1" >&2
  exit 1
}
wait_port "$ours_port"
wait_port "$oursw_port"
wait_port "$nginx_h1_port"

# usage PID...: "clock_ticks context_switches" of the processes and their
# children (nginx's workers), all threads.
usage() {
  local all=("$@") p
  for p in "$@"; do all+=($(pgrep -P "$p" || true)); done
  local ticks=0 switches=0
  for p in "${all[@]}"; do
    ticks=$((ticks + $(awk '{ print $14 + $15 }' "/proc/$p/stat")))
    switches=$((switches + $(cat /proc/"$p"/task/*/status | awk '/ctxt_switches/ { s += $2 } END { print s + 0 }')))
  done
  echo "$ticks $switches"
}
hz=$(getconf CLK_TCK)

# run NAME PROTO PORT ROUND PID: one h2load run; prints "rps p99_ms
# cpu_us_per_request switches_per_request" (server CPU time and context
# switches over the measured seconds, warm-up excluded).
run() {
  local name=$1 proto=$2 port=$3 round=$4 pid=$5 args=()
  local log="$work/$name-$proto-$round.tsv"
  if [ "$proto" = h1 ]; then args=(--h1 -m 1); else args=(-m "$streams"); fi
  taskset -c "$client_cpus" h2load "${args[@]}" -c "$clients" -t "$client_threads" -D "$duration" --warm-up-time=1 \
    --log-file="$log" "http://127.0.0.1:$port/" >"$work/$name-$proto-$round.out" 2>&1 &
  local client=$!
  sleep 1.2
  local before after
  before=$(usage "$pid")
  wait "$client"
  after=$(usage "$pid")
  local rps
  rps=$(awk '/^finished in/ { gsub(",", "", $4); print $4 }' "$work/$name-$proto-$round.out")
  local failed
  failed=$(awk '/^requests:/ { for (i = 1; i <= NF; i++) if ($(i+1) == "failed,") print $i }' "$work/$name-$proto-$round.out")
  if [ "${failed:-0}" != 0 ] || [ -z "$rps" ]; then
    echo "run_load: $name $proto round $round: failed requests" >&2
    cat "$work/$name-$proto-$round.out" >&2
    exit 1
  fi
  local p99
  p99=$(sort -n -k3,3 "$log" | awk '{ v[NR] = $3 } END { i = int(NR * 0.99); if (i < 1) i = 1; printf "%.3f", v[i] / 1000 }')
  awk -v r="$rps" -v p="$p99" -v b="$before" -v a="$after" -v hz="$hz" -v d="$duration" 'BEGIN {
    split(b, x, " "); split(a, y, " "); n = r * d
    printf "%s %s %.1f %.2f\n", r, p, (y[1] - x[1]) / hz * 1e6 / n, (y[2] - x[2]) / n }'
}

# better A B: the one of two "rps p99 ..." results with more requests/s.
better() { awk -v a="$1" -v b="$2" 'BEGIN { split(a, x, " "); split(b, y, " "); print (x[1] > y[1] ? a : b) }'; }

echo "threads=$threads workers=$workers clients=$clients h2_streams=$streams duration=${duration}s rounds=$rounds"
echo "server CPUs $server_cpus, h2load CPUs $client_cpus ($client_threads threads)"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-6s %-7s %12s %10s %10s %10s\n' proto server req/s p99_ms cpu_us/req cs/req
for proto in h1 h2c; do
  best_ours="0 0 0 0"
  best_oursw="0 0 0 0"
  best_nginx="0 0 0 0"
  for round in $(seq 1 "$rounds"); do
    nginx_port=$nginx_h1_port
    [ "$proto" = h2c ] && nginx_port=$nginx_h2_port
    r=$(run ours "$proto" "$ours_port" "$round" "$ours_pid")
    best_ours=$(better "$r" "$best_ours")
    r=$(run ours-w "$proto" "$oursw_port" "$round" "$oursw_pid")
    best_oursw=$(better "$r" "$best_oursw")
    r=$(run nginx "$proto" "$nginx_port" "$round" "$nginx_pid")
    best_nginx=$(better "$r" "$best_nginx")
  done
  for pair in "ours:$best_ours" "ours-w:$best_oursw" "nginx:$best_nginx"; do
    read -r rps p99 cpu cs <<<"${pair#*:}"
    printf '%-6s %-7s %12.0f %10s %10s %10s\n' "$proto" "${pair%%:*}" "$rps" "$p99" "$cpu" "$cs"
  done
  awk -v a="${best_ours%% *}" -v w="${best_oursw%% *}" -v b="${best_nginx%% *}" -v p="$proto" \
    'BEGIN { printf "%-6s ratio ours/nginx req/s: %.2f (ours-w/nginx: %.2f)\n", p, a / b, w / b }'
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
