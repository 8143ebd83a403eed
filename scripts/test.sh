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

configure() {  # name, build type, sanitizer, extra cmake args
  # shellcheck disable=SC2086
  cmake -S . -B "build/$1" -G Ninja -DCMAKE_BUILD_TYPE="$2" \
    -DMERROWICK_SANITIZE="$3" -DMERROWICK_WERROR=$werror $4 >/dev/null
}

build() {  # name
  if [ "$1" = tsan ]; then
    cmake --build "build/$1" --target merrowick_mt_tests -- -j"$jobs"
  else
    cmake --build "build/$1" -- -j"$jobs"
  fi
}

run_tests() {  # name, what the build took, ctest args
  local name=$1 build_time=$2 ctest_args=$3 t1 t2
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
  timings+=("$name: build $build_time, tests $((t2 - t1))s, $cases test cases passed")
  echo "== ${timings[-1]}"
  [ "$status" -eq 0 ] || { summary; exit "$status"; }
}

# The three passes' build types, sanitizers, extra cmake arguments and ctest arguments.
configure_pass() {
  case "$1" in
    asan) configure asan Debug "address,undefined" "$MERROWICK_SANITIZER_CMAKE_ARGS" ;;
    tsan) configure tsan Debug "thread" "-DMERROWICK_ONLY_MT_TESTS=ON $MERROWICK_SANITIZER_CMAKE_ARGS" ;;
    # What users run: the build type and flags of scripts/build.sh, with the tests.
    release) configure release Release "" "-DMERROWICK_TESTS=ON" ;;
  esac
}
ctest_args() { [ "$1" = tsan ] && echo "-L concurrency" || true; }

run_pass() {  # name: configure, build, then test
  local t0
  t0=$(now)
  configure_pass "$1"
  build "$1"
  run_tests "$1" "$(( $(now) - t0 ))s" "$(ctest_args "$1")"
}

if [ -d tests/db ] || [ -d tests/dml ] || [ -d tests/migration ]; then
  start_test_postgres
fi

start=$(now)
case "$mode" in
  all)
    # Most tests spend their time waiting for a server, a process or a peer, which leaves cores
    # idle; the second and third passes' builds use them while the first pass's tests run, at
    # the lowest priority so that the tests get the cores whenever they need them. Every test
    # waits for the states it asserts, never for a time, so the busier machine changes no
    # outcome.
    t0=$(now)
    configure_pass asan
    build asan
    asan_build=$(( $(now) - t0 ))
    overlap_log=build/overlapped-builds.log
    # A process group of its own, so that an early end stops the whole build.
    set -m
    (
      renice -n 19 -p "$BASHPID" >/dev/null
      for pass in tsan release; do
        b0=$(now)
        configure_pass "$pass"
        build "$pass"
        echo "$(( $(now) - b0 ))" >"build/$pass/.build-seconds"
      done
    ) >"$overlap_log" 2>&1 &
    overlapped=$!
    set +m
    trap 'kill -- -"$overlapped" 2>/dev/null || true; stop_test_postgres' EXIT
    run_tests asan "${asan_build}s" ""
    if ! wait "$overlapped"; then
      cat "$overlap_log"
      echo "the ThreadSanitizer or the optimized build failed"
      exit 1
    fi
    for pass in tsan release; do
      run_tests "$pass" "$(cat "build/$pass/.build-seconds")s beside the asan tests" "$(ctest_args "$pass")"
    done
    ;;
  asan|tsan|release) run_pass "$mode" ;;
  *) echo "usage: scripts/test.sh [all|asan|tsan|release]"; exit 2 ;;
esac
timings+=("total: $(( $(now) - start ))s")
summary
