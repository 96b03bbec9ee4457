#!/usr/bin/env bash
# Unary gRPC load with h2load against our server and the reference server
# (Debian's gRPC C++ library), same no-op method, same threads, same run.
#
#   bench/grpc/run.sh BUILD_DIR [THREADS] [REQUESTS]
#
# Prints requests/s and p99 latency of each and the ratios ours/reference.
set -euo pipefail
build=${1:?build directory}
threads=${2:-2}
requests=${3:-200000}
bin="$build/bench/grpc/grpc_noop_server"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# One empty message, uncompressed: flag 0, length 0.
printf '\x00\x00\x00\x00\x00' > "$work/body"

run() {  # name
  local name=$1
  mkfifo "$work/$name.in"
  "$bin" "$name" "$threads" < "$work/$name.in" > "$work/$name.port" &
  local pid=$!
  exec {hold}>"$work/$name.in"
  for _ in $(seq 100); do [ -s "$work/$name.port" ] && break; sleep 0.05; done
  local port
  port=$(head -1 "$work/$name.port")
  # Warm-up, then the measured run with a per-request log.
  h2load -n 20000 -c 32 -m 16 -t "$threads" -d "$work/body" \
    -H 'content-type: application/grpc' -H 'te: trailers' "http://127.0.0.1:$port/bench.Noop/Call" > /dev/null
  h2load -n "$requests" -c 32 -m 16 -t "$threads" -d "$work/body" --log-file="$work/$name.log" \
    -H 'content-type: application/grpc' -H 'te: trailers' "http://127.0.0.1:$port/bench.Noop/Call" > "$work/$name.out"
  exec {hold}>&-
  wait "$pid"
  local rps p99 ok
  rps=$(awk '/^finished in/ {print $4}' "$work/$name.out")
  ok=$(awk '/^status codes:/ {print $3}' "$work/$name.out")
  # log: start time, status, latency in microseconds.
  p99=$(awk '{print $3}' "$work/$name.log" | sort -n | awk '{a[NR]=$1} END {print a[int(NR*0.99)]}')
  echo "$name $rps $p99 $ok"
}

ours=$(run ours)
ref=$(run reference)
echo "server     req/s      p99(us)  2xx"
echo "$ours" | awk '{printf "ours       %-10s %-8s %s\n", $2, $3, $4}'
echo "$ref" | awk '{printf "reference  %-10s %-8s %s\n", $2, $3, $4}'
paste <(echo "$ours") <(echo "$ref") | awk '{printf "ratio ours/reference: req/s %.2f, p99 %.2f\n", $2/$6, $3/$7}'
