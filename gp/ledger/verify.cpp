#include "ledger/verify.h"

#include <cstdint>
#include <deque>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "exchange/codepage.h"
#include "ledger/journal.h"
#include "ledger/ledger.h"
#include "log.h"
#include "platform/append_file.h"
#include "platform/fs.h"

namespace {

// Operations held once settled, the latest by number: a later event may still
// change one (a CNC cancels a confirmed sale, a finding names it). The ledger
// changes only operations among its last kMaxEntries, so an event of a
// journal it wrote never names one that is gone from here. Those still
// awaited (running or pending) are held besides, however many: the ledger
// leaves one or two at a time, and a verdict must see each.
constexpr size_t kSettledHeld = Ledger::kMaxEntries;
// Findings texts kept in one operation's test case; the rest are counted there.
constexpr size_t kMaxFindingsHeld = 100;
// Findings waiting for the next event, which may be the request they came
// with (a request's findings on its arrival are journaled before it).
constexpr size_t kMaxLoose = 64;
// Bytes of the report gathered before they are written.
constexpr size_t kReportPiece = 64 << 10;

// The states the summary counts, as the journal names them.
const char* const kStates[] = {"running",   "pending", "confirmed",  "undone",
                               "cancelled", "failed",  "unanswered", "done"};

const char kPendingText[] = "pendente: aprovada sem CNF nem NCN até o fim do diário";

// What the journal tells of one operation.
struct Operation {
  std::string op, id, amount;
  std::string state = "running";  // the latest "state" of its events
  bool approved = false;
  std::vector<std::string> findings;  // the texts of the first kMaxFindingsHeld
  std::uint64_t findingsLeftOut = 0;
};

struct Finding {
  std::string id, kind, message;
  std::uint64_t line = 0;
};

std::string describe(const Operation& operation) {
  std::string text = operation.op + " id=" + operation.id;
  if (!operation.amount.empty()) text += " valor=" + operation.amount;
  return text;
}

// The state an operation ends in, as the summary counts it.
bool pending(const Operation& operation) {
  return operation.state == "pending";
}
// A later event is still expected: its final response, or its CNF or NCN.
bool awaited(const Operation& operation) {
  return operation.state == "pending" || operation.state == "running";
}

// Test cases gathered in a temporary file beside the report as they are
// settled, so that memory stays bounded whatever the journal's size; removed
// with the object.
class Spool {
 public:
  explicit Spool(std::string path) : path_(std::move(path)) {}
  ~Spool() {
    file_.reset();
    if (created_) removeFile(path_);
  }
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  Error Add(const std::string& text) {
    pending_ += text;
    return pending_.size() < kReportPiece ? Error() : flush();
  }
  // Closes the file; then CopyTo() may read it.
  Error Close() {
    Error err = flush();
    if (err.ok() && file_) err = file_->Close();
    return err;
  }
  // Appends what was written to `to`, a piece at a time.
  Error CopyTo(NewFile* to) const {
    if (!created_) return Error();
    std::unique_ptr<AppendFile> in;
    Error err = AppendFile::OpenToRead(path_, &in);
    std::string piece(kReportPiece, '\0');
    for (std::uint64_t offset = 0; err.ok();) {
      size_t got = 0;
      err = in->ReadAt(offset, &piece[0], piece.size(), &got);
      if (!err.ok() || got == 0) break;
      offset += got;
      err = to->Write(piece.substr(0, got));
    }
    return err;
  }

 private:
  Error flush() {
    if (pending_.empty()) return Error();
    Error err;
    if (!created_) {
      removeFile(path_);  // one left by a run that was stopped; gone or refused below
      err = NewFile::Create(path_, &file_);
      if (!err.ok()) return err;
      created_ = true;
    }
    err = file_->Write(pending_);
    pending_.clear();
    return err;
  }

  const std::string path_;
  std::string pending_;
  std::unique_ptr<NewFile> file_;
  bool created_ = false;
};

// The JUnit report, written as the journal is read: test cases of
// operations, then those of findings that name no operation and of lines not
// read. Nothing is written without a path.
class Report {
 public:
  explicit Report(const std::string& path)
      : path_(path), operations_(path + ".operations.tmp"), others_(path + ".others.tmp") {}

  void AddOperation(const Operation& operation) {
    if (path_.empty()) return;
    tests_++;
    std::string xml = "    <testcase name=\"" + xmlEscape(describe(operation)) + "\" classname=\"" +
                      xmlEscape(operation.op) + "\"";
    std::vector<std::string> failed = operation.findings;
    if (operation.findingsLeftOut > 0) {
      failed.push_back("e mais " + std::to_string(operation.findingsLeftOut) + " achados");
    }
    if (pending(operation)) failed.emplace_back(kPendingText);
    if (failed.empty()) {
      add(&operations_, xml + "/>\n");
      return;
    }
    failures_++;
    std::string all;
    for (const std::string& text : failed) all += (all.empty() ? "" : "\n") + text;
    add(&operations_, xml + ">\n      <failure message=\"" + xmlEscape(failed.front()) + "\">" +
                          xmlEscape(all) + "</failure>\n    </testcase>\n");
  }

  // A finding that names no operation: a test case of its own, named after
  // its kind, the identifier of the request and the journal's line.
  void AddFinding(const Finding& finding) {
    if (path_.empty()) return;
    tests_++;
    failures_++;
    const std::string name = (finding.kind.empty() ? "check" : finding.kind) + " id=" + finding.id +
                             " (linha " + std::to_string(finding.line) + ")";
    add(&others_, "    <testcase name=\"" + xmlEscape(name) +
                      "\" classname=\"CHECK\">\n      <failure message=\"" +
                      xmlEscape(finding.message) + "\">" + xmlEscape(finding.message) +
                      "</failure>\n    </testcase>\n");
  }

  // A line not read may have held anything: the verdict cannot vouch for it.
  void AddUnreadable(std::uint64_t line, const std::string& why) {
    if (path_.empty()) return;
    tests_++;
    errors_++;
    const std::string text = "linha " + std::to_string(line) + ": " + why;
    add(&others_, "    <testcase name=\"linha " + std::to_string(line) +
                      "\" classname=\"ILEGÍVEL\">\n      <error message=\"" + xmlEscape(text) +
                      "\">" + xmlEscape(text) + "</error>\n    </testcase>\n");
  }

  // Writes the report whole beside its name and renames it there.
  Error Finish() {
    if (path_.empty() || !err_.ok()) return err_;
    Error err = operations_.Close();
    if (err.ok()) err = others_.Close();
    if (!err.ok()) return err;
    const std::string temp = path_ + ".tmp";
    removeFile(temp);  // one left by a run that was stopped; gone or refused below
    std::unique_ptr<NewFile> file;
    err = NewFile::Create(temp, &file);
    if (!err.ok()) return err;
    err = file->Write(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites>\n"
        "  <testsuite name=\"tolvenk-gp\" tests=\"" +
        std::to_string(tests_) + "\" failures=\"" + std::to_string(failures_) + "\" errors=\"" +
        std::to_string(errors_) + "\" skipped=\"0\">\n");
    if (err.ok()) err = operations_.CopyTo(file.get());
    if (err.ok()) err = others_.CopyTo(file.get());
    if (err.ok()) err = file->Write("  </testsuite>\n</testsuites>\n");
    if (err.ok()) err = file->Close();
    if (err.ok()) err = renameReplace(temp, path_);
    if (!err.ok()) {
      file.reset();
      removeFile(temp);
    }
    return err;
  }

 private:
  void add(Spool* spool, const std::string& xml) {
    if (err_.ok()) err_ = spool->Add(xml);
  }

  const std::string path_;
  Spool operations_, others_;
  Error err_;  // the first failure to write; nothing more is written after it
  std::uint64_t tests_ = 0, failures_ = 0, errors_ = 0;
};

// Lines of one kind for the summary: the first kVerifyListed, and how many more.
struct Listing {
  std::vector<std::string> lines;
  std::uint64_t more = 0;
  void Add(std::string line) {
    if (lines.size() < kVerifyListed) {
      lines.push_back(std::move(line));
    } else {
      more++;
    }
  }
};

// The journal's events replayed one at a time into what a verdict needs:
// counts, the operations still open or recently settled, and what failed.
// Every other operation is settled as it goes: counted, and its test case
// written.
class Replay {
 public:
  explicit Replay(Report* report) : report_(report) {}

  void Event(JournalEvent&& event, std::uint64_t line) {
    if (event.event == "check") {
      loose_.push_back({event.Get("id"), event.Get("finding"), event.Get("message"), line});
      if (loose_.size() > kMaxLoose) {
        attribute(loose_.front());
        loose_.pop_front();
      }
      return;
    }
    // An event of no operation changes none: findings wait on past it.
    if (event.n == 0) return;
    // Findings just before a request with their identifier came with it.
    const bool request = event.event == "request";
    const std::string id = event.Get("id");
    std::vector<Finding> arrived;
    for (Finding& finding : loose_) {
      if (request && finding.id == id) {
        arrived.push_back(std::move(finding));
      } else {
        attribute(finding);
      }
    }
    loose_.clear();
    apply(event);
    for (const Finding& finding : arrived) attach(event.n, finding);
    // The oldest settled operations go once past what is held.
    while (settledHeld_.size() > kSettledHeld) {
      const std::uint64_t n = *settledHeld_.begin();
      settle(n);
    }
  }

  void Unreadable(std::uint64_t line, const std::string& why) {
    unreadable_++;
    report_->AddUnreadable(line, why);
    unreadableLines_.Add("[ILEGÍVEL] linha " + std::to_string(line) + ": " + why);
  }

  // The journal is read: what waits is settled, in order.
  void End() {
    for (const Finding& finding : loose_) attribute(finding);
    loose_.clear();
    while (!held_.empty()) {
      const auto first = held_.begin();
      if (pending(first->second)) {
        pendingLines_.Add("[PENDENTE] " + logText(describe(first->second)) +
                          ": aprovada sem CNF nem NCN até o fim do diário");
      }
      settle(first->first);
    }
  }

  // After End(): the summary's lines and whether it passes.
  bool Summary(const std::string& path, const std::function<void(const std::string&)>& out) const {
    out("Diário " + logText(path) + ": " + std::to_string(operations_) + " operações");
    const std::pair<const char*, std::uint64_t> counts[] = {
        {"aprovadas", approved_},
        {"confirmadas", count("confirmed")},
        {"desfeitas", count("undone")},
        {"canceladas", count("cancelled")},
        {"pendentes", count("pending")},
        {"negadas ou falhas", count("failed")},
        // one still running when the journal ends never got its final response
        {"sem resposta", count("unanswered") + count("running")},
        {"administrativas concluídas", count("done")},
        {"achados [CHECK]", findings_},
    };
    for (const auto& [name, value] : counts) {
      out(std::string("[RESUMO] ") + name + ": " + std::to_string(value));
    }
    const struct {
      const Listing& listing;
      const char *before, *after;  // the line that counts those not listed
    } listings[] = {
        {pendingLines_, "[PENDENTE] mais ", " operações pendentes, não listadas"},
        {findingLines_, "[CHECK] mais ", " achados, não listados"},
        {unreadableLines_, "[ILEGÍVEL] mais ", " linhas ilegíveis, não listadas"},
    };
    for (const auto& listed : listings) {
      for (const std::string& line : listed.listing.lines) out(line);
      if (listed.listing.more > 0) {
        out(listed.before + std::to_string(listed.listing.more) + listed.after);
      }
    }
    return count("pending") == 0 && findings_ == 0 && unreadable_ == 0;
  }

 private:
  std::uint64_t count(const std::string& state) const {
    for (size_t i = 0; i < std::size(kStates); i++) {
      if (state == kStates[i]) return states_[i];
    }
    return 0;
  }

  void apply(const JournalEvent& event) {
    auto it = held_.find(event.n);
    const std::string state = event.Get("state");
    if (event.event == "request" || event.event == "kept" ||
        (it == held_.end() && !state.empty())) {
      // A number read again starts another operation: the one it had is
      // settled as it stood, with whatever named it. An event whose request
      // was not read (its line unreadable, or the journal's start cut away)
      // holds the operation's name and state itself, and counts as one: an
      // approval left pending fails the verdict whether its request was read
      // or not.
      if (it != held_.end()) settle(event.n);
      Operation operation;
      operation.op = event.Get("op");
      operation.id = event.Get("id");
      operation.amount = event.Get("amount");
      // A kept operation, or one an event stands for, was approved when it
      // has an approval's numbers.
      operation.approved = !event.Get("nsu").empty();
      it = held_.emplace(event.n, std::move(operation)).first;
      byId_.emplace(it->second.id, event.n);
    }
    if (it == held_.end()) return;  // what it tells changes no state
    Operation& operation = it->second;
    if (event.event == "end" && event.Get("outcome") == "approved") operation.approved = true;
    if (!state.empty()) operation.state = state;
    if (awaited(operation)) {
      settledHeld_.erase(event.n);
    } else {
      settledHeld_.insert(event.n);
    }
  }

  // A finding to the latest operation held with its request's identifier,
  // or, when none is, to a test case of its own.
  void attribute(const Finding& finding) {
    const auto after = byId_.upper_bound({finding.id, std::numeric_limits<std::uint64_t>::max()});
    if (after != byId_.begin() && std::prev(after)->first == finding.id) {
      attach(std::prev(after)->second, finding);
      return;
    }
    findings_++;
    report_->AddFinding(finding);
    findingLines_.Add("[CHECK] id=" + logText(finding.id) + ": " + logText(finding.message));
  }

  void attach(std::uint64_t n, const Finding& finding) {
    Operation& operation = held_.at(n);
    findings_++;
    if (operation.findings.size() < kMaxFindingsHeld) {
      operation.findings.push_back(finding.message);
    } else {
      operation.findingsLeftOut++;
    }
    findingLines_.Add("[CHECK] " + logText(describe(operation)) + ": " + logText(finding.message));
  }

  // Counts the operation `n` as it stands, writes its test case and lets it go.
  void settle(std::uint64_t n) {
    const auto it = held_.find(n);
    const Operation& operation = it->second;
    operations_++;
    approved_ += operation.approved;
    for (size_t i = 0; i < std::size(kStates); i++) {
      states_[i] += operation.state == kStates[i];  // any other is counted as none
    }
    report_->AddOperation(operation);
    byId_.erase({operation.id, n});
    settledHeld_.erase(n);
    held_.erase(it);
  }

  Report* const report_;
  std::map<std::uint64_t, Operation> held_;               // by number
  std::set<std::uint64_t> settledHeld_;                   // of them, those not open
  std::set<std::pair<std::string, std::uint64_t>> byId_;  // of them, by identifier
  std::deque<Finding> loose_;
  // Of every operation settled.
  std::uint64_t operations_ = 0, approved_ = 0;
  std::uint64_t states_[std::size(kStates)] = {};
  std::uint64_t findings_ = 0, unreadable_ = 0;
  Listing pendingLines_, findingLines_, unreadableLines_;
};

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
  Report report(junit);
  Replay replay(&report);
  std::vector<std::string> warnings;
  const Error err = Journal::Read(
      path,
      [&replay](JournalEvent&& event, std::uint64_t line) { replay.Event(std::move(event), line); },
      [&replay](std::uint64_t line, const std::string& why) { replay.Unreadable(line, why); },
      &warnings);
  if (!err.ok()) {
    warn("Erro ao ler o diário: " + (err.isNotFound() ? path + ": não existe" : err.message()));
    return kVerifyUnreadable;
  }
  for (const std::string& warning : warnings) warn(warning);
  replay.End();
  const bool clean = replay.Summary(path, out);
  const Error written = report.Finish();
  if (!written.ok()) {
    warn("Erro ao escrever o relatório JUnit: " + written.message());
    return kVerifyUnreadable;
  }
  out(clean ? "Resultado: OK" : "Resultado: FALHOU");
  return clean ? kVerifyClean : kVerifyFailed;
}
