#!/usr/bin/env bash
# A longer random search with the fuzz targets of build-asan/ (built by
# scripts/test.sh, or `ninja -C build-asan fuzzers`), away from CI: each
# target searches for QUARNEL_FUZZ_SECONDS seconds (default 300) from its
# committed corpus with a seed of libFuzzer's choosing, several targets at
# once (QUARNEL_FUZZ_JOBS, default the cores). Its findings are to become
# corpus cases: every input that crashes a target is kept under
# build-asan/fuzz-findings/NAME/ (crash-*, leak-*, timeout-*, oom-*); once
# the fault is mended, add the input as fuzz/corpus/NAME/<what it holds>,
# where scripts/fuzz-one.sh runs it at every landing. New inputs that only
# add coverage stay in build-asan/fuzz-findings/NAME/corpus/ and may be
# added the same way. The CI fuzz stage itself is a fixed run
# (scripts/fuzz-one.sh, fuzz/runs.txt).
#
#   bash scripts/fuzz-search.sh                 every target
#   bash scripts/fuzz-search.sh NAME_fuzz ...   the targets named
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
secs=${QUARNEL_FUZZ_SECONDS:-300}
jobs=${QUARNEL_FUZZ_JOBS:-$(nproc)}
out="$root/build-asan/fuzz-findings"
targets=$(mktemp)
trap 'rm -f "$targets"' EXIT
if [ $# -gt 0 ]; then
  for name in "$@"; do find "$root/build-asan/fuzz" -name "$name" -type f -executable; done >"$targets"
else
  find "$root/build-asan/fuzz" -name '*_fuzz' -type f -executable | sort >"$targets"
fi
if [ ! -s "$targets" ]; then echo "no fuzz targets found under build-asan/fuzz"; exit 1; fi
search() {
  local bin=$1 name
  name=$(basename "$bin")
  mkdir -p "$out/$name/corpus"
  if [ -d "$root/fuzz/corpus/$name" ]; then cp -r "$root/fuzz/corpus/$name/." "$out/$name/corpus/"; fi
  "$bin" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$out/$name/" "$out/$name/corpus" >"$out/$name/log" 2>&1
  local status=$?
  if [ "$status" = 0 ]; then echo "$name: nothing found"; else echo "$name: FOUND (exit $status), see $out/$name/"; fi
}
export -f search
export root secs out
xargs -P "$jobs" -I{} bash -c 'search "$1"' _ {} <"$targets"
