/*
 * Decides how a payment operation will end and after how long, and holds the one running operation
 * until then. A caller picks a Scenario by the request's id or, if asked, by the amount's cents,
 * and hands it to Take, which fixes the deadline and returns a serial. The operation then leaves
 * through TakeEnded once the clock reaches the deadline, through TakeRunning at once, or through
 * Release with its serial. The scenarios defined here are static, so pointers to them stay valid.
 */
#include "terminal.h"

#include <algorithm>
#include <utility>

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

bool startsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// Tested in order; the first prefix that matches wins.
const Scenario kScenarios[] = {
    {"NEGA_", milliseconds(3500), Scenario::End::kFail, "20", "Transação negada."},
    {"TIMEOUT_", seconds(300), Scenario::End::kSilence, "", ""},
    {"DESCONECTADA_", seconds(1), Scenario::End::kFail, "", "Maquininha desconectada."},
    {"OCUPADA_", seconds(1), Scenario::End::kFail, "", "Maquininha ocupada."},
};
const Scenario kApproved = {nullptr, milliseconds(3500), Scenario::End::kApprove, "", ""};
// An administrative operation that nothing makes fail ends sooner than a sale.
const Scenario kAdmDone = {nullptr, seconds(1), Scenario::End::kApprove, "", ""};

// The amount's last two digits that end as a prefix does.
const struct {
  const char* cents;
  const char* prefix;
} kAmountEndings[] = {
    {"51", "NEGA_"},
    {"52", "DESCONECTADA_"},
    {"53", "OCUPADA_"},
    {"54", "TIMEOUT_"},
};

const Scenario kNotFound = {nullptr, milliseconds(3500), Scenario::End::kFail, "",
                            "Transação não encontrada."};

const Scenario* byPrefix(const std::string& id) {
  for (const Scenario& scenario : kScenarios) {
    if (startsWith(id, scenario.prefix)) return &scenario;
  }
  return nullptr;
}

}  // namespace

const Scenario& scenarioFor(const std::string& id) {
  const Scenario* scenario = byPrefix(id);
  return scenario != nullptr ? *scenario : kApproved;
}

bool isWholeCents(const std::string& valor) {
  return !valor.empty() && valor.find_first_not_of("0123456789") == std::string::npos;
}

// Only the last two digits count: "1051" gives "51" and ends as a NEGA_ id does. A single digit is
// padded, so "5" is read as "05". Null tells chooseScenario to fall back to approval.
const Scenario* scenarioForAmount(const std::string& valor) {
  if (!isWholeCents(valor)) return nullptr;
  const std::string cents = valor.size() >= 2 ? valor.substr(valor.size() - 2) : "0" + valor;
  for (const auto& ending : kAmountEndings) {
    if (cents == ending.cents) return byPrefix(ending.prefix);
  }
  return nullptr;
}

const Scenario& chooseScenario(const TerminalRequest& request, bool byAmount) {
  // The id goes first, so an ADM request whose id starts with TIMEOUT_ still gets silence.
  if (const Scenario* scenario = byPrefix(request.id)) return *scenario;
  if (request.op == "ADM") return kAdmDone;
  if (byAmount) {
    if (const Scenario* scenario = scenarioForAmount(request.valor)) return *scenario;
  }
  return kApproved;
}

Terminal::Terminal(const Clock& clock, int speed)
    : clock_(clock), speed_(std::max(1, speed)) {}  // the options allow no less

std::uint64_t Terminal::Take(const TerminalRequest& request, const Scenario& scenario) {
  // At speed 10, a wait of 3500 ms ends 350 ms from now. The constructor keeps the divisor at 1 or
  // more.
  const MonoTime end =
      clock_.Now() + std::chrono::duration_cast<MonoTime::duration>(scenario.wait) / speed_;
  // This replaces any operation still held. The new serial makes a later Release with the old one
  // return false.
  running_ = Operation{request, &scenario, end, ++operations_};
  return running_->serial;
}

const Scenario& notFoundScenario() {
  return kNotFound;
}

bool Terminal::Release(std::uint64_t serial) {
  if (!running_ || running_->serial != serial) return false;
  running_.reset();
  return true;
}

MonoTime Terminal::Deadline() const {
  return running_ ? running_->end : MonoTime::max();
}

std::optional<Terminal::Operation> Terminal::TakeEnded() {
  if (!running_ || clock_.Now() < running_->end) return std::nullopt;
  return TakeRunning();
}

std::optional<Terminal::Operation> Terminal::TakeRunning() {
  std::optional<Operation> taken = std::move(running_);
  // Moving from an optional leaves it engaged, so without the reset an operation would still seem
  // to be running.
  running_.reset();
  return taken;
}
