/*
 * Gets a rehearsal plan's text, from the program itself or from a file, and hands it to parsePlan
 * with its name; also puts an expected client action into Portuguese words. Read failures return
 * as an Error that names the plan.
 */
#include "plan/plan.h"

#include "platform/fs.h"
#include "terminal/responses.h"

// The built-in plan's text, embedded from certification.json at build time.
extern const char kCertificationPlan[];

namespace {

// The largest plan file read: the built-in one is a few kilobytes.
constexpr size_t kMaxPlanBytes = size_t{1} << 20;

}  // namespace

const char* builtInPlan() {
  return kCertificationPlan;
}

Error loadPlan(const std::string& name, Plan* plan) {
  // This name is taken before the disk is looked at, so a file called just "certification" needs a
  // path, such as "./certification".
  if (name == "certification") return parsePlan(builtInPlan(), name, plan);
  std::string text;
  // Asks for one byte past the limit, so that a text too long by a single byte can still fail the
  // size test below.
  const Error err = readFile(name, kMaxPlanBytes + 1, &text);
  if (!err.ok()) return Error::Wrap("plano " + name, err);
  if (text.size() > kMaxPlanBytes) {
    return Error::New("plano " + name + ": maior que " + std::to_string(kMaxPlanBytes) + " bytes");
  }
  return parsePlan(text, name, plan);
}

std::string describeExpectation(const Expectation& expectation) {
  switch (expectation.kind) {
    case Expectation::Kind::kSend:
      // An expectation without an amount is described by its operation alone.
      return expectation.amount.empty()
                 ? expectation.op
                 : expectation.op + " de " + formatAmount(expectation.amount);
    case Expectation::Kind::kEnd:
      return "o fim da operação como " + expectation.outcome;
    case Expectation::Kind::kDecide:
      return expectation.op + " da aprovação";
    case Expectation::Kind::kCancelled:
      return "o cancelamento (CNC aprovado) da operação " + std::to_string(expectation.operation) +
             " do passo";
    case Expectation::Kind::kWithdraw:
      return expectation.op + " apagada de REQ pelo PDV";
  }
  return "";
}
