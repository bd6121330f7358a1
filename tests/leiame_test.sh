#!/usr/bin/env bash
# LEIAME.md, the users' guide in Portuguese, kept with the program and with
# README: README links to it, its options table names exactly the options of
# `tolvenk-gp -h`, and each of its shell blocks is one of README's, command
# for command (comments, which it translates, aside), the quick start's first.
#
#   bash tests/leiame_test.sh BINARY README LEIAME
set -euo pipefail
binary=$1 readme=$2 leiame=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "LEIAME test: $*" >&2
  exit 1
}

grep -q '](LEIAME.md)' "$readme" || fail "README does not link to LEIAME.md"

# -h: "  -name [kind]" lines, and "  -h, -help".
"$binary" -h 2>"$work/help.txt" >/dev/null || fail "-h failed"
sed -n 's/^  \(-[a-z][a-z-]*\)\(, \(-[a-z]*\)\)\?\( .*\)\?$/\1\n\3/p' "$work/help.txt" |
  grep . | sort -u >"$work/help.names"
[ "$(wc -l <"$work/help.names")" -ge 20 ] || fail "too few options read from -h: $(cat "$work/help.names")"
# The first column of the table under "## Opções": "| `-name` |", "| `-h`, `-help` |".
awk '/^## Opções/ { section = 1; next } /^## / { section = 0 } section && /^\| `-/' "$leiame" |
  cut -d'|' -f2 | grep -o -- '`-[a-z][a-z-]*`' | tr -d '`' | sort -u >"$work/leiame.names"
if ! diff -u "$work/help.names" "$work/leiame.names" >"$work/diff.txt"; then
  fail "options of -h (-) and of LEIAME's table (+) differ:"$'\n'"$(cat "$work/diff.txt")"
fi

# Each ```sh block as a file of its commands: no comment lines, no trailing
# comments, no blank lines.
split_blocks() {  # FILE DIR
  mkdir "$2"
  awk -v dir="$2" '/^```sh$/ { n++; block = 1; next }
    block && /^```$/ { block = 0; next }
    block { line = $0; sub(/^[[:space:]]*#.*$/, "", line); sub(/[[:space:]]+# .*$/, "", line)
            if (line != "") print line > sprintf("%s/%03d", dir, n) }' "$1"
}
split_blocks "$readme" "$work/readme"
split_blocks "$leiame" "$work/leiame"
[ -s "$work/leiame/001" ] || fail "LEIAME has no shell block"
cmp -s "$work/readme/001" "$work/leiame/001" ||
  fail "LEIAME's quick start differs from README's:"$'\n'"$(diff "$work/readme/001" "$work/leiame/001")"
for block in "$work"/leiame/*; do
  found=0
  for theirs in "$work"/readme/*; do
    if cmp -s "$block" "$theirs"; then found=1; fi
  done
  [ "$found" = 1 ] || fail "a shell block of LEIAME is none of README's:"$'\n'"$(cat "$block")"
done
echo "LEIAME: the $(wc -l <"$work/help.names") options of -h, and $(ls "$work/leiame" | wc -l) shell blocks of README's"
