#!/usr/bin/env bash
# `tolvenk-gp -verify` as a CI job runs it: the real binary on small journals,
# its exit status and summary, and its JUnit report read by a real XML parser
# (xmllint, Debian's libxml2-utils).
#
#   bash tests/verify_junit_test.sh BINARY
set -euo pipefail
gp=$(realpath "$1")
command -v xmllint >/dev/null || { echo "xmllint missing: apt-get install libxml2-utils" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
cd "$work"
fail() {
  echo "verify test: $*" >&2
  exit 1
}
journal() {  # NAME: stdin as a journal the manager's own way (0644)
  cat >"$1"
  chmod 644 "$1"
}
status() {  # EXPECTED ARGS...: runs gp with ARGS, output in out.txt / err.txt
  local expected=$1 got=0
  shift
  "$gp" "$@" >out.txt 2>err.txt || got=$?
  [ "$got" = "$expected" ] || { cat out.txt err.txt; fail "$* ended with $got, not $expected"; }
}
t='"time":"2026-12-15T14:05:09.123456"'

# A sale confirmed, one left pending whose id carries markup, a finding.
journal j.jsonl <<EOF2
{$t,"event":"request","n":1,"op":"CRT","id":"1001","amount":"1500"}
{$t,"event":"end","n":1,"op":"CRT","id":"1001","outcome":"approved","state":"pending","nsu":"1"}
{$t,"event":"confirmed","n":1,"op":"CRT","id":"1001","state":"confirmed","by":"CNF"}
{$t,"event":"request","n":2,"op":"CRT","id":"<x a=\"1\">&amp;\u0007","amount":"300"}
{$t,"event":"end","n":2,"op":"CRT","id":"<x a=\"1\">&amp;\u0007","outcome":"approved","state":"pending","nsu":"2"}
{$t,"event":"request","n":3,"op":"ADM","id":"1003"}
{$t,"event":"end","n":3,"op":"ADM","id":"1003","outcome":"done","state":"done"}
{$t,"event":"check","finding":"reply_left","id":"1003","message":"resposta <intpos.sts> & \"restos\""}
EOF2
status 1 -verify j.jsonl -junit report.xml
grep -qx '\[RESUMO\] pendentes: 1' out.txt || fail "no pending line: $(cat out.txt)"
grep -qx '\[CHECK\] ADM id=1003: resposta <intpos.sts> & "restos"' out.txt || fail "no finding: $(cat out.txt)"
grep -qx 'Resultado: FALHOU' out.txt || fail "no verdict: $(cat out.txt)"
xmllint --noout report.xml || fail "report.xml is not XML"
count() { xmllint --xpath "$1" report.xml; }
[ "$(count 'count(//testsuite[@name="tolvenk-gp"]/testcase)')" = 3 ] || fail "not 3 test cases"
[ "$(count 'count(//testcase[failure])')" = 2 ] || fail "not 2 failures"
[ "$(count 'string(//testcase[1]/@name)')" = "CRT id=1001 valor=1500" ] || fail "first name"
[ "$(count 'string(//testcase[2]/@name)')" = $'CRT id=<x a="1">&amp;\uFFFD valor=300' ] ||
  fail "markup name: $(count 'string(//testcase[2]/@name)')"
[ "$(count 'string(//testcase[3]/@classname)')" = ADM ] || fail "classname"
[ "$(count 'string(//testcase[3]/failure/@message)')" = 'resposta <intpos.sts> & "restos"' ] ||
  fail "failure message"
[ -z "$(ls report.xml.* 2>/dev/null)" ] || fail "a temporary file left"

# The report fails exactly when the verdict does: failures and errors
# together, against the status of the last run.
agrees() {  # STATUS
  local failed
  failed=$(count 'sum(//testsuite/@failures) + sum(//testsuite/@errors)')
  if [ "$1" = 1 ]; then [ "$failed" -gt 0 ]; else [ "$failed" = 0 ]; fi ||
    fail "status $1, but $failed failures and errors in the report"
}
agrees 1

# The client's CNFs name no operation: a sale confirmed, then a CNF sent while
# the replies to the one before were still in RESP (for the sale confirmed
# already), then one with made-up data. Each finding is a failed test case of
# its own.
journal cnfs.jsonl <<EOF2
{$t,"event":"request","n":1,"op":"CRT","id":"2001","amount":"1500"}
{$t,"event":"ack","n":1,"op":"CRT","id":"2001"}
{$t,"event":"end","n":1,"op":"CRT","id":"2001","state":"pending","outcome":"approved","nsu":"39563608672216","aut":"R67294","data":"7822|R67294|R67294","kind":"20","installments":"1","draw":"1"}
{$t,"event":"confirmed","n":1,"op":"CRT","id":"2001","state":"confirmed","by":"CNF","request_id":"2002"}
{$t,"event":"check","finding":"reply_left","id":"2003","message":"CNF chegou com intpos.sts de uma resposta anterior ainda em RESP: leia cada resposta e apague-a antes de enviar a próxima requisição"}
{$t,"event":"check","finding":"decided_twice","id":"2003","message":"CNF para a CRT id=2001, que já está confirmada: envie um só CNF ou NCN por transação, logo depois da aprovação"}
{$t,"event":"check","finding":"unmatched","id":"2004","message":"CNF com 027-000 \"1|R1|R1\" e 012-000 \"39563000000000\" não corresponde a nenhuma transação aprovada: envie no CNF os 010-000, 012-000 e 027-000 da resposta final aprovada"}
EOF2
status 1 -verify cnfs.jsonl -junit report.xml
grep -qx '\[RESUMO\] achados \[CHECK\]: 3' out.txt || fail "cnfs: $(cat out.txt)"
grep -qx 'Resultado: FALHOU' out.txt || fail "cnfs: $(cat out.txt)"
xmllint --noout report.xml || fail "cnfs: report.xml is not XML"
agrees 1
[ "$(count 'string(//testsuite/@tests)')" = 4 ] || fail "cnfs: not 4 test cases"
[ "$(count 'count(//testcase[@name="CRT id=2001 valor=1500"][not(failure)])')" = 1 ] ||
  fail "cnfs: the sale"
[ "$(count 'count(//testcase[@classname="CHECK"]/failure)')" = 3 ] || fail "cnfs: not 3 findings"
[ "$(count 'string(//testcase[@classname="CHECK"][3]/@name)')" = 'unmatched id=2004 (linha 7)' ] ||
  fail "cnfs: $(count 'string(//testcase[@classname="CHECK"][3]/@name)')"
[ "$(count 'string(//testcase[@classname="CHECK"][3]/failure/@message)')" = \
  'CNF com 027-000 "1|R1|R1" e 012-000 "39563000000000" não corresponde a nenhuma transação aprovada: envie no CNF os 010-000, 012-000 e 027-000 da resposta final aprovada' ] ||
  fail "cnfs: the finding's text"

# A line that cannot be read: the verdict cannot vouch for the journal.
journal unreadable.jsonl <<EOF2
{$t,"event":"request","n":1,"op":"CRT","id":"3001","amount":"1500"}
{$t,"event":"end","n":1,"op":"CRT","id":"3001","outcome":"appr
{$t,"event":"confirmed","n":1,"op":"CRT","id":"3001","state":"confirmed","by":"CNF"}
EOF2
status 1 -verify unreadable.jsonl -junit report.xml
grep -qx '\[ILEGÍVEL\] linha 2: não é um evento do diário' out.txt || fail "unreadable: $(cat out.txt)"
xmllint --noout report.xml || fail "unreadable: report.xml is not XML"
agrees 1
[ "$(count 'string(//testcase[error]/@name)')" = 'linha 2' ] || fail "unreadable: no error"

# Clean: status 0, the report without failures.
journal clean.jsonl <<EOF2
{$t,"event":"request","n":1,"op":"CRT","id":"1001","amount":"1500"}
{$t,"event":"end","n":1,"op":"CRT","id":"1001","outcome":"approved","state":"pending","nsu":"1"}
{$t,"event":"confirmed","n":1,"op":"CRT","id":"1001","state":"confirmed","by":"CNF"}
EOF2
status 0 -verify clean.jsonl -junit report.xml
grep -qx 'Resultado: OK' out.txt || fail "clean: $(cat out.txt)"
[ "$(count 'count(//failure)')" = 0 ] || fail "clean report has failures"
agrees 0

# Unreadable: status 2, nothing created (no journal, no directories).
status 2 -verify missing.jsonl
grep -q 'Erro ao ler o diário: missing.jsonl: não existe' err.txt || fail "missing: $(cat err.txt)"
[ ! -e missing.jsonl ] || fail "the missing journal was created"
[ ! -e 'C:\TEF_DIAL\REQ' ] || fail "a directory was made"
status 2 -junit report.xml
echo "verify test: ok"
