// Answers parsed requests: ATV and CNF at once in "intpos.sts"; CRT (a card
// sale) with an acknowledgement and, from the simulated terminal, a final
// response in "intpos.001" when the sale's time is up. Everything runs on the
// watch loop's thread: the terminal is a deadline that the loop keeps.
#ifndef GP_HANDLER_H_
#define GP_HANDLER_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>

#include "clock.h"
#include "exchange.h"
#include "kv.h"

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

// Draws nsu, aut and n, in that order.
Approval drawApproval(std::mt19937_64* generator);

// A uniformly drawn integer in [0, n), n > 0.
std::uint64_t uniformBelow(std::mt19937_64* generator, std::uint64_t n);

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

// The final responses, built and ended, ready for Bytes().
KVWriter approvalRecord(const std::string& id, const std::string& valor, const LocalTime& now,
                        const Approval& approval);
// `tipo` goes into "011-000" unless empty.
KVWriter endRecord(const std::string& id, const std::string& valor, const std::string& tipo,
                   const std::string& msg);

class Handler {
 public:
  // `rename` replaces the platform's, for tests.
  Handler(std::string respDir, int logLevel, const Clock& clock,
          ReplyQueue::Rename rename = nullptr);
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // Chooses the operation by "000-000".
  void Handle(const KV& record);

  // When Tick() has work (the running sale's end, a reply to try again), or
  // MonoTime::max().
  MonoTime Deadline() const;
  // Does the work whose time has come.
  void Tick();

  // Whether a sale holds the terminal.
  bool busy() const { return sale_.has_value(); }

  const std::string respDir;
  const int logLevel;

 private:
  // The sale that holds the terminal, from its acceptance to its end.
  struct Sale {
    std::string id;
    std::string valor;
    const Scenario* scenario;  // chosen by mockCRT
    MonoTime end;              // when the terminal ends the sale
    std::uint64_t serial;      // tells this sale from a later one
  };

  void atv(const KV& record);
  void cnf(const KV& record);
  void crt(const KV& record);
  // Starts the simulated terminal on the accepted sale: its scenario, by
  // `id`, sets when and how the sale ends.
  void mockCRT(const std::string& id);
  // Ends the running sale as its scenario says and frees the terminal.
  void endSale();
  void crtAprovado(const std::string& id, const std::string& valor);
  void crtFim(const std::string& id, const std::string& valor, const std::string& tipo,
              const std::string& msg);
  // Converts `reply` and places it under `name`; a failure is logged as
  // "<encodeTag>: ..." or "<writeTag>: ...". Returns false when the reply could
  // not be converted. `onPlaceFailure`, when given, runs after the log line.
  bool place(const KVWriter& reply, const char* name, const char* encodeTag, const char* writeTag,
             std::function<void()> onPlaceFailure = nullptr);

  const Clock& clock_;
  ReplyQueue replies_;
  std::optional<Sale> sale_;
  std::uint64_t sales_ = 0;
  std::mt19937_64 generator_;
};

#endif  // GP_HANDLER_H_
