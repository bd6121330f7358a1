#!/usr/bin/env bash
# Makes the release packages into dist/: the .deb and the .tar.gz for Linux
# (build-release/) and the zip for Windows (build-release-win/, cross-built
# with mingw-w64), each with a static manager (tolvenk-gp, gp.exe); the
# container image when a container engine can build it; and SHA256SUMS.
# Installs the Debian packages it needs when they are missing (as root).
#
#   bash tools/release.sh [--no-image]
#
# --no-image (or GP_RELEASE_IMAGE=0): no container image. An engine that
# cannot build (a chroot, a locked-down runner) is a warning: the packages
# are made without the image.
# GP_RELEASE_BUILD, GP_RELEASE_BUILD_WIN: configured and built directories to
# pack instead of fresh ones (both, or neither); GP_RELEASE_DIST: the output
# directory instead of dist/. The package tests use them.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
image=${GP_RELEASE_IMAGE:-1}
for arg in "$@"; do
  case $arg in
    --no-image) image=0 ;;
    *)
      echo "usage: bash tools/release.sh [--no-image]" >&2
      exit 2
      ;;
  esac
done
linux=${GP_RELEASE_BUILD:-}
win=${GP_RELEASE_BUILD_WIN:-}
if { [ -n "$linux" ] && [ -z "$win" ]; } || { [ -z "$linux" ] && [ -n "$win" ]; }; then
  echo "GP_RELEASE_BUILD and GP_RELEASE_BUILD_WIN go together" >&2
  exit 2
fi
dist=$(realpath -m "${GP_RELEASE_DIST:-dist}")
version=$(sed -n 's/^project(TolvenkGP VERSION \([^ ]*\).*/\1/p' CMakeLists.txt)

rm -rf "$dist"
mkdir -p "$dist"
if [ -z "$linux" ]; then
  # The journal's JSON library and Boost too: a release always has -journal and -web.
  bash tools/install-packages.sh build-essential cmake g++-mingw-w64-x86-64-posix \
    nlohmann-json3-dev libboost-dev
  # Fresh build directories: nothing of an earlier configuration in a release.
  linux=build-release win=build-release-win
  rm -rf "$linux" "$win"
  cmake -S . -B "$linux" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DGP_WERROR=ON \
    -DGP_REQUIRE_JOURNAL=ON -DGP_REQUIRE_WEB=ON
  cmake --build "$linux" -j "$jobs"
  cmake -S . -B "$win" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=Release \
    -DBUILD_TESTING=OFF -DGP_WERROR=ON -DGP_REQUIRE_JOURNAL=ON -DGP_REQUIRE_WEB=ON
  cmake --build "$win" -j "$jobs"
fi
cpack --config "$linux/CPackConfig.cmake" -G "DEB;TGZ" -B "$dist"
cpack --config "$win/CPackConfig.cmake" -G ZIP -B "$dist"
rm -rf "$dist/_CPack_Packages"

# The image last: whatever becomes of it, the packages are made.
archive=$dist/tolvenk-gp-$version-image.tar
if [ "$image" = 0 ]; then
  echo "no container image: skipped (--no-image or GP_RELEASE_IMAGE=0)"
else
  # The image holds the stripped binary, as the packages do.
  stripped=$(mktemp -d)
  trap 'rm -rf "$stripped"' EXIT
  strip -o "$stripped/tolvenk-gp" "$linux/tolvenk-gp"
  set +e
  bash tools/container-image.sh "$stripped/tolvenk-gp" "$archive" "tolvenk-gp:$version"
  status=$?
  set -e
  case $status in
    0) echo "container image: $archive" ;;
    3) echo "no container image: no container engine (podman, buildah or docker)" ;;
    *)
      rm -f "$archive"
      echo "warning: no container image: the container engine failed (status $status);" \
        "the other packages are made without it (--no-image skips the image)" >&2
      ;;
  esac
fi

(
  cd "$dist"
  files=(*.deb *.tar.gz *.zip)
  if [ -f "$archive" ]; then files+=("$(basename "$archive")"); fi
  sha256sum -- "${files[@]}" >SHA256SUMS
  sha256sum -c --quiet SHA256SUMS
)
echo "== release $version in $dist:"
(cd "$dist" && ls -l -- * && cat SHA256SUMS)
