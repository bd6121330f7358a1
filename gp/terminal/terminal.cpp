#include "terminal/terminal.h"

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

// The ends of a sale that cannot be made as asked: after a sale's wait, as the
// terminal would refuse it, with what is wrong in "030-000".
constexpr Scenario refusal(const char* msg) {
  return {nullptr, milliseconds(3500), Scenario::End::kFail, "", msg};
}
const Scenario kCustomerCancelled = refusal("Operação cancelada pelo cliente.");
const Scenario kBadCardType =
    refusal("Tipo de cartão (731-000) não suportado: use 1 crédito ou 2 débito.");
const Scenario kBadFinancing =
    refusal("Tipo de financiamento (732-000) não suportado: use de 1 a 4.");
const Scenario kBadInstallments =
    refusal("Quantidade de parcelas (018-000) inválida: de 2 a 99 num parcelado.");
const Scenario kInstallmentsNotAllowed =
    refusal("Parcelas (018-000) só em venda parcelada (732-000 2 ou 3).");
const Scenario kBadPredated =
    refusal("Data do pré-datado (024-000) inválida: DDMMAAAA, depois de hoje.");
const Scenario kPredatedNotAllowed =
    refusal("Pré-datado (024-000, 732-000 4) só no débito, sem parcelas.");
const Scenario kBadCash =
    refusal("Valor do saque (708-000) inválido: centavos, até o valor da venda.");
const Scenario kCashNotAllowed = refusal("Saque (708-000) só no débito à vista.");
const Scenario kNoChange = refusal("Saque não permitido: a automação não dá troco (706-000).");
const Scenario kBadAmount =
    refusal("Valor (003-000) ilegível: envie em centavos, só algarismos (R$ 10,00 = 1000).");
const Scenario kCannotSplit =
    refusal("Valor (003-000) não parcelável: centavos, de 1 a 1000000000000.");
const Scenario kTooFewCents =
    refusal("Valor (003-000) menor que as parcelas (018-000): ao menos 1 centavo por parcela.");
const Scenario kAmountTooLarge =
    refusal("Valor (003-000) acima do máximo: até 1000000000000 centavos (R$ 10.000.000.000,00).");
const Scenario kPredatedTooFar =
    refusal("Data do pré-datado (024-000) distante demais: até um ano depois de hoje.");

// How many days ahead a pre-dated debit that the amount chooses is due.
constexpr int kPredatedDays = 30;
// How far ahead a card network takes a pre-dated debit.
constexpr int kPredatedMostMonths = 12;

enum class CardType { kAny, kCredit, kDebit };
enum class Financed { kAny, kAtOnce, kAdministrator, kStore, kPredated };

SaleChoice refused(const Scenario& scenario) {
  return {&scenario, SaleKind()};
}

// `kind` as credit in installments financed by `who` (the store or the
// administrator).
SaleKind creditInInstallments(SaleKind kind, Financing who) {
  kind.code = who == Financing::kStore ? 11 : 12;
  kind.financing = who;
  return kind;
}

// `kind` as a debit pre-dated to `due`.
SaleKind predatedDebit(SaleKind kind, const Date& due) {
  kind.code = 21;
  kind.predated = due;
  return kind;
}

// `kind` in `installments` installments, when the amount can be split.
SaleChoice inInstallments(SaleKind kind, int installments, const std::string& valor) {
  kind.installments = installments;
  if (const Scenario* impossible = refusalOfKind(kind, valor)) return refused(*impossible);
  return {&kApproved, kind};
}

// The kind that the amount's cents choose, when the request's fields choose
// none.
SaleChoice byAmountCents(const std::string& valor, SaleKind kind, const Date& today) {
  if (!isWholeCents(valor)) return {&kApproved, kind};
  const size_t tens = valor.size() - std::min<size_t>(valor.size(), 2);
  int cents = 0;
  for (size_t i = tens; i < valor.size(); i++) cents = cents * 10 + (valor[i] - '0');
  if (cents == 55) return refused(kCustomerCancelled);
  if (cents == 60) kind.code = 10;
  if (cents == 61) kind.code = 20;
  if (cents == 70) kind = predatedDebit(kind, addDays(today, kPredatedDays));
  if (cents >= 62 && cents <= 69) {
    return inInstallments(creditInInstallments(kind, Financing::kStore), cents - 60, valor);
  }
  if (cents >= 72 && cents <= 79) {
    return inInstallments(creditInInstallments(kind, Financing::kAdministrator), cents - 70, valor);
  }
  return {&kApproved, kind};
}

// The kind that the request's fields choose; with `*chosen` false they chose
// nothing.
SaleChoice byFields(const TerminalRequest& request, const SaleAsked& asked, SaleKind kind,
                    const Date& today, bool* chosen) {
  CardType card = CardType::kAny;
  if (asked.cardType == "1") {
    card = CardType::kCredit;
  } else if (asked.cardType == "2") {
    card = CardType::kDebit;
  } else if (!asked.cardType.empty() && asked.cardType != "0") {
    return refused(kBadCardType);
  }
  Financed financed = Financed::kAny;
  if (!asked.financing.empty() && asked.financing != "0") {
    const Financed kinds[] = {Financed::kAtOnce, Financed::kAdministrator, Financed::kStore,
                              Financed::kPredated};
    if (asked.financing.size() != 1 || asked.financing[0] < '1' || asked.financing[0] > '4') {
      return refused(kBadFinancing);
    }
    financed = kinds[asked.financing[0] - '1'];
  }
  int installments = 0;  // none sent
  if (!asked.installments.empty()) {
    const std::optional<std::uint64_t> count = centsOf(asked.installments);
    if (!count || *count < 1 || *count > 99) return refused(kBadInstallments);
    installments = static_cast<int>(*count);
  }
  std::optional<Date> predated;
  if (!asked.predated.empty()) {
    predated = parseDate(asked.predated);
    if (!predated || !(today < *predated)) return refused(kBadPredated);
    if (addMonths(today, kPredatedMostMonths) < *predated) return refused(kPredatedTooFar);
  }
  std::uint64_t cash = 0;
  if (!asked.cash.empty()) {
    const std::optional<std::uint64_t> cents = centsOf(asked.cash);
    const std::optional<std::uint64_t> amount = centsOf(request.valor);
    if (!cents || (*cents > 0 && (!amount || *cents > *amount))) return refused(kBadCash);
    cash = *cents;
    // Cash is handed out at the till: one that gives no change cannot.
    const std::optional<unsigned> can = request.capabilities;
    if (cash != 0 && can && (*can & kCapChange) == 0) return refused(kNoChange);
  }
  *chosen = card != CardType::kAny || financed != Financed::kAny || installments != 0 || predated ||
            cash != 0;
  if (!*chosen) return {&kApproved, kind};

  if (financed == Financed::kPredated || predated) {
    if (card == CardType::kCredit || installments > 1 ||
        (financed != Financed::kAny && financed != Financed::kPredated)) {
      return refused(kPredatedNotAllowed);
    }
    if (cash != 0) return refused(kCashNotAllowed);
    return {&kApproved, predatedDebit(kind, predated ? *predated : addDays(today, kPredatedDays))};
  }
  if (financed == Financed::kAdministrator || financed == Financed::kStore || installments > 1) {
    if (financed == Financed::kAtOnce) return refused(kInstallmentsNotAllowed);
    if (installments < 2) return refused(kBadInstallments);
    if (cash != 0) return refused(kCashNotAllowed);
    if (card == CardType::kDebit) {
      kind.code = 22;
    } else {
      kind = creditInInstallments(kind, financed == Financed::kAdministrator
                                            ? Financing::kAdministrator
                                            : Financing::kStore);
    }
    return inInstallments(kind, installments, request.valor);
  }
  if (cash != 0) {
    if (card == CardType::kCredit) return refused(kCashNotAllowed);
    kind.code = 23;
    kind.cash = cash;
    return {&kApproved, kind};
  }
  kind.code = card == CardType::kCredit ? 10 : 20;
  return {&kApproved, kind};
}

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

const Scenario* scenarioForAmount(const std::string& valor) {
  if (!isWholeCents(valor)) return nullptr;
  const std::string cents = valor.size() >= 2 ? valor.substr(valor.size() - 2) : "0" + valor;
  for (const auto& ending : kAmountEndings) {
    if (cents == ending.cents) return byPrefix(ending.prefix);
  }
  return nullptr;
}

const Scenario& chooseScenario(const TerminalRequest& request, bool byAmount) {
  if (const Scenario* scenario = byPrefix(request.id)) return *scenario;
  if (request.op == "ADM") return kAdmDone;
  if (byAmount) {
    if (const Scenario* scenario = scenarioForAmount(request.valor)) return *scenario;
  }
  return kApproved;
}

std::optional<std::uint64_t> centsOf(const std::string& text) {
  if (!isWholeCents(text)) return std::nullopt;
  const size_t first = std::min(text.find_first_not_of('0'), text.size());
  if (text.size() - first > 18) return std::nullopt;
  std::uint64_t value = 0;
  for (size_t i = first; i < text.size(); i++) {
    value = value * 10 + static_cast<std::uint64_t>(text[i] - '0');
  }
  return value;
}

bool beyondMaxAmount(const std::string& valor) {
  if (!isWholeCents(valor)) return false;
  const std::optional<std::uint64_t> cents = centsOf(valor);
  return !cents || *cents > kMaxSplitCents;
}

const Scenario* refusalOfAmount(const TerminalRequest& request, bool read) {
  if (!read || request.op == "ADM") return nullptr;
  // Whatever else the request asks: a receipt could not show the amount, nor
  // installments split it, nor a terminal that reads it take it.
  if (beyondMaxAmount(request.valor)) return &kAmountTooLarge;
  // Nor can it charge or print one it cannot read.
  if (!centsOf(request.valor)) return &kBadAmount;
  return nullptr;
}

const Scenario* refusalOfKind(const SaleKind& kind, const std::string& valor) {
  if (kind.installments < 2) return nullptr;
  const std::optional<std::uint64_t> cents = centsOf(valor);
  if (!cents || *cents == 0 || *cents > kMaxSplitCents) return &kCannotSplit;
  // Else some installments would be of R$ 0,00.
  if (*cents < static_cast<std::uint64_t>(kind.installments)) return &kTooFewCents;
  return nullptr;
}

SaleChoice chooseSale(const TerminalRequest& request, const SaleAsked& asked, bool byAmount,
                      bool kinds, bool receipts, const Date& today) {
  const Scenario& scenario = chooseScenario(request, byAmount);
  if (scenario.end == Scenario::End::kApprove) {
    if (const Scenario* refusal = refusalOfAmount(request, byAmount || kinds || receipts)) {
      return refused(*refusal);
    }
  }
  if (!kinds || request.op != "CRT" || scenario.end != Scenario::End::kApprove) {
    return {&scenario, SaleKind()};
  }
  SaleKind kind;
  kind.document = asked.document;
  bool chosen = false;
  SaleChoice byRequest = byFields(request, asked, kind, today, &chosen);
  if (chosen || byRequest.scenario != &kApproved) return byRequest;
  return byAmount ? byAmountCents(request.valor, kind, today) : SaleChoice{&kApproved, kind};
}

namespace {

const struct {
  Choice choice;
  const char* name;
  const char* prefix;  // the identifier's prefix that ends as it does; null: the approval
} kChoices[] = {
    {Choice::kApprove, "approve", nullptr},
    {Choice::kDeny, "deny", "NEGA_"},
    {Choice::kDisconnected, "disconnected", "DESCONECTADA_"},
    {Choice::kBusy, "busy", "OCUPADA_"},
    {Choice::kNoAnswer, "no_answer", "TIMEOUT_"},
    {Choice::kCancelled, "cancelled", nullptr},
};

}  // namespace

const char* choiceName(Choice choice) {
  for (const auto& entry : kChoices) {
    if (entry.choice == choice) return entry.name;
  }
  return "";
}

std::optional<Choice> choiceNamed(const std::string& name) {
  for (const auto& entry : kChoices) {
    if (name == entry.name) return entry.choice;
  }
  return std::nullopt;
}

const Scenario& scenarioForChoice(Choice choice, const std::string& op) {
  if (choice == Choice::kCancelled) return kCustomerCancelled;
  for (const auto& entry : kChoices) {
    if (entry.choice != choice || entry.prefix == nullptr) continue;
    return *byPrefix(entry.prefix);
  }
  return op == "ADM" ? kAdmDone : kApproved;
}

Choice choiceOf(const Scenario& scenario) {
  if (scenario.end == Scenario::End::kApprove) return Choice::kApprove;
  if (scenario.end == Scenario::End::kSilence) return Choice::kNoAnswer;
  if (&scenario == &kCustomerCancelled) return Choice::kCancelled;
  for (const auto& entry : kChoices) {
    if (entry.prefix != nullptr && byPrefix(entry.prefix) == &scenario) return entry.choice;
  }
  return Choice::kDeny;
}

std::optional<SaleKind> kindNamed(const std::string& name, int installments, const Date& today) {
  SaleKind kind;
  if (name == "store" || name == "administrator") {
    if (installments < 2 || installments > 99) return std::nullopt;
    kind =
        creditInInstallments(kind, name == "store" ? Financing::kStore : Financing::kAdministrator);
    kind.installments = installments;
    return kind;
  }
  if (installments != 0) return std::nullopt;
  if (name == "credit") {
    kind.code = 10;
  } else if (name == "debit") {
    kind.code = 20;
  } else if (name == "predated") {
    kind = predatedDebit(kind, addDays(today, kPredatedDays));
  } else {
    return std::nullopt;
  }
  return kind;
}

Terminal::Terminal(const Clock& clock, int speed)
    : clock_(clock), speed_(std::max(1, speed)) {}  // the options allow no less

std::uint64_t Terminal::Take(const TerminalRequest& request, const Scenario& scenario,
                             const SaleKind& kind, bool held) {
  return take({request, &scenario, kind, MonoTime::max(), 0, false, &scenario},
              scaled(scenario.wait), held);
}

std::uint64_t Terminal::TakeWaiting(const TerminalRequest& request, const Scenario& scenario,
                                    const SaleKind& kind, bool held) {
  const Scenario& limit = scenarioForChoice(Choice::kNoAnswer, request.op);
  return take({request, &limit, kind, MonoTime::max(), 0, true, &scenario}, scaled(limit.wait),
              held);
}

std::uint64_t Terminal::take(Operation operation, MonoTime::duration span, bool held) {
  operation.serial = ++operations_;
  operation.held = held;
  operation.span = span;
  if (!held) operation.end = clock_.Now() + span;
  running_ = std::move(operation);
  return running_->serial;
}

bool Terminal::Start(std::uint64_t serial) {
  if (!running_ || running_->serial != serial || !running_->held) return false;
  running_->held = false;
  running_->end = clock_.Now() + running_->span;
  return true;
}

bool Terminal::Choose(const Scenario& scenario, const SaleKind* kind) {
  if (!running_ || running_->held) return false;
  if (kind != nullptr) running_->kind = *kind;
  running_->scenario = &scenario;
  running_->waiting = false;
  running_->end = clock_.Now();
  return true;
}

MonoTime::duration Terminal::scaled(std::chrono::milliseconds wait) const {
  return std::chrono::duration_cast<MonoTime::duration>(wait) / speed_;
}

const Scenario& notFoundScenario() {
  return kNotFound;
}

const char* customerMessage(const Scenario& scenario, const std::string& op) {
  if (op != "CRT" && op != "CNC") return "";
  if (&scenario == byPrefix("NEGA_")) return "Transação negada.";
  if (&scenario == &kCustomerCancelled) return "Operação cancelada.";
  return "";
}

std::optional<unsigned> capabilitiesOf(const std::string& text) {
  const std::optional<std::uint64_t> value = centsOf(text);
  if (!value || *value > kMaxCapabilities) return std::nullopt;
  return static_cast<unsigned>(*value);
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
  running_.reset();
  return taken;
}
