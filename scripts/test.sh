#!/usr/bin/env bash
# Builds and runs the tests.
#   scripts/test.sh          three passes: AddressSanitizer + UndefinedBehaviorSanitizer over all
#                            tests, ThreadSanitizer over the concurrency tests (both built with
#                            clang, see scripts/deps.sh), and the optimized
#                            build that users run (scripts/build.sh's flags, no sanitizers) over
#                            all tests
#   scripts/test.sh asan     only the first pass
#   scripts/test.sh tsan     only the second pass
#   scripts/test.sh release  only the third pass
# Any sanitizer report, failing test or unexpected assertion report makes it exit non-zero.
# Each pass prints its build and test time when it ends.
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:-all}
# docs/ARCHITECTURE.md names every folder of src/ and no other (about a second).
bash scripts/check_architecture.sh
source scripts/deps.sh
ensure_packages "${MERROWICK_BUILD_PACKAGES[@]}" "${MERROWICK_TEST_PACKAGES[@]}"
source scripts/postgres.sh

jobs=${MERROWICK_JOBS:-$(nproc)}
# Many tests spend most of their time waiting (for a server, a test peer, a bound shortened for
# the test) rather than computing, which leaves cores idle with one test per core. CTest runs half
# as many tests again as there are cores; every test waits for the states it asserts, never for
# a time, so a busier machine changes no outcome.
test_jobs=${MERROWICK_TEST_JOBS:-$(( jobs + (jobs + 1) / 2 ))}
# Warnings fail the build everywhere, so what passes here passes in CI.
werror=${MERROWICK_WERROR:-ON}
export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1:strict_init_order=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
# Worktrees and clones at other paths share cache entries.
export CCACHE_BASEDIR="$PWD"
# Every translation unit is compiled with a precompiled header through -include, which ccache
# caches only when told that the header's macros and the time macros need no checking (the
# header comes first and holds only standard headers; no source uses __DATE__ or __TIME__) and
# that the .gch written moments before a compile may be trusted by its contents. Without this
# nearly every compile bypasses the cache.
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}"

timings=()
passed_all=0
failed_all=0
summary() {
  printf '%s\n' "${timings[@]}"
  echo "tests: $passed_all passed, $failed_all failed"
}
now() { date +%s; }

run_pass() {  # name, build type, sanitizer, extra cmake args, ctest args
  local name=$1 build_type=$2 sanitize=$3 cmake_args=$4 ctest_args=$5 t0 t1 t2
  t0=$(now)
  # shellcheck disable=SC2086
  cmake -S . -B "build/$name" -G Ninja -DCMAKE_BUILD_TYPE="$build_type" \
    -DMERROWICK_SANITIZE="$sanitize" -DMERROWICK_WERROR=$werror $cmake_args >/dev/null
  if [ "$name" = tsan ]; then
    cmake --build "build/$name" --target merrowick_mt_tests -- -j"$jobs"
  else
    cmake --build "build/$name" -- -j"$jobs"
  fi
  t1=$(now)
  local log="build/$name/ctest-summary.log" status=0
  # shellcheck disable=SC2086
  ctest --test-dir "build/$name" -j"$test_jobs" --output-on-failure --no-tests=ignore $ctest_args \
    2>&1 | tee "$log" || status=$?
  t2=$(now)
  local line total failed
  line=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1 || true)
  if [ -n "$line" ]; then
    failed=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
    total=$(sed -E 's/.* failed out of ([0-9]+).*/\1/' <<<"$line")
    passed_all=$((passed_all + total - failed))
    failed_all=$((failed_all + failed))
  fi
  # A CTest test runs a group of test suites (or one long case); count the cases that passed too.
  local cases
  cases=$(grep -hoE '^\[  PASSED  \] [0-9]+ tests?' "build/$name/Testing/Temporary/LastTest.log" \
          2>/dev/null | awk '{s += $4} END {print s + 0}')
  timings+=("$name: build $((t1 - t0))s, tests $((t2 - t1))s, $cases test cases passed")
  echo "== ${timings[-1]}"
  [ "$status" -eq 0 ] || { summary; exit "$status"; }
}

if [ -d tests/db ] || [ -d tests/dml ] || [ -d tests/migration ]; then
  start_test_postgres
fi

start=$(now)
case "$mode" in
  all|asan) run_pass asan Debug "address,undefined" "$MERROWICK_SANITIZER_CMAKE_ARGS" "" ;;&
  all|tsan) run_pass tsan Debug "thread" "-DMERROWICK_ONLY_MT_TESTS=ON $MERROWICK_SANITIZER_CMAKE_ARGS" \
              "-L concurrency" ;;&
  # What users run: the build type and flags of scripts/build.sh, with the tests.
  all|release) run_pass release Release "" "-DMERROWICK_TESTS=ON" "" ;;&
  all|asan|tsan|release) ;;
  *) echo "usage: scripts/test.sh [all|asan|tsan|release]"; exit 2 ;;
esac
timings+=("total: $(( $(now) - start ))s")
summary
