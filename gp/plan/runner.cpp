/*
 * Plays a plan against the journal's events, one step at a time. begin sets the terminal and the
 * manager up; Event checks what happens against the next expectation, Tick handles time running
 * out and Word the tester's say. Whichever settles the step calls end, which grades it, notes it
 * for a later Resume and leaves the next step due or finishes the plan. Resume has to come before
 * Start, which begins where Resume got to. report_ is the working copy; Snapshot reads published_,
 * copied under publishMu_, and log lines wait in logged_, under logMu_, until drainLog gives them
 * to a step.
 */
#include "plan/runner.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <sstream>
#include <utility>

#include "ledger/client_identity.h"
#include "log.h"
#include "terminal/responses.h"
#include "terminal/terminal.h"

namespace {

// The most log lines a step's report keeps; past them they are counted.
constexpr size_t kMaxStepLog = 500;

std::string stamp(const LocalTime& t) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour,
                t.minute, t.second);
  return buf;
}

// Two amounts in cents are the same amount, whatever zeros lead them.
bool sameAmount(const std::string& wanted, const std::string& sent) {
  // "0001000" and "1000" both give 1000 and match. A text that centsOf gets no number from matches
  // nothing, not even itself.
  const std::optional<std::uint64_t> a = centsOf(wanted);
  const std::optional<std::uint64_t> b = centsOf(sent);
  return a && b && *a == *b;
}

// How an end reads in a reason: "negada", "aprovada".
std::string outcomeWord(const std::string& outcome) {
  if (outcome == "approved") return "aprovada";
  if (outcome == "done") return "concluída";
  if (outcome == "denied") return "negada";
  if (outcome == "failed") return "não concluída (falha)";
  if (outcome == "no_answer") return "sem resposta";
  return outcome;
}

}  // namespace

PlanRunner::PlanRunner(Plan plan, const Clock& clock, Controls controls, std::string reportDir,
                       bool tester)
    : plan_(std::move(plan)),
      clock_(clock),
      controls_(std::move(controls)),
      reportDir_(std::move(reportDir)),
      tester_(tester) {
  report_.plan = plan_.title.empty() ? plan_.name : plan_.name + " (" + plan_.title + ")";
  // One index serves plan_.steps and report_.steps from here on, so the report gets its entry for
  // each step now, in plan order.
  for (size_t i = 0; i < plan_.steps.size(); i++) {
    StepReport step;
    step.number = static_cast<int>(i + 1);
    step.title = plan_.steps[i].title;
    step.instruction = plan_.steps[i].instruction;
    step.verdict = kStepNotStarted;
    report_.steps.push_back(std::move(step));
  }
}

std::string PlanRunner::prefix() const {
  return "[PASSO " + std::to_string(current_ + 1) + "/" + std::to_string(plan_.steps.size()) + "] ";
}

std::vector<JournalEvent> planProgress(const std::vector<JournalEvent>& past,
                                       const std::string& name) {
  // Only what came after this plan's last end counts: a plan played to its
  // end starts again.
  std::vector<JournalEvent> progress;
  // Events noted as step 1, step 2, finished, step 1 leave just the last one, so the plan goes on
  // at step 2.
  for (const JournalEvent& event : past) {
    if (event.event != "plan" || event.Get("plan") != name) continue;
    if (event.Get("finished") == "1") {
      progress.clear();
    } else {
      progress.push_back(event);
    }
  }
  return progress;
}

void PlanRunner::Resume(const std::vector<JournalEvent>& past) {
  for (const JournalEvent& event : past) {
    // The point of sale keeps its identity across runs until it says another.
    if (event.event == "client") report_.client = identityText(identityFromEvent(event));
  }
  for (const JournalEvent& event : planProgress(past, plan_.name)) {
    const std::optional<std::uint64_t> step = centsOf(event.Get("step"));
    // A number outside the plan, as when its JSON has lost steps since, is passed over rather than
    // used as an index.
    if (!step || *step < 1 || *step > plan_.steps.size()) continue;
    StepReport& reported = report_.steps[*step - 1];
    reported.verdict = event.Get("verdict");
    reported.reason = event.Get("message");
    reported.ids.clear();
    // Undoes the join in end(), which notes the ids as one text with blanks between.
    std::istringstream ids(event.Get("ids"));
    for (std::string id; ids >> id;) reported.ids.push_back(id);
    // The noted number counts from 1, so it equals the index from 0 of the step after it: with
    // steps 1 to 3 noted, resumeAt_ is 3 and Start begins the fourth.
    resumeAt_ = std::max<size_t>(resumeAt_, *step);
  }
}

void PlanRunner::Start() {
  report_.started = stamp(clock_.Local());
  logLine("[PLANO] " + logText(report_.plan) + ": " + std::to_string(plan_.steps.size()) +
          " passos" + (reportDir_.empty() ? "" : "; relatório em " + logText(reportDir_)));
  if (resumeAt_ > 0) {
    logLine("[PLANO] retomado do diário: " + std::to_string(resumeAt_) + " passos já avaliados");
  }
  drainLog();
  if (resumeAt_ < plan_.steps.size()) {
    begin(resumeAt_);
  } else {
    // The last step was graded but no finish was noted, as when a run stops between the two: the
    // plan is closed without playing anything.
    finish();
  }
}

// Serves a retry too. It resets the progress through the step but not the requests, replies,
// findings and ids reported for it; Word clears those.
void PlanRunner::begin(size_t i) {
  current_ = i;
  met_ = 0;
  phase_ = Phase::kWaiting;
  operations_.clear();
  lastApproved_ = 0;
  wordNote_.clear();
  const PlanStep& step = plan_.steps[i];
  // The limit runs from here, not from the point of sale's first request.
  deadline_ = clock_.Now() + step.limit;
  controls_.queue(step.ends);
  controls_.behave(step.manager);
  StepReport& reported = report_.steps[i];
  reported.verdict = kStepRunning;
  reported.reason.clear();
  reported.started = stamp(clock_.Local());
  reported.ended.clear();
  logLine(prefix() + logText(step.title) + ": " + logText(step.instruction));
  drainLog();
  publish(false);
}

void PlanRunner::end(const std::string& verdict, const std::string& reason) {
  StepReport& reported = report_.steps[current_];
  reported.verdict = verdict;
  reported.reason = reason;
  reported.ended = stamp(clock_.Local());
  logLine(prefix() + verdict + (reason.empty() ? "" : ": " + logText(reason)));
  // Drained while current_ is still this step, as drainLog gives the lines to current_.
  drainLog();
  std::string ids;
  for (const std::string& id : reported.ids) ids += (ids.empty() ? "" : " ") + id;
  // Resume reads these fields back by name, so a change here has to be made there too.
  note({{"step", std::to_string(current_ + 1)},
        {"verdict", verdict},
        {"message", reason},
        {"ids", ids}});
  // What the step set up ends with it.
  controls_.queue({});
  controls_.behave(ManagerBehaviour());
  if (current_ + 1 < plan_.steps.size()) {
    // The next step isn't begun here but by next(), on the following event, word or Tick; the
    // deadline set below is already due.
    phase_ = Phase::kBetween;
    deadline_ = clock_.Now();
    publish(true);
    return;
  }
  deadline_ = MonoTime::max();
  finish();
}

void PlanRunner::next() {
  if (phase_ == Phase::kBetween) begin(current_ + 1);
}

void PlanRunner::note(std::vector<std::pair<std::string, std::string>> fields) {
  // Without this control no progress is journalled, and a later run has nothing to resume from.
  if (!controls_.note) return;
  fields.insert(fields.begin(), {"plan", plan_.name});
  controls_.note({"plan", 0, std::move(fields)});
}

void PlanRunner::finish() {
  current_ = plan_.steps.size();
  report_.finished = true;
  size_t passed = 0;
  for (const StepReport& s : report_.steps) passed += s.verdict == kStepPassed;
  // A skipped step counts against the plan: 11 passed of 12 reads REPROVADO.
  logLine("[PLANO] " + std::to_string(passed) + " de " + std::to_string(plan_.steps.size()) +
          " passos passaram: " + (passed == plan_.steps.size() ? "APROVADO" : "REPROVADO") +
          " no ensaio");
  drainLog();
  // Makes planProgress drop the steps noted so far, so the same plan starts afresh next time.
  note({{"finished", "1"}});
  publish(true);
  controls_.finished();
}

// For a step that is waiting or asking: once the expectations are met it takes the tester's word
// to be what is missing.
std::string PlanRunner::awaited() const {
  const PlanStep& step = plan_.steps[current_];
  if (met_ < step.expect.size()) return describeExpectation(step.expect[met_]);
  return "a palavra do testador sobre: " + step.ask;
}

// Counts one expectation as met and, after the last, chooses what follows: the tester's check, the
// settling time or a pass at once. A step put to the tester doesn't settle, as Word ends it
// directly.
void PlanRunner::advance() {
  const PlanStep& step = plan_.steps[current_];
  if (++met_ < step.expect.size()) return;
  if (!step.ask.empty()) {
    if (tester_) {
      // deadline_ stays as begin set it, so the limit covers the answer too: with 300 s and the
      // expectations met at 250 s, the tester has 50 s.
      phase_ = Phase::kAsking;
      logLine(prefix() + "verificação do testador: " + logText(step.ask) +
              " (responda na página: passou ou falhou)");
      drainLog();
      publish(true);
      return;
    }
    // Nobody can answer, so the step may still pass, with this note as its reason.
    wordNote_ = "verificação do testador não feita (sem -web): " + step.ask;
  }
  if (step.settle.count() > 0) {
    phase_ = Phase::kSettling;
    // Replaces the step's limit: expectations met at 299 s of 300, with a settle of 2000 ms, end
    // the step at about 301 s.
    deadline_ = clock_.Now() + step.settle;
    return;
  }
  end(kStepPassed, wordNote_);
}

// Judges what the point of sale did, in strict order: anything but the next expectation fails the
// step at once. Ends and cancellations don't come through here; Event skips them unless they are
// what is awaited.
void PlanRunner::action(const JournalEvent& event, const std::string& what) {
  if (phase_ != Phase::kWaiting) {
    end(kStepFailed, "depois do que o passo pede, o PDV enviou " + what);
    return;
  }
  const Expectation& expected = plan_.steps[current_].expect[met_];
  bool matched = false;
  if (event.event == "request") {
    matched = expected.kind == Expectation::Kind::kSend && expected.op == event.Get("op") &&
              (expected.amount.empty() || sameAmount(expected.amount, event.Get("amount")));
  } else if (event.event == "confirmed" || event.event == "undone") {
    // The word and the operation must both agree: a CNF for an approval other than the step's
    // latest doesn't match.
    matched = expected.kind == Expectation::Kind::kDecide && expected.op == event.Get("by") &&
              event.n == lastApproved_;
  } else if (event.event == "withdrawn") {
    matched = expected.kind == Expectation::Kind::kWithdraw && expected.op == event.Get("op");
  }
  if (matched) {
    advance();
  } else {
    end(kStepFailed, "esperava " + awaited() + "; o PDV enviou " + what);
  }
}

void PlanRunner::Event(const JournalEvent& event) {
  // Its own progress comes back through the journal's readers too.
  if (over() || event.event == "plan") return;
  // Handled before next(), so an identity alone doesn't begin a step that is due.
  if (event.event == "client") {
    report_.client = identityText(identityFromEvent(event));
    return;
  }
  next();
  // Taken after next(), which may have moved current_ on: an event between two steps belongs to
  // the later one.
  StepReport& step = report_.steps[current_];
  const std::string op = event.Get("op");
  const std::string id = event.Get("id");
  const std::string named = op + " id=" + id;
  const auto see = [this, &step](const std::string& requestId) {
    step.ids.push_back(requestId);
    ids_.emplace_back(requestId, current_);
  };
  if (event.event == "check") {
    // A finding on an earlier step's request belongs to that step: the
    // current one did nothing wrong.
    size_t owner = current_;
    // Searched from the newest back, so an id used in steps 2 and 5 goes to step 5. One not seen
    // before stays with the current step.
    for (auto it = ids_.rbegin(); it != ids_.rend(); ++it) {
      if (it->first == id) {
        owner = it->second;
        break;
      }
    }
    const std::string finding = "[CHECK] id=" + id + " " + event.Get("message");
    report_.steps[owner].findings.push_back(finding);
    // An earlier step gains the finding but keeps its verdict.
    if (owner == current_) end(kStepFailed, "achado " + finding);
    return;
  }
  if (event.event == "request") {
    const std::string amount = event.Get("amount");
    // Recorded before action(), which may end the step: end() notes the ids as they stand at that
    // moment.
    see(id);
    operations_.push_back(event.n);
    step.requests.push_back(named + (amount.empty() ? "" : " valor=" + amount));
    action(event, op + (amount.empty() ? "" : " de " + formatAmount(amount)));
  } else if (event.event == "ignored") {
    see(id);
    step.requests.push_back(named + " (não atendida: gerenciador inativo)");
  } else if (event.event == "withdrawn") {
    step.requests.push_back(named + " apagada de REQ pelo PDV");
    action(event, op + " apagada de REQ");
  } else if (event.event == "ack") {
    step.replies.push_back("status " + named);
  } else if (event.event == "end") {
    const std::string outcome = event.Get("outcome");
    if (outcome == "approved") {
      // Kept whatever the step is waiting for, since a later kDecide is compared with it.
      lastApproved_ = event.n;
      step.replies.push_back(named + " aprovada nsu=" + event.Get("nsu") +
                             " aut=" + event.Get("aut") + " 027-000=" + event.Get("data"));
    } else {
      const std::string message = event.Get("message");
      step.replies.push_back(named + " " + outcomeWord(outcome) +
                             (message.empty() ? "" : ": " + message));
    }
    if (phase_ != Phase::kWaiting) return;
    const Expectation& expected = plan_.steps[current_].expect[met_];
    if (expected.kind != Expectation::Kind::kEnd) return;
    if (expected.outcome == outcome) {
      advance();
    } else {
      end(kStepFailed, "a " + named + " terminou " + outcomeWord(outcome) + "; o passo pede " +
                           outcomeWord(expected.outcome));
    }
  } else if (event.event == "cancelled") {
    step.replies.push_back(named + " cancelada pelo CNC id=" + event.Get("by_id"));
    if (phase_ != Phase::kWaiting) return;
    const Expectation& expected = plan_.steps[current_].expect[met_];
    if (expected.kind != Expectation::Kind::kCancelled) return;
    const size_t k = static_cast<size_t>(expected.operation);
    // Operation 1 is operations_[0]. The bounds test covers a step that has had fewer requests
    // than the number asked for.
    if (k >= 1 && k <= operations_.size() && operations_[k - 1] == event.n) {
      advance();
    } else {
      end(kStepFailed, "o CNC cancelou a " + named +
                           ", e o passo pede o cancelamento da operação " + std::to_string(k) +
                           " do passo");
    }
  } else if (event.event == "confirmed" || event.event == "undone") {
    const std::string by = event.Get("by");
    // The next operation undid what was left pending: its finding says so.
    if (by == "next") return;
    see(event.Get("request_id"));
    step.requests.push_back(by + " id=" + event.Get("request_id") + " da " + named);
    action(event, by + " da " + named);
  }
}

void PlanRunner::Flushed() {
  drainLog();
  std::lock_guard<std::mutex> lock(publishMu_);
  published_ = report_;
}

MonoTime PlanRunner::Deadline() const {
  return over() ? MonoTime::max() : deadline_;
}

void PlanRunner::Tick() {
  if (over() || clock_.Now() < deadline_) return;
  if (phase_ == Phase::kBetween) {
    next();
    return;
  }
  // Time running out is the pass here; a request that came meanwhile would have failed the step in
  // action().
  if (phase_ == Phase::kSettling) {
    end(kStepPassed, wordNote_);
    return;
  }
  const PlanStep& step = plan_.steps[current_];
  end(kStepFailed,
      "tempo esgotado (" + std::to_string(step.limit.count()) + " s): esperava " + awaited());
}

// False when the plan is over or the word is unknown. Between two steps next() runs first, so the
// word applies to the later one.
bool PlanRunner::Word(const std::string& action) {
  if (over()) return false;
  next();
  if (action == "pass") {
    end(kStepPassed,
        met_ < plan_.steps[current_].expect.size() ? "passou pela palavra do testador" : "");
  } else if (action == "fail") {
    end(kStepFailed, "reprovado pelo testador");
  } else if (action == "skip") {
    end(kStepSkipped, "pulado pelo testador");
  } else if (action == "retry") {
    logLine(prefix() + "repetido pelo testador");
    drainLog();
    // The log isn't cleared, so the earlier attempt's lines stay in the report.
    StepReport& step = report_.steps[current_];
    step.ids.clear();
    step.requests.clear();
    step.replies.clear();
    step.findings.clear();
    begin(current_);
  } else {
    return false;
  }
  return true;
}

void PlanRunner::Logged(const std::string& line) {
  std::lock_guard<std::mutex> lock(logMu_);
  // Until the next drain, lines past 500 are dropped.
  if (logged_.size() < kMaxStepLog) logged_.push_back(line);
}

void PlanRunner::drainLog() {
  std::vector<std::string> lines;
  {
    std::lock_guard<std::mutex> lock(logMu_);
    lines.swap(logged_);
  }
  if (lines.empty()) return;
  // Lines logged once the plan is over go to its last step.
  StepReport& step = report_.steps[std::min(current_, plan_.steps.size() - 1)];
  for (std::string& line : lines) {
    // After 500 lines the marker goes in as entry 501, and from then on neither branch is taken.
    if (step.log.size() < kMaxStepLog) {
      step.log.push_back(std::move(line));
    } else if (step.log.size() == kMaxStepLog) {
      step.log.push_back("(mais linhas omitidas)");
    }
  }
}

void PlanRunner::publish(bool files) {
  report_.updated = stamp(clock_.Local());
  {
    // Let go before the files are written, so Snapshot doesn't wait for the disk.
    std::lock_guard<std::mutex> lock(publishMu_);
    published_ = report_;
  }
  if (!files || reportDir_.empty()) return;
  const Error err = writeReport(reportDir_, report_);
  // A failed write doesn't touch the verdicts; the next publish(true) tries again.
  if (!err.ok()) logLine("[WARN] relatório do plano: " + logText(err.message()));
}

// A step still under way is written ungraded, which makes the files' overall verdict INCOMPLETO.
void PlanRunner::Stopped() {
  drainLog();
  publish(true);
  if (!reportDir_.empty()) logLine("[PLANO] relatório em " + logText(reportDir_));
}

PlanReport PlanRunner::Snapshot() const {
  std::lock_guard<std::mutex> lock(publishMu_);
  return published_;
}

int PlanRunner::exitStatus() const {
  for (const StepReport& step : report_.steps) {
    // A step skipped or not yet played gives 1 as well as a failed one.
    if (step.verdict != kStepPassed) return 1;
  }
  return 0;
}
