#!/usr/bin/env bash
# Follows README's quick start on a bare Debian 12 system: makes a minimal root
# with debootstrap, copies a clean clone of the current commit into it, and
# there, with chroot:
#   1. installs nothing but build-essential and cmake, runs README's run
#      command (build and start gp) in the background, sends the ATV of README
#      once gp watches its directory, checks the status it answers, stops gp;
#   2. runs README's test command, which installs what the tests need;
#   3. packs the .deb of that build, installs it with apt, runs README's CI
#      example against the installed gp, and removes the package again.
# Downloads a system (about 1 GB with the test packages); run it by hand, as
# root. It does not run in CI.
#
#   bash tools/fresh-machine.sh [ROOT]   ROOT defaults to /var/tmp/gp-fresh-root
#                                        and is made anew on every run
#   GP_FRESH_MIRROR   Debian mirror (default http://deb.debian.org/debian)
#   GP_FRESH_STAGES   stages given to the test command (default: none, i.e. all)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(realpath -m "${1:-/var/tmp/gp-fresh-root}")
mirror=${GP_FRESH_MIRROR:-http://deb.debian.org/debian}
stages=${GP_FRESH_STAGES:-}
started=$(date +%s)
step() { echo "== fresh machine: $1 (at $(($(date +%s) - started)) s)"; }

if [ "$(id -u)" -ne 0 ]; then
  echo "tools/fresh-machine.sh needs root (debootstrap, chroot, mounts)" >&2
  exit 1
fi
case $root in
  / | /usr | /var | /var/tmp | /tmp | "$PWD"*)
    echo "refusing $root as the root to make anew" >&2
    exit 2
    ;;
esac

# README's commands, as written there: the first code block of the quick start
# holds the run command and the test command, the second the ATV.
quick_start=$(sed -n '/^## Quick start/,/^## /p' README.md)
block() { awk -v n="$1" '/^```/ { fence++; next } fence == 2 * n - 1' <<<"$quick_start"; }
commands=$(block 1 | grep -v -e '^#' -e '^$')
run_command=$(sed -n 1p <<<"$commands")
test_command=$(sed -n 2p <<<"$commands")
atv_block=$(block 2)
# The .deb as built here: past the release's tag its version names the commit.
ci_example=$(sed -n '/^## In CI/,/^## /p' README.md | awk '/^```/ { fence++; next } fence == 1' |
  sed -e 's/^sudo //' -e 's|\./tolvenk-gp_[^ ]*_amd64\.deb|./tolvenk-gp_*_amd64.deb|')
atv_id=$(sed -n 's/.*001-000 = \([0-9A-Za-z_]*\)\\r.*/\1/p' <<<"$atv_block")
if [[ $run_command != cmake* || $test_command != *tools/test.sh* || -z $atv_id ||
  $ci_example != *"apt-get install -y ./"* ]]; then
  printf 'README quick start not understood:\n%s\n%s\n%s\n' "$run_command" "$test_command" \
    "$atv_block" >&2
  exit 1
fi
echo "run command:  $run_command"
echo "test command: $test_command $stages"

# Nothing may stay mounted under the root, least of all when it is removed:
# /dev is bound in there.
unmount_all() {
  local target
  for target in $(findmnt -rn -o TARGET | grep -F "$root/" | sort -r); do
    umount -l "$target" || true
  done
}
trap unmount_all EXIT
unmount_all
if findmnt -rn -o TARGET | grep -qF "$root/"; then
  echo "something is still mounted under $root; not removing it" >&2
  exit 1
fi
rm -rf --one-file-system "$root"

if ! command -v debootstrap >/dev/null; then
  step "installing debootstrap"
  apt-get update -q
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q debootstrap
fi
step "debootstrap bookworm into $root"
debootstrap --variant=minbase bookworm "$root" "$mirror" >"$root.debootstrap.log" 2>&1 || {
  tail -n 30 "$root.debootstrap.log"
  exit 1
}
security=${mirror%/debian}/debian-security
cat >"$root/etc/apt/sources.list" <<EOF
deb $mirror bookworm main
deb $mirror bookworm-updates main
deb $security bookworm-security main
EOF
cp /etc/resolv.conf "$root/etc/resolv.conf"
mount -t proc proc "$root/proc"
mount -t sysfs sysfs "$root/sys"
mount --rbind /dev "$root/dev"
mount --make-rslave "$root/dev"

commit=$(git rev-parse HEAD)
step "clean clone of $commit"
[ -z "$(git status --porcelain)" ] || echo "(uncommitted changes here are not part of it)"
mkdir -p "$root/src"
git clone -q "$PWD" "$root/src/tolvenk-gp"
git -C "$root/src/tolvenk-gp" checkout -q --detach "$commit"

# Runs in the new root, as root, with the environment of a fresh login.
in_root() {
  chroot "$root" /usr/bin/env -i HOME=/root TERM=dumb PATH=/usr/sbin:/usr/bin:/sbin:/bin \
    LANG=C.UTF-8 /bin/bash -c "set -euo pipefail; cd /src/tolvenk-gp; $1"
}

step "installing build-essential and cmake only"
in_root "apt-get update -q >/dev/null
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q build-essential cmake >/dev/null
  if dpkg -s libgtest-dev >/dev/null 2>&1; then echo 'GoogleTest is installed' >&2; exit 1; fi"

step "the run command, then the ATV"
cat >"$root/src/run-check.sh" <<'EOF'
# $1 the run command, $2 the ATV block, $3 the ATV's identifier
log=/src/run.log
setsid bash -c "$1" >"$log" 2>&1 &
pid=$!
stop() { kill -- -"$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; }
trap stop EXIT
# The build comes first: minutes on a slow machine.
deadline=$((SECONDS + 900))
until grep -q '^[0-9/]* [0-9:.]* Monitorando ' "$log"; do
  if ! kill -0 "$pid" 2>/dev/null || ((SECONDS > deadline)); then
    cat "$log"
    echo "the manager did not start watching" >&2
    exit 1
  fi
  sleep 1
done
status=$(timeout 20 bash -c "$2") || { cat "$log"; echo "no status for the ATV" >&2; exit 1; }
printf '%s\n' "$status"
expected=$(printf '000-000 = ATV\r\n001-000 = %s\r\n999-999 = 0\r' "$3")
if [ "$status" != "$expected" ]; then
  cat "$log"
  echo "unexpected status for the ATV" >&2
  exit 1
fi
grep -q "\[ATV\] id=$3" "$log" || { cat "$log"; echo "no [ATV] line in the log" >&2; exit 1; }
stop
trap - EXIT
echo "the manager answered the ATV and was stopped"
EOF
in_root "bash /src/run-check.sh $(printf '%q %q %q' "$run_command" "$atv_block" "$atv_id")"

step "the test command"
in_root "$test_command $stages"

step "the .deb: installed with apt, README's CI example, removed"
in_root "(cd build && cpack -G DEB -B /src/deb >/dev/null) && cd /src/deb
  apt-get install -y -q ./tolvenk-gp_*.deb >/dev/null
  test \"\$(command -v tolvenk-gp)\" = /usr/bin/tolvenk-gp
  tolvenk-gp -version
  cat >/src/ci-example.sh <<'CI'
$ci_example
CI
  bash -euo pipefail /src/ci-example.sh
  echo 'the CI example ran: tolvenk-gp served and was stopped'
  apt-get remove -y -q tolvenk-gp >/dev/null
  if dpkg -s tolvenk-gp >/dev/null 2>&1 || [ -e /usr/bin/tolvenk-gp ] || [ -e /usr/share/doc/tolvenk-gp ]; then
    echo 'tolvenk-gp is not removed cleanly' >&2; exit 1
  fi
  echo 'removed cleanly'"

step "passed: commit $commit, $(date -u '+%Y-%m-%d %H:%M UTC')"
