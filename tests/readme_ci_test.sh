#!/usr/bin/env bash
# README's "In CI" lines, run as written: the shell block is taken from
# README.md itself, the manager built here stands for the installed one, and
# the placeholder for the point of sale's tests becomes a small client. A
# clean client (every approval confirmed) passes the gate; a careless one (a
# sale left without its CNF) fails it, and the JUnit report says which.
#
#   bash tests/readme_ci_test.sh BINARY README
set -euo pipefail
gp=$(realpath "$1")
readme=$(realpath "$2")
command -v xmllint >/dev/null || { echo "xmllint missing: apt-get install libxml2-utils" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "README CI test: $*" >&2
  exit 1
}

# The command as installed.
mkdir "$work/bin"
ln -s "$gp" "$work/bin/tolvenk-gp"

# The first shell block of the section, without its install line.
awk '/^## In CI/ { section = 1; next }
     /^## / { section = 0 }
     section && /^```sh$/ && !done { block = 1; next }
     block && /^```$/ { block = 0; done = 1; next }
     block' "$readme" >"$work/block.sh"
grep -q 'tolvenk-gp -verify' "$work/block.sh" || fail "no -verify in README's CI block"
placeholder="# ... the point of sale's tests"
grep -q "^$placeholder" "$work/block.sh" || fail "no placeholder for the tests in README's CI block"
grep -q '^sudo apt-get install' "$work/block.sh" || fail "no install line in README's CI block"

# A client as a point of sale writes one: each request under a temporary name
# renamed into place; each reply read, then removed; every approval confirmed
# unless told to be careless.
cat >"$work/client.sh" <<'EOF'
set -eu
req=$1 resp=$2 careless=$3
send() {  # the record's lines
  printf '%s\r\n' "$@" '999-999 = 0' >"$req/intpos.tmp"
  mv "$req/intpos.tmp" "$req/intpos.001"
}
await() {  # FILE ID: waits (up to 10 s) for FILE to answer ID, then reads and removes it
  timeout 10 sh -c "until grep -qs '^001-000 = $2' '$resp/$1'; do sleep 0.02; done" ||
    { echo "client: no $1 for $2" >&2; exit 1; }
  tr -d '\r' <"$resp/$1" >"$resp/../reply.txt"
  rm "$resp/$1"
}
field() { sed -n "s/^$1 = //p" "$resp/../reply.txt"; }
sale() {  # ID AMOUNT
  send '000-000 = ATV' "001-000 = $1-atv"
  await intpos.sts "$1-atv"
  send '000-000 = CRT' "001-000 = $1" "003-000 = $2" '004-000 = 0'
  await intpos.sts "$1"
  await intpos.001 "$1"
  [ "$(field 009-000)" = 0 ] || { echo "client: sale $1 not approved" >&2; exit 1; }
  if [ "$careless" = careless ] && [ "$1" = 2002 ]; then return; fi
  send '000-000 = CNF' "001-000 = $1-cnf" "010-000 = $(field 010-000)" \
    "012-000 = $(field 012-000)" "027-000 = $(field 027-000)"
  await intpos.sts "$1-cnf"
}
sale 2001 1500
sale 2002 2500
EOF

run() {  # CLIENT_MODE: runs the block in a directory of its own; its status
  local dir="$work/$1" status=0
  mkdir "$dir"
  sed "s|^$placeholder.*|bash '$work/client.sh' \"\$tef/REQ\" \"\$tef/RESP\" $1|; /^sudo apt-get install/d" \
    "$work/block.sh" >"$dir/ci.sh"
  (cd "$dir" && PATH="$work/bin:$PATH" bash -e ci.sh >out.txt 2>err.txt) || status=$?
  echo "$status"
}

status=$(run clean)
[ "$status" = 0 ] || { cat "$work/clean/out.txt" "$work/clean/err.txt"; fail "a clean client failed the gate ($status)"; }
grep -qx 'Resultado: OK' "$work/clean/out.txt" || fail "no OK verdict for a clean client"
xmllint --noout "$work/clean/report.xml" || fail "the clean run's report is not XML"
[ "$(xmllint --xpath 'count(//testcase)' "$work/clean/report.xml")" = 2 ] ||
  fail "the clean run's report has not its two sales"
[ "$(xmllint --xpath 'count(//failure)' "$work/clean/report.xml")" = 0 ] ||
  fail "the clean run's report has failures"

status=$(run careless)
[ "$status" = 1 ] || { cat "$work/careless/out.txt" "$work/careless/err.txt"; fail "a careless client passed the gate ($status)"; }
grep -q '^\[PENDENTE\] CRT id=2002 valor=2500' "$work/careless/out.txt" ||
  fail "the careless run's summary does not name the sale left pending"
xmllint --noout "$work/careless/report.xml" || fail "the careless run's report is not XML"
[ "$(xmllint --xpath 'count(//testcase[failure][contains(@name, "id=2002")])' \
  "$work/careless/report.xml")" = 1 ] || fail "the careless run's report does not fail sale 2002"
echo "README CI test: the clean client passes the gate, the careless one fails it"
