#!/usr/bin/env bash
# The container image as tools/release.sh makes it. Its container cannot be
# run on every machine that builds it (a sandbox may deny crun's setrlimit),
# so the image is taken apart instead: one layer holding only the static
# tolvenk-gp, which runs from there, and the entry point that starts it.
# Skipped (status 77) without a container engine, and inside a chroot (as
# tools/fresh-machine.sh runs the tests), where the engine's storage cannot
# mount its layers.
#
#   bash tests/container_test.sh BINARY
set -euo pipefail
binary=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "container test: $*" >&2
  exit 1
}

if command -v ischroot >/dev/null && ischroot; then
  echo "container test: skipped in a chroot (the engine cannot mount its layers there)"
  exit 77
fi

set +e
GP_PODMAN_ROOT=$work/engine bash "$(dirname "$0")/../tools/container-image.sh" "$binary" \
  "$work/image.tar" tolvenk-gp:test 2>"$work/build.log"
status=$?
set -e
if [ "$status" = 3 ]; then
  cat "$work/build.log"
  exit 77
fi
[ "$status" = 0 ] || { cat "$work/build.log"; fail "image not built"; }
mkdir "$work/image"
tar -xf "$work/image.tar" -C "$work/image"

# index -> manifest -> config and layers, all by digest.
blob() { echo "$work/image/blobs/sha256/${1#sha256:}"; }
digests() { grep -o '"digest":"sha256:[0-9a-f]*"' "$1" | cut -d'"' -f4; }
manifest=$(blob "$(digests "$work/image/index.json" | head -1)")
mapfile -t parts < <(digests "$manifest")
config=$(blob "${parts[0]}")
layers=("${parts[@]:1}")
[ "${#layers[@]}" = 1 ] || fail "${#layers[@]} layers, not one"
grep -q '"Entrypoint":\["/usr/bin/tolvenk-gp"\]' "$config" || fail "entry point: $(cat "$config")"

mkdir "$work/layer"
tar -xf "$(blob "${layers[0]}")" -C "$work/layer"
layer=$work/layer
files=$(cd "$layer" && find . -not -type d | sort)
[ "$files" = ./usr/bin/tolvenk-gp ] || fail "the layer holds:"$'\n'"$files"
# The lock's parents: /run for root, /tmp for the other users.
[ "$(stat -c %a "$layer/run")" = 755 ] || fail "/run: mode $(stat -c %a "$layer/run")"
[ "$(stat -c %a "$layer/tmp")" = 1777 ] || fail "/tmp: mode $(stat -c %a "$layer/tmp")"
if LC_ALL=C readelf -l "$layer/usr/bin/tolvenk-gp" | grep -q INTERP; then
  fail "the image's tolvenk-gp is not static"
fi
version=$("$layer/usr/bin/tolvenk-gp" -version)
[[ "$version" = "Tolvenk GP 0.1.0"* ]] || fail "-version printed: $version"
echo "image: one layer, /usr/bin/tolvenk-gp, /run and /tmp, entry point set; -version: $version"

# The image's file system as a container has it (less /proc and /dev, which
# the engine mounts): the manager starts there and serves an ATV. Containers
# cannot run on every machine that builds the image; a chroot can, as root.
if [ "$(id -u)" != 0 ]; then
  echo "container test: not root, the image's root not served from"
  exit 0
fi
gp_pid=
trap '[ -z "$gp_pid" ] || kill "$gp_pid" 2>/dev/null; rm -rf "$work"' EXIT
serve() {  # USER DIR: as USER (root, or --user's uid:gid), on DIR/req and DIR/resp
  local status
  chroot --userspec="$1" "$layer" /usr/bin/tolvenk-gp -req "$2/req" -resp "$2/resp" -log 3 \
    >"$work/gp.log" 2>&1 &
  gp_pid=$!
  timeout 10 sh -c "until grep -q Monitorando '$work/gp.log'; do sleep 0.05; done" ||
    { cat "$work/gp.log"; fail "as $1: the manager did not start in the image's root"; }
  printf '000-000 = ATV\r\n001-000 = image\r\n999-999 = 0\r\n' >"$layer$2/req/req.tmp"
  mv "$layer$2/req/req.tmp" "$layer$2/req/intpos.001"
  timeout 10 sh -c "until grep -qs '^001-000 = image' '$layer$2/resp/intpos.sts'; do sleep 0.05; done" ||
    { cat "$work/gp.log"; fail "as $1: no status for the ATV in the image's root"; }
  kill "$gp_pid"
  status=0
  wait "$gp_pid" || status=$?
  gp_pid=
  [ "$status" = 0 ] || { cat "$work/gp.log"; fail "as $1: the manager ended with status $status"; }
  echo "the image's root as $1: the manager started and answered an ATV"
}
serve 0:0 /x
# Another user (podman run --user) on a volume of its own; its lock under /tmp.
mkdir "$layer/y"
chown 65534:65534 "$layer/y"
serve 65534:65534 /y
if [ ! -d "$layer/run/tolvenk-gp" ] || [ ! -d "$layer/tmp/tolvenk-gp-65534" ]; then
  fail "the locks are not where they belong: $(cd "$layer" && find run tmp)"
fi
