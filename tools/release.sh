#!/usr/bin/env bash
# Makes the release packages into dist/: the .deb and the .tar.gz for Linux
# (build-release/) and the zip for Windows (build-release-win/, cross-built
# with mingw-w64), each with a static gp, and SHA256SUMS for the three.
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
  -DGP_REQUIRE_JOURNAL=ON
cmake --build build-release -j "$jobs"
(cd build-release && cpack -G "DEB;TGZ" -B "$PWD/../dist")
cmake -S . -B build-release-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
  -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DGP_WERROR=ON -DGP_REQUIRE_JOURNAL=ON
cmake --build build-release-win -j "$jobs"
(cd build-release-win && cpack -G ZIP -B "$PWD/../dist")
rm -rf dist/_CPack_Packages
(cd dist && sha256sum -- *.deb *.tar.gz *.zip >SHA256SUMS && sha256sum -c --quiet SHA256SUMS)
echo "== release $(sed -n 's/^project(TolvenkGP VERSION \([^ ]*\).*/\1/p' CMakeLists.txt) in dist/:"
(cd dist && ls -l -- *.deb *.tar.gz *.zip && cat SHA256SUMS)
