#!/usr/bin/env bash
# Builds the manager and runs every test. Each stage prints its own summary.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

echo "== native build and tests"
cmake -S . -B build -DGP_WERROR=ON
cmake --build build -j "$jobs"
ctest --test-dir build -j 8 --output-on-failure --timeout 120
