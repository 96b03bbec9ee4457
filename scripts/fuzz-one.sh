#!/usr/bin/env bash
# One fuzz target's fixed run, for scripts/test.sh: the committed corpus
# (fuzz/corpus/NAME: seeds and the crash inputs kept as regression cases)
# runs first, then the search goes on from it with the seed
# QUARNEL_FUZZ_SEED (default 1) until the target has run the number of
# inputs fuzz/runs.txt gives it (10000 when it has no line), the corpus
# included. The same commit runs the same inputs on every machine: with
# address-space randomisation off and the corpus never reloaded during the
# run, libFuzzer's choices depend on the seed and the coverage alone. So
# the stage passes or fails on the code, never on a lucky search; the
# longer random search is scripts/fuzz-search.sh. Writes NAME.log (and
# NAME.failed with the exit status on a failure) into QUARNEL_FUZZ_LOGS;
# exits non-zero on a failure.
set -uo pipefail
bin=$1
name=$(basename "$bin")
corpus="$QUARNEL_ROOT/fuzz/corpus/$name"
runs=$(awk -v n="$name" '$1 == n { print $2 }' "$QUARNEL_ROOT/fuzz/runs.txt")
runs=${runs:-10000}
# setarch -R runs the target without address-space randomisation (allocator
# addresses feed some hashes, so coverage would differ from run to run).
norandom=()
if setarch -R true 2>/dev/null; then norandom=(setarch -R); fi
work=$(mktemp -d)
if [ -d "$corpus" ]; then cp -r "$corpus/." "$work/"; fi
"${norandom[@]}" "$bin" -seed="${QUARNEL_FUZZ_SEED:-1}" -runs="$runs" -reload=0 -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=0 "$work" >"$QUARNEL_FUZZ_LOGS/$name.log" 2>&1
status=$?
rm -rf "$work"
if [ "$status" != 0 ]; then
  echo "$status" >"$QUARNEL_FUZZ_LOGS/$name.failed"
  exit 1
fi
