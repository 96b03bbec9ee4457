#!/usr/bin/env bash
# One fuzz target's fixed run, for scripts/test.sh: the committed corpus
# (fuzz/corpus/NAME: seeds and the crash inputs kept as regression cases)
# runs first, then the search goes on from it with the seed
# QUARNEL_FUZZ_SEED (default 1) until the target has run the number of
# inputs fuzz/runs.txt gives it (10000 when it has no line), the corpus
# included. The same commit runs the same inputs on every machine. The
# search's choices depend on the seed and the coverage, and the coverage of
# some targets on where the allocator places things; so everything that
# would shape the heap or the order is made the same wherever the tree
# lies: the corpus is copied to files numbered in name order (a
# directory's order is the file system's own, and libFuzzer's sort by size
# keeps no order among files of one size) and handed over as a list, the
# target runs from its own empty folder as ./target with a fixed
# environment, address-space randomisation is off and nothing is reloaded
# during the run. So the stage passes or fails on the code, never on a
# lucky search; the longer random search is scripts/fuzz-search.sh. Writes
# NAME.log (and NAME.failed with the exit status, and the crashing input,
# on a failure) into QUARNEL_FUZZ_LOGS; exits non-zero on a failure.
set -uo pipefail
bin=$(realpath "$1")
name=$(basename "$bin")
corpus="$QUARNEL_ROOT/fuzz/corpus/$name"
runs=$(awk -v n="$name" '$1 == n { print $2 }' "$QUARNEL_ROOT/fuzz/runs.txt")
runs=${runs:-10000}
# setarch -R runs the target without address-space randomisation (allocator
# addresses feed some hashes, so coverage would differ from run to run).
norandom=()
if setarch -R true 2>/dev/null; then norandom=(setarch -R); fi
work=$(mktemp -d)
mkdir "$work/seeds"
ln -s "$bin" "$work/target"
seeds=()
if [ -d "$corpus" ]; then
  i=0
  while IFS= read -r f; do
    i=$((i + 1))
    cp "$f" "$work/seeds/$(printf '%06d' "$i")"
  done < <(find "$corpus" -type f | LC_ALL=C sort)
  if [ "$i" -gt 0 ]; then
    (cd "$work" && ls seeds | LC_ALL=C sort | sed 's|^|seeds/|' | paste -sd, >list)
    seeds=(-seed_inputs=@list)
  fi
fi
# No corpus directory: what the search finds stays in memory.
(cd "$work" && env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/ LC_ALL=C "${norandom[@]}" ./target \
  -seed="${QUARNEL_FUZZ_SEED:-1}" -runs="$runs" -reload=0 -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 \
  "${seeds[@]}") >"$QUARNEL_FUZZ_LOGS/$name.log" 2>&1
status=$?
for f in "$work"/crash-* "$work"/leak-* "$work"/timeout-* "$work"/oom-*; do
  if [ -e "$f" ]; then mv "$f" "$QUARNEL_FUZZ_LOGS/$name-$(basename "$f")"; fi
done
rm -rf "$work"
if [ "$status" != 0 ]; then
  echo "$status" >"$QUARNEL_FUZZ_LOGS/$name.failed"
  exit 1
fi
