// The ledger: what became of every operation on the terminal (a sale, a
// cancellation, an administrative operation), as a real manager keeps it. An
// approved sale or cancellation is pending until the client confirms it (CNF)
// or undoes it (NCN); one still pending when the next operation comes is
// undone. When asked, it also reports what the point-of-sale program did
// wrong, each as a "[CHECK]" line that says what a correct program does
// instead. With a journal every event goes to disk as it happens, and the
// journal's past is the ledger's start.
#ifndef GP_LEDGER_H_
#define GP_LEDGER_H_

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "exchange/kv.h"
#include "ledger/journal.h"
#include "platform/clock.h"
#include "terminal/generator.h"
#include "terminal/terminal.h"

enum class OperationState {
  kRunning,     // on the terminal
  kPending,     // approved, waiting for CNF or NCN
  kConfirmed,   // CNF
  kUndone,      // NCN, or not confirmed before the next operation
  kCancelled,   // a sale that an approved CNC cancelled
  kFailed,      // denied, or ended without being done
  kUnanswered,  // left without a final response
  kDone,        // an administrative operation that was done
};

// How an operation ended.
enum class Outcome { kApproved, kDone, kDenied, kFailed, kNoAnswer };

class Ledger {
 public:
  // `check`: report the program's mistakes. `journal` (may be null) gets
  // every event; `past` are its events read back (or Kept() of them),
  // replayed here.
  Ledger(bool check, std::unique_ptr<Journal> journal, const std::vector<JournalEvent>& past = {});

  // Operations kept at most, in a run as of a journal's past; past it the
  // oldest go, so that neither can fill the memory (only a CNF or CNC of a
  // very old operation notices). What the ledger keeps of a journal's past,
  // whatever the journal's size:
  // the last kMaxEntries operations, of them the last kMaxPending pending
  // ones, the highest number, and how many approvals were drawn.
  static constexpr size_t kMaxEntries = 10000;
  static constexpr size_t kMaxPending = 100;
  // Replays one event of the journal's past.
  void Replay(const JournalEvent& event);
  // Events that rebuild what Replay() kept: a "kept" event an operation,
  // oldest first, and a "numbers" event. An operation pending past
  // kMaxPending is left out with a line in `warnings`.
  std::vector<JournalEvent> Kept(std::vector<std::string>* warnings) const;

  // The numbers of a new approval. With a journal, the fixed sequence goes
  // on past the approvals the journal holds, and numbers that an operation
  // kept has (its NSU or its "027-000") are drawn again.
  Approval Draw(std::mt19937_64* generator);

  // A request was read. `writtenInPlace`: it changed after it appeared
  // under its name; `leftReplies`: replies of earlier requests still in the
  // response directory; `malformed`: its lines not in the record's form.
  void Arrived(const KV& record, bool writtenInPlace, const std::vector<std::string>& leftReplies,
               const MalformedLines& malformed = {});

  // A CRT, CNC or ADM left in the request directory from before the start
  // (`whileInactive`: from while -inactive held), last changed `ageSeconds`
  // ago, longer than a client waits for its status: not run, and reported,
  // as its client should have removed it. The NCN that its client sends for
  // it once it starts again is no mistake (see Decided()).
  void LeftOver(const KV& record, long long ageSeconds, bool whileInactive = false);

  // -inactive: the request `op` `id` was left unanswered in the request
  // directory ("ignored"), then removed or replaced by its client
  // ("withdrawn"); events of no operation. Still there `ageSeconds` after its
  // last change, longer than a client waits, it is reported, once.
  void Ignored(const std::string& op, const std::string& id);
  void Withdrawn(const std::string& op, const std::string& id);
  void LeftStanding(const std::string& op, const std::string& id, long long ageSeconds);

  // A CRT, CNC or ADM asks for the terminal: its amount and identifier are
  // checked, and what is still pending is undone. Returns its number.
  std::uint64_t Begin(const TerminalRequest& request);
  // Whether the CNC names by its NSU a sale that was approved, confirmed and
  // not cancelled; reports one that does not. Without `check`, any CNC may
  // go on.
  bool CheckCancellable(const TerminalRequest& cnc);
  // The local date and time ("DDMMhhmmss") of the sale that the CNC names,
  // as its final response said them; "" when the ledger knows no such sale
  // or not when it was made.
  std::string SaleTime(const TerminalRequest& cnc) const;
  void Acknowledged(std::uint64_t n);
  // Operation `n` ended; with kApproved, `approval` holds its numbers and,
  // for a sale, `kind` what it is and `at` its final response's local time.
  // `message` is the operator's message of an end that was not approved.
  void Ended(std::uint64_t n, Outcome outcome, const Approval* approval, const std::string& message,
             const SaleKind* kind = nullptr, const LocalTime* at = nullptr);
  // A CNF or an NCN: confirms or undoes the pending operation it names. An
  // NCN that names no approval but a request that was not run (LeftOver()),
  // by its 001-000 or, without 027-000 and 012-000, the latest of them, is
  // what a client sends for the sale it gave up on: no finding.
  void Decided(const KV& record);

  // `sink` gets every event the journal gets from now on, even without a
  // journal, until Unfollow(sink).
  void Follow(JournalSink* sink) { sinks_.push_back(sink); }
  void Unfollow(JournalSink* sink);

  // Writes the log lines and journal events of what happened since the last
  // call. The handler calls it once the replies are placed, so that neither
  // the log nor the journal delays a reply.
  void Flush();

  // Journals `event`, of another part of the manager that keeps its own
  // progress in the journal (a plan's steps), with the ledger's own events;
  // its readers get it too. Its values are cut as a request's are.
  void Note(JournalEvent event);
  // The same, of an event of the request being handled: written with the
  // request's own events, at the next Flush(), after its replies.
  void NoteLater(JournalEvent event) { journalLater(std::move(event)); }

  // The lines that sum the run up, one a state.
  std::vector<std::string> Summary() const;

  std::optional<OperationState> StateOf(std::uint64_t n) const;
  size_t findings() const { return findings_; }
  // Approved operations that wait for their CNF or NCN.
  size_t pending() const;

 private:
  struct Entry {
    std::string op, id, valor;
    std::string cancels;                   // a CNC's "012-000": the sale it cancels
    std::string cancelsDate, cancelsTime;  // and its "022-000" and "023-000"
    std::string sold;             // a sale read back: its end's time, "YYYY-MM-DDThh:mm:ss..."
    std::string nsu, aut, dados;  // an approval's numbers and "027-000"
    // An approved sale's "011-000", "018-000" and "708-000" ("" for none).
    std::string kind, installments, cash;
    OperationState state = OperationState::kRunning;
    std::uint64_t cancelled = 0;      // an approved CNC: the sale it cancelled
    bool cancelledInThisRun = false;  // and that cancellation is in this run's summary
  };

  // Reports a mistake of the client's, made by the request `id`.
  void finding(const std::string& id, const char* kind, const std::string& message);
  // Moves `n` to `state` and journals it as `event` with `fields`.
  void changeState(std::uint64_t n, OperationState state, const char* event,
                   std::vector<std::pair<std::string, std::string>> fields = {});
  // Journals `event` when Flush() is called, after the replies.
  void journalLater(JournalEvent event);
  // Undoes the pending operation `n` (journaled with `fields`), and makes a
  // sale that it cancelled confirmed again.
  void undo(std::uint64_t n, std::vector<std::pair<std::string, std::string>> fields);
  // The latest sale that `cnc` names by its NSU, with `confirmedOnly` the
  // latest confirmed one; 0 for none. When more than one has the NSU (a
  // journal of an older manager's, whose numbers started again at each
  // start), the latest whose date, time and amount are the CNC's too.
  std::uint64_t namedSale(const Entry& cnc, bool confirmedOnly) const;
  // The sale, in any state, that the CNC now arriving names; 0 for none.
  std::uint64_t saleCancelledBy(const TerminalRequest& cnc) const;
  // The latest approved operation whose `field` is `value`, or 0.
  std::uint64_t findApproved(std::string Entry::*field, const std::string& value) const;

  const bool check_;
  const std::unique_ptr<Journal> journal_;
  std::vector<JournalSink*> sinks_;
  // What Flush() writes, in order: a log line, or a journal event.
  struct Deferred {
    std::string line;  // "" for an event
    JournalEvent event;
  };
  std::vector<Deferred> deferred_;
  bool flushing_ = false;  // Flush() is under way
  std::map<std::uint64_t, Entry> entries_;
  // The identifiers of the latest requests not run (LeftOver()), oldest
  // first, at most kMaxPending, until an NCN names them.
  std::vector<std::string> notRun_;
  std::uint64_t last_ = 0;
  std::string arrivedDate_, arrivedTime_;  // the latest request's "022-000" and "023-000"
  std::uint64_t draws_ = 0;                // approvals drawn since the journal began
  std::uint64_t skipped_ = 0;              // of them, how many this process's generator went past
  size_t findings_ = 0;
  // This run's events, for the summary.
  size_t approved_ = 0, confirmed_ = 0, undone_ = 0, cancelled_ = 0, failed_ = 0, unanswered_ = 0,
         done_ = 0;
};

const char* stateName(OperationState state);
// How an end is named in the journal: "approved", "done", "denied",
// "failed" or "no_answer".
const char* outcomeName(Outcome outcome);

#endif  // GP_LEDGER_H_
