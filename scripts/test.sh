#!/usr/bin/env bash
# Builds and runs the tests.
#   scripts/test.sh         AddressSanitizer + UndefinedBehaviorSanitizer pass over all tests,
#                           then the ThreadSanitizer pass over the concurrency tests
#   scripts/test.sh asan    only the first pass
#   scripts/test.sh tsan    only the second pass
# Any sanitizer report, failing test or unexpected assertion report makes it exit non-zero.
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:-all}
source scripts/deps.sh
ensure_packages "${MERROWICK_BUILD_PACKAGES[@]}" "${MERROWICK_TEST_PACKAGES[@]}"
source scripts/postgres.sh

jobs=${MERROWICK_JOBS:-$(nproc)}
# Warnings fail the build everywhere, so what passes here passes in CI.
werror=${MERROWICK_WERROR:-ON}
export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1:strict_init_order=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
# Worktrees and clones at other paths share cache entries.
export CCACHE_BASEDIR="$PWD"

timings=()
passed_all=0
failed_all=0
summary() {
  printf '%s\n' "${timings[@]}"
  echo "tests: $passed_all passed, $failed_all failed"
}
now() { date +%s; }

run_pass() {  # name, sanitizer, extra cmake args, ctest args
  local name=$1 sanitize=$2 cmake_args=$3 ctest_args=$4 t0 t1 t2
  t0=$(now)
  cmake -S . -B "build/$name" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DMERROWICK_SANITIZE="$sanitize" -DMERROWICK_WERROR=$werror $cmake_args >/dev/null
  if [ "$name" = tsan ]; then
    cmake --build "build/$name" --target merrowick_mt_tests -- -j"$jobs"
  else
    cmake --build "build/$name" -- -j"$jobs"
  fi
  t1=$(now)
  local log="build/$name/ctest-summary.log" status=0
  # shellcheck disable=SC2086
  ctest --test-dir "build/$name" -j"$jobs" --output-on-failure --no-tests=ignore $ctest_args \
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
  [ "$status" -eq 0 ] || { summary; exit "$status"; }
  timings+=("$name: build $((t1 - t0))s, tests $((t2 - t1))s")
}

if [ -d tests/db ] || [ -d tests/dml ] || [ -d tests/migration ]; then
  start_test_postgres
fi

start=$(now)
case "$mode" in
  all|asan) run_pass asan "address,undefined" "" "" ;;&
  all|tsan) run_pass tsan "thread" "-DMERROWICK_ONLY_MT_TESTS=ON" "-L concurrency" ;;
  all|asan|tsan) ;;
  *) echo "usage: scripts/test.sh [all|asan|tsan]"; exit 2 ;;
esac
timings+=("total: $(( $(now) - start ))s")
summary
