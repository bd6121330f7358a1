// The simulated card terminal: which operation holds it (a sale, a
// cancellation or an administrative operation), how that operation ends and
// when. One operation holds it at a time. It keeps no thread: its end is a
// deadline of the watch loop.
#ifndef GP_TERMINAL_H_
#define GP_TERMINAL_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "clock.h"
#include "terminal/calendar.h"

// What a sale's client asks of it, each field as sent ("" when not).
struct SaleAsked {
  std::string cardType;      // "731-000": 1 credit, 2 debit; 0 either
  std::string financing;     // "732-000": 1 at once, 2 installments by the administrator,
                             // 3 installments by the store, 4 pre-dated; 0 any
  std::string installments;  // "018-000"
  std::string predated;      // "024-000", DDMMYYYY
  std::string cash;          // "708-000", cents to withdraw
  std::string document;      // "002-000", the fiscal document, echoed
};

// What a point of sale says it can do ("706-000"): a sum of these flags.
constexpr unsigned kCapChange = 1;            // gives change: may hand out cash
constexpr unsigned kCapDiscount = 2;          // takes a discount
constexpr unsigned kCapAlways = 4;            // set by every client
constexpr unsigned kCapSeparateCopies = 8;    // prints the copies given on their own
constexpr unsigned kCapShortCopy = 16;        // prints a short customer copy
constexpr unsigned kCapAmountsOwed = 32;      // takes amounts owed
constexpr unsigned kCapAmountsAdjusted = 64;  // takes adjusted amounts
constexpr unsigned kCapLongNsu = 128;         // takes a long NSU
constexpr unsigned kMaxCapabilities = 255;    // all of them

// "706-000" as a sum of the flags: a whole number from 0 to
// kMaxCapabilities; nothing for any other text.
std::optional<unsigned> capabilitiesOf(const std::string& text);

// A request that takes the terminal, with what its replies echo.
struct TerminalRequest {
  std::string op;     // "CRT", "CHQ", "CNC" or "ADM"
  std::string id;     // "001-000"
  std::string valor;  // "003-000"; CRT, CHQ and CNC echo it, ADM has none
  std::string rede;   // CNC: "010-000", the network of the sale it cancels
  std::string nsu;    // CNC: "012-000", that sale's NSU
  // "706-000", read under -kinds; nothing when not sent, not read or unreadable.
  std::optional<unsigned> capabilities = std::nullopt;
};

// Who finances a credit sale in installments ("017-000").
enum class Financing { kNone, kStore, kAdministrator };

// The kind of an approved sale, as its final response says it. The default is
// the approval the manager always gave: a debit sale at once.
struct SaleKind {
  int code = 20;                           // "011-000"
  int installments = 1;                    // "018-000"
  Financing financing = Financing::kNone;  // "017-000" of credit in installments
  std::optional<Date> predated;            // "024-000"
  std::uint64_t cash = 0;                  // "708-000", cents; 0 for none
  std::string document;                    // "002-000" echoed; "" for none
};

// The largest amount, in cents, that a receipt shows and a sale in
// installments splits: R$ 10.000.000.000,00, thirteen digits.
constexpr std::uint64_t kMaxSplitCents = 1000000000000;

// `text` as a whole number of cents, up to 18 digits once its leading zeros
// go; nothing otherwise.
std::optional<std::uint64_t> centsOf(const std::string& text);

// Whether `valor` is a whole number of cents above kMaxSplitCents.
bool beyondMaxAmount(const std::string& valor);

// How the terminal ends an operation.
struct Scenario {
  const char* prefix;  // the identifier's prefix that chooses it; null: any
  std::chrono::milliseconds wait;
  enum class End { kApprove, kFail, kSilence } end;
  const char* tipo;  // with kFail: "011-000", or "" for none
  const char* msg;   // with kFail: "030-000"
};

// The first scenario whose prefix begins `id`, byte for byte; the approval
// when none does.
const Scenario& scenarioFor(const std::string& id);

// Whether `valor` (003-000) is a whole number of cents: digits only, at
// least one. Nothing else counts as an amount.
bool isWholeCents(const std::string& valor);

// The failing scenario that the last two digits of an amount in cents choose
// ("51" denied, "52" disconnected, "53" busy, "54" no answer), or null: any
// other ending, and an amount that is not a whole number of cents (empty, a
// sign, anything but digits).
const Scenario* scenarioForAmount(const std::string& valor);

// How `request` ends: by its identifier's prefix; failing that, when
// `byAmount`, a sale or cancellation by its amount; else approved (an
// administrative operation sooner than a sale).
const Scenario& chooseScenario(const TerminalRequest& request, bool byAmount);

// How a sale ends and, when approved, what it is.
struct SaleChoice {
  const Scenario* scenario;
  SaleKind kind;
};

// chooseScenario(); then, for a CRT, CHQ or CNC that it approves: when `byAmount`,
// `kinds` or `receipts`, refusalOfAmount() before anything else. Then, for a CRT that it approves
// and when `kinds`, the kind of the sale: by the request's fields (`asked`) when it sends any (a
// request that asks for something impossible fails, with a message that says what: fewer cents than
// installments, a pre-dated day more than a year ahead among them; cash, "708-000", only where the
// point of sale gives change, when its "706-000" was read); else, when `byAmount`, by the amount's
// cents (55 cancelled by the customer, 60 credit, 61 debit, 62-69 credit in 2-9 installments by the
// store, 70 pre-dated debit 30 days ahead, 72-79 credit in 2-9 installments
// by the administrator); else a debit sale at once. `today` is the local
// date.
SaleChoice chooseSale(const TerminalRequest& request, const SaleAsked& asked, bool byAmount,
                      bool kinds, bool receipts, const Date& today);

// The refusal that an approval of `request` meets for its amount when `read`
// (the amount is read, shown or split, not only echoed): one beyond
// kMaxSplitCents, then one that is not a whole number of cents; null for an
// administrative operation, or when the amount is not read.
const Scenario* refusalOfAmount(const TerminalRequest& request, bool read);

// The refusal that an approval as `kind` of the amount `valor` meets (a sale
// in installments needs a whole amount of cents up to kMaxSplitCents, and at
// least a cent for each installment), or null.
const Scenario* refusalOfKind(const SaleKind& kind, const std::string& valor);

// The end of a cancellation that names no sale the ledger knows: after a
// sale's wait, "Transação não encontrada.".
const Scenario& notFoundScenario();

// The message for the customer ("031-000") of an unsuccessful end of a CRT
// or CNC as `scenario`: a denial's, or a sale cancelled by the customer on
// the terminal; "" for any other.
const char* customerMessage(const Scenario& scenario, const std::string& op);

// An end that a tester picks for the running operation, or for the next ones.
enum class Choice { kApprove, kDeny, kDisconnected, kBusy, kNoAnswer, kCancelled };

// "approve", "deny", "disconnected", "busy", "no_answer" or "cancelled" (by
// the customer, on the terminal).
const char* choiceName(Choice choice);
// The choice `name` names; nothing for any other text.
std::optional<Choice> choiceNamed(const std::string& name);
// The end that `choice` gives an operation `op`: as the identifier's prefixes
// end it, and an approval as chooseScenario() gives one.
const Scenario& scenarioForChoice(Choice choice, const std::string& op);
// What `scenario` amounts to as a choice: any other refusal is a denial.
Choice choiceOf(const Scenario& scenario);
// The kind of sale a tester names for an approval: "credit" or "debit" at
// once, "predated" (a debit due 30 days after `today`), "store" or
// "administrator" (credit in `installments` installments, 2 to 99, financed
// by either). Nothing for any other name, or installments where none go.
std::optional<SaleKind> kindNamed(const std::string& name, int installments, const Date& today);

class Terminal {
 public:
  // An operation on the terminal, from its acceptance to its end.
  struct Operation {
    TerminalRequest request;
    const Scenario* scenario;
    SaleKind kind;         // an approved sale's
    MonoTime end;          // when the terminal ends it
    std::uint64_t serial;  // tells it from a later one
    // Waits for Choose() until `end`, its time limit, and ends unanswered
    // then; `preselected` is how it would have ended without waiting.
    bool waiting = false;
    const Scenario* preselected = nullptr;
    // Holds the terminal, but its time has not started (see Start()): `end`
    // is MonoTime::max() until then, and `span` its time from the start.
    bool held = false;
    MonoTime::duration span{};
  };

  // The scenarios' waits are divided by `speed` (1 or more).
  Terminal(const Clock& clock, int speed);

  bool busy() const { return running_.has_value(); }

  // Gives the free terminal to `request`, to end as `scenario` says (a sale's
  // approval as `kind`); returns the operation's serial. `held`: its time
  // starts only at Start().
  std::uint64_t Take(const TerminalRequest& request, const Scenario& scenario,
                     const SaleKind& kind = SaleKind(), bool held = false);
  // The same, but the operation waits for Choose() up to the terminal's own
  // limit (the unanswered scenario's wait, divided by the speed), and ends
  // unanswered then; `scenario` is only its preselection.
  std::uint64_t TakeWaiting(const TerminalRequest& request, const Scenario& scenario,
                            const SaleKind& kind = SaleKind(), bool held = false);
  // Starts the time of the held operation `serial` now; false when it no
  // longer holds the terminal, or is not held.
  bool Start(std::uint64_t serial);
  // Ends the running operation now, as `scenario` says (an approved sale as
  // `kind`, when given); false when none runs, or its time has not started.
  bool Choose(const Scenario& scenario, const SaleKind* kind = nullptr);
  // The running operation, or null.
  const Operation* running() const { return running_ ? &*running_ : nullptr; }
  // `wait` divided by the speed.
  MonoTime::duration scaled(std::chrono::milliseconds wait) const;
  // Frees the terminal if the operation `serial` still holds it; whether it
  // did.
  bool Release(std::uint64_t serial);

  // When the running operation ends, or MonoTime::max().
  MonoTime Deadline() const;
  // The running operation if its time is up, which then no longer holds the
  // terminal; nothing otherwise.
  std::optional<Operation> TakeEnded();
  // The running operation, whatever its time, which then no longer holds
  // the terminal; nothing when none runs.
  std::optional<Operation> TakeRunning();

 private:
  // Gives the terminal to an operation that ends `span` after its start.
  std::uint64_t take(Operation operation, MonoTime::duration span, bool held);

  const Clock& clock_;
  const int speed_;
  std::optional<Operation> running_;
  std::uint64_t operations_ = 0;
};

#endif  // GP_TERMINAL_H_
