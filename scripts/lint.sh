#!/usr/bin/env bash
# Checks the house rules that tools can check: formatting (.clang-format),
# the shape of component folders and the design guide's list of READMEs
# (scripts/check_shape.py), that every test source is compiled by a target
# of the build trees (scripts/check_tests_built.py) and identifier naming
# (.clang-tidy, readability-identifier-naming only).
# Exits non-zero on any violation.
#
#   scripts/lint.sh           check
#   scripts/lint.sh --fix     reformat in place and apply the naming fixes
#                             (clang-tidy renames declarations and their uses)
#   scripts/lint.sh --prepare only configure the build directory and build
#                             its generated sources (so that a build may run
#                             in the same directory while the check runs;
#                             then pass QUARNEL_LINT_PREPARED=1)
#
#   QUARNEL_LINT_BUILD=DIR    build directory for compile_commands.json
#                             (default build-lint; configured here, and only
#                             the generated sources are built). Several
#                             directories separated by ':' are read together,
#                             the first one's command winning for a source
#                             that two of them compile (the sanitizer tree has
#                             the tests and fuzz targets, the optimised one the
#                             benchmarks).
#   QUARNEL_LINT_SKIP_TIDY=1  formatting only
#   QUARNEL_CLANG_TIDY=PROG   the clang-tidy to run (default clang-tidy-22)
#   QUARNEL_LINT_SKIP_FORMAT=1 naming only
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
fix=0
prepare=0
case "${1:-}" in
  --fix) fix=1 ;;
  --prepare) prepare=1 ;;
  "") ;;
  *) echo "usage: scripts/lint.sh [--fix|--prepare]" >&2; exit 2 ;;
esac
jobs=$(nproc)
status=0

# Tracked C++ sources. Generated code lives under the build directory and is
# never tracked; tests/proto holds only .proto files.
mapfile -t sources < <(git ls-files -- '*.cc' '*.h' ':!:tests/proto/**')

# --- formatting
tmp_format=$(mktemp)
if [ "${QUARNEL_LINT_SKIP_FORMAT:-0}" = 1 ] || [ $prepare = 1 ]; then
  :
elif [ $fix = 1 ]; then
  printf '%s\0' "${sources[@]}" | xargs -0 -P "$jobs" -n 16 clang-format -i
else
  # Fifty files a run (a run per file cost four times the CPU, most of it
  # starting the program); each file that differs is named in a diagnostic
  # of its own ("FILE:LINE:COL: error: code should be clang-formatted").
  # A run that fails without naming a file is reported as such.
  printf '%s\0' "${sources[@]}" | xargs -0 -P "$jobs" -n 50 sh -c \
    'out=$(clang-format --dry-run --Werror "$@" 2>&1 >/dev/null) && exit 0
     named=$(printf "%s\n" "$out" | grep -oE "^[^:]+:[0-9]+:[0-9]+: error: " | cut -d: -f1 | sort -u)
     if [ -n "$named" ]; then printf "format: %s\n" $named; else echo "format: clang-format failed on $*: $out"; fi' \
    _ >"$tmp_format"
  if [ -s "$tmp_format" ]; then
    sort "$tmp_format"
    echo "lint: $(wc -l <"$tmp_format") files differ from .clang-format (fix: scripts/lint.sh --fix)"
    status=1
  fi
fi
rm -f "$tmp_format"

# --- component folders (config.h, factory.h/.cc, README.md ...) and every
# README listed in docs/design.md
if [ $fix = 0 ] && [ $prepare = 0 ]; then
  python3 "$root/scripts/check_shape.py" "$root" || status=1
fi

if [ "${QUARNEL_LINT_SKIP_TIDY:-0}" = 1 ]; then exit $status; fi

# --- naming
# A configured build gives compile_commands.json; the generated headers that
# the sources include must exist, so build just the custom-command outputs
# (code generators, protoc), not the objects.
IFS=: read -r -a builds <<<"${QUARNEL_LINT_BUILD:-$root/build-lint}"
if [ "${QUARNEL_LINT_PREPARED:-0}" != 1 ]; then
  for build in "${builds[@]}"; do
    if [ ! -f "$build/build.ninja" ]; then
      cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
    fi
    mapfile -t generated < <(ninja -C "$build" -t targets all | awk -F': ' '$2 == "CUSTOM_COMMAND" {print $1}' |
      grep -E '\.(h|cc|inc)$' || true)
    if [ ${#generated[@]} -gt 0 ]; then ninja -C "$build" "${generated[@]}" >/dev/null; fi
  done
fi
if [ $prepare = 1 ]; then exit 0; fi

# --- every tracked *_test.cc compiled by a target of one of the trees (a test
# that no target builds never runs)
python3 "$root/scripts/check_tests_built.py" "$root" "${builds[@]}" || status=1

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
build=${builds[0]}
if [ ${#builds[@]} -gt 1 ]; then
  build="$out/db"
  mkdir -p "$build"
  python3 - "$build/compile_commands.json" "${builds[@]}" <<'PY'
import json, os, sys
seen, merged = set(), []
for d in sys.argv[2:]:
    for e in json.load(open(os.path.join(d, "compile_commands.json"))):
        f = os.path.normpath(os.path.join(e["directory"], e["file"]))
        if f not in seen:
            seen.add(f)
            merged.append(e)
json.dump(merged, open(sys.argv[1], "w"))
PY
fi

mapfile -t units < <(printf '%s\n' "${sources[@]}" | grep '\.cc$')
# In a unity build the groups of sources stand for their members.
mapfile -t tidy_units < <(python3 "$root/scripts/tidy_cached.py" --units "$root" "$build" "${units[@]}")
# clang-tidy 22 rather than the compiler's 14: a third less CPU for the
# same check (it matches no declaration of a system header) and it checks
# concepts' names too. The optimised tree's commands are g++'s: it skips the
# warning options it does not know. The compilers' own warnings are the
# builds' business (-Wno-error: a deprecation inside libstdc++ that only
# this clang reports must not read as a source it could not parse).
export QUARNEL_CLANG_TIDY=${QUARNEL_CLANG_TIDY:-clang-tidy-22}
tidy_args=(--quiet --checks='-*,readability-identifier-naming' --extra-arg=-Wno-unknown-warning-option
  --extra-arg=-Wno-error)
tidy=("$QUARNEL_CLANG_TIDY" -p "$build" "${tidy_args[@]}")
if [ $fix = 1 ]; then
  # Fixes are exported per unit and applied once, so a header shared by many
  # units is edited once.
  printf '%s\n' "${tidy_units[@]}" | xargs -P "$jobs" -I{} sh -c \
    'f="$1"; shift; "$@" --export-fixes="'"$out"'/$(echo "$f" | tr / _).yaml" "$f" >/dev/null 2>&1 || true' _ {} "${tidy[@]}"
  clang-apply-replacements-14 "$out"
  exit 0
fi
# Answers are kept by what each unit reads (scripts/tidy_cached.py), beside
# the compiler cache: a warm run re-reads only the units a change touched.
tidy_cache=${QUARNEL_LINT_CACHE:-${CCACHE_DIR:-$HOME/.cache/ccache}/quarnel-lint}
python3 "$root/scripts/tidy_cached.py" "$root" "$build" "$tidy_cache" "$jobs" -- "${tidy_args[@]}" -- "${units[@]}" \
  >"$out/tidy" 2>"$out/err" || true
grep -h 'units answered from' "$out/err" || true
if grep -q 'error:' "$out/tidy" "$out/err"; then
  grep -h 'error:' "$out/tidy" "$out/err" | sort -u
  echo "lint: clang-tidy could not read some sources"
  status=1
fi
if grep -q 'warning:' "$out/tidy"; then
  grep -h 'warning:' "$out/tidy" | sed "s|^$root/||" | sort -u
  echo "lint: $(grep -h 'warning:' "$out/tidy" | sort -u | wc -l) naming violations (rules: .clang-tidy, docs/design.md)"
  status=1
fi
exit $status
