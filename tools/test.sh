#!/usr/bin/env bash
# shellcheck disable=SC2317 # the stages are functions called by name
# Builds the manager and runs its tests, stage by stage. Each stage prints its
# duration; a stage that fails does not stop the others, and the command ends
# with one line per stage (passed or failed, seconds) and fails if any failed.
#
#   bash tools/test.sh            every stage, as CI runs it
#   bash tools/test.sh native     the native build, unit and end-to-end tests
#   bash tools/test.sh STAGE...   the stages named, of: native asan tsan fuzz tidy windows
#
# Stages that run beside others (see below) write to build-logs/NAME.log, which
# is printed when the stage fails. Installs the Debian packages the
# stages need when they are missing (as root).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
all="native asan tsan fuzz tidy windows"
stages=${*:-$all}
for stage in $stages; do
  case " $all " in
    *" $stage "*) ;;
    *)
      echo "unknown stage: $stage (stages: $all)" >&2
      exit 2
      ;;
  esac
done

# shellcheck disable=SC2046 # one package a word
bash tools/install-packages.sh $(grep -v '^$' tools/packages.txt)

# Each stage is a function of its name, called by run().
# The tests mostly wait (the debounce, the terminal's delays, the sales run in
# parallel): twice as many at once as there are cores halved the native
# stage's test time, 36 s to 19 s.
tests_at_once=$((2 * jobs))
export tests_at_once
native() {
  bash tools/native-build.sh
  ctest --test-dir build -j "$tests_at_once" --output-on-failure --timeout 120
}
asan() { GP_HARDENING=asan bash tools/test-hardening.sh; }
tsan() { GP_HARDENING=tsan bash tools/test-hardening.sh; }
fuzz() { GP_HARDENING=fuzz bash tools/test-hardening.sh; }
tidy() { GP_HARDENING=tidy bash tools/test-hardening.sh; }
windows() { bash tools/test-windows.sh; }

logs=build-logs
mkdir -p "$logs"
rm -f "$logs"/*.log "$logs"/*.result "$logs"/*.times "$logs"/queue*

# Processor seconds of the shell's children so far, from `times` written to
# the file `$1` (`times` itself, as it must not run in a subshell of its own).
cpu_seconds() {
  awk 'NR == 2 {
    split($1, u, /[ms]/); split($2, s, /[ms]/)
    printf "%d\n", u[1] * 60 + u[2] + s[1] * 60 + s[2]
  }' "$1"
}

# Runs one stage in a subshell of its own, so that its first failing command
# ends it and nothing else; records "NAME passed|failed SECONDS CPU-SECONDS".
run() {
  local name=$1 t0 rc result
  t0=$(date +%s)
  set +e
  (
    set -e
    # Expanded now: a stage that fails leaves run()'s locals behind before the
    # trap runs.
    # shellcheck disable=SC2064
    trap "times >'$logs/$name.times'" EXIT
    "$name"
  )
  rc=$?
  set -e
  result=passed
  ((rc == 0)) || result=failed
  echo "$name $result $(($(date +%s) - t0)) $(cpu_seconds "$logs/$name.times" 2>/dev/null || echo 0)" \
    >"$logs/$name.result"
}

# Those of the stages given that were asked for, in the order given.
picked() {
  local stage out=()
  for stage in "$@"; do
    case " $stages " in *" $stage "*) out+=("$stage") ;; esac
  done
  echo "${out[*]}"
}

# The next stage of the queue, taken under a lock; fails when none is left.
take() {
  (
    flock 8
    read -r stage <"$logs/queue" || exit 1
    sed -i 1d "$logs/queue"
    echo "$stage"
  ) 8>"$logs/queue.lock"
}

# Takes stages until none is left, each writing to $logs/NAME.log.
worker() {
  local stage result seconds cpu
  while stage=$(take); do
    echo "== $stage: started (log in $logs/$stage.log)"
    run "$stage" >"$logs/$stage.log" 2>&1
    read -r _ result seconds cpu <"$logs/$stage.result"
    echo "== $stage: $result in $seconds s ($cpu s of processor time)"
  done
}

# Two workers for two cores take the stages as each becomes free, the longest
# first so that they end together: the builds compute while the end-to-end
# tests mostly wait (the debounce, the terminal's delays). The native stage
# comes first, as the others run its end-to-end harness (they build it
# themselves if need be). One stage, or GP_TEST_OVERLAP=0, runs in the
# foreground, one stage at a time.
order=$(picked native windows tidy tsan asan fuzz)
started=$(date +%s)
# The machine's busy and idle ticks, to say at the end how busy it was.
busy_idle() { awk '/^cpu / { print $2 + $3 + $4 + $7 + $8, $5 + $6 }' /proc/stat; }
read -r busy0 idle0 < <(busy_idle)
if [ "$(wc -w <<<"$order")" -gt 1 ] && [ "${GP_TEST_OVERLAP:-1}" != 0 ]; then
  tr ' ' '\n' <<<"$order" >"$logs/queue"
  worker &
  first=$!
  worker &
  second=$!
  wait "$first" "$second" || true
else
  for stage in $order; do
    echo "== $stage"
    run "$stage"
    read -r _ result seconds cpu <"$logs/$stage.result"
    echo "== $stage: $result in $seconds s ($cpu s of processor time)"
  done
fi

# The logs of the stages that failed, then the summary.
failed=0
summary=()
for stage in $all; do
  case " $stages " in *" $stage "*) ;; *) continue ;; esac
  result=failed seconds=0 cpu=0
  [ -f "$logs/$stage.result" ] && read -r _ result seconds cpu <"$logs/$stage.result"
  [ "$result" = passed ] || failed=1
  if [ "$result" != passed ] && [ -f "$logs/$stage.log" ]; then
    echo "---- $logs/$stage.log"
    cat "$logs/$stage.log"
    echo "---- end of $logs/$stage.log"
  fi
  summary+=("$(printf '%-8s %-7s %4d s  %4d s of processor time' "$stage" "$result" "$seconds" "$cpu")")
done
read -r busy1 idle1 < <(busy_idle)
echo "== summary: $(($(date +%s) - started)) s in all, the processors busy" \
  "$((100 * (busy1 - busy0) / (busy1 - busy0 + idle1 - idle0 + 1)))% of the time"
printf '%s\n' "${summary[@]}"
exit "$failed"
