#!/usr/bin/env bash
# tools/release.sh where a container engine is installed but cannot build
# (a chroot, a locked-down runner): every package and SHA256SUMS are made all
# the same, with a warning; --no-image does not call the engine at all. The
# release packs this build directory for Linux and Windows alike: what is
# tested is the script, not the cross build.
#
#   bash tests/release_test.sh BUILD_DIR
set -euo pipefail
build=$(realpath "$1")
release=$(dirname "$0")/../tools/release.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "release test: $*" >&2
  exit 1
}

# A podman that fails as a chroot's does, and says it was called.
mkdir "$work/bin"
cat >"$work/bin/podman" <<FAKE
#!/bin/sh
echo "podman \$*" >>"$work/podman.calls"
echo "Error: mounting storage: operation not permitted" >&2
exit 125
FAKE
chmod +x "$work/bin/podman"

release() {
  set +e
  PATH=$work/bin:$PATH GP_RELEASE_BUILD=$build GP_RELEASE_BUILD_WIN=$build \
    GP_RELEASE_DIST=$work/dist bash "$release" "$@" >"$work/out.txt" 2>"$work/err.txt"
  status=$?
  set -e
  [ "$status" = 0 ] || { cat "$work/out.txt" "$work/err.txt"; fail "release $*: status $status"; }
}
packages() {
  local listed
  listed=$(cd "$work/dist" && awk '{ print $2 }' SHA256SUMS | sed 's/.*\(\.deb\|\.tar\.gz\|\.zip\|\.tar\)$/\1/' |
    sort | tr '\n' ' ')
  [ "$listed" = ".deb .tar.gz .zip " ] || fail "SHA256SUMS lists: $(cat "$work/dist/SHA256SUMS")"
  (cd "$work/dist" && sha256sum -c --quiet SHA256SUMS) || fail "SHA256SUMS does not check"
  [ -z "$(cd "$work/dist" && ls -- *.tar 2>/dev/null)" ] || fail "an image archive is left"
}

release
grep -q '^podman build' "$work/podman.calls" || fail "the engine was not tried"
grep -q 'warning: no container image' "$work/err.txt" || fail "no warning: $(cat "$work/err.txt")"
packages
echo "engine failing: every package, SHA256SUMS checks, a warning"

rm "$work/podman.calls"
release --no-image
[ ! -e "$work/podman.calls" ] || fail "--no-image called the engine: $(cat "$work/podman.calls")"
packages
GP_RELEASE_IMAGE=0 release
[ ! -e "$work/podman.calls" ] || fail "GP_RELEASE_IMAGE=0 called the engine"
packages
echo "--no-image, GP_RELEASE_IMAGE=0: the engine not called, every package"
