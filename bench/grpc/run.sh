#!/usr/bin/env bash
# Unary gRPC load with h2load against our server and the reference server
# (Debian's gRPC C++ library), same no-op method, same threads, same run.
#
#   bench/grpc/run.sh BUILD_DIR [THREADS] [REQUESTS]
#
# Both servers are pinned to the same THREADS CPUs (taskset), h2load to the
# others; ROUNDS (environment, 3) alternating rounds per server, the best
# counts. Prints requests/s, p99 latency and server CPU time and context
# switches per request of each, and the ratios ours/reference.
set -euo pipefail
build=${1:?build directory}
threads=${2:-2}
requests=${3:-200000}
rounds=${ROUNDS:-3}
bin="$build/bench/grpc/grpc_noop_server"
ncpu=$(nproc)
if ((ncpu < threads * 2)); then
  echo "run.sh: need at least $((threads * 2)) CPUs" >&2
  exit 1
fi
server_cpus="0-$((threads - 1))"
client_cpus="$threads-$((ncpu - 1))"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# One empty message, uncompressed: flag 0, length 0.
printf '\x00\x00\x00\x00\x00' > "$work/body"

# usage PID: "clock_ticks context_switches" of the process, all threads.
usage() {
  echo "$(awk '{ print $14 + $15 }' "/proc/$1/stat") $(cat /proc/"$1"/task/*/status | awk '/ctxt_switches/ { s += $2 } END { print s + 0 }')"
}
hz=$(getconf CLK_TCK)

run() {  # name round
  local name=$1 round=$2
  local tag="$name-$round"
  mkfifo "$work/$tag.in"
  taskset -c "$server_cpus" "$bin" "$name" "$threads" < "$work/$tag.in" > "$work/$tag.port" &
  local pid=$!
  exec {hold}>"$work/$tag.in"
  for _ in $(seq 100); do [ -s "$work/$tag.port" ] && break; sleep 0.05; done
  local port
  port=$(head -1 "$work/$tag.port")
  # Warm-up, then the measured run with a per-request log.
  taskset -c "$client_cpus" h2load -n 20000 -c 32 -m 16 -t "$threads" -d "$work/body" \
    -H 'content-type: application/grpc' -H 'te: trailers' "http://127.0.0.1:$port/bench.Noop/Call" > /dev/null
  local before after
  before=$(usage "$pid")
  taskset -c "$client_cpus" h2load -n "$requests" -c 32 -m 16 -t "$threads" -d "$work/body" \
    --log-file="$work/$tag.log" -H 'content-type: application/grpc' -H 'te: trailers' \
    "http://127.0.0.1:$port/bench.Noop/Call" > "$work/$tag.out"
  after=$(usage "$pid")
  exec {hold}>&-
  wait "$pid"
  local rps p99 ok cpu
  rps=$(awk '/^finished in/ {print $4}' "$work/$tag.out")
  ok=$(awk '/^status codes:/ {print $3}' "$work/$tag.out")
  # log: start time, status, latency in microseconds.
  p99=$(awk '{print $3}' "$work/$tag.log" | sort -n | awk '{a[NR]=$1} END {print a[int(NR*0.99)]}')
  cpu=$(awk -v b="$before" -v a="$after" -v hz="$hz" -v n="$requests" 'BEGIN {
    split(b, x, " "); split(a, y, " "); printf "%.1f %.2f", (y[1] - x[1]) / hz * 1e6 / n, (y[2] - x[2]) / n }')
  echo "$name $rps $p99 $ok $cpu"
}

# better A B: the one of two results with more requests/s.
better() { awk -v a="$1" -v b="$2" 'BEGIN { split(a, x, " "); split(b, y, " "); print (x[2] > y[2] ? a : b) }'; }

ours="ours 0 0 0 0 0"
ref="reference 0 0 0 0 0"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
for round in $(seq 1 "$rounds"); do
  ours=$(better "$(run ours "$round")" "$ours")
  ref=$(better "$(run reference "$round")" "$ref")
done
echo "server CPUs $server_cpus, h2load CPUs $client_cpus; best of $rounds rounds"
echo "server     req/s      p99(us)  2xx      cpu_us/req cs/req"
echo "$ours" | awk '{printf "ours       %-10s %-8s %-8s %-10s %s\n", $2, $3, $4, $5, $6}'
echo "$ref" | awk '{printf "reference  %-10s %-8s %-8s %-10s %s\n", $2, $3, $4, $5, $6}'
paste <(echo "$ours") <(echo "$ref") | awk '{printf "ratio ours/reference: req/s %.2f, p99 %.2f, cpu/req %.2f\n", $2/$8, $3/$9, $5/$11}'
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
