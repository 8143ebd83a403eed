#!/usr/bin/env bash
# Builds the reply fuzz target with clang and libFuzzer and runs it. Run on demand, never in CI.
#   scripts/fuzz.sh [SECONDS] [JOBS] [-- libFuzzer options...]
# Builds build/fuzz (clang, AddressSanitizer and UndefinedBehaviorSanitizer, coverage for
# libFuzzer), writes the seed shapes to build/fuzz/seeds, and fuzzes for SECONDS (default 600)
# with JOBS forked workers (default 2) on the cores in MERROWICK_FUZZ_CORES (default 2,3). The
# corpus grows in build/fuzz/corpus; a reply that makes the reader hold more than its bound,
# crashes it or takes longer than 10 s is kept as build/fuzz/crash-* (or timeout-*), and the
# run goes on. A smaller constant
# of the bound (MERROWICK_FUZZ_CONSTANT, bytes) shows shapes that grow faster than the bound
# on small inputs.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
jobs=${2:-2}
shift $(( $# > 2 ? 2 : $# ))
[ "${1:-}" = "--" ] && shift
source scripts/deps.sh
ensure_packages "${MERROWICK_BUILD_PACKAGES[@]}" clang libclang-rt-dev 2>/dev/null ||
  ensure_packages "${MERROWICK_BUILD_PACKAGES[@]}" clang
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
export CCACHE_BASEDIR="$PWD"
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}"
cores=${MERROWICK_FUZZ_CORES:-2,3}

cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link \
  -DMERROWICK_SANITIZE=address,undefined -DMERROWICK_TESTS=OFF -DMERROWICK_FUZZ=ON >/dev/null
taskset -c "$cores" cmake --build build/fuzz --target reply_fuzz -- -j"$jobs"

python3 tools/fuzz/seeds.py build/fuzz/seeds
mkdir -p build/fuzz/corpus
export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1:allocator_may_return_null=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
cd build/fuzz
taskset -c "$cores" ./tools/fuzz/reply_fuzz corpus seeds -fork="$jobs" -ignore_crashes=1 \
  -ignore_timeouts=1 -ignore_ooms=1 -max_total_time="$seconds" -max_len=1048576 -timeout=10 \
  -rss_limit_mb=4096 -print_final_stats=1 "$@"
