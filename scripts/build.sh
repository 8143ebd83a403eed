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
tool=build/release/tools/merrowick/merrowick
echo "Built $tool"

# A first run: the shipped sample (30 generated objects of four classes, an SQLite v2 file) is
# copied into a new file. Both files and the verbose log live in a temporary directory, since
# opening a source writes to it.
sample_dir=$(mktemp -d)
trap 'rm -rf "$sample_dir"' EXIT
gunzip -c scripts/sample/objects.db3.gz >"$sample_dir/sample.db3"
CORVANE_UPGRADE_LOG="$sample_dir" "$tool" copy "sqlite-v2://$sample_dir/sample.db3" \
  "sqlite-v2://$sample_dir/copy.db3"
