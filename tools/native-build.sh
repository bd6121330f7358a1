#!/usr/bin/env bash
# The native build (build/), configured as the native stage of tools/test.sh
# configures it, and built under a lock: the asan, tsan and windows stages run
# its end-to-end harness (build/tests/gp_e2e) against their own builds of the
# manager, and may ask for it while the native stage is building it.
#
#   bash tools/native-build.sh [TARGET...]   everything, or the targets named
set -euo pipefail
cd "$(dirname "$0")/.."
targets=()
for target in "$@"; do targets+=(--target "$target"); done
mkdir -p build-logs
exec 9>build-logs/native-build.lock
flock 9
cmake -S . -B build -DGP_WERROR=ON -DBUILD_TESTING=ON
cmake --build build -j "$(nproc)" "${targets[@]}"
