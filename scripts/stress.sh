#!/usr/bin/env bash
# Repeats the concurrency tests to find races before CI meets them. Run on demand, never in CI.
#   scripts/stress.sh [N] [REGEX]
# Every concurrency test (CTest label "concurrency") runs N times (default 5), each run a
# process of its own as CTest starts it, under ThreadSanitizer and then in the optimized build,
# pinned to two cores as CI machines may have them. REGEX narrows the run to matching tests (give
# a higher N for one test). The first failing test is printed and the script exits non-zero.
set -euo pipefail
cd "$(dirname "$0")/.."
count=${1:-5}
filter=${2:-}
source scripts/deps.sh
ensure_packages "${MERROWICK_BUILD_PACKAGES[@]}" "${MERROWICK_TEST_PACKAGES[@]}"
source scripts/postgres.sh
start_test_postgres

jobs=${MERROWICK_JOBS:-$(nproc)}
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
export CCACHE_BASEDIR="$PWD"
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}"
cores=${MERROWICK_STRESS_CORES:-0,1}

stress() {  # name, build type, sanitizer, extra cmake args
  local name=$1 t0 status=0 log
  # shellcheck disable=SC2086
  cmake -S . -B "build/$name" -G Ninja -DCMAKE_BUILD_TYPE="$2" -DMERROWICK_SANITIZE="$3" $4 \
    >/dev/null
  cmake --build "build/$name" --target merrowick_mt_tests -- -j"$jobs"
  log="build/$name/stress.log"
  local args=(-L concurrency --repeat "until-fail:$count" -j2 --output-on-failure)
  [ -n "$filter" ] && args+=(-R "$filter")
  t0=$(date +%s)
  taskset -c "$cores" ctest --test-dir "build/$name" "${args[@]}" >"$log" 2>&1 || status=$?
  echo "== stress $name: $(grep -E 'tests passed' "$log" | tail -n 1) in $(( $(date +%s) - t0 ))s"
  if [ "$status" -ne 0 ]; then
    echo "First failing test ($name):"
    sed -n '/The following tests FAILED:/,$p' "$log" | sed -n 2p
    echo "Full output: $log"
    exit 1
  fi
}

stress tsan Debug thread "-DMERROWICK_ONLY_MT_TESTS=ON $MERROWICK_SANITIZER_CMAKE_ARGS"
stress release Release "" "-DMERROWICK_TESTS=ON"
echo "stress: all concurrency tests passed $count times in both builds"
