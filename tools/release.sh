#!/usr/bin/env bash
# Makes the release packages into dist/: the .deb and the .tar.gz for Linux
# (build-release/) and the zip for Windows (build-release-win/, cross-built
# with mingw-w64), each with a static manager (tolvenk-gp, gp.exe); the
# container image when a container engine is present; and SHA256SUMS.
# Installs the Debian packages it needs when they are missing (as root).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

# The journal's JSON library too: a release always has -journal.
bash tools/install-packages.sh build-essential cmake g++-mingw-w64-x86-64-posix nlohmann-json3-dev

# Fresh build directories: nothing of an earlier configuration in a release.
rm -rf build-release build-release-win dist
mkdir -p dist
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DGP_WERROR=ON \
  -DGP_REQUIRE_JOURNAL=ON -DGP_REQUIRE_WEB=ON
cmake --build build-release -j "$jobs"
(cd build-release && cpack -G "DEB;TGZ" -B "$PWD/../dist")
version=$(sed -n 's/^project(TolvenkGP VERSION \([^ ]*\).*/\1/p' CMakeLists.txt)
# The image holds the stripped binary, as the packages do.
stripped=$(mktemp -d)
trap 'rm -rf "$stripped"' EXIT
strip -o "$stripped/tolvenk-gp" build-release/tolvenk-gp
set +e
bash tools/container-image.sh "$stripped/tolvenk-gp" "dist/tolvenk-gp-$version-image.tar" \
  "tolvenk-gp:$version"
status=$?
set -e
case $status in
  0) echo "container image: dist/tolvenk-gp-$version-image.tar" ;;
  3) echo "no container image: no container engine (podman, buildah or docker)" ;;
  *) exit "$status" ;;
esac
cmake -S . -B build-release-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
  -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DGP_WERROR=ON -DGP_REQUIRE_JOURNAL=ON -DGP_REQUIRE_WEB=ON
cmake --build build-release-win -j "$jobs"
(cd build-release-win && cpack -G ZIP -B "$PWD/../dist")
rm -rf dist/_CPack_Packages
(cd dist && sha256sum -- *.deb *.tar.gz *.zip *.tar >SHA256SUMS 2>/dev/null ||
  sha256sum -- *.deb *.tar.gz *.zip >SHA256SUMS)
(cd dist && sha256sum -c --quiet SHA256SUMS)
echo "== release $version in dist/:"
(cd dist && ls -l -- * && cat SHA256SUMS)
