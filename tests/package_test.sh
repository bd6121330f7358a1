#!/usr/bin/env bash
# The .deb as a user gets it: packs the build directory given with cpack,
# installs the package into a scratch root with dpkg, runs `tolvenk-gp
# -version` and `--version` from there (the static binary needs nothing of
# the root), and removes the package again, which must leave none of its files
# behind. The package claims no name of another Debian package's (pari-gp has
# /usr/bin/gp).
#
#   bash tests/package_test.sh BUILD_DIR
set -euo pipefail
build=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "package test: $*" >&2
  exit 1
}

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack failed"; }
deb=$(ls "$work"/out/tolvenk-gp_*.deb)
echo "packed $(basename "$deb")"

# Exactly the manager and its user documents.
contents=$(dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ { print $NF }' | sort)
expected=$(printf '%s\n' ./usr/bin/tolvenk-gp \
  ./usr/share/doc/tolvenk-gp/{CHANGELOG.md,LEIAME.md,LICENSE,README.md,copyright} \
  ./usr/share/man/man1/tolvenk-gp.1.gz | sort)
[ "$contents" = "$expected" ] || fail "unexpected contents:"$'\n'"$contents"
[ -z "$(dpkg-deb --field "$deb" Depends)" ] || fail "depends on something"
# The long description says more than the summary, which is its first line.
description=$(dpkg-deb --field "$deb" Description)
summary=$(head -1 <<<"$description")
if tail -n +2 <<<"$description" | grep -qF "$summary"; then fail "the description repeats the summary"; fi

# A root of its own for dpkg: its database, and directories to install into.
root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
dpkg=(dpkg --root="$root" --force-not-root --force-script-chrootless --log=/dev/null)
"${dpkg[@]}" --install "$deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "install failed"; }
gp=$root/usr/bin/tolvenk-gp
[ -x "$gp" ] || fail "no /usr/bin/tolvenk-gp"
if LC_ALL=C readelf -l "$gp" | grep -q INTERP; then fail "/usr/bin/tolvenk-gp is not static"; fi

for option in -version --version; do
  set +e
  "$gp" "$option" >"$work/out.txt" 2>"$work/err.txt"
  status=$?
  set -e
  [ "$status" = 0 ] || fail "tolvenk-gp $option: status $status"
  line=$(cat "$work/out.txt")
  [[ "$line" =~ ^Tolvenk\ GP\ 0\.1\.0\ \(build\ (([0-9a-f]{7,}),\ ([0-9]{4})-([0-9]{2})-([0-9]{2})|sources)\)$ ]] ||
    fail "tolvenk-gp $option printed: $line"
  # The package's version names the same build, or is the release's own.
  version=$(dpkg-deb --field "$deb" Version)
  if [ -n "${BASH_REMATCH[2]}" ]; then
    snapshot="0.1.0+git${BASH_REMATCH[3]}${BASH_REMATCH[4]}${BASH_REMATCH[5]}.${BASH_REMATCH[2]}"
    [ "$version" = "$snapshot" ] || [ "$version" = 0.1.0 ] ||
      fail "package version $version, build $line"
  else
    [ "$version" = 0.1.0 ] || fail "package version $version, built from sources"
  fi
  [ "$(wc -l <"$work/out.txt")" = 1 ] || fail "tolvenk-gp $option: not one line"
  [ ! -s "$work/err.txt" ] || fail "tolvenk-gp $option wrote to standard error: $(cat "$work/err.txt")"
  echo "installed tolvenk-gp $option: $(cat "$work/out.txt")"
done

"${dpkg[@]}" --purge tolvenk-gp >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "removal failed"; }
left=$(find "$root" -not -type d -not -path "$root/var/lib/dpkg/*")
[ -z "$left" ] || fail "left after removal: $left"
echo "removed cleanly"
