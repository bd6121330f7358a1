// Answers parsed requests: ATV and CNF at once in "intpos.sts"; CRT (a card
// sale) with an acknowledgement and, from a simulated terminal on a thread of
// its own, a final response in "intpos.001".
#ifndef GP_HANDLER_H_
#define GP_HANDLER_H_

#include <atomic>
#include <cstdint>
#include <random>
#include <string>

#include "kv.h"
#include "platform/clock.h"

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

// The final responses, built and ended, ready for Bytes().
KVWriter approvalRecord(const std::string& id, const std::string& valor, const LocalTime& now,
                        const Approval& approval);
// `tipo` goes into "011-000" unless empty.
KVWriter endRecord(const std::string& id, const std::string& valor, const std::string& tipo,
                   const std::string& msg);

class Handler {
 public:
  Handler(std::string respDir, int logLevel);
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // Chooses the operation by "000-000". Safe to enter from several threads.
  void Handle(const KV& record);

  const std::string respDir;
  const int logLevel;
  // 1 while a sale runs. Taken only by compare-and-swap 0 -> 1, released only
  // by a store of 0; sequentially consistent, which is more than the one flag
  // needs and costs nothing here.
  std::atomic<std::int32_t> busy{0};

 private:
  void atv(const KV& record);
  void cnf(const KV& record);
  void crt(const KV& record);
  void mockCRT(const std::string& id, const std::string& valor);
  void crtAprovado(const std::string& id, const std::string& valor);
  void crtFim(const std::string& id, const std::string& valor, const std::string& tipo,
              const std::string& msg);
  // Converts `reply` and places it in respDir under `name`; a failure is
  // logged as "<encodeTag>: ..." or "<writeTag>: ..." and nothing is written.
  void place(const KVWriter& reply, const char* name, const char* encodeTag,
             const char* writeTag) const;

  // Drawn from only by crtAprovado, on the one running sale's worker, so it
  // needs no lock.
  std::mt19937_64 generator_;
};

#endif  // GP_HANDLER_H_
