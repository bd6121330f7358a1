#!/usr/bin/env bash
# The hardening stage: the whole test suite (unit and end to end) under the
# address and undefined behaviour sanitizers (build-asan/) and under the
# thread sanitizer (build-tsan/), a short run of each fuzz target from the
# corpus kept in fuzz/corpus/ (build-fuzz/), then clang-tidy and cppcheck
# (build-tidy/). A sanitizer report, a fuzzer finding or a static-check
# finding fails the stage.
#
#   GP_FUZZ_SECONDS  time per fuzz target (default 15: a smoke run)
#   GP_HARDENING     the parts to run (default "asan tsan fuzz tidy")
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
fuzz_seconds=${GP_FUZZ_SECONDS:-15}
parts=${GP_HARDENING:-asan tsan fuzz tidy}
started=$(date +%s)

# A report stops the process at once with a status of its own (86). The unit
# tests then fail on that status; the end-to-end harness also finds the
# report in the manager's standard error and fails the test that started it.
export ASAN_OPTIONS=halt_on_error=1:abort_on_error=0:exitcode=86:detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1:strict_string_checks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:exitcode=86
export TSAN_OPTIONS=halt_on_error=1:exitcode=86:second_deadlock_stack=1

clang=(-DCMAKE_CXX_COMPILER=clang++)

elapsed() { echo "$(($(date +%s) - $1)) s"; }

# name, sanitizers
sanitized_suite() {
  local t0
  t0=$(date +%s)
  echo "== hardening: tests under -fsanitize=$2 (build-$1)"
  # The end-to-end cases run the native build's harness against this build's
  # gp: what is under test is the manager, and the harness is built once.
  cmake -S . -B "build-$1" "${clang[@]}" -DGP_SANITIZE="$2" -DGP_WERROR=ON \
    -DBUILD_TESTING=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGP_TESTS_AS_ONE_UNIT=ON \
    -DGP_E2E_HARNESS="$PWD/build/tests/gp_e2e" >/dev/null
  cmake --build "build-$1" -j "$jobs"
  bash tools/native-build.sh gp_e2e >/dev/null
  ctest --test-dir "build-$1" -j "${tests_at_once:-$jobs}" --output-on-failure --timeout 120
  echo "== hardening: $1 done in $(elapsed "$t0")"
}

fuzz() {
  local t0 name work log execs dict
  t0=$(date +%s)
  echo "== hardening: fuzzing, ${fuzz_seconds} s per target (build-fuzz)"
  cmake -S . -B build-fuzz "${clang[@]}" -DGP_FUZZ=ON -DBUILD_TESTING=OFF -DGP_WERROR=ON \
    >/dev/null
  cmake --build build-fuzz -j "$jobs" --target fuzz
  mkdir -p build-fuzz/artifacts
  for name in kv_reader codepage options; do
    # New inputs go to the first directory; the checked-in seeds stay as they are.
    work=build-fuzz/corpus/$name
    log=build-fuzz/fuzz_$name.log
    dict=()
    [ -f "fuzz/$name.dict" ] && dict=(-dict="fuzz/$name.dict")
    mkdir -p "$work"
    if ! "build-fuzz/fuzz/fuzz_$name" "$work" "fuzz/corpus/$name" "${dict[@]}" \
      -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="build-fuzz/artifacts/$name-" >"$log" 2>&1; then
      tail -n 80 "$log"
      echo "fuzz_$name failed (log above); a failing input is kept in build-fuzz/artifacts/" >&2
      exit 1
    fi
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "fuzz_$name: $execs executions, corpus of $(find "$work" -type f | wc -l) inputs"
  done
  echo "== hardening: fuzzing done in $(elapsed "$t0")"
}

static_checks() {
  local t0 files own units
  t0=$(date +%s)
  echo "== hardening: clang-tidy and cppcheck (build-tidy)"
  # Nothing is compiled here: without the precompiled headers that the
  # compile commands would name. Each test program is read as one unit that
  # includes its sources (tests/CMakeLists.txt says why).
  cmake -S . -B build-tidy "${clang[@]}" -DGP_FUZZ=ON -DBUILD_TESTING=ON \
    -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
    -DGP_TESTS_AS_ONE_UNIT=ON >/dev/null
  # Every source of the manager, its tests and fuzz targets that this
  # platform compiles, once; nothing of other projects.
  own="^$PWD/(gp|tests|fuzz)/|^$PWD/build-tidy/tests/CMakeFiles/[^/]*/Unity/"
  units=$(sed -n 's/^ *"file": "\(.*\)",\{0,1\}$/\1/p' build-tidy/compile_commands.json |
    grep -E "$own" | sort -u)
  # cppcheck reads the sources themselves, the tests' included by their units.
  files=$(for unit in $units; do
    case $unit in
      */Unity/*) sed -n 's/^#include "\(.*\)"$/\1/p' "$unit" ;;
      *) echo "$unit" ;;
    esac
  done | sort -u)
  if ! run-clang-tidy -p build-tidy -j "$jobs" -quiet "$own" >build-tidy/clang-tidy.log 2>&1; then
    grep -E -A3 '(warning|error):' build-tidy/clang-tidy.log || cat build-tidy/clang-tidy.log
    echo "clang-tidy found problems" >&2
    exit 1
  fi
  echo "clang-tidy: $(wc -l <<<"$files") files clean, read as $(wc -l <<<"$units") units"
  # Left out: advice to use <algorithm> (taste), and unused struct members
  # (it misses the members that generic lambdas read in the tests).
  # shellcheck disable=SC2086 # one file per word
  cppcheck --std=c++17 --language=c++ --library=googletest --library=posix \
    --enable=warning,style,performance,portability --inline-suppr -q -j "$jobs" -I gp \
    --suppress=missingIncludeSystem --suppress=useStlAlgorithm --suppress=unusedStructMember \
    --error-exitcode=1 $files
  echo "cppcheck: clean"
  echo "== hardening: static checks done in $(elapsed "$t0")"
}

for part in $parts; do
  case $part in
    asan) sanitized_suite asan address,undefined ;;
    tsan) sanitized_suite tsan thread ;;
    fuzz) fuzz ;;
    tidy) static_checks ;;
    *)
      echo "unknown part: $part" >&2
      exit 2
      ;;
  esac
done
echo "== hardening stage: $(elapsed "$started")"
