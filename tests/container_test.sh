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
files=$(cd "$work/layer" && find . -not -type d | sort)
[ "$files" = ./usr/bin/tolvenk-gp ] || fail "the layer holds:"$'\n'"$files"
if LC_ALL=C readelf -l "$work/layer/usr/bin/tolvenk-gp" | grep -q INTERP; then
  fail "the image's tolvenk-gp is not static"
fi
version=$("$work/layer/usr/bin/tolvenk-gp" -version)
[ "$version" = "Tolvenk GP 0.1.0" ] || fail "-version printed: $version"
echo "image: one layer, /usr/bin/tolvenk-gp alone, entry point set; -version: $version"
