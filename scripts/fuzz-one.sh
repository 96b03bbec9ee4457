#!/usr/bin/env bash
# One fuzz target's short run, for scripts/test.sh: the known crash inputs
# kept as regression cases run first, then a search of QUARNEL_FUZZ_SECS
# seconds. Writes NAME.log (and NAME.failed with the exit status on a
# failure) into QUARNEL_FUZZ_LOGS; exits non-zero on a failure.
set -uo pipefail
bin=$1
name=$(basename "$bin")
corpus="$QUARNEL_ROOT/fuzz/corpus/$name"
work=$(mktemp -d)
if [ -d "$corpus" ]; then cp -r "$corpus/." "$work/"; fi
"$bin" -max_total_time="$QUARNEL_FUZZ_SECS" -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 "$work" \
  >"$QUARNEL_FUZZ_LOGS/$name.log" 2>&1
status=$?
rm -rf "$work"
if [ "$status" != 0 ]; then
  echo "$status" >"$QUARNEL_FUZZ_LOGS/$name.failed"
  exit 1
fi
