#!/usr/bin/env bash
# Sets up, builds and runs every test, in two build trees:
#
#   build/       g++, optimised, the compiler and flags the agent ships with
#                (without line tables: the same machine code): the agent, the
#                launcher and every test (a test can pass in one tree and fail
#                in the other). The benchmarks are configured, not built: the
#                lint parses each of their sources (a benchmark that no longer
#                compiles fails it); `ninja -C build <name>_bench` builds one.
#   build-asan/  clang, AddressSanitizer and UndefinedBehaviorSanitizer, with
#                libFuzzer's coverage and locals initialised to a pattern:
#                every test, then a fixed run of each fuzz target, whose
#                libraries are the ones the tests ran: its corpus, then a
#                search with a fixed seed for the number of inputs
#                fuzz/runs.txt gives it (about 5 s each; scripts/fuzz-one.sh),
#                so the stage passes or fails on the code alone. The longer
#                random search is scripts/fuzz-search.sh, whose findings
#                become corpus cases.
#
# The lint (scripts/lint.sh) runs on the cores the builds and tests leave
# idle, until it is done: its formatting check from the configure on, its
# naming check from the end of the optimised build on. Every build treats
# warnings as errors. Prints each stage's wall time at the end; exits non-zero
# on any failure.
#
#   QUARNEL_SKIP_SANITIZE=1   skip the sanitizer tree (its tests and the fuzz runs)
#   QUARNEL_SKIP_FUZZ=1       skip the fuzz runs
#   QUARNEL_FUZZ_SEED=N       the fuzz runs' seed (default 1)
set -euo pipefail
start=$(date +%s)
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)

stage_names=()
stage_secs=()
stage_start=$start
stage_name=""
# Ends the running stage (if any) and starts the next one.
stage() {
  local now
  now=$(date +%s)
  if [ -n "$stage_name" ]; then
    stage_names+=("$stage_name")
    stage_secs+=($((now - stage_start)))
  fi
  stage_name="$*"
  stage_start=$now
  if [ -n "$stage_name" ]; then echo; echo "=== $stage_name ($((now - start))s)"; fi
}
print_stages() {
  stage ""
  echo
  echo "stage times (wall, $jobs cores):"
  local i
  for i in "${!stage_names[@]}"; do printf '  %-42s %6ss\n' "${stage_names[$i]}" "${stage_secs[$i]}"; done
  printf '  %-42s %6ss\n' "total" "$(($(date +%s) - start))"
}
# A failed build's diagnostics are scattered among the lines of the units that
# compiled beside it: at the end of the output, after the stage times, come
# the failed commands' messages again, and the disk and memory left (a build
# that runs out of either fails several units at once, without a diagnostic).
build_logs=$(mktemp -d)
print_failures() {
  local log
  for log in "$build_logs"/*.log; do
    [ -f "$log" ] || continue
    if grep -q '^FAILED: ' "$log"; then
      echo
      echo "failed in $(basename "$log" .log): the first messages"
      grep -E '^FAILED: |error:|Killed|No space left|signal|terminate' "$log" | grep -v -E '^(: &&|/usr/bin/)' |
        cut -c1-400 | head -n 60
    fi
  done
  echo
  echo "disk free: $(df -h --output=avail "$root" | tail -n 1 | tr -d ' ') at $root;" \
    "memory available: $(awk '/MemAvailable/ {printf "%.1f GiB", $2 / 1048576}' /proc/meminfo)"
}
lint_pid=""
format_pid=""
asan_prepare_pid=""
finish() {
  local status=$?
  # A run that ends early stops the lint and the sessions beside the build
  # if they still run.
  local pid
  for pid in "$lint_pid" "$format_pid" "$asan_prepare_pid"; do
    if [ -n "$pid" ]; then kill -- "-$pid" 2>/dev/null || true; fi
  done
  print_stages
  if [ "$status" != 0 ]; then print_failures; fi
  rm -rf "$build_logs"
}
trap finish EXIT
# Runs a build, keeping its output for print_failures.
build() {
  local name=$1
  shift
  set -o pipefail
  cmake --build "$@" 2>&1 | tee "$build_logs/$name.log"
}

stage "set-up"
bash "$root/scripts/setup.sh"
echo "disk free: $(df -h --output=avail "$root" | tail -n 1 | tr -d ' ') at $root (a cold run writes about 10 GB)"
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache}
# Paths under the checkout are hashed relative to it, and the working
# directory is left out of the hash, so a clone elsewhere (CI's next run)
# finds what the last one compiled. Only the compile directory recorded in
# the debug information can then name the other clone.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
# The headers a unit read are taken from the compiler's dependency file
# (which the Ninja build writes anyway) instead of a preprocessor run of
# their own before every compile that misses: a cold tree compiles without
# that second pass, and a hit is found as before (a clone elsewhere too).
export CCACHE_DEPEND=${CCACHE_DEPEND:-1}
# A cold run adds about 0.5 GB to the cache: 2 GB keeps the last few runs'
# objects without taking the disk a machine with little free space needs.
ccache --max-size=2G >/dev/null 2>&1 || true

# A build directory without ctest timings starts the known slow tests first.
seed_test_costs() {
  local costs="$1/Testing/Temporary/CTestCostData.txt"
  if [ -f "$costs" ]; then return; fi
  mkdir -p "$(dirname "$costs")"
  { grep -v '^#' "$root/scripts/slow-tests.txt" | awk 'NF == 2 {print $1, 1, $2}'; echo "---"; } >"$costs"
}

sanitize=1
if [ "${QUARNEL_SKIP_SANITIZE:-0}" = 1 ]; then sanitize=0; fi

# A command in a session of its own whose scheduling group takes only what
# the run leaves. The kernel makes a new session a group of its own
# (autogroup), which shares the CPU with the run's group as an equal,
# whatever the class or nice value of its tasks: the group's own nice value
# is raised to 19 first, where the kernel has one (/proc/self/autogroup).
least_weight() {
  setsid bash -c 'if [ -w /proc/self/autogroup ]; then echo 19 >/proc/self/autogroup 2>/dev/null || true; fi; exec "$@"' \
    least-weight "$@"
}

stage "configure"
# The lint's formatting and folder checks need no build tree: they start
# now, at the least weight (see below), in the idle cores of the configure.
format_log=$(mktemp)
QUARNEL_LINT_SKIP_TIDY=1 least_weight chrt --idle 0 bash "$root/scripts/lint.sh" >"$format_log" 2>&1 &
format_pid=$!
# The shipped flags (-O2 -g1) but for the line tables: g++ emits the same
# machine code with or without debug information (checked: the same
# disassembly), and without it the tree compiles about a tenth faster and
# links faster. The sanitizer tree keeps line tables for its reports; gtest
# names file and line of a failure either way. The code under test (every
# library, the agent and the launcher that the tests through the binary
# start) and the test-only libraries (loopback servers, fakes, sinks: they
# carry the tests' load) are compiled as shipped; the test programs' own
# code (tests and the fixtures in their files) with -Og, which compiles
# in half the time of -O2 (four test units: 44.7, 35.2, 44.6 and 50.0 CPU-s
# at -O2, 22.1, 20.1, 23.0 and 22.8 at -Og). An inline function of a library
# header that a test instantiates too may run the test's copy in that test
# program; the agent's binary has only its own. The two trees are
# configured, and their generated sources made, side by side (each is mostly
# one process).
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARNEL_WERROR=ON \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g0 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g0 -DNDEBUG" \
  -DQUARNEL_TEST_FLAGS=-Og -DQUARNEL_TEST_SET=all -DQUARNEL_TEST_LINKER=lld -DQUARNEL_BENCH_IN_ALL=OFF >/dev/null &
configure_pid=$!
lint_build="$root/build"
if [ $sanitize = 1 ]; then
  # Line tables are all a sanitizer report needs (file and line of every
  # frame). lld links the large test binaries several times faster than GNU ld.
  # Position-dependent executables with compressed line tables take a third
  # less disk than the default (no run-time relocations of the sanitizers'
  # tables); llvm-symbolizer reads them alike. The code under test at -O1,
  # the test programs' own code at -O0 (as fast to compile as before), each
  # function and object in a section of its own and the unused ones left out
  # of the links: the tree takes 7 GB instead of 22 (a CI machine with less
  # free disk failed the tests that write files), the tests take a quarter
  # less CPU and the build 1.4 times as much (scripts/README.md, "Disk").
  CC=clang CXX=clang++ cmake -S "$root" -B "$root/build-asan" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1 -ffunction-sections -fdata-sections" \
    "-DCMAKE_C_FLAGS_DEBUG=-O1 -g1 -ffunction-sections -fdata-sections" -DQUARNEL_TEST_FLAGS=-O0 \
    "-DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld -no-pie -Wl,--compress-debug-sections=zlib -Wl,--gc-sections" \
    -DQUARNEL_SANITIZE=ON -DQUARNEL_FUZZ=ON -DQUARNEL_BENCH=OFF -DQUARNEL_WERROR=ON >/dev/null &
  asan_configure_pid=$!
  # The sanitizer tree compiles the tests and fuzz targets, the optimised one
  # the benchmarks: the lint reads both trees' compile_commands.json.
  lint_build="$root/build-asan:$root/build"
fi
wait "$configure_pid"
if [ $sanitize = 1 ]; then wait "$asan_configure_pid"; fi

stage "optimised build"
# The lint's naming check reads both trees, whose generated sources must
# exist first. The sanitizer tree makes its own beside the optimised build,
# in a session of its own (an equal of the build's group): they include a
# generator that links that tree's libraries, a chain of about 25 s on
# mostly one core that held the optimised build's start while both trees
# were prepared before it. The optimised tree makes its own in its build;
# what it does not build (the benchmarks' generated sources) is made after.
if [ $sanitize = 1 ]; then
  QUARNEL_LINT_BUILD="$root/build-asan" setsid bash "$root/scripts/lint.sh" --prepare \
    >"$build_logs/sanitizer-generated.log" 2>&1 &
  asan_prepare_pid=$!
fi
build_status=0
build optimised "$root/build" -j "$jobs" || build_status=$?
if [ "$build_status" != 0 ]; then echo "build failed"; exit "$build_status"; fi
QUARNEL_LINT_BUILD="$root/build" bash "$root/scripts/lint.sh" --prepare
if [ -n "$asan_prepare_pid" ]; then
  prepare_status=0
  wait "$asan_prepare_pid" || prepare_status=$?
  asan_prepare_pid=""
  if [ "$prepare_status" != 0 ]; then
    cat "$build_logs/sanitizer-generated.log"
    echo "failed: making the sanitizer tree's generated sources"
    exit "$prepare_status"
  fi
fi
# Then the lint's naming check starts at the least weight there is (its
# group at nice 19, its tasks under the idle scheduling class): the builds
# and tests keep the cores they can use, and the lint takes what they leave
# (the idle cores of the test stages); the run waits for it at the end.
# Started in a session of its own without the group's nice value, it took
# as much CPU as the optimised build beside it (a cold 8-core run: 875 s for
# the stage).
lint_log=$(mktemp)
QUARNEL_LINT_BUILD="$lint_build" QUARNEL_LINT_PREPARED=1 QUARNEL_LINT_SKIP_FORMAT=1 least_weight chrt --idle 0 \
  bash "$root/scripts/lint.sh" >"$lint_log" 2>&1 &
lint_pid=$!

# The tests leave about half the cores idle (servers starting, waits on
# sockets), so the sanitizer tree compiles beside them. Its session is a
# scheduling group of its own, an equal of the tests' group (its tasks'
# nice value counts only within it): the tests keep the cores they ask for
# up to half of them, the build takes the rest.
asan_pid=""
asan_status=0
if [ $sanitize = 1 ]; then
  stage "optimised tests, the sanitizer build beside them"
  # A session of its own, so that a failure stops the whole build.
  setsid nice -n 19 cmake --build "$root/build-asan" -j "$jobs" >"$build_logs/sanitizer.log" 2>&1 &
  asan_pid=$!
else
  stage "optimised tests"
fi
seed_test_costs "$root/build"
test_status=0
ctest --test-dir "$root/build" --output-on-failure -j "$jobs" --timeout 300 || test_status=$?
if [ "$test_status" != 0 ]; then
  if [ -n "$asan_pid" ]; then kill -- "-$asan_pid" 2>/dev/null || true; wait "$asan_pid" 2>/dev/null || true; fi
  exit "$test_status"
fi

if [ $sanitize = 1 ]; then
  stage "sanitizer build (the rest)"
  wait "$asan_pid" || asan_status=$?
  cat "$build_logs/sanitizer.log"
  if [ "$asan_status" != 0 ]; then echo "sanitizer build failed"; exit "$asan_status"; fi
  stage "sanitizer tests"
  seed_test_costs "$root/build-asan"
  # intercept_tls_get_addr=0: clang 14's runtime misreads glibc 2.36's
  # thread-local blocks of libraries loaded at run time (a block of bogus
  # bounds), and its leak check at exit then crashes ("Tracer caught signal
  # 11") in a process that had loaded one. Off, those blocks are scanned as
  # the heap they are; the whole suite reports no leak either way.
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:intercept_tls_get_addr=0 \
    LSAN_OPTIONS=suppressions="$root/scripts/lsan-suppressions.txt" \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir "$root/build-asan" --output-on-failure -j "$jobs" --timeout 600

  if [ "${QUARNEL_SKIP_FUZZ:-0}" != 1 ]; then
    stage "fuzz runs"
    fuzz_logs=$(mktemp -d)
    # Each target runs on its own core, several at once; their outputs are
    # printed in name order once all have ended.
    find "$root/build-asan/fuzz" -name '*_fuzz' -type f -executable | sort >"$fuzz_logs/targets"
    if [ ! -s "$fuzz_logs/targets" ]; then echo "no fuzz targets were built"; exit 1; fi
    fuzz_jobs=$((jobs < 8 ? jobs : 8))
    fuzz_status=0
    QUARNEL_ROOT="$root" QUARNEL_FUZZ_LOGS="$fuzz_logs" \
      xargs -P "$fuzz_jobs" -I{} bash "$root/scripts/fuzz-one.sh" {} <"$fuzz_logs/targets" || fuzz_status=$?
    while read -r bin; do
      name=$(basename "$bin")
      echo "-- $name"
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
fi

stage "lint (the rest)"
lint_status=0
wait "$format_pid" || lint_status=$?
format_pid=""
wait "$lint_pid" || lint_status=$?
lint_pid=""
cat "$format_log" "$lint_log"
rm -f "$format_log" "$lint_log"
if [ "$lint_status" != 0 ]; then
  echo "failed: lint (formatting or naming; see the lint section above)"
  exit "$lint_status"
fi
echo "lint: clean"
