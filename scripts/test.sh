#!/usr/bin/env bash
# Sets up, builds and runs every test: the optimised build, then the
# AddressSanitizer/UndefinedBehaviorSanitizer build, then a short run of each
# fuzz target. The lint (formatting and naming, scripts/lint.sh) runs beside
# the optimised build. Every build treats warnings as errors. Prints the
# duration at the end; exits non-zero on any failure.
#
#   QUARNEL_SKIP_SANITIZE=1   skip the sanitizer build
#   QUARNEL_SKIP_FUZZ=1       skip the fuzz runs
#   QUARNEL_FUZZ_SECONDS=N    seconds per fuzz target (default 5)
set -euo pipefail
start=$(date +%s)
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)

bash "$root/scripts/setup.sh"
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache}
ccache --max-size=5G >/dev/null 2>&1 || true

section() { echo; echo "=== $* ($(( $(date +%s) - start ))s)"; }

section "build, and lint beside it"
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARNEL_WERROR=ON >/dev/null
# The lint reads compile_commands.json of the build just configured; once the
# generated sources exist it runs while the build compiles.
QUARNEL_LINT_BUILD="$root/build" bash "$root/scripts/lint.sh" --prepare
lint_log=$(mktemp)
QUARNEL_LINT_BUILD="$root/build" QUARNEL_LINT_PREPARED=1 bash "$root/scripts/lint.sh" >"$lint_log" 2>&1 &
lint_pid=$!
build_status=0
cmake --build "$root/build" -j "$jobs" || build_status=$?
lint_status=0
wait "$lint_pid" || lint_status=$?
section "lint"
cat "$lint_log"
rm -f "$lint_log"
if [ "$build_status" != 0 ]; then echo "build failed"; exit "$build_status"; fi
# A lint failure fails the run at the end; the tests still run first.
if [ "$lint_status" != 0 ]; then echo "lint failed: formatting or naming (scripts/lint.sh)"; else echo "lint: clean"; fi
section "tests"
ctest --test-dir "$root/build" --output-on-failure -j "$jobs" --timeout 300

if [ "${QUARNEL_SKIP_SANITIZE:-0}" != 1 ]; then
  section "sanitizer build"
  cmake -S "$root" -B "$root/build-asan" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DQUARNEL_SANITIZE=ON -DQUARNEL_BENCH=OFF -DQUARNEL_WERROR=ON >/dev/null
  cmake --build "$root/build-asan" -j "$jobs"
  section "sanitizer tests"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir "$root/build-asan" --output-on-failure -j "$jobs" --timeout 600
fi

if [ "${QUARNEL_SKIP_FUZZ:-0}" != 1 ]; then
  section "fuzz build"
  CC=clang CXX=clang++ cmake -S "$root" -B "$root/build-fuzz" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQUARNEL_FUZZ=ON -DQUARNEL_TESTS=OFF -DQUARNEL_BENCH=OFF -DQUARNEL_WERROR=ON >/dev/null
  cmake --build "$root/build-fuzz" -j "$jobs" --target fuzzers
  section "fuzz runs"
  secs=${QUARNEL_FUZZ_SECONDS:-5}
  for bin in $(find "$root/build-fuzz" -name '*_fuzz' -type f -executable | sort); do
    name=$(basename "$bin")
    corpus="$root/fuzz/corpus/$name"
    work=$(mktemp -d)
    # Known crash inputs kept as regression cases run first, then a short search.
    if [ -d "$corpus" ]; then cp -r "$corpus/." "$work/"; fi
    echo "-- $name (${secs}s)"
    "$bin" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 "$work" 2>&1 | tail -n 3
    rm -rf "$work"
  done
fi

section "done"
if [ "$lint_status" != 0 ]; then
  echo "failed: lint (formatting or naming; see the lint section above)"
  exit "$lint_status"
fi
