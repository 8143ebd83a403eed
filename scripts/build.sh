#!/usr/bin/env bash
# Builds the merrowick tool (optimised, no sanitizers) into build/release.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
ensure_packages "${MERROWICK_BUILD_PACKAGES[@]}"
# The cache settings of scripts/test.sh, whose release pass compiles with these same flags.
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
export CCACHE_BASEDIR="$PWD"
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}"

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DMERROWICK_TESTS=OFF >/dev/null
cmake --build build/release
if [ -x build/release/tools/merrowick/merrowick ]; then
  echo "Built build/release/tools/merrowick/merrowick"
fi
