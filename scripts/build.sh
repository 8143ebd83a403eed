#!/usr/bin/env bash
# Builds the merrowick tool (optimised, no sanitizers) into build/release.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
ensure_packages "${MERROWICK_BUILD_PACKAGES[@]}"

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DMERROWICK_TESTS=OFF >/dev/null
cmake --build build/release
if [ -x build/release/tools/merrowick/merrowick ]; then
  echo "Built build/release/tools/merrowick/merrowick"
fi
