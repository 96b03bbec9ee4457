#!/usr/bin/env bash
# CPU per scrape and RSS of prometheus-node-exporter (scripts/setup.sh
# installs it) with only the collectors matching the host scrapers, scraped
# on loopback by curl; compare with hostmetrics_bench's CPU time per scrape.
#
#   bench/hostmetrics/compare_node_exporter.sh [scrapes] [collector ...]
#
# Without collectors: those matching the cpu, memory, load, paging,
# processes and system scrapers. The disk, filesystem and network scrapers
# match "diskstats", "filesystem", and "netdev tcpstat".
set -euo pipefail
n=${1:-200}
shift || true
collectors=("$@")
if [ ${#collectors[@]} = 0 ]; then collectors=(cpu cpufreq meminfo loadavg vmstat stat processes time); fi
port=19171
prometheus-node-exporter --web.listen-address=127.0.0.1:$port --collector.disable-defaults \
  "${collectors[@]/#/--collector.}" >/dev/null 2>&1 &
pid=$!
trap 'kill $pid' EXIT
for _ in $(seq 50); do curl -sf http://127.0.0.1:$port/metrics >/dev/null && break; sleep 0.1; done
ticks() { awk '{print $14 + $15}' /proc/$pid/stat; }
hz=$(getconf CLK_TCK)
before=$(ticks)
for _ in $(seq "$n"); do curl -sf http://127.0.0.1:$port/metrics >/dev/null; done
after=$(ticks)
echo "node_exporter (${collectors[*]}): $(echo "($after - $before) * 1000000 / $hz / $n" | bc -l | cut -c1-8) us CPU per scrape," \
  "RSS $(awk '/VmRSS/ {print $2}' /proc/$pid/status) kB (anon $(awk '/^RssAnon:/ {print $2}' /proc/$pid/status) kB)"
