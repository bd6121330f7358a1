#!/usr/bin/env bash
# The plan's report as its readers take it: junit.xml through a real XML
# parser (xmllint, Debian's libxml2-utils), steps.csv through python3's csv
# module as a ';' sheet, report.html through python3's HTML parser. The
# sample plan carries markup, controls and bytes that are not UTF-8.
#
#   bash tests/report_files_test.sh REPORT_SAMPLE PYTHON3
set -euo pipefail
sample=$(realpath "$1")
python=$2
command -v xmllint >/dev/null || { echo "xmllint missing: apt-get install libxml2-utils" >&2; exit 1; }
[ -x "$python" ] || { echo "python3 missing: apt-get install python3" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "report files test: $*" >&2
  exit 1
}

"$sample" "$work/relatorio" || fail "the sample report was not written"
cd "$work/relatorio"
names=$(find . -mindepth 1 -printf '%P\n' | sort | tr '\n' ' ')
[ "$names" = "junit.xml report.html steps.csv " ] || fail "files: $names"

xmllint --noout junit.xml || fail "junit.xml is not XML"
x() { xmllint --xpath "$1" junit.xml; }
[ "$(x 'count(/testsuites/testsuite)')" = 1 ] || fail "not one testsuite"
[ "$(x 'count(//testcase)')" = "$(x 'string(//testsuite/@tests)')" ] || fail "tests"
[ "$(x 'count(//testcase[failure])')" = "$(x 'string(//testsuite/@failures)')" ] || fail "failures"
[ "$(x 'count(//testcase[skipped])')" = "$(x 'string(//testsuite/@skipped)')" ] || fail "skipped"
[ "$(x 'count(//testcase)'),$(x 'count(//failure)'),$(x 'count(//skipped)')" = 4,1,2 ] ||
  fail "not 4 cases, 1 failure, 2 skipped"
[ "$(x 'string(//testcase[2]/failure/@message)')" = \
  "a venda não foi confirmada: nenhum CNF em 60 s" ] || fail "failure message"
[ "$(x 'string(//testcase[4]/skipped/@message)')" = "não executado" ] || fail "not run"

"$python" - <<'PY' || fail "steps.csv or report.html as read by python3"
import csv, html.parser, sys

hostile = "</script>\ufffd\ufffd[2J\ufffd a&b \"q\" 'x'"
raw = open("steps.csv", "rb").read()
assert raw.startswith(b"\xef\xbb\xbfpasso;"), raw[:20]
assert raw.endswith(b"\r\n") and raw.count(b"\r\n") >= 5, raw
with open("steps.csv", encoding="utf-8-sig", newline="") as f:
    rows = list(csv.reader(f, delimiter=";"))
expected = [
    ["passo", "titulo", "identificadores", "veredito", "motivo"],
    ["1", "Venda no valor máximo", "1001", "passou", ""],
    ["2", "Confirmação da venda" + hostile + "\r\ufffd\ufffd",
     "1002 1003 <img src=x onerror=alert(1)>", "falhou",
     "a venda não foi confirmada: nenhum CNF em 60 s"],
    # a reason that would start with '<' needs no apostrophe; the CR is kept
    ["3", "Venda negada", "", "pulado", hostile + "\r\ufffd\ufffd"],
    ["4", "Cancelamento", "", "não iniciado", ""],
]
if rows != expected:
    sys.exit("steps.csv: %r" % rows)

class Page(html.parser.HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.tags, self.text = set(), []
    def handle_starttag(self, tag, attrs):
        self.tags.add(tag)
    def handle_data(self, data):
        self.text.append(data)

page = Page()
page.feed(open("report.html", encoding="utf-8", errors="strict").read())
page.close()
allowed = {"html", "head", "meta", "title", "style", "body", "h1", "h2", "h3", "h4", "p", "dl",
           "dt", "dd", "table", "thead", "tbody", "tr", "th", "td", "a", "span", "section", "ul",
           "li", "pre"}
if not page.tags <= allowed:
    sys.exit("report.html has tags %s" % sorted(page.tags - allowed))
text = "".join(page.text)
for shown in ["<img src=x onerror=alert(1)>", hostile, "<b>plano</b>", "INCOMPLETO"]:
    if shown not in text:
        sys.exit("report.html does not show %r" % shown)
PY
echo "report files test: ok"
