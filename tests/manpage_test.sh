#!/usr/bin/env bash
# The man page: it renders without a warning, and it documents exactly the
# options that `tolvenk-gp -h` lists, so that the two never drift apart.
#
#   bash tests/manpage_test.sh BINARY MANPAGE
set -euo pipefail
binary=$1 page=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "man page test: $*" >&2
  exit 1
}

MANWIDTH=80 LC_ALL=C.UTF-8 man --warnings -l "$page" >"$work/man.txt" 2>"$work/warnings.txt" ||
  fail "man failed: $(cat "$work/warnings.txt")"
[ ! -s "$work/warnings.txt" ] || fail "warnings:"$'\n'"$(cat "$work/warnings.txt")"
grep -q '^OPTIONS' "$work/man.txt" || fail "no OPTIONS section in the rendering"

# -h: "  -name [kind]" lines, and "  -h, -help".
"$binary" -h 2>"$work/help.txt" >/dev/null || fail "-h failed"
sed -n 's/^  \(-[a-z][a-z-]*\)\(, \(-[a-z]*\)\)\?\( .*\)\?$/\1\n\3/p' "$work/help.txt" |
  grep . | sort -u >"$work/help.names"
# The man page: the option each .TP's next line begins with (".B \-name", ".BR \-h ", \-help").
awk 'tp { print; tp = 0 } /^\.TP/ { tp = 1 }' "$page" | grep '^\.B[IR]\? \\-' |
  sed 's/\\-/-/g; s/"//g' | grep -o -- '-[a-z][a-z-]*' | sort -u >"$work/man.names"
[ "$(wc -l <"$work/help.names")" -ge 20 ] || fail "too few options read from -h: $(cat "$work/help.names")"
if ! diff -u "$work/help.names" "$work/man.names" >"$work/diff.txt"; then
  fail "options of -h (-) and of the man page (+) differ:"$'\n'"$(cat "$work/diff.txt")"
fi
echo "man page: no warnings; the $(wc -l <"$work/help.names") options of -h, no more, no fewer"
