#!/usr/bin/env bash
# Builds the manager and runs every test. Each stage prints its own summary.
# Installs the Debian packages the stages need when they are missing (as root).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

missing=()
while read -r package; do
  [ -n "$package" ] || continue
  dpkg -s "$package" >/dev/null 2>&1 || missing+=("$package")
done < tools/packages.txt
if ((${#missing[@]})); then
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages; install them with: sudo apt-get install -y ${missing[*]}" >&2
    exit 1
  fi
  apt-get update -q
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}"
fi

echo "== native build and tests"
cmake -S . -B build -DGP_WERROR=ON -DBUILD_TESTING=ON
cmake --build build -j "$jobs"
ctest --test-dir build -j 8 --output-on-failure --timeout 120

if [ -f tools/test-hardening.sh ]; then bash tools/test-hardening.sh; fi
if [ -f tools/test-windows.sh ]; then bash tools/test-windows.sh; fi
