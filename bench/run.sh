#!/usr/bin/env bash
# Builds the manager and the benchmark, runs the whole benchmark once and
# writes its tables to build-bench/bench-report.md. Linux only.
#
#   bench/run.sh [gp-bench options]   e.g. bench/run.sh --requests 10000 --cold 1000
#   bench/run.sh --gp OTHER/gp        measures another build of the manager
#
# The default run takes about 8 minutes, most of it spent waiting out the
# 50 ms debounce of each request. The clone count needs strace; as root, the
# script installs it when it is missing (Debian and derivatives).
set -euo pipefail
cd "$(dirname "$0")/.."
build=build-bench

cmake -S . -B "$build" -DBUILD_TESTING=OFF -DGP_REQUIRE_JOURNAL=ON >/dev/null
cmake --build "$build" -j2 >/dev/null
cmake -S bench -B "$build/bench" >/dev/null
cmake --build "$build/bench" -j2 >/dev/null

if ! command -v strace >/dev/null && [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
  { apt-get update -qq && apt-get install -y -qq strace; } >/dev/null ||
    echo "strace could not be installed: no clone count"
fi

# The manager measured: this tree's, unless --gp names another (the last
# --gp given wins in gp-bench too).
gp="$build/tolvenk-gp"
args=("$@")
for ((i = 0; i + 1 < ${#args[@]}; i++)); do
  [ "${args[i]}" = --gp ] && gp="${args[i + 1]}"
done
what="$gp"
if commit=$(git -C "$(dirname "$gp")" log -1 --format='%h %s' 2>/dev/null); then
  what+=" (commit $commit)"
fi

# The main pair runs on a RAM file system, where a reply's time is the
# responder's own; the second pair on disk.
ram=$(mktemp -d "$([ -d /dev/shm ] && echo /dev/shm || echo /tmp)/gp-bench.XXXXXX")
disk=$(mktemp -d /var/tmp/gp-bench.XXXXXX)
trap 'rm -rf "$ram" "$disk"' EXIT

report="$build/bench-report.md"
machine="$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'), $(nproc) CPUs,"
machine+=" $(free -g | awk '/^Mem:/ {print $2}') GB RAM, Linux $(uname -r),"
machine+=" $(. /etc/os-release && echo "$PRETTY_NAME"), $(c++ --version | head -1)"
machine+="; /var/tmp is $(df -T /var/tmp | awk 'NR == 2 {print $2 " on " $1}')"
echo "Machine: $machine"
echo "Manager: $what"
before=$(cut -d' ' -f1-3 /proc/loadavg)

timeout 3600 "$build/bench/gp-bench" --gp "$build/tolvenk-gp" --baseline "$build/bench/gp-baseline" \
  --work "$ram" --disk "$disk" --markdown "$report.tmp" "$@"
# The certification plan played right, at the fast settings.
/usr/bin/python3 bench/plan.py "$build/tolvenk-gp" --markdown "$report.tmp"
{
  echo "Manager: $what."
  echo
  echo "Machine: $machine. Load average (1, 5, 15 min) before the run: $before;" \
    "after: $(cut -d' ' -f1-3 /proc/loadavg)."
  echo
  cat "$report.tmp"
} >"$report"
rm -f "$report.tmp"
echo "Report: $report"
