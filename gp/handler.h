// Answers parsed requests: ATV, CNF and NCN at once in "intpos.sts"; CRT (a
// card sale), CHQ (a cheque guarantee, approved and confirmed as a sale), CNC
// (a cancellation) and ADM (an administrative operation) on the simulated
// terminal, with an acknowledgement and, when the terminal's time is up, a
// final response in "intpos.001". Which of them are answered, whether the
// amount steers the terminal and whether approvals carry a receipt is the
// command line's choice. Everything runs on the watch loop's
// thread: the terminal is a deadline that the loop keeps.
#ifndef GP_HANDLER_H_
#define GP_HANDLER_H_

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "clock.h"
#include "error.h"
#include "exchange/exchange.h"
#include "exchange/kv.h"
#include "ledger/client_identity.h"
#include "ledger/ledger.h"
#include "options.h"
#include "terminal/responses.h"
#include "terminal/terminal.h"

// Follows the terminal, for whatever shows it: which operation holds it,
// how it ends, and the receipts of its approvals. Called on the loop's thread.
class TerminalObserver {
 public:
  virtual ~TerminalObserver() = default;
  // `operation` (the ledger's number `n`, 0 without a ledger) took the
  // terminal now, its client having asked `asked` of a sale; its own steps
  // take `steps` (its scenario's wait, divided by the speed), after which it
  // either ends or, when it waits, waits for a choice until `operation.end`.
  virtual void Took(const Terminal::Operation& operation, const SaleAsked& asked, std::uint64_t n,
                    MonoTime::duration steps) = 0;
  // The running operation ended as `outcome` says; `message` is the
  // operator's message of an end that was not approved.
  virtual void Ended(const Terminal::Operation& operation, Outcome outcome,
                     const std::string& message) = 0;
  // The receipt of the approval of `request`, with its NSU.
  virtual void Printed(const TerminalRequest& request, const std::string& nsu,
                       const std::vector<std::string>& customer,
                       const std::vector<std::string>& merchant) = 0;
  // The outcomes queued for the next operations changed.
  virtual void Queued(const std::vector<Choice>& queue) = 0;
};

// What the log says, after "[INATIVO] ", of the request `op` `id` that the
// inactive manager left unanswered ("ignored") or that its client then took
// back ("withdrawn"): the page says it the same way.
std::string inactiveText(const std::string& event, const std::string& op, const std::string& id);

// The most outcomes that wait in the queue.
constexpr size_t kMaxQueued = 100;

// What the manager itself does, beside the terminal: the behaviours a
// certifier tests. Options set them at start; a caller on the loop's thread
// may change them at any time (they apply from the next request on).
struct ManagerBehaviour {
  bool inactive = false;                     // -inactive
  std::chrono::milliseconds statusDelay{0};  // -status-delay MS
  std::string operatorMessage;               // -message TEXT ("" : none)
};

// How a queued operation ends; under -kinds an approved CRT as `kind` names
// it (see kindNamed()), "" for the kind it would have had.
struct QueuedEnd {
  Choice choice = Choice::kApprove;
  std::string kind;
  int installments = 0;
};

class Handler {
 public:
  // Takes resp, log, ops, speed, amounts, kinds, receipts and the
  // behaviour from `options`.
  // `ledger`, when given, follows every operation (and under -check makes a
  // CNC name a sale it knows). `rename`
  // replaces the platform's, for tests.
  Handler(const Options& options, const Clock& clock, std::unique_ptr<Ledger> ledger = nullptr,
          ReplyQueue::Rename rename = nullptr);
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // Chooses the operation by "000-000"; one outside the options' list draws
  // a warning. `writtenInPlace`: the request changed after it appeared under
  // its name; `malformed`: its lines not in the record's form.
  void Handle(const KV& record, bool writtenInPlace = false, const MalformedLines& malformed = {});

  // A request found at start whose file was last changed `age` ago, longer
  // than a client waits for its status: a CRT, CHQ, CNC or ADM is not run (the
  // client has given up on it, and nobody waits for its end), but warned
  // about and, with -check, reported; true then. Any other is for Handle().
  // `whileInactive`: found when -inactive was switched off, not at start.
  bool LeftOver(const KV& record, std::chrono::milliseconds age, bool whileInactive = false);

  // Sets what the manager itself does from now on (see ManagerBehaviour): a
  // status already waiting keeps its time, and every reply still comes in
  // order. Values the options refuse are refused here too, and nothing
  // changes then.
  Error SetBehaviour(const ManagerBehaviour& behaviour);
  const ManagerBehaviour& behaviour() const { return behaviour_; }

  // -inactive, for the loop, which leaves the request where it is: a request
  // `op` `id` was left unanswered; it was then removed or replaced by its
  // client; it still stood `age` after its last change, longer than a client
  // waits for its status. Each is logged, and goes to the ledger.
  void Ignored(const std::string& op, const std::string& id);
  void Withdrawn(const std::string& op, const std::string& id);
  void LeftStanding(const std::string& op, const std::string& id, std::chrono::milliseconds age);

  // When Tick() has work (the running operation's end, a reply to try
  // again or whose time has come), or MonoTime::max().
  MonoTime Deadline() const;
  // Does the work whose time has come.
  void Tick();

  // The process stops: a running operation on the terminal is logged as
  // abandoned and gets no final response; replies not yet placed are
  // dropped.
  void Abandon();

  // Whether an operation holds the terminal.
  bool busy() const { return terminal_.busy(); }
  // The operation on the terminal, or null.
  const Terminal::Operation* onTerminal() const { return terminal_.running(); }

  // Ends the running operation now as `choice` says (a sale approved as it
  // would have been, or as a debit sale at once when it was going to fail;
  // under -kinds, as `kind` names it, see kindNamed()); false when none runs,
  // when its amount cannot be approved (refusalOfAmount()), or `kind` names
  // none or one the amount cannot be (refusalOfKind()). A refusal's message
  // goes to `*refusal` when given.
  bool Choose(Choice choice, const std::string& kind = "", int installments = 0,
              std::string* refusal = nullptr);
  // The operations that take the terminal next end as `choices` say, in
  // order, at their usual times and without waiting for a choice; replaces
  // what was queued. False, and nothing changes, past kMaxQueued.
  bool Queue(const std::vector<Choice>& choices);
  bool Queue(const std::vector<QueuedEnd>& ends);
  const std::deque<QueuedEnd>& queued() const { return queue_; }

  // `observer` (may be null) follows the terminal from now on.
  void Observe(TerminalObserver* observer) { observer_ = observer; }
  // `sink` gets the ledger's events from now on, when there is a ledger,
  // until UnfollowLedger(sink).
  void FollowLedger(JournalSink* sink) {
    if (ledger_) ledger_->Follow(sink);
  }
  void UnfollowLedger(JournalSink* sink) {
    if (ledger_) ledger_->Unfollow(sink);
  }

  // Journals another part's `event` with the ledger's, when there is a
  // ledger (see Ledger::Note()).
  void Note(JournalEvent event) {
    if (ledger_) ledger_->Note(std::move(event));
  }

  // The ledger, when one is kept.
  const Ledger* ledger() const { return ledger_.get(); }

  // The point of sale's identity, as its latest request that sent any of
  // its fields told it.
  const ClientIdentity& client() const { return client_; }

  const std::string respDir;
  // The replies' names, as the client reads them (-reply-names).
  const std::string statusName;
  const std::string finalName;
  const int logLevel;

 private:
  // Logs and journals the point of sale's identity that `record` carries,
  // when it differs from the last one seen.
  void identify(const KV& record);
  // Runs the operation that "000-000" names.
  void dispatch(const KV& record);
  void atv(const KV& record);
  void cnf(const KV& record);
  void ncn(const KV& record);
  // CNF and NCN: the client's decision on an operation that ended, logged and
  // echoed under `op`.
  void decision(const char* op, const KV& record);
  void crt(const KV& record);
  void cnc(const KV& record);
  void chq(const KV& record);
  void adm(const KV& record);
  // Gives `request` the terminal, or turns it away when the terminal is
  // busy. `accepted` is the line logged (from level 2) when it is given it;
  // `asked`, what a sale's client asks of it.
  void take(const TerminalRequest& request, const std::string& accepted,
            const SaleAsked& asked = SaleAsked());
  // Ends the operation as its scenario says; the terminal is already free.
  void endOperation(const Terminal::Operation& operation);
  // Under -kinds, the point of sale's "706-000" in `record`, or nothing when
  // it sent none or one that is no sum of the flags (warned about).
  std::optional<unsigned> capabilities(const KV& record, const std::string& op) const;
  // The approvals: `*approval` gets their numbers (and a sale's `*at` its
  // local time); false when the final response could not be converted.
  bool crtAprovado(const TerminalRequest& crt, const SaleKind& kind, Approval* approval,
                   LocalTime* at);
  bool cncAprovado(const TerminalRequest& cnc, Approval* approval);
  // A new approval's numbers: the ledger's (past those of its journal), or
  // drawn afresh without one.
  Approval draw();
  // Shows an approval's receipt, when it has one, to the observer.
  void printed(const TerminalRequest& request, const std::string& nsu,
               const std::optional<Receipt>& receipt);
  bool chqAprovado(const TerminalRequest& chq, Approval* approval);
  void admFim(const TerminalRequest& adm);
  // The kind of a sale approved by a choice where the terminal was going to
  // refuse it: a debit sale at once, with its document.
  SaleKind chosenKind(const SaleAsked& asked) const;
  // An unsuccessful end of any operation on the terminal, under its own tag;
  // `customer` a message for the customer ("" for none).
  void terminalFim(const TerminalRequest& request, const std::string& tipo, const std::string& msg,
                   const std::string& customer = "");
  // Converts `reply` and places it under `name`, a status as the behaviour's
  // delay says; a failure is logged as "<encodeTag>: ..." or
  // "<writeTag>: ...". Returns false when the reply could not be converted.
  // `onPlaceFailure`, when given, runs after the log line; `onPlaced` once
  // the reply is under its name.
  bool place(const KVWriter& reply, const std::string& name, const std::string& encodeTag,
             const std::string& writeTag, std::function<void()> onPlaceFailure = nullptr,
             ReplyQueue::OnPlaced onPlaced = nullptr);
  // Whether the terminal reads the amount (steers by it, splits it or prints
  // it) rather than only echoing it.
  bool readsAmount() const { return amounts_ || kinds_ || receipts_; }
  // Whether statuses wait for the behaviour's delay.
  bool delayed() const { return behaviour_.statusDelay.count() > 0; }
  // The message of a final response that would say `message`: the
  // behaviour's, when it has one.
  std::string toOperator(const std::string& message) const;
  // " mensagem: ..." for an approval's log line, with an operator message.
  std::string messageNote() const;

  const Clock& clock_;
  const std::vector<std::string> ops_;
  const bool amounts_;   // the amount's cents choose how a sale or cancellation ends
  const bool kinds_;     // the request's fields (and the amount) choose a sale's kind
  const bool receipts_;  // approvals carry a receipt to print
  // Every operation on the terminal waits for a choice (Choose()).
  const bool interactive_;
  ManagerBehaviour behaviour_;
  std::deque<QueuedEnd> queue_;
  // The queue's choices, for the observer.
  std::vector<Choice> queuedChoices() const;
  TerminalObserver* observer_ = nullptr;
  const std::unique_ptr<Ledger> ledger_;
  ReplyQueue replies_;
  Terminal terminal_;
  std::uint64_t running_ = 0;  // the ledger's number of the operation on the terminal
  SaleAsked runningAsked_;     // and what its client asked of it
  std::mt19937_64 generator_;
  ClientIdentity client_;
};

#endif  // GP_HANDLER_H_
