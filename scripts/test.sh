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

# A build directory without ctest timings starts the known slow tests first.
seed_test_costs() {
  local costs="$1/Testing/Temporary/CTestCostData.txt"
  if [ -f "$costs" ]; then return; fi
  mkdir -p "$(dirname "$costs")"
  { grep -v '^#' "$root/scripts/slow-tests.txt" | awk 'NF == 2 {print $1, 1, $2}'; echo "---"; } >"$costs"
}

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
seed_test_costs "$root/build"
ctest --test-dir "$root/build" --output-on-failure -j "$jobs" --timeout 300

if [ "${QUARNEL_SKIP_SANITIZE:-0}" != 1 ]; then
  section "sanitizer build"
  # Line tables are all a sanitizer report needs (file and line of every
  # frame); full debug information made this build about a tenth slower.
  cmake -S "$root" -B "$root/build-asan" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1 \
    -DQUARNEL_SANITIZE=ON -DQUARNEL_BENCH=OFF -DQUARNEL_WERROR=ON >/dev/null
  cmake --build "$root/build-asan" -j "$jobs"
  section "sanitizer tests"
  seed_test_costs "$root/build-asan"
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
  fuzz_logs=$(mktemp -d)
  # Each target runs on its own core, several at once; their outputs are
  # printed in name order once all have ended.
  find "$root/build-fuzz" -name '*_fuzz' -type f -executable | sort >"$fuzz_logs/targets"
  fuzz_jobs=$(( jobs < 8 ? jobs : 8 ))
  fuzz_status=0
  QUARNEL_ROOT="$root" QUARNEL_FUZZ_LOGS="$fuzz_logs" QUARNEL_FUZZ_SECS="$secs" \
    xargs -P "$fuzz_jobs" -I{} bash "$root/scripts/fuzz-one.sh" {} <"$fuzz_logs/targets" || fuzz_status=$?
  while read -r bin; do
    name=$(basename "$bin")
    echo "-- $name (${secs}s)"
    if [ -f "$fuzz_logs/$name.failed" ]; then
      cat "$fuzz_logs/$name.log"
      echo "fuzz target failed: $name (exit $(cat "$fuzz_logs/$name.failed"))"
    else
      tail -n 3 "$fuzz_logs/$name.log"
    fi
  done <"$fuzz_logs/targets"
  rm -rf "$fuzz_logs"
  if [ "$fuzz_status" != 0 ]; then echo "fuzz runs failed"; exit 1; fi
fi

section "done"
if [ "$lint_status" != 0 ]; then
  echo "failed: lint (formatting or naming; see the lint section above)"
  exit "$lint_status"
fi
