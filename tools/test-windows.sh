#!/usr/bin/env bash
# The Windows stage: cross-builds gp.exe and the unit tests with mingw-w64 into
# build-win/, runs the unit tests under Wine and the end-to-end tests against
# gp.exe under Wine with Z:\ paths (the harness is the native build's), and
# packs the release zip. Headless; needs the packages of
# tools/packages.txt.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
started=$(date +%s)

# A prefix of our own, made fresh, so that nothing of an earlier run or of the
# user's ~/.wine takes part; quiet, and without the .NET and Gecko installers.
export WINEPREFIX="$PWD/build-win/wineprefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
export LANG=C.UTF-8
unset DISPLAY WAYLAND_DISPLAY

stop_wine() { wineserver -k >/dev/null 2>&1 || true; }
stage() { echo "== Windows: $1 (at $(($(date +%s) - started)) s)"; }
trap stop_wine EXIT

stage "Wine prefix"
mkdir -p build-win
stop_wine
rm -rf "$WINEPREFIX"
mkdir -p "$WINEPREFIX"
# Started first and detached from our output: otherwise the helper processes
# that the first Wine call leaves running hold its output pipe open, and
# whoever reads it (ctest, the test discovery) waits for ever.
wineserver -p </dev/null >/dev/null 2>&1
wineboot -i </dev/null >/dev/null 2>&1

stage "cross build"
# The end-to-end cases run the native build's harness against gp.exe under
# Wine, with Z:\ paths; in ctest they carry the prefix "wine.".
cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DGP_WERROR=ON \
  -DBUILD_TESTING=ON -DGP_TESTS_AS_ONE_UNIT=ON -DGP_E2E_HARNESS="$PWD/build/tests/gp_e2e"
cmake --build build-win -j "$jobs"
bash tools/native-build.sh gp_e2e >/dev/null

stage "unit and end-to-end tests under Wine"
ctest --test-dir build-win -j "$jobs" --output-on-failure --timeout 300

stage "release zip"
(cd build-win && cpack -G ZIP >/dev/null)
zip=$(ls build-win/tolvenk-gp-*-win64.zip)
contents=$(cmake -E tar tf "$zip")
echo "$contents"
for name in gp.exe README.md LEIAME.md LICENSE CHANGELOG.md; do
  grep -q "/$name\$" <<<"$contents" || { echo "$zip lacks $name" >&2; exit 1; }
done
# The documents in Windows line ends: every line ends in CR LF.
rm -rf build-win/unzipped && mkdir build-win/unzipped
(cd build-win/unzipped && cmake -E tar xf "../../$zip")
for doc in build-win/unzipped/*/{README.md,LEIAME.md,LICENSE,CHANGELOG.md}; do
  if grep -q $'[^\r]$\|^$' "$doc"; then
    echo "$doc has a line without CR LF" >&2
    exit 1
  fi
done

stop_wine
echo "== Windows stage: $(($(date +%s) - started)) s in all"
