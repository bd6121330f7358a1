#include "ledger/verify.h"

#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "exchange/codepage.h"
#include "ledger/journal.h"
#include "log.h"
#include "platform/fs.h"

namespace {

// What the journal tells of one operation.
struct Operation {
  std::string op, id, amount;
  std::string state = "running";  // the latest "state" of its events
  bool approved = false;
  std::vector<std::string> findings;
};

struct Finding {
  std::string id, kind, message;
};

// A line of the journal that could not be read.
struct Unreadable {
  std::uint64_t line;
  std::string why;
};

// The operations of a journal and its findings, replayed event by event.
struct Replay {
  std::map<std::uint64_t, Operation> operations;
  std::vector<Finding> findings;
  std::vector<Unreadable> unreadable;

  void Add(const JournalEvent& event) {
    if (event.event == "check") {
      findings.push_back({event.Get("id"), event.Get("finding"), event.Get("message")});
      return;
    }
    if (event.n == 0) return;
    if (event.event == "request" || event.event == "kept") {
      Operation& operation = operations[event.n];
      operation = Operation{};
      operation.op = event.Get("op");
      operation.id = event.Get("id");
      operation.amount = event.Get("amount");
      // A kept operation was approved when it has an approval's numbers.
      operation.approved = !event.Get("nsu").empty();
    }
    const auto it = operations.find(event.n);
    if (it == operations.end()) return;
    if (event.event == "end" && event.Get("outcome") == "approved") it->second.approved = true;
    const std::string state = event.Get("state");
    if (!state.empty()) it->second.state = state;
  }

  // Each finding to the latest operation of its request id; those that name
  // none stay alone.
  std::vector<std::string> Attribute() {
    std::map<std::string, std::uint64_t> latest;
    for (const auto& [n, operation] : operations) latest[operation.id] = n;
    std::vector<std::string> lines;
    for (const Finding& finding : findings) {
      const auto named = latest.find(finding.id);
      std::string line = "[CHECK] ";
      if (named == latest.end()) {
        line += "id=" + logText(finding.id);
      } else {
        Operation& operation = operations[named->second];
        operation.findings.push_back(finding.message);
        line += logText(describe(operation));
      }
      lines.push_back(line + ": " + logText(finding.message));
    }
    return lines;
  }

  static std::string describe(const Operation& operation) {
    std::string text = operation.op + " id=" + operation.id;
    if (!operation.amount.empty()) text += " valor=" + operation.amount;
    return text;
  }
};

// The state an operation ends in, as the summary counts it.
bool pending(const Operation& operation) {
  return operation.state == "pending";
}
// One still running when the journal ends never got its final response.
bool unanswered(const Operation& operation) {
  return operation.state == "unanswered" || operation.state == "running";
}

std::string junitReport(const Replay& replay) {
  size_t failures = 0;
  for (const auto& entry : replay.operations) {
    const Operation& operation = entry.second;
    failures += !operation.findings.empty() || pending(operation);
  }
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  xml += "<testsuites>\n";
  xml += "  <testsuite name=\"tolvenk-gp\" tests=\"" +
         std::to_string(replay.operations.size() + replay.unreadable.size()) + "\" failures=\"" +
         std::to_string(failures) + "\" errors=\"" + std::to_string(replay.unreadable.size()) +
         "\" skipped=\"0\">\n";
  for (const auto& entry : replay.operations) {
    const Operation& operation = entry.second;
    xml += "    <testcase name=\"" + xmlEscape(Replay::describe(operation)) + "\" classname=\"" +
           xmlEscape(operation.op) + "\"";
    std::vector<std::string> failed = operation.findings;
    if (pending(operation)) {
      failed.push_back("pendente: aprovada sem CNF nem NCN até o fim do diário");
    }
    if (failed.empty()) {
      xml += "/>\n";
      continue;
    }
    std::string all;
    for (const std::string& text : failed) all += (all.empty() ? "" : "\n") + text;
    xml += ">\n      <failure message=\"" + xmlEscape(failed.front()) + "\">" + xmlEscape(all) +
           "</failure>\n    </testcase>\n";
  }
  // A line not read may have held anything: the verdict cannot vouch for it.
  for (const Unreadable& line : replay.unreadable) {
    const std::string text = "linha " + std::to_string(line.line) + ": " + line.why;
    xml += "    <testcase name=\"linha " + std::to_string(line.line) +
           "\" classname=\"ILEGÍVEL\">\n      <error message=\"" + xmlEscape(text) + "\">" +
           xmlEscape(text) + "</error>\n    </testcase>\n";
  }
  xml += "  </testsuite>\n</testsuites>\n";
  return xml;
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

// The summary, the report and the exit status of a journal read.
int verdict(const std::string& path, const std::string& junit, Replay* replay,
            const std::function<void(const std::string&)>& out,
            const std::function<void(const std::string&)>& warn) {
  const std::vector<std::string> findings = replay->Attribute();
  size_t approved = 0, confirmed = 0, undone = 0, cancelled = 0, failed = 0, noAnswer = 0, done = 0,
         left = 0;
  for (const auto& entry : replay->operations) {
    const Operation& operation = entry.second;
    approved += operation.approved;
    confirmed += operation.state == "confirmed";
    undone += operation.state == "undone";
    cancelled += operation.state == "cancelled";
    failed += operation.state == "failed";
    noAnswer += unanswered(operation);
    done += operation.state == "done";
    left += pending(operation);
  }
  out("Diário " + logText(path) + ": " + std::to_string(replay->operations.size()) + " operações");
  const std::pair<const char*, size_t> counts[] = {
      {"aprovadas", approved},
      {"confirmadas", confirmed},
      {"desfeitas", undone},
      {"canceladas", cancelled},
      {"pendentes", left},
      {"negadas ou falhas", failed},
      {"sem resposta", noAnswer},
      {"administrativas concluídas", done},
      {"achados [CHECK]", findings.size()},
  };
  for (const auto& [name, count] : counts) {
    out(std::string("[RESUMO] ") + name + ": " + std::to_string(count));
  }
  for (const auto& entry : replay->operations) {
    if (pending(entry.second)) {
      out("[PENDENTE] " + logText(Replay::describe(entry.second)) +
          ": aprovada sem CNF nem NCN até o fim do diário");
    }
  }
  for (const std::string& line : findings) out(line);
  for (const Unreadable& line : replay->unreadable) {
    out("[ILEGÍVEL] linha " + std::to_string(line.line) + ": " + line.why);
  }

  if (!junit.empty()) {
    const Error err = writeWhole(junit, junitReport(*replay));
    if (!err.ok()) {
      warn("Erro ao escrever o relatório JUnit: " + err.message());
      return kVerifyUnreadable;
    }
  }
  const bool clean = left == 0 && findings.empty() && replay->unreadable.empty();
  out(clean ? "Resultado: OK" : "Resultado: FALHOU");
  return clean ? kVerifyClean : kVerifyFailed;
}

}  // namespace

std::string xmlEscape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    char32_t cp = 0;
    const bool utf8 = nextUtf8(text, &i, &cp);
    const bool allowed =
        utf8 && (cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
                 (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF));
    if (!allowed) {
      out += "\xEF\xBF\xBD";  // U+FFFD
      continue;
    }
    switch (cp) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      // Kept as they are in an attribute, not folded to spaces.
      case '\t':
        out += "&#9;";
        break;
      case '\n':
        out += "&#10;";
        break;
      case '\r':
        out += "&#13;";
        break;
      default:
        appendUtf8(&out, cp);
    }
  }
  return out;
}

int verifyJournal(const std::string& path, const std::string& junit,
                  const std::function<void(const std::string&)>& out,
                  const std::function<void(const std::string&)>& warn) {
  Replay replay;
  std::vector<std::string> warnings;
  const Error err = Journal::Read(
      path, [&replay](JournalEvent&& event, std::uint64_t) { replay.Add(event); },
      [&replay](std::uint64_t line, const std::string& why) {
        replay.unreadable.push_back({line, why});
      },
      &warnings);
  if (err.ok()) {
    for (const std::string& warning : warnings) warn(warning);
    return verdict(path, junit, &replay, out, warn);
  }
  warn("Erro ao ler o diário: " + (err.isNotFound() ? path + ": não existe" : err.message()));
  return kVerifyUnreadable;
}
