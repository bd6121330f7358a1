// Answers parsed requests: ATV, CNF and NCN at once in "intpos.sts"; CRT (a
// card sale), CNC (a cancellation) and ADM (an administrative operation) on
// the simulated terminal, with an acknowledgement and, when the terminal's
// time is up, a final response in "intpos.001". Which of them are answered is
// the command line's choice. Everything runs on the watch loop's thread: the
// terminal is a deadline that the loop keeps.
#ifndef GP_HANDLER_H_
#define GP_HANDLER_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "clock.h"
#include "exchange.h"
#include "kv.h"
#include "options.h"

// The generated numbers of an approval, as written.
struct Approval {
  std::string nsu;  // "39563" and 9 digits
  std::string aut;  // "R" and 5 digits
  std::string n;    // 900 to 10898
};

// The process's generator: fixed seed, never re-seeded, so every run gives the
// same sequence on every platform (mt19937_64's output is fixed by the
// standard; the reduction to a range is our own for the same reason).
std::mt19937_64 newApprovalGenerator();

// 64 random bits a call, each value as likely as any other: the generator's
// draws, or in tests chosen ones.
using Draw = std::function<std::uint64_t()>;

// Draws nsu, aut and n, in that order.
Approval drawApproval(std::mt19937_64* generator);
Approval drawApproval(const Draw& draw);

// A uniformly drawn integer in [0, n), n > 0.
std::uint64_t uniformBelow(const Draw& draw, std::uint64_t n);

// How the simulated terminal ends a sale, chosen by the identifier's prefix.
struct Scenario {
  const char* prefix;  // null: any identifier
  std::chrono::milliseconds wait;
  enum class End { kApprove, kFail, kSilence } end;
  const char* tipo;  // with kFail: "011-000", or "" for none
  const char* msg;   // with kFail: "030-000"
};

// The first scenario whose prefix begins `id`, byte for byte.
const Scenario& scenarioFor(const std::string& id);

// A request that holds the terminal, with what its replies echo.
struct TerminalRequest {
  std::string op;     // "CRT", "CNC" or "ADM"
  std::string id;     // "001-000"
  std::string valor;  // "003-000"; CRT and CNC echo it, ADM has none
  std::string rede;   // CNC: "010-000", the network of the sale it cancels
  std::string nsu;    // CNC: "012-000", that sale's NSU
};

// The operator messages of the terminal's own ends.
constexpr const char* kBusyMessage = "Maquininha ocupada. Aguarde.";
constexpr const char* kCancelledMessage = "Cancelamento aprovado.";
constexpr const char* kAdmDoneMessage = "Operação administrativa concluída.";

// The final responses, built and ended, ready for Bytes().
// A sale's approval.
KVWriter approvalRecord(const std::string& id, const std::string& valor, const LocalTime& now,
                        const Approval& approval);
// A cancellation's approval: new numbers and time, as a sale's.
KVWriter cancellationRecord(const TerminalRequest& cnc, const LocalTime& now,
                            const Approval& approval);
// An end with an operator message: `status` ("009-000") is "1" for every
// unsuccessful end and "0" for an administrative operation's; `tipo` goes
// into "011-000" unless empty.
KVWriter endRecord(const TerminalRequest& request, const std::string& status,
                   const std::string& tipo, const std::string& msg);

class Handler {
 public:
  // Takes resp, log, ops and speed from `options`. `rename` replaces the
  // platform's, for tests.
  Handler(const Options& options, const Clock& clock, ReplyQueue::Rename rename = nullptr);
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // Chooses the operation by "000-000"; one outside the options' list draws
  // a warning.
  void Handle(const KV& record);

  // When Tick() has work (the running sale's end, a reply to try again), or
  // MonoTime::max().
  MonoTime Deadline() const;
  // Does the work whose time has come.
  void Tick();

  // Whether a sale (or a CNC or ADM) holds the terminal.
  bool busy() const { return sale_.has_value(); }

  const std::string respDir;
  const int logLevel;

 private:
  // The sale, cancellation or administrative operation that holds the
  // terminal, from its acceptance to its end.
  struct Sale : TerminalRequest {
    const Scenario* scenario;  // chosen by mockCRT
    MonoTime end;              // when the terminal ends the sale
    std::uint64_t serial;      // tells this sale from a later one
  };

  void atv(const KV& record);
  void cnf(const KV& record);
  void ncn(const KV& record);
  // CNF and NCN: the client's decision on an operation that ended, logged and
  // echoed under `op`.
  void decision(const char* op, const KV& record);
  void crt(const KV& record);
  void cnc(const KV& record);
  void adm(const KV& record);
  // Gives `request` the terminal, or turns it away when the terminal is
  // busy. `accepted` is the line logged (from level 2) when it is given it.
  void take(const TerminalRequest& request, const std::string& accepted);
  // Starts the simulated terminal on the accepted sale: its scenario, by
  // `id`, sets when and how the sale ends.
  void mockCRT(const std::string& id);
  // Ends the running sale as its scenario says and frees the terminal.
  void endSale();
  void crtAprovado(const std::string& id, const std::string& valor);
  void cncAprovado(const TerminalRequest& cnc);
  void admFim(const TerminalRequest& adm);
  // An unsuccessful end of any operation on the terminal, under its own tag.
  void crtFim(const TerminalRequest& request, const std::string& tipo, const std::string& msg);
  // Converts `reply` and places it under `name`; a failure is logged as
  // "<encodeTag>: ..." or "<writeTag>: ...". Returns false when the reply could
  // not be converted. `onPlaceFailure`, when given, runs after the log line.
  bool place(const KVWriter& reply, const char* name, const std::string& encodeTag,
             const std::string& writeTag, std::function<void()> onPlaceFailure = nullptr);

  const Clock& clock_;
  const std::vector<std::string> ops_;
  const int speed_;
  ReplyQueue replies_;
  std::optional<Sale> sale_;
  std::uint64_t sales_ = 0;
  std::mt19937_64 generator_;

 public:
  // The process stops: a running operation on the terminal is logged as
  // abandoned and gets no final response.
  void Abandon();
};

#endif  // GP_HANDLER_H_
