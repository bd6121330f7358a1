#include "plan/report.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <utility>

#include "exchange/codepage.h"
#include "ledger/verify.h"
#include "platform/fs.h"

namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

bool graded(const StepReport& step) {
  return step.verdict == kStepPassed || step.verdict == kStepFailed || step.verdict == kStepSkipped;
}

struct Counts {
  size_t passed = 0, failed = 0, skipped = 0, notRun = 0;
};

Counts countSteps(const PlanReport& report) {
  Counts counts;
  for (const StepReport& step : report.steps) {
    if (step.verdict == kStepPassed) {
      counts.passed++;
    } else if (step.verdict == kStepFailed) {
      counts.failed++;
    } else if (step.verdict == kStepSkipped) {
      counts.skipped++;
    } else {
      counts.notRun++;
    }
  }
  return counts;
}

// `text` as valid UTF-8 that shows every character a reader could not see:
// bytes that are not UTF-8 and controls (DEL and C1 included) become U+FFFD.
// Tab and LF stay, and CR where `keepCr` says.
std::string visible(const std::string& text, bool keepCr) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    char32_t cp = 0;
    const bool utf8 = nextUtf8(text, &i, &cp);
    const bool control = cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
    const bool kept = cp == '\t' || cp == '\n' || (keepCr && cp == '\r');
    if (!utf8 || (control && !kept)) {
      out += kReplacement;
    } else {
      appendUtf8(&out, cp);
    }
  }
  return out;
}

// A value as HTML text (element content; the page puts none in an attribute).
// xmlEscape's references are HTML's too; what HTML refuses besides, a CR or a
// C1 control, is replaced before.
std::string html(const std::string& text) {
  return xmlEscape(visible(text, false));
}

// A value as XML text: as the page shows it, so a CI viewer shows a control
// as U+FFFD too rather than nothing (XML 1.0 allows DEL and C1 as they are).
std::string xml(const std::string& text) {
  return xmlEscape(visible(text, true));
}

std::string orDash(const std::string& text) {
  return text.empty() ? "—" : html(text);
}

std::string joined(const std::vector<std::string>& items, const std::string& separator) {
  std::string out;
  for (size_t i = 0; i < items.size(); i++) out += (i == 0 ? "" : separator) + items[i];
  return out;
}

// The CSS class that colours a verdict; the word itself is always shown too,
// for a page printed without colour.
const char* verdictClass(const std::string& verdict) {
  if (verdict == kStepPassed) return "ok";
  if (verdict == kStepFailed) return "fail";
  if (verdict == kStepSkipped) return "skip";
  return "wait";
}

const char* overallClass(const std::string& overall) {
  if (overall == "APROVADO NO ENSAIO") return "ok";
  if (overall == "REPROVADO NO ENSAIO") return "fail";
  return "wait";
}

// Inline and without a font or asset from elsewhere: the page is one file,
// opened from a disk or attached to a ticket.
constexpr char kStyle[] = R"(
body { font-family: system-ui, "Segoe UI", Roboto, Arial, sans-serif; color: #1a1a1a;
       line-height: 1.4; max-width: 75em; margin: 1.5em auto; padding: 0 1em; }
h1 { font-size: 1.6em; margin: 0 0 .4em; }
h2 { margin-top: 1.6em; border-bottom: 1px solid #999; }
h3 { margin: 0 0 .4em; }
h4 { margin: .8em 0 .2em; }
table { border-collapse: collapse; }
th, td { border: 1px solid #bbb; padding: .25em .5em; text-align: left; vertical-align: top; }
td { overflow-wrap: anywhere; }
th { background: #eee; white-space: nowrap; }
table.steps { width: 100%; }
.overall, .verdict { display: inline-block; font-weight: bold; border: 1px solid;
                     border-radius: 3px; }
.overall { font-size: 1.3em; padding: .2em .7em; margin-bottom: .6em; }
.verdict { padding: 0 .4em; white-space: nowrap; }
.ok { color: #0b5a23; background: #d8f5df; }
.fail { color: #8a1010; background: #fbdcdc; }
.skip { color: #6b4a00; background: #fcefc7; }
.wait { color: #444; background: #e8e8e8; }
.mono, pre { font-family: ui-monospace, "Cascadia Mono", Consolas, "DejaVu Sans Mono", monospace;
             font-size: .88em; }
pre { white-space: pre-wrap; overflow-wrap: anywhere; background: #f6f6f6; border: 1px solid #ddd;
      padding: .4em .6em; margin: 0; }
ul.mono { margin: 0; padding-left: 1.4em; overflow-wrap: anywhere; }
.none { color: #666; font-style: italic; margin: 0; }
section.step { border-top: 2px solid #888; margin-top: 1.4em; padding-top: .6em; }
dl { display: grid; grid-template-columns: max-content auto; gap: .15em 1em; margin: 0; }
dt { font-weight: bold; }
dd { margin: 0; overflow-wrap: anywhere; }
@media print {
  body { max-width: none; margin: 0; padding: 0; font-size: 10pt; }
  a { color: inherit; text-decoration: none; }
  section.step, tr, .overall { break-inside: avoid; page-break-inside: avoid; }
  h2, h3, h4 { break-after: avoid; page-break-after: avoid; }
  thead { display: table-header-group; }
  * { -webkit-print-color-adjust: exact; print-color-adjust: exact; }
}
)";

void appendLines(std::string* page, const char* heading, const std::vector<std::string>& lines,
                 const char* none) {
  *page += std::string("<h4>") + heading + "</h4>\n";
  if (lines.empty()) {
    *page += std::string("<p class=\"none\">") + none + "</p>\n";
    return;
  }
  *page += "<ul class=\"mono\">\n";
  for (const std::string& line : lines) *page += "<li>" + html(line) + "</li>\n";
  *page += "</ul>\n";
}

std::string htmlIds(const std::vector<std::string>& ids) {
  std::string out;
  for (const std::string& id : ids) {
    out += std::string(out.empty() ? "" : " ") + "<span class=\"mono\">" + html(id) + "</span>";
  }
  return out.empty() ? "—" : out;
}

// The step's row in the table of steps, linked to its detail.
std::string stepRow(const StepReport& step) {
  const std::string n = std::to_string(step.number);
  return "<tr><td><a href=\"#passo-" + n + "\">" + n + "</a></td><td>" + html(step.title) +
         "</td><td><span class=\"verdict " + verdictClass(step.verdict) + "\">" +
         orDash(step.verdict) + "</span></td><td>" + html(step.reason) + "</td><td>" +
         htmlIds(step.ids) + "</td></tr>\n";
}

void appendStep(std::string* page, const StepReport& step) {
  const std::string n = std::to_string(step.number);
  *page += "<section class=\"step\" id=\"passo-" + n + "\">\n";
  *page += "<h3>Passo " + n + ": " + html(step.title) + " <span class=\"verdict " +
           verdictClass(step.verdict) + "\">" + orDash(step.verdict) + "</span></h3>\n";
  *page += "<dl>\n";
  *page += "<dt>Instrução</dt><dd>" + orDash(step.instruction) + "</dd>\n";
  if (!step.reason.empty()) *page += "<dt>Motivo</dt><dd>" + html(step.reason) + "</dd>\n";
  *page += "<dt>Início</dt><dd>" + orDash(step.started) + "</dd>\n";
  *page += "<dt>Fim</dt><dd>" + orDash(step.ended) + "</dd>\n";
  *page += "<dt>Identificadores</dt><dd>" + htmlIds(step.ids) + "</dd>\n";
  *page += "</dl>\n";
  appendLines(page, "Pedidos do ponto de venda", step.requests, "nenhum pedido");
  appendLines(page, "Respostas do gerenciador", step.replies, "nenhuma resposta");
  appendLines(page, "Achados [CHECK]", step.findings, "nenhum achado");
  *page += "<h4>Log</h4>\n";
  if (step.log.empty()) {
    *page += "<p class=\"none\">nenhuma linha</p>\n";
  } else {
    *page += "<pre>";
    for (const std::string& line : step.log) *page += html(line) + "\n";
    *page += "</pre>\n";
  }
  *page += "</section>\n";
}

// A CSV cell, quoted as RFC 4180 says (a field with the separator, a quote, CR
// or LF is quoted, its quotes doubled). One that would start with = + - @ (or a
// tab or CR before them) gets a leading apostrophe: a spreadsheet would take it
// for a formula, and the identifiers come from the point of sale under test.
std::string csvCell(const std::string& text) {
  std::string cell = visible(text, true);
  if (!cell.empty() && std::strchr("=+-@\t\r", cell[0]) != nullptr) cell.insert(0, "'");
  if (cell.find_first_of(";\"\r\n") == std::string::npos) return cell;
  std::string quoted = "\"";
  for (const char c : cell) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return quoted + "\"";
}

// What a CI reader of one step sees besides its verdict.
std::string stepDetails(const StepReport& step) {
  std::string text = "Instrução: " + step.instruction + "\n";
  if (!step.started.empty()) text += "Início: " + step.started + "\n";
  if (!step.ended.empty()) text += "Fim: " + step.ended + "\n";
  text += "Identificadores: " + joined(step.ids, " ") + "\n";
  const std::pair<const char*, const std::vector<std::string>*> parts[] = {
      {"Pedidos", &step.requests},
      {"Respostas", &step.replies},
      {"Achados [CHECK]", &step.findings},
      {"Log", &step.log},
  };
  for (const auto& [name, lines] : parts) {
    if (lines->empty()) continue;
    text += std::string(name) + ":\n";
    for (const std::string& line : *lines) text += "  " + line + "\n";
  }
  return text;
}

// Writes `data` to `path` whole or not at all: a temporary file beside it,
// renamed over it.
Error writeWhole(const std::string& path, const std::string& data) {
  const std::string temp = path + ".tmp";
  removeFile(temp);  // one left by a run that was stopped; gone or refused below
  bool created = false;
  Error err = createNewFile(temp, data, &created);
  if (!err.ok()) {
    if (created) removeFile(temp);
    return err;
  }
  err = renameReplace(temp, path);
  if (!err.ok()) removeFile(temp);
  return err;
}

}  // namespace

std::string overallVerdict(const PlanReport& report) {
  const Counts counts = countSteps(report);
  // A plan without steps has rehearsed nothing.
  if (!report.finished || counts.notRun > 0 || report.steps.empty()) return "INCOMPLETO";
  return counts.passed == report.steps.size() ? "APROVADO NO ENSAIO" : "REPROVADO NO ENSAIO";
}

std::string reportHtml(const PlanReport& report) {
  const Counts counts = countSteps(report);
  const std::string overall = overallVerdict(report);
  std::string page =
      "<!DOCTYPE html>\n<html lang=\"pt-BR\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<title>Ensaio de certificação: " +
      html(report.plan) + "</title>\n<style>" + kStyle + "</style>\n</head>\n<body>\n";
  page += "<h1>Ensaio de certificação: " + html(report.plan) + "</h1>\n";
  page += std::string("<p class=\"overall ") + overallClass(overall) + "\">" + overall + "</p>\n";
  page += "<dl>\n<dt>Plano</dt><dd>" + orDash(report.plan) + "</dd>\n";
  page += "<dt>Automação</dt><dd>" + orDash(report.client) + "</dd>\n";
  page += "<dt>Início</dt><dd>" + orDash(report.started) + "</dd>\n";
  page += "<dt>Última atualização</dt><dd>" + orDash(report.updated) + "</dd>\n";
  page += std::string("<dt>Terminado</dt><dd>") +
          (report.finished ? "sim" : "não, há passos a executar") + "</dd>\n</dl>\n";
  page +=
      "<h2>Resumo</h2>\n<table class=\"counts\">\n<thead><tr><th>Passos</th><th>Passaram</th>"
      "<th>Falharam</th><th>Pulados</th><th>Não executados</th></tr></thead>\n<tbody><tr><td>" +
      std::to_string(report.steps.size()) + "</td><td>" + std::to_string(counts.passed) +
      "</td><td>" + std::to_string(counts.failed) + "</td><td>" + std::to_string(counts.skipped) +
      "</td><td>" + std::to_string(counts.notRun) + "</td></tr></tbody>\n</table>\n";

  page +=
      "<h2>Passos</h2>\n<table class=\"steps\">\n<thead><tr><th>Nº</th><th>Passo</th>"
      "<th>Veredito</th><th>Motivo</th><th>Identificadores</th></tr></thead>\n<tbody>\n";
  for (const StepReport& step : report.steps) page += stepRow(step);
  page += "</tbody>\n</table>\n<h2>Detalhes</h2>\n";
  for (const StepReport& step : report.steps) appendStep(&page, step);
  page += "</body>\n</html>\n";
  return page;
}

std::string reportJunit(const PlanReport& report) {
  const Counts counts = countSteps(report);
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites>\n";
  // A step not graded is skipped: a CI job reads the plan as it stands.
  out += "  <testsuite name=\"" + xml("tolvenk-gp plano " + report.plan) + "\" tests=\"" +
         std::to_string(report.steps.size()) + "\" failures=\"" + std::to_string(counts.failed) +
         "\" errors=\"0\" skipped=\"" + std::to_string(counts.skipped + counts.notRun) + "\">\n";
  if (!report.client.empty()) {
    out += "    <properties>\n      <property name=\"automacao\" value=\"" + xml(report.client) +
           "\"/>\n    </properties>\n";
  }
  for (const StepReport& step : report.steps) {
    char number[16];
    std::snprintf(number, sizeof number, "%02d", step.number);
    out += "    <testcase name=\"" + xml(std::string(number) + " - " + step.title) +
           "\" classname=\"plano\">\n";
    if (step.verdict == kStepFailed) {
      std::vector<std::string> details = step.findings;
      if (!step.reason.empty()) details.push_back(step.reason);
      const std::string message = step.reason.empty() ? kStepFailed : step.reason;
      const std::string body = details.empty() ? message : joined(details, "\n");
      out += "      <failure message=\"" + xml(message) + "\">" + xml(body) + "</failure>\n";
    } else if (step.verdict == kStepSkipped) {
      const std::string message = step.reason.empty() ? kStepSkipped : step.reason;
      out += "      <skipped message=\"" + xml(message) + "\"/>\n";
    } else if (!graded(step)) {
      out += "      <skipped message=\"não executado\"/>\n";
    }
    out += "      <system-out>" + xml(stepDetails(step)) + "</system-out>\n";
    out += "    </testcase>\n";
  }
  out += "  </testsuite>\n</testsuites>\n";
  return out;
}

// Separated by ';': Excel in pt-BR (and LibreOffice in a Brazilian locale)
// splits a CSV at the locale's list separator, ';' as ',' is the decimal
// mark there; with ',' every line opens as one cell. UTF-8 with a BOM: without
// it Excel reads a CSV as Windows-1252 and "não" comes out as "nÃ£o";
// LibreOffice and Python's csv (utf-8-sig) take the BOM as well. CRLF, as
// RFC 4180 has it.
std::string reportCsv(const PlanReport& report) {
  std::string csv = "\xEF\xBB\xBFpasso;titulo;identificadores;veredito;motivo\r\n";
  for (const StepReport& step : report.steps) {
    csv += std::to_string(step.number) + ";" + csvCell(step.title) + ";" +
           csvCell(joined(step.ids, " ")) + ";" + csvCell(step.verdict) + ";" +
           csvCell(step.reason) + "\r\n";
  }
  return csv;
}

Error writeReport(const std::string& dir, const PlanReport& report) {
  Error err = makeDirs(dir);
  if (!err.ok()) return Error::Wrap("relatório do plano", err);
  const std::pair<const char*, std::string> files[] = {
      {kReportHtmlName, reportHtml(report)},
      {kReportJunitName, reportJunit(report)},
      {kReportCsvName, reportCsv(report)},
  };
  // Each file is tried even when one before failed: a sheet held open by Excel
  // (Windows refuses the rename over it) must not stop the page's updates.
  for (const auto& [name, text] : files) {
    const Error placed = writeWhole(joinPath(dir, name), text);
    if (!placed.ok() && err.ok()) err = Error::Wrap("relatório do plano", placed);
  }
  return err;
}
