// A certification rehearsal's plan: numbered steps, each telling the tester
// what to do at the counter, setting the terminal and the manager up for it,
// and saying what the point of sale must do for the step to pass. A plan is
// JSON; the built-in "certification" is written in the same form.
#ifndef GP_PLAN_PLAN_H_
#define GP_PLAN_PLAN_H_

#include <chrono>
#include <string>
#include <vector>

#include "error.h"
#include "handler.h"
#include "options.h"

// One thing a step waits for, in order: something the point of sale does, or
// something the manager sees happen.
struct Expectation {
  enum class Kind {
    kSend,       // the point of sale sends `op` (CRT, CNC, ADM), for `amount` when given
    kEnd,        // the step's latest operation ends as `outcome` (the journal's name)
    kDecide,     // the point of sale confirms (CNF) or undoes (NCN) the latest approval
    kCancelled,  // the step's operation number `operation` is cancelled by a CNC
    kWithdraw,   // the point of sale removes its request `op`, left unanswered
  };
  Kind kind = Kind::kSend;
  std::string op;       // kSend, kWithdraw: "CRT", "CNC" or "ADM"; kDecide: "CNF" or "NCN"
  std::string amount;   // kSend: cents, "" for any
  std::string outcome;  // kEnd: "approved", "done", "denied", "failed" or "no_answer"
  int operation = 0;    // kCancelled: 1 for the step's first operation
};

struct PlanStep {
  std::string title;
  std::string instruction;      // what the tester is told to do
  std::vector<QueuedEnd> ends;  // how the step's operations end, in order ("terminal")
  ManagerBehaviour manager;     // ("manager"), over the command line's
  std::vector<Expectation> expect;
  std::string ask;  // a check only a person can make; "" for none
  // After its expectations are met, how long anything more from the point
  // of sale still fails it: a client that confirms a denial does so at once.
  std::chrono::milliseconds settle{0};
  std::chrono::seconds limit{300};  // then it fails, unless met
};

struct Plan {
  std::string name;  // "certification", or the file's path
  std::string title;
  std::vector<PlanStep> steps;
};

// The most steps a plan has, and the longest of a step's limits.
constexpr size_t kMaxPlanSteps = 200;
constexpr int kMaxStepLimitSeconds = 86400;

// The plan `name`: "certification" is built in; anything else is a JSON file
// to read. An error names the step and the key at fault.
Error loadPlan(const std::string& name, Plan* plan);

// The plan in the JSON text `json`; `source` names it in errors.
Error parsePlan(const std::string& json, const std::string& source, Plan* plan);

// The built-in plan's JSON text.
const char* builtInPlan();

// How an expectation reads to a person: "CRT de R$ 10,00", "CNF".
std::string describeExpectation(const Expectation& expectation);

#endif  // GP_PLAN_PLAN_H_
