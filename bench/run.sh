#!/usr/bin/env bash
# Builds the manager and the benchmark, runs the whole benchmark once and
# writes its tables to build-bench/bench-report.md. Linux only.
#
#   bench/run.sh [gp-bench options]   e.g. bench/run.sh --requests 2000 --cold 200
#
# The full run takes about 17 minutes: most of it is the ten thousand requests
# sent before the second idle look, each of which waits out the 50 ms debounce.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build-bench

cmake -S . -B "$build" -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j2 >/dev/null
cmake -S bench -B "$build/bench" >/dev/null
cmake --build "$build/bench" -j2 >/dev/null

# The main pair runs on a RAM file system, where a reply's time is the
# responder's own; the second pair on disk.
ram=$(mktemp -d "$([ -d /dev/shm ] && echo /dev/shm || echo /tmp)/gp-bench.XXXXXX")
disk=$(mktemp -d /var/tmp/gp-bench.XXXXXX)
trap 'rm -rf "$ram" "$disk"' EXIT

report="$build/bench-report.md"
machine="$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'), $(nproc) CPUs,"
machine+=" $(free -g | awk '/^Mem:/ {print $2}') GB RAM, Linux $(uname -r),"
machine+=" $(. /etc/os-release && echo "$PRETTY_NAME"), $(c++ --version | head -1)"
echo "Machine: $machine"
before=$(cut -d' ' -f1-3 /proc/loadavg)

timeout 1800 "$build/bench/gp-bench" --gp "$build/gp" --baseline "$build/bench/gp-baseline" \
  --work "$ram" --disk "$disk" --markdown "$report.tmp" "$@"
{
  echo "Machine: $machine. Load average (1, 5, 15 min) before the run: $before;" \
    "after: $(cut -d' ' -f1-3 /proc/loadavg)."
  echo
  cat "$report.tmp"
} >"$report"
rm -f "$report.tmp"
echo "Report: $report"
