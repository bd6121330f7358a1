#!/usr/bin/env bash
# Builds the container image of packaging/Containerfile around a static
# tolvenk-gp and saves it as an OCI archive, with the first container engine
# found: podman, buildah, or docker when its daemon answers. Exits 3 when
# there is none.
#
#   bash tools/container-image.sh BINARY ARCHIVE [TAG]
#
# GP_PODMAN_ROOT: a directory for podman's or buildah's image store, instead
# of the user's own (the tests leave nothing behind that way).
set -euo pipefail
cd "$(dirname "$0")/.."
binary=$1 archive=$2 tag=${3:-tolvenk-gp:latest}

store=()
if [ -n "${GP_PODMAN_ROOT:-}" ]; then
  store=(--root "$GP_PODMAN_ROOT/storage" --runroot "$GP_PODMAN_ROOT/run")
fi
context=$(mktemp -d)
trap 'rm -rf "$context"' EXIT
# The image's whole file system. The lock's parents: /run for root, /tmp
# (sticky, as on any system) for the other users.
mkdir -p "$context/rootfs/usr/bin" "$context/rootfs/run" "$context/rootfs/tmp"
chmod 0755 "$context/rootfs" "$context/rootfs/usr" "$context/rootfs/usr/bin" "$context/rootfs/run"
chmod 1777 "$context/rootfs/tmp"
cp "$binary" "$context/rootfs/usr/bin/tolvenk-gp"
chmod 0755 "$context/rootfs/usr/bin/tolvenk-gp"

if command -v podman >/dev/null; then
  podman "${store[@]}" build -q -f packaging/Containerfile -t "$tag" "$context" >/dev/null
  podman "${store[@]}" save --format oci-archive -o "$archive" "$tag"
elif command -v buildah >/dev/null; then
  buildah "${store[@]}" bud -q -f packaging/Containerfile -t "$tag" "$context" >/dev/null
  buildah "${store[@]}" push "$tag" "oci-archive:$archive:$tag"
elif command -v docker >/dev/null && docker info >/dev/null 2>&1; then
  docker build -q -f packaging/Containerfile -t "$tag" "$context" >/dev/null
  docker save -o "$archive" "$tag"
else
  echo "no container engine (podman, buildah or docker with its daemon)" >&2
  exit 3
fi
