// The plan's report: the page, the JUnit report and the sheet of a small plan,
// text from requests and the log shown as text, the sheet's quoting, and the
// three files placed whole.
#include "plan/report.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "exchange/codepage.h"
#include "report_sample.h"
#include "scratch.h"

namespace {

namespace fs = std::filesystem;

// Whether `parts` occur in `text` in this order, none overlapping.
bool inOrder(const std::string& text, const std::vector<std::string>& parts) {
  // Takes the earliest match of each part and goes on from its end, which is enough: if any
  // ordered placement exists, the earliest one does too. An empty list of parts holds for any
  // text.
  size_t at = 0;
  for (const std::string& part : parts) {
    at = text.find(part, at);
    if (at == std::string::npos) return false;
    at += part.size();
  }
  return true;
}

// Counts overlapping occurrences too, as the search moves on by one character and not by the
// part's length: "aa" occurs twice in "aaa". The callers pass parts that cannot overlap
// themselves, so for them this is the plain count.
size_t countIn(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}

// The lines of `text` but those holding `skip`.
std::vector<std::string> linesWithout(const std::string& text, const std::string& skip) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    // With no LF left, `end` is npos and the length runs past the text, so substr takes the rest
    // as the last line. A text that ends in LF gives no empty line after it, because the loop
    // stops once `start` reaches the size.
    const std::string line = text.substr(start, end - start);
    if (line.find(skip) == std::string::npos) lines.push_back(line);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

// The value of the first attribute `name` in `xml`.
std::string attributeOf(const std::string& xml, const std::string& name) {
  // The leading space keeps a name from matching the tail of a longer one, as "name" would inside
  // "classname". Only the first match is read, so in a JUnit report the counts come from the
  // suite's element, which stands before its cases. A missing attribute and an empty one both give
  // "".
  const std::string key = " " + name + "=\"";
  const size_t at = xml.find(key);
  if (at == std::string::npos) return "";
  const size_t start = at + key.size();
  return xml.substr(start, xml.find('"', start) - start);
}

// Pins the exact text of the sheet and of the JUnit report, and the order of the main parts of the
// page, for a plan with one step each of passed, failed, skipped and not started.
TEST(Report, SmallPlanInEachFile) {
  const PlanReport report = samplePlanReport(false);

  // The sheet opens with a UTF-8 byte order mark, separates by ';' and ends lines in CRLF. Step 2
  // shows two identifiers joined by a space in one cell; steps 3 and 4 have none, and their empty
  // cells keep the separators so that the columns stay aligned.
  EXPECT_EQ(reportCsv(report),
            "\xEF\xBB\xBFpasso;titulo;identificadores;veredito;motivo\r\n"
            "1;Venda no valor máximo;1001;passou;\r\n"
            "2;Confirmação da venda;1002 1003;falhou;a venda não foi confirmada: nenhum CNF em "
            "60 s\r\n"
            "3;Venda negada;;pulado;pulado pelo operador\r\n"
            "4;Cancelamento;;não iniciado;\r\n");

  const std::string junit = reportJunit(report);
  // JUnit has no state for a step that never ran, so step 4 counts as skipped beside step 3, which
  // the operator skipped: 4 tests, 1 failure, 2 skipped.
  const std::string suite =
      R"(  <testsuite name="tolvenk-gp plano certificação" tests="4" failures="1" errors="0" )"
      R"(skipped="2">)";
  // The attribute holds the step's reason alone, while the element's text lists the findings one
  // after the other. The LF between them is written as &#10;, which keeps the element on one line
  // of the file.
  const std::string failure =
      R"(      <failure message="a venda não foi confirmada: nenhum CNF em 60 s">CRT id=1002 )"
      R"(valor=1500: aprovada sem CNF nem NCN&#10;a venda não foi confirmada: nenhum CNF em )"
      R"(60 s</failure>)";
  const std::vector<std::string> lines = {
      R"(<?xml version="1.0" encoding="UTF-8"?>)",
      "<testsuites>",
      suite,
      R"(    <testcase name="01 - Venda no valor máximo" classname="plano">)",
      "    </testcase>",
      R"(    <testcase name="02 - Confirmação da venda" classname="plano">)",
      failure,
      "    </testcase>",
      R"(    <testcase name="03 - Venda negada" classname="plano">)",
      R"(      <skipped message="pulado pelo operador"/>)",
      "    </testcase>",
      R"(    <testcase name="04 - Cancelamento" classname="plano">)",
      R"(      <skipped message="não executado"/>)",
      "    </testcase>",
      "  </testsuite>",
      "</testsuites>",
  };
  // The logs are left out of this comparison and looked at in part below. Dropping them by line
  // works only while each <system-out> stays on a single line; a raw LF inside one would leave its
  // remainder among the lines and fail here.
  EXPECT_EQ(linesWithout(junit, "<system-out>"), lines);
  EXPECT_EQ(countIn(junit, "<system-out>"), 4u);
  EXPECT_TRUE(inOrder(junit, {"<system-out>Instrução: Faça uma venda de R$ 999.999,99",
                              "Pedidos:&#10;  CRT id=1001 valor=99999999&#10;",
                              "Respostas:&#10;  CRT id=1001 aprovada nsu=39563000000001&#10;",
                              "Log:&#10;  Pedido CRT id=1001 valor=99999999&#10;"}));

  const std::string page = reportHtml(report);
  // rfind with position 0 can match only at the start, so a result of 0 means that the page begins
  // with this text.
  EXPECT_EQ(
      page.rfind("<!DOCTYPE html>\n<html lang=\"pt-BR\">\n<head>\n<meta charset=\"utf-8\">", 0),
      0u);
  const std::string failedRow =
      "<td>Confirmação da venda</td><td><span class=\"verdict fail\">falhou</span></td>"
      "<td>a venda não foi confirmada: nenhum CNF em 60 s</td>";
  // One ordered search covers the head, the summary, the table of steps and the details, so moving
  // a section fails as surely as losing one. The totals row reads 4, then 1 for each of the four
  // outcomes in the sample. The page is streamed on failure because inOrder does not say which
  // part was missing.
  EXPECT_TRUE(inOrder(
      page,
      {"<title>Ensaio de certificação: certificação</title>", "@media print", "section.step",
       "break-inside: avoid", "</style>", "<p class=\"overall wait\">INCOMPLETO</p>",
       "<dt>Início</dt><dd>2026-12-15 14:00:00</dd>",
       "<dt>Última atualização</dt><dd>2026-12-15 14:09:30</dd>", "<dt>Terminado</dt><dd>não",
       "<tr><td>4</td><td>1</td><td>1</td><td>1</td><td>1</td></tr>",
       // the table of steps
       "<td>Venda no valor máximo</td><td><span class=\"verdict ok\">passou</span>", failedRow,
       "<span class=\"mono\">1002</span> <span class=\"mono\">1003</span>",
       "<td>Venda negada</td><td><span class=\"verdict skip\">pulado</span>",
       "<td>Cancelamento</td><td><span class=\"verdict wait\">não iniciado</span>",
       // each step in detail
       "<section class=\"step\" id=\"passo-1\">", "R$ 999.999,99 no crédito à vista.",
       "<li>CRT id=1001 valor=99999999</li>", "<li>CRT id=1001 aprovada nsu=39563000000001</li>",
       "nenhum achado",
       "<pre>Pedido CRT id=1001 valor=99999999\nResposta CRT id=1001 aprovada\n</pre>",
       "<section class=\"step\" id=\"passo-2\">", "<li>CRT id=1002 valor=1500: aprovada sem CNF",
       "<section class=\"step\" id=\"passo-3\">", "<dt>Motivo</dt><dd>pulado pelo operador</dd>",
       "nenhum pedido", "<section class=\"step\" id=\"passo-4\">", "<dt>Fim</dt><dd>—</dd>",
       "</body>\n</html>\n"}))
      << page;
  // One file: nothing fetched from elsewhere, nothing to run.
  for (const char* outside : {"<script", "<link", "src=", "url(", "@import", "http:", "https:"}) {
    // A plain substring search, so it needs the sample without markup in its texts: the other
    // sample's escaped image tag still holds "src=" as visible text and would fail here.
    EXPECT_EQ(page.find(outside), std::string::npos) << outside;
  }
}

// The point of sale's identity heads the page and the JUnit report, as text:
// it comes from the point of sale under test.
TEST(Report, ClientIdentityShownAsText) {
  PlanReport report = samplePlanReport(false);
  // Without an identity the page keeps its row and shows a dash, while the JUnit report leaves out
  // the whole <properties> element and not just its value.
  EXPECT_TRUE(inOrder(reportHtml(report), {"<dt>Automação</dt><dd>—</dd>"}));
  EXPECT_EQ(reportJunit(report).find("<properties>"), std::string::npos);
  // Quotes, angle brackets and an ampersand together, since the same value lands in element text
  // on the page and in an attribute in the JUnit report. Both are expected in the same escaped
  // form, and the accented letters pass unchanged.
  report.client = "PDV \"<b>\" 1.2 (certificação 4567), empresa A&B";
  const std::string shown = "PDV &quot;&lt;b&gt;&quot; 1.2 (certificação 4567), empresa A&amp;B";
  EXPECT_TRUE(
      inOrder(reportHtml(report),
              {"<dt>Plano</dt>", "<dt>Automação</dt><dd>" + shown + "</dd>", "<h2>Resumo</h2>"}))
      << reportHtml(report);
  EXPECT_TRUE(inOrder(
      reportJunit(report),
      {"<testsuite ", "<properties>", "<property name=\"automacao\" value=\"" + shown + "\"/>",
       "</properties>", "<testcase "}))
      << reportJunit(report);
}

// The order of the rules matters. A plan that is not finished, has no steps or holds a verdict
// that is no final grade is incomplete, even with a failed step in it. Only then does one failed
// or skipped step reject the plan, and approval needs every step passed.
TEST(Report, OverallVerdict) {
  struct Case {
    bool finished;
    std::vector<std::string> verdicts;
    std::string overall;
    std::string cssClass;
  };
  const Case cases[] = {
      {true, {kStepPassed, kStepPassed}, "APROVADO NO ENSAIO", "ok"},
      {true, {kStepPassed, kStepFailed}, "REPROVADO NO ENSAIO", "fail"},
      {true, {kStepSkipped, kStepPassed}, "REPROVADO NO ENSAIO", "fail"},
      {false, {kStepFailed, kStepNotStarted}, "INCOMPLETO", "wait"},
      {false, {kStepPassed, kStepPassed}, "INCOMPLETO", "wait"},  // the engine has not said so
      {true, {kStepPassed, kStepRunning}, "INCOMPLETO", "wait"},  // nor graded the last step
      {true, {kStepPassed, "passou "}, "INCOMPLETO", "wait"},     // a word that is no grade
      {true, {}, "INCOMPLETO", "wait"},
  };
  for (const Case& c : cases) {
    PlanReport report;
    report.finished = c.finished;
    for (const std::string& verdict : c.verdicts) {
      report.steps.push_back(StepReport{});
      // The size is read after the push, so the numbers run from 1 as in a real plan.
      report.steps.back().number = static_cast<int>(report.steps.size());
      report.steps.back().verdict = verdict;
    }
    const std::string where = testing::PrintToString(c.verdicts) + (c.finished ? " finished" : "");
    EXPECT_EQ(overallVerdict(report), c.overall) << where;
    // The word and its CSS class are looked for as one piece of markup, so the page has to agree
    // with overallVerdict and cannot show, say, a rejected plan in the class of an approved one.
    EXPECT_NE(
        reportHtml(report).find("<p class=\"overall " + c.cssClass + "\">" + c.overall + "</p>"),
        std::string::npos)
        << where;
  }
}

// Valid UTF-8 whose only control is LF, and no DEL or C1 control.
bool onlyVisible(const std::string& text) {
  size_t i = 0;
  while (i < text.size()) {
    char32_t cp = 0;
    // nextUtf8 moves `i` past the code point it decodes, which is what ends the loop. A TAB or CR
    // fails the range test below it; a CR written as the reference &#13; passes, being plain
    // visible characters.
    if (!nextUtf8(text, &i, &cp)) return false;
    if ((cp < 0x20 && cp != '\n') || (cp >= 0x7F && cp <= 0x9F)) return false;
  }
  return true;
}

TEST(Report, RequestAndLogTextShowsAsText) {
  // The sample made with true carries markup, quotes and control characters in its texts. They
  // have to stay readable in both files without becoming part of the markup.
  const PlanReport report = samplePlanReport(true);
  const std::string fffd = "\xEF\xBF\xBD";
  // kHostileLog as text: markup escaped, controls and the stray byte as U+FFFD.
  const std::string shown =
      "&lt;/script&gt;" + fffd + fffd + "[2J" + fffd + " a&amp;b &quot;q&quot; &apos;x&apos;";
  const std::string page = reportHtml(report);
  const std::string junit = reportJunit(report);
  for (const auto& [name, text] : {std::make_pair("html", page), std::make_pair("junit", junit)}) {
    // Each of these is a raw form that escaping must break up. "onerror=alert(1)>" ends in the
    // bracket on purpose: the words themselves remain in the output, followed by &gt;, as the
    // search for the escaped tag below expects.
    for (const char* raw : {"<img", "</script", "<b>", "onerror=alert(1)>", "\"q\"", " a&b"}) {
      EXPECT_EQ(text.find(raw), std::string::npos) << name << ": " << raw;
    }
    EXPECT_TRUE(onlyVisible(text)) << name;
    EXPECT_NE(text.find("&lt;img src=x onerror=alert(1)&gt;"), std::string::npos) << name;
    EXPECT_NE(text.find("&lt;b&gt;plano&lt;/b&gt;"), std::string::npos) << name;
  }
  // The page shows the CR as U+FFFD too; the XML keeps it as a reference.
  EXPECT_GE(countIn(page, shown + fffd + fffd + fffd), 7u);  // title, name, lines, reason
  EXPECT_NE(junit.find("<skipped message=\"" + shown + "&#13;" + fffd + fffd + "\"/>"),
            std::string::npos)
      << junit;
  EXPECT_TRUE(inOrder(page, {"<pre>", "Pedido CRT id=1002 valor=1500\n" + shown, "</pre>"}));
  // Identifiers come from requests as well: each is escaped by itself, inside its own span.
  EXPECT_TRUE(inOrder(page, {"<span class=\"mono\">1003</span> <span class=\"mono\">&lt;img src=x "
                             "onerror=alert(1)&gt;</span>"}));
}

// Step 7's line with `cell` as its title, identifiers and reason.
std::string csvLine(const std::string& cell) {
  // Repeating the cell checks the same quoting in all three free-text columns at once. One
  // identifier makes a cell of its own, as there is nothing to join it with.
  return "7;" + cell + ";" + cell + ";falhou;" + cell + "\r\n";
}

TEST(Report, CsvCellsAreQuotedAndNoFormula) {
  const std::string fffd = "\xEF\xBF\xBD";
  // The apostrophe goes in before the quoting, so it ends up inside the quotes: ="a;b" becomes
  // '="a;b" and then "'=""a;b""". A separator, quote, CR or LF calls for quotes; a tab does not.
  // Only the start of a cell matters for formulas, so 1-1=0 stays as it is, while a plain -1 gets
  // the apostrophe.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"simples", "simples"},
      {"não há CNF", "não há CNF"},
      {"a;b", "\"a;b\""},
      {"diz \"sim\"", "\"diz \"\"sim\"\"\""},
      {"linha\r\noutra", "\"linha\r\noutra\""},
      {"só\nLF", "\"só\nLF\""},
      {"a,b", "a,b"},  // ',' is no separator here
      // a leading = + - @ (or a tab or CR before one) would be a formula
      {"=SOMA(A1:A9)", "'=SOMA(A1:A9)"},
      {"+55 11", "'+55 11"},
      {"-1", "'-1"},
      {"@x", "'@x"},
      {"\t=1", "'\t=1"},
      {"\r=1", "\"'\r=1\""},
      {"=\"a;b\"", "\"'=\"\"a;b\"\"\""},
      {"1-1=0", "1-1=0"},
      // controls and bytes that are not UTF-8 are seen
      {"\x07sino\xff", fffd + "sino" + fffd},
  };
  for (const auto& [text, cell] : cases) {
    PlanReport report;
    StepReport step;
    step.number = 7;
    step.title = text;
    step.verdict = kStepFailed;
    step.ids = {text};
    step.reason = text;
    report.steps = {step};
    const std::string csv = reportCsv(report);
    const std::string header = "\xEF\xBB\xBFpasso;titulo;identificadores;veredito;motivo\r\n";
    // Fatal, because the substr below throws when the sheet is shorter than its header.
    ASSERT_EQ(csv.rfind(header, 0), 0u);
    EXPECT_EQ(csv.substr(header.size()), csvLine(cell)) << testing::PrintToString(text);
  }
}

TEST(Report, JunitCountsAgreeWithItsCases) {
  struct Case {
    bool finished;
    std::vector<std::string> verdicts;
    size_t failures, skipped;
  };
  // Whatever is neither passed nor failed counts as skipped, a running step and an unknown word
  // included. In the third case one running and two not started steps give 3 skipped beside 1
  // failure.
  const Case cases[] = {
      {true, {kStepPassed, kStepPassed, kStepPassed}, 0, 0},
      {true, {kStepFailed, kStepPassed, kStepSkipped, kStepFailed}, 2, 1},
      {false, {kStepPassed, kStepFailed, kStepRunning, kStepNotStarted, kStepNotStarted}, 1, 3},
      {false, {kStepSkipped, "???"}, 0, 2},
      {false, {}, 0, 0},
  };
  for (const Case& c : cases) {
    PlanReport report;
    report.plan = "p";
    report.finished = c.finished;
    for (const std::string& verdict : c.verdicts) {
      report.steps.push_back(StepReport{});
      report.steps.back().number = static_cast<int>(report.steps.size());
      report.steps.back().title = "passo";
      report.steps.back().verdict = verdict;
      // A reason unlike "não executado" keeps the two kinds of skipped element apart. The last
      // check of the loop then holds only if each of them carries one of these two messages.
      report.steps.back().reason = verdict == kStepPassed ? "" : "porque sim";
    }
    const std::string junit = reportJunit(report);
    const std::string where = testing::PrintToString(c.verdicts);
    // The elements are counted in the text itself and then compared both with the table and with
    // the suite's attributes, so a header that disagrees with its own cases fails even when one of
    // the two is right.
    const size_t testcases = countIn(junit, "<testcase ");
    const size_t failures = countIn(junit, "<failure ");
    const size_t skipped = countIn(junit, "<skipped ");
    EXPECT_EQ(testcases, c.verdicts.size()) << where;
    EXPECT_EQ(failures, c.failures) << where;
    EXPECT_EQ(skipped, c.skipped) << where;
    EXPECT_EQ(attributeOf(junit, "tests"), std::to_string(testcases)) << where;
    EXPECT_EQ(attributeOf(junit, "failures"), std::to_string(failures)) << where;
    EXPECT_EQ(attributeOf(junit, "errors"), "0") << where;
    EXPECT_EQ(attributeOf(junit, "skipped"), std::to_string(skipped)) << where;
    // The not-run count of the page is the same as the JUnit's skipped ones
    // that were not skipped by the operator.
    EXPECT_EQ(countIn(junit, "<skipped message=\"não executado\"/>"),
              c.skipped - countIn(junit, "<skipped message=\"porque sim\"/>"))
        << where;
  }
}

// Runs writeReport on a scratch directory, with paths given relative to it. Comparing the whole
// tree, and not just looking for the expected files, also catches temporary files left behind.
class ReportFiles : public ScratchTest {
 protected:
  // Every name under the scratch directory, with its folders, "/"-separated.
  std::set<std::string> tree() const {
    // A set, since directory iteration has no fixed order.
    std::set<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(dir_)) {
      names.insert(fs::relative(entry.path(), dir_).generic_string());
    }
    return names;
  }
};

TEST_F(ReportFiles, PlacedWholeInDirectoriesMadeForThem) {
  PlanReport report = samplePlanReport(true);
  // None of the three nested folders exists yet, so the first write has to make them all.
  const std::string dir = path("ensaios/hoje/relatorio");
  ASSERT_TRUE(writeReport(dir, report).ok());
  const std::set<std::string> three = {"ensaios",
                                       "ensaios/hoje",
                                       "ensaios/hoje/relatorio",
                                       "ensaios/hoje/relatorio/junit.xml",
                                       "ensaios/hoje/relatorio/report.html",
                                       "ensaios/hoje/relatorio/steps.csv"};
  EXPECT_EQ(tree(), three);
  EXPECT_EQ(read("ensaios/hoje/relatorio/report.html"), reportHtml(report));
  EXPECT_EQ(read("ensaios/hoje/relatorio/junit.xml"), reportJunit(report));
  EXPECT_EQ(read("ensaios/hoje/relatorio/steps.csv"), reportCsv(report));

  // Rewritten as the plan goes, past a temporary file a stopped run left.
  put("ensaios/hoje/relatorio/junit.xml.tmp", "half");
  // The plan ends with its last step passed, yet earlier steps did not all pass, so the rewritten
  // page must say rejected. Finding that word shows that the second write replaced the first one's
  // page.
  report.steps.back().verdict = kStepPassed;
  report.finished = true;
  report.updated = "2026-12-15 14:12:00";
  ASSERT_TRUE(writeReport(dir, report).ok());
  // The same six names as before: the leftover junit.xml.tmp did not block the write and is gone
  // after it.
  EXPECT_EQ(tree(), three);
  EXPECT_EQ(read("ensaios/hoje/relatorio/report.html"), reportHtml(report));
  EXPECT_EQ(read("ensaios/hoje/relatorio/junit.xml"), reportJunit(report));
  EXPECT_EQ(read("ensaios/hoje/relatorio/steps.csv"), reportCsv(report));
  EXPECT_NE(read("ensaios/hoje/relatorio/report.html").find("REPROVADO NO ENSAIO"),
            std::string::npos);
}

TEST_F(ReportFiles, AFileInTheWayIsAnErrorAndLeavesNothing) {
  put("bloqueio", "um arquivo");
  for (const char* dir : {"bloqueio", "bloqueio/relatorio", "bloqueio/relatorio/mais"}) {
    // The file stands in turn where the folder itself, its parent and its grandparent should be.
    // In each case the error carries the report's prefix, no folder is made and the file keeps its
    // content.
    const Error err = writeReport(path(dir), samplePlanReport(false));
    EXPECT_FALSE(err.ok()) << dir;
    EXPECT_EQ(err.message().rfind("relatório do plano: ", 0), 0u) << err.message();
    EXPECT_EQ(tree(), std::set<std::string>{"bloqueio"}) << dir;
    EXPECT_EQ(read("bloqueio"), "um arquivo");
  }
}

TEST_F(ReportFiles, OneFileRefusedTheOthersStillPlaced) {
  // A folder where the sheet goes: nothing can be renamed over it.
  fs::create_directories(dir_ / "relatorio" / "steps.csv");
  const PlanReport report = samplePlanReport(false);
  const Error err = writeReport(path("relatorio"), report);
  EXPECT_FALSE(err.ok());
  // The error has to name the file that was refused, as the other two are in place and current.
  EXPECT_NE(err.message().find("steps.csv"), std::string::npos) << err.message();
  // "relatorio/steps.csv" is the folder made above. No temporary file for the sheet may remain
  // beside it after the failed rename.
  EXPECT_EQ(tree(), (std::set<std::string>{"relatorio", "relatorio/junit.xml",
                                           "relatorio/report.html", "relatorio/steps.csv"}));
  EXPECT_EQ(read("relatorio/report.html"), reportHtml(report));
  EXPECT_EQ(read("relatorio/junit.xml"), reportJunit(report));
}

}  // namespace
