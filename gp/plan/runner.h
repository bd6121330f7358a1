// Plays a plan: starts each step (its line for the tester, the terminal's
// ends queued, the manager's behaviour set), follows the ledger's events to
// grade what the point of sale does, ends the step when its expectations are
// met, when the point of sale does what the step forbids, on the tester's
// word, or at its limit; keeps the report up to date. Everything but
// Logged() and Snapshot() runs on the loop's thread.
#ifndef GP_PLAN_RUNNER_H_
#define GP_PLAN_RUNNER_H_

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "clock.h"
#include "gp.h"
#include "ledger/journal.h"
#include "plan/plan.h"
#include "plan/report.h"

// Of `past`, journal events in order, the "plan" events of the plan `name`
// after its last end: its progress, which Resume() goes on from and which a
// journal moved aside at start carries over (at most as many as `past`).
std::vector<JournalEvent> planProgress(const std::vector<JournalEvent>& past,
                                       const std::string& name);

class PlanRunner : public JournalSink, public LoopWork {
 public:
  // What the runner moves in the rest of the manager.
  struct Controls {
    // How the next operations on the terminal end (the step's "terminal").
    std::function<void(const std::vector<QueuedEnd>&)> queue;
    // What the manager itself does during the step.
    std::function<void(const ManagerBehaviour&)> behave;
    // The plan is over: the loop may end.
    std::function<void()> finished;
    // Keeps `event` in the journal, where the plan's progress survives a
    // restart (see Resume()).
    std::function<void(JournalEvent event)> note;
  };

  // `reportDir`: where the report goes ("" for nowhere). `tester`: a person
  // can give their word (the page is on); without one, a step's check that
  // only a person can make is noted as not made rather than waited for.
  PlanRunner(Plan plan, const Clock& clock, Controls controls, std::string reportDir, bool tester);

  // Takes the verdicts of this plan's steps from `past`, the journal's
  // "plan" events of an earlier run that stopped before the plan's end:
  // Start() then goes on after the last step graded. Before Start().
  void Resume(const std::vector<JournalEvent>& past);

  // Starts the first step not yet graded.
  void Start();

  // The ledger's events.
  void Event(const JournalEvent& event) override;
  void Flushed() override;

  // The step's limit or its settling.
  MonoTime Deadline() const override;
  void Tick() override;

  // The tester's word on the current step: "pass", "fail", "skip" or
  // "retry". False, and nothing changes, for any other word or when no step
  // runs.
  bool Word(const std::string& action);

  // A log line, from any thread (see addLogTap()): it goes to the current
  // step's report.
  void Logged(const std::string& line);

  // The manager stops: the report is written as it stands.
  void Stopped();

  // Whether every step has been graded.
  bool over() const { return current_ >= plan_.steps.size(); }
  // 0 when every step passed, 1 otherwise.
  int exitStatus() const;
  // The report as it stands, from any thread.
  PlanReport Snapshot() const;
  // The plan played; it does not change, and may be read from any thread.
  const Plan& plan() const { return plan_; }

 private:
  // kBetween: the step is graded, and the next starts on the loop's next
  // turn, once the manager has done what the end of the step asks (a request
  // that an inactive manager left standing dealt with) before the tester is
  // told to go on.
  enum class Phase { kWaiting, kAsking, kSettling, kBetween };

  // Sets step `i` up and tells the tester.
  void begin(size_t i);
  // Grades the current step and goes on to the next.
  void end(const std::string& verdict, const std::string& reason);
  // Starts the next step if the current one is graded.
  void next();
  // Every step is graded: the plan's verdict.
  void finish();
  // The next expectation is met.
  void advance();
  // What the step still waits for, in words.
  std::string awaited() const;
  // An event from the point of sale: matches the next expectation, or fails
  // the step.
  void action(const JournalEvent& event, const std::string& what);
  // Journals a "plan" event of this plan with `fields`.
  void note(std::vector<std::pair<std::string, std::string>> fields);
  // Moves the log lines taken by Logged() into the step's report.
  void drainLog();
  // Copies the report for Snapshot() and, with `files`, writes it to
  // reportDir_.
  void publish(bool files);
  std::string prefix() const;

  Plan plan_;
  const Clock& clock_;
  Controls controls_;
  const std::string reportDir_;
  const bool tester_;

  size_t current_ = 0;
  size_t resumeAt_ = 0;  // the first step not graded in the journal
  size_t met_ = 0;       // of the current step's expectations
  Phase phase_ = Phase::kWaiting;
  MonoTime deadline_ = MonoTime::max();
  std::vector<std::uint64_t> operations_;  // the ledger's numbers of the step's operations
  std::uint64_t lastApproved_ = 0;         // the step's latest approved operation
  std::string wordNote_;                   // why the step passed without all of it
  // Each request id, with the step (0-based) that saw it, so that a finding
  // on an earlier step's request lands there.
  std::vector<std::pair<std::string, size_t>> ids_;
  PlanReport report_;  // loop's own copy

  mutable std::mutex logMu_;  // guards logged_
  std::vector<std::string> logged_;
  mutable std::mutex publishMu_;  // guards published_
  PlanReport published_;
};

#endif  // GP_PLAN_RUNNER_H_
