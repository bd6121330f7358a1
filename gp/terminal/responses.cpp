#include "terminal/responses.h"

#include <utility>

namespace {

std::string twoDigits(int value) {
  return zeroPadded(static_cast<std::uint64_t>(value), 2);
}

// The date and time fields of a final response, from one clock reading.
struct Stamp {
  explicit Stamp(const LocalTime& now)
      : dayMonth(twoDigits(now.day) + twoDigits(now.month)),
        year(zeroPadded(static_cast<std::uint64_t>(now.year), 4)),
        date(dayMonth + year),
        time(twoDigits(now.hour) + twoDigits(now.minute) + twoDigits(now.second)),
        shown(twoDigits(now.day) + "/" + twoDigits(now.month) + "/" + year + " " +
              twoDigits(now.hour) + ":" + twoDigits(now.minute) + ":" + twoDigits(now.second)) {}
  const std::string dayMonth;  // DDMM
  const std::string year;      // YYYY
  const std::string date;      // DDMMYYYY
  const std::string time;      // hhmmss
  const std::string shown;     // DD/MM/YYYY hh:mm:ss, as a receipt prints it
};

// The card every approval names.
constexpr const char* kBrand = "MASTERCARD";
constexpr const char* kCard = "62490835017428";
constexpr const char* kMaskedCard = "624908****7428";
constexpr const char* kMerchant = "TOLVENK";
constexpr const char* kTerminalId = "TOLVENK0001";

// Text from a request, made fit for a receipt line: printable ASCII without
// double quotes (a client strips the quotes around a line, not inside it),
// at most kMaxReceiptLine characters with `label` before it.
std::string fromRequest(const std::string& label, const std::string& text) {
  std::string line = label;
  for (const char c : text) {
    if (line.size() == kMaxReceiptLine) break;
    line += (c >= 0x20 && c < 0x7f && c != '"') ? c : '?';
  }
  return line;
}

// The lines both copies share, then the copy's own last line.
Receipt copies(const std::vector<std::string>& body) {
  Receipt receipt{body, body};
  receipt.customer.emplace_back("VIA CLIENTE");
  receipt.merchant.emplace_back("VIA ESTABELECIMENTO");
  return receipt;
}

// "<count>" and "<lines>-001"..., each line in double quotes.
void setLines(KVWriter* w, const char* count, const char* lines,
              const std::vector<std::string>& text) {
  w->Set(count, zeroPadded(text.size(), 3));
  for (size_t i = 0; i < text.size(); i++) {
    w->Set(std::string(lines) + "-" + zeroPadded(i + 1, 3), "\"" + text[i] + "\"");
  }
}

// "028-000" and the whole receipt after it; "000" and no lines without one.
void setReceipt(KVWriter* w, const Receipt* receipt) {
  setLines(w, "028-000", "029", receipt != nullptr ? receipt->whole() : std::vector<std::string>{});
}

// The two copies, each under its own keys, at the record's end.
void setCopies(KVWriter* w, const Receipt* receipt) {
  if (receipt == nullptr) return;
  setLines(w, "712-000", "713", receipt->customer);
  setLines(w, "714-000", "715", receipt->merchant);
}

Date dateOf(const LocalTime& now) {
  return {now.year, now.month, now.day};
}

std::string centsText(std::uint64_t cents) {
  return std::to_string(cents);
}

// The line that names the sale's kind and terms.
std::string kindLine(const SaleKind& kind) {
  const std::string times = " " + std::to_string(kind.installments) + "X";
  switch (kind.code) {
    case 10:
      return "VENDA CRÉDITO À VISTA";
    case 11:
      return "VENDA CRÉDITO PARCELADO LOJA" + times;
    case 12:
      return "VENDA CRÉDITO PARCELADO ADM" + times;
    case 21:
      return "VENDA DÉBITO PRÉ-DATADO";
    case 22:
      return "VENDA DÉBITO PARCELADO" + times;
    case 23:
      return "VENDA DÉBITO À VISTA COM SAQUE";
    default:
      return "VENDA DÉBITO À VISTA";
  }
}

}  // namespace

std::vector<std::uint64_t> installmentAmounts(std::uint64_t total, int count) {
  const auto n = static_cast<std::uint64_t>(count);
  std::vector<std::uint64_t> amounts(n, total / n);
  for (std::uint64_t i = 0; i < total % n; i++) amounts[i]++;
  return amounts;
}

std::vector<Installment> installmentsOf(const std::string& valor, const LocalTime& now,
                                        const SaleKind& kind) {
  const std::optional<std::uint64_t> total = centsOf(valor);
  if (kind.installments < 2 || !total || *total > kMaxSplitCents) return {};
  std::vector<Installment> installments;
  const std::vector<std::uint64_t> amounts = installmentAmounts(*total, kind.installments);
  for (size_t i = 0; i < amounts.size(); i++) {
    installments.push_back({addMonths(dateOf(now), static_cast<int>(i) + 1), amounts[i]});
  }
  return installments;
}

std::vector<std::string> Receipt::whole() const {
  std::vector<std::string> lines = customer;
  lines.emplace_back("");
  lines.insert(lines.end(), merchant.begin(), merchant.end());
  return lines;
}

std::string formatAmount(const std::string& valor) {
  // No more digits than a 64-bit amount could hold, so that the line fits.
  size_t first = valor.find_first_not_of('0');
  if (!isWholeCents(valor) || (first != std::string::npos && valor.size() - first > 18)) {
    return "R$ ?";
  }
  std::string digits = first == std::string::npos ? "" : valor.substr(first);
  if (digits.size() < 3) digits.insert(0, 3 - digits.size(), '0');
  const std::string reais = digits.substr(0, digits.size() - 2);
  std::string grouped;
  for (size_t i = 0; i < reais.size(); i++) {
    if (i > 0 && (reais.size() - i) % 3 == 0) grouped += '.';
    grouped += reais[i];
  }
  return "R$ " + grouped + "," + digits.substr(digits.size() - 2);
}

Receipt saleReceipt(const std::string& valor, const LocalTime& now, const Approval& approval,
                    const SaleKind& kind) {
  std::vector<std::string> body = {
      kMerchant,      std::string("TERMINAL ") + kTerminalId,
      kBrand,         std::string("CARTÃO ") + kMaskedCard,
      kindLine(kind), "VALOR " + formatAmount(valor),
  };
  if (kind.cash != 0) body.push_back("SAQUE " + formatAmount(centsText(kind.cash)));
  if (kind.predated) body.push_back("DÉBITO EM " + dateShown(*kind.predated));
  const std::vector<Installment> installments = installmentsOf(valor, now, kind);
  for (size_t i = 0; i < installments.size(); i++) {
    // "PARC 01 03/03/2025 R$ 10.000.000.000,00" fits the slip at the largest amount.
    body.push_back("PARC " + zeroPadded(i + 1, 2) + " " + dateShown(installments[i].due) + " " +
                   formatAmount(centsText(installments[i].cents)));
  }
  body.insert(body.end(), {Stamp(now).shown, "NSU " + approval.nsu + " AUT " + approval.aut,
                           "TRANSAÇÃO AUTORIZADA COM SENHA"});
  return copies(body);
}

Receipt cancellationReceipt(const TerminalRequest& cnc, const LocalTime& now,
                            const Approval& approval) {
  return copies({
      kMerchant,
      std::string("TERMINAL ") + kTerminalId,
      kBrand,
      "CANCELAMENTO",
      "VALOR " + formatAmount(cnc.valor),
      Stamp(now).shown,
      "NSU " + approval.nsu + " AUT " + approval.aut,
      fromRequest("NSU CANCELADO ", cnc.nsu),
      "CANCELAMENTO APROVADO",
  });
}

KVWriter approvalRecord(const std::string& id, const std::string& valor, const LocalTime& now,
                        const Approval& approval, const Receipt* receipt, const SaleKind& kind,
                        const std::string& message) {
  const Stamp stamp(now);
  KVWriter w;
  w.Set("000-000", "CRT");
  w.Set("001-000", id);
  if (!kind.document.empty()) w.Set("002-000", kind.document);
  w.Set("003-000", valor);
  w.Set("009-000", "0");
  w.Set("010-000", "STONE");
  w.Set("011-000", std::to_string(kind.code));
  w.Set("012-000", approval.nsu);
  w.Set("013-000", approval.aut);
  w.Set("015-000", stamp.dayMonth + stamp.time);
  // The installments' kind: "0" by the store, "1" by the administrator.
  if (kind.financing != Financing::kNone) {
    w.Set("017-000", kind.financing == Financing::kStore ? "0" : "1");
  }
  w.Set("018-000", std::to_string(kind.installments));
  const std::vector<Installment> installments = installmentsOf(valor, now, kind);
  const auto each = [&](const char* field, auto value) {
    for (size_t i = 0; i < installments.size(); i++) {
      w.Set(std::string(field) + "-" + zeroPadded(i + 1, 3), value(installments[i]));
    }
  };
  each("019", [](const Installment& due) { return dateDigits(due.due); });
  each("020", [](const Installment& due) { return centsText(due.cents); });
  each("021", [&](const Installment&) { return approval.nsu; });
  w.Set("022-000", stamp.date);
  w.Set("023-000", stamp.time);
  if (kind.predated) w.Set("024-000", dateDigits(*kind.predated));
  w.Set("027-000", approval.n + "|" + approval.aut + "|" + approval.aut);
  setReceipt(&w, receipt);
  if (!message.empty()) w.Set("030-000", message);
  w.Set("040-000", kBrand);
  w.Set("400-001", kCard);
  w.Set("400-002", kBrand);
  w.Set("400-003", kTerminalId);
  if (kind.cash != 0) w.Set("708-000", centsText(kind.cash));
  setCopies(&w, receipt);
  w.End();
  return w;
}

KVWriter cancellationRecord(const TerminalRequest& cnc, const LocalTime& now,
                            const Approval& approval, const Receipt* receipt,
                            const std::string& message) {
  const Stamp stamp(now);
  KVWriter w;
  w.Set("000-000", cnc.op);
  w.Set("001-000", cnc.id);
  w.Set("003-000", cnc.valor);
  w.Set("009-000", "0");
  w.Set("010-000", cnc.rede);
  w.Set("012-000", approval.nsu);
  w.Set("013-000", approval.aut);
  w.Set("015-000", stamp.dayMonth + stamp.time);
  w.Set("022-000", stamp.date);
  w.Set("023-000", stamp.time);
  w.Set("025-000", cnc.nsu);
  w.Set("027-000", approval.n + "|" + approval.aut + "|" + approval.aut);
  setReceipt(&w, receipt);
  w.Set("030-000", message);
  setCopies(&w, receipt);
  w.End();
  return w;
}

KVWriter endRecord(const TerminalRequest& request, const std::string& status,
                   const std::string& tipo, const std::string& msg) {
  KVWriter w;
  w.Set("000-000", request.op);
  w.Set("001-000", request.id);
  if (request.op != "ADM") w.Set("003-000", request.valor);
  w.Set("009-000", status);
  if (!tipo.empty()) w.Set("011-000", tipo);
  w.Set("028-000", "000");
  w.Set("030-000", msg);
  w.End();
  return w;
}
