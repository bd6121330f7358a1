/*
 * Builds the terminal's final answers as key-value records, and the receipts they carry. For an
 * approval, the caller makes the receipt first, if one is wanted, and passes it by pointer to the
 * record function; null leaves it out. A sale's receipt and record each work out the installments
 * through installmentsOf, so they agree only when given the same amount, time and SaleKind. A
 * Detail adds further fields to sale and cancellation records. endRecord needs no approval and
 * reports an empty receipt.
 */
#include "terminal/responses.h"

#include <algorithm>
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
  // Members are initialized in the order they are declared here, whatever the order of the
  // constructor's list. date is built from dayMonth and year, and shown from year, so those two
  // must stay ahead of them.
  const std::string dayMonth;  // DDMM
  const std::string year;      // YYYY
  const std::string date;      // DDMMYYYY
  const std::string time;      // hhmmss
  const std::string shown;     // DD/MM/YYYY hh:mm:ss, as a receipt prints it
};

constexpr const char* kMerchant = "TOLVENK";
constexpr const char* kTerminalId = "TOLVENK0001";

// Text from a request, made fit for a receipt line: printable ASCII without
// double quotes (a client strips the quotes around a line, not inside it),
// at most kMaxReceiptLine characters with `label` before it.
std::string fromRequest(const std::string& label, const std::string& text) {
  std::string line = label;
  for (const char c : text) {
    // The label counts towards the limit but is never cut itself. The test is for equality, so a
    // label already longer than kMaxReceiptLine would let the text run on without end.
    if (line.size() == kMaxReceiptLine) break;
    line += (c >= 0x20 && c < 0x7f && c != '"') ? c : '?';
  }
  return line;
}

// The networks the manager plays, with made-up CNPJs (valid check digits,
// no real company's).
const struct {
  const char* name;
  const char* cnpj;
} kNetworks[] = {
    {"STONE", "95260181000100"},  {"CIELO", "95908301000124"},    {"REDE", "96613186000123"},
    {"GETNET", "90913909000123"}, {"SAFRAPAY", "99603082000126"}, {"PAGSEGURO", "94628194000118"},
    {"VERO", "98219935000168"},
};

// The electronic invoice's card brands (tBand), by the name "040-000" gives.
const struct {
  const char* name;
  const char* code;
} kBrands[] = {
    {"VISA", "01"},
    {"MASTERCARD", "02"},
    {"AMERICAN EXPRESS", "03"},
    {"SOROCRED", "04"},
    {"DINERS CLUB", "05"},
    {"ELO", "06"},
    {"HIPERCARD", "07"},
    {"AURA", "08"},
    {"CABAL", "09"},
    {"ALELO", "10"},
    {"BANES CARD", "11"},
    {"CALCARD", "12"},
    {"CREDZ", "13"},
    {"DISCOVER", "14"},
    {"GOODCARD", "15"},
    {"GREENCARD", "16"},
    {"HIPER", "17"},
    {"JCB", "18"},
    {"MAIS", "19"},
    {"MAXVAN", "20"},
    {"POLICARD", "21"},
    {"REDECOMPRAS", "22"},
    {"SODEXO", "23"},
    {"VALECARD", "24"},
    {"VEROCHEQUE", "25"},
    {"VR", "26"},
    {"TICKET", "27"},
    // Shorter names some networks give.
    {"MASTER", "02"},
    {"AMEX", "03"},
    {"DINERS", "05"},
};

// The network every sale goes through.
constexpr const char* kNetwork = "STONE";

// Bytes outside a to z pass through unchanged, accented UTF-8 letters included. That is enough for
// the lookups below, whose tables hold plain capitals.
std::string upperAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// The lines both copies share, then the copy's own last line; `brief`, the
// short customer copy.
Receipt copies(const std::vector<std::string>& body, std::vector<std::string> brief) {
  // The short copy is taken as given and gets no closing line, so it need not say whose copy it
  // is.
  Receipt receipt{body, body, std::move(brief)};
  receipt.customer.emplace_back("VIA CLIENTE");
  receipt.merchant.emplace_back("VIA ESTABELECIMENTO");
  return receipt;
}

// "<count>" and "<lines>-001"..., each line in double quotes.
void setLines(KVWriter* w, const char* count, const char* lines,
              const std::vector<std::string>& text) {
  w->Set(count, zeroPadded(text.size(), 3));
  for (size_t i = 0; i < text.size(); i++) {
    // Quotes inside the text are not escaped. This is why fromRequest replaces them before request
    // text gets into a receipt.
    w->Set(std::string(lines) + "-" + zeroPadded(i + 1, 3), "\"" + text[i] + "\"");
  }
}

// "028-000" and the whole receipt after it; "000" and no lines without one.
void setReceipt(KVWriter* w, const Receipt* receipt) {
  setLines(w, "028-000", "029", receipt != nullptr ? receipt->whole() : std::vector<std::string>{});
}

// The two copies, each under its own keys, at the record's end; with
// `detail`, the short copy before them and "737-000" after them, as the
// point of sale's capabilities ask.
void setCopies(KVWriter* w, const Receipt* receipt, const Detail* detail = nullptr) {
  // Without a receipt not even the counts are written, unlike setReceipt, which still puts "000"
  // in "028-000".
  if (receipt == nullptr) return;
  // No detail, or a detail without capabilities, counts as no bits set: the two full copies are
  // written, but neither the short copy nor "737-000".
  const unsigned can = detail != nullptr ? detail->capabilities.value_or(0) : 0;
  if ((can & kCapShortCopy) != 0) setLines(w, "710-000", "711", receipt->brief);
  setLines(w, "712-000", "713", receipt->customer);
  setLines(w, "714-000", "715", receipt->merchant);
  // Both copies, each on its own.
  if ((can & kCapSeparateCopies) != 0) w->Set("737-000", "3");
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
    // Code 20 lands here, and so does any code not listed above.
    default:
      return "VENDA DÉBITO À VISTA";
  }
}

}  // namespace

std::string networkCnpj(const std::string& network) {
  const std::string name = upperAscii(network);
  for (const auto& known : kNetworks) {
    if (name == known.name) return known.cnpj;
  }
  // cancellationRecord relies on the empty result for an unknown network to leave out both of its
  // CNPJ fields.
  return "";
}

std::string brandCode(const std::string& brand) {
  const std::string name = upperAscii(brand);
  for (const auto& known : kBrands) {
    if (name == known.name) return known.code;
  }
  // A brand that is not in the table still gets a code, so "601-000" is never empty.
  return "99";
}

std::string batchOf(const Date& day) {
  // 1 January 2000 is batch "000001" and 3 February 2025 is "009166". Earlier days are held at 1
  // below, since a negative number cast to unsigned would become huge.
  const long batch = dayNumber(day) - dayNumber({2000, 1, 1}) + 1;
  return zeroPadded(static_cast<std::uint64_t>(std::max(1L, batch)), 6);
}

std::vector<std::uint64_t> installmentAmounts(std::uint64_t total, int count) {
  const auto n = static_cast<std::uint64_t>(count);
  // The count must be at least 1, or this divides by zero; installmentsOf calls it with 2 or more.
  // The cents left over go one each to the first installments, so the sum is exactly the total:
  // 100 in 3 gives 34, 33, 33.
  std::vector<std::uint64_t> amounts(n, total / n);
  for (std::uint64_t i = 0; i < total % n; i++) amounts[i]++;
  return amounts;
}

std::vector<Installment> installmentsOf(const std::string& valor, const LocalTime& now,
                                        const SaleKind& kind) {
  const std::optional<std::uint64_t> total = centsOf(valor);
  // A single payment, an amount centsOf cannot read and one above kMaxSplitCents all give an empty
  // list. The callers loop over it, so the sale then has no installment lines or fields.
  if (kind.installments < 2 || !total || *total > kMaxSplitCents) return {};
  std::vector<Installment> installments;
  const std::vector<std::uint64_t> amounts = installmentAmounts(*total, kind.installments);
  for (size_t i = 0; i < amounts.size(); i++) {
    // Each due date is counted from the day of the sale, not from the previous due date. A sale on
    // 31 January 2025 falls due on 28 February and then on 31 March again; going step by step
    // would stay on the 28th.
    installments.push_back({addMonths(dateOf(now), static_cast<int>(i) + 1), amounts[i]});
  }
  return installments;
}

std::vector<std::string> Receipt::whole() const {
  // The result has one line more than the two copies together, for the blank line between them.
  // setReceipt counts that line too.
  std::vector<std::string> lines = customer;
  lines.emplace_back("");
  lines.insert(lines.end(), merchant.begin(), merchant.end());
  return lines;
}

std::string formatAmount(const std::string& valor) {
  // No more digits than a 64-bit amount could hold, so that the line fits.
  size_t first = valor.find_first_not_of('0');
  // Leading zeros do not count towards the 18 digits. Text that is empty or not all digits also
  // prints as "R$ ?", so a receipt can be made from any request.
  if (!isWholeCents(valor) || (first != std::string::npos && valor.size() - first > 18)) {
    return "R$ ?";
  }
  std::string digits = first == std::string::npos ? "" : valor.substr(first);
  // Padding to three digits leaves at least one before the comma: "5" becomes "005" and prints "R$
  // 0,05", and "0000" becomes "000" and prints "R$ 0,00".
  if (digits.size() < 3) digits.insert(0, 3 - digits.size(), '0');
  const std::string reais = digits.substr(0, digits.size() - 2);
  std::string grouped;
  for (size_t i = 0; i < reais.size(); i++) {
    // A dot goes in wherever the digits still to come are a multiple of three: "123456789" has
    // reais "1234567" and prints "R$ 1.234.567,89". The test on i keeps a dot from coming first.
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
  // The lines for cash, a pre-dated debit and installments appear only when the sale has them, so
  // the receipt's length varies. They sit between the amount and the time.
  if (kind.cash != 0) body.push_back("SAQUE " + formatAmount(centsText(kind.cash)));
  if (kind.predated) body.push_back("DÉBITO EM " + dateShown(*kind.predated));
  const std::vector<Installment> installments = installmentsOf(valor, now, kind);
  for (size_t i = 0; i < installments.size(); i++) {
    // "PARC 01 03/03/2025 R$ 10.000.000.000,00" fits the slip at the largest amount.
    body.push_back("PARC " + zeroPadded(i + 1, 2) + " " + dateShown(installments[i].due) + " " +
                   formatAmount(centsText(installments[i].cents)));
  }
  const std::string numbers = "NSU " + approval.nsu + " AUT " + approval.aut;
  body.insert(body.end(), {Stamp(now).shown, numbers, "TRANSAÇÃO AUTORIZADA COM SENHA"});
  // The short copy leaves out the terminal, the kind of sale and the installments, but repeats the
  // time and numbers of the full one.
  return copies(body, {kMerchant, std::string(kBrand) + " " + kMaskedCard,
                       "VALOR " + formatAmount(valor), Stamp(now).shown, numbers});
}

Receipt cancellationReceipt(const TerminalRequest& cnc, const LocalTime& now,
                            const Approval& approval) {
  const std::string numbers = "NSU " + approval.nsu + " AUT " + approval.aut;
  // The cancelled sale's NSU is text from the request, so it goes through fromRequest before it is
  // printed. The amount needs no such step, as formatAmount rejects anything but digits.
  return copies(
      {
          kMerchant,
          std::string("TERMINAL ") + kTerminalId,
          kBrand,
          "CANCELAMENTO",
          "VALOR " + formatAmount(cnc.valor),
          Stamp(now).shown,
          numbers,
          fromRequest("NSU CANCELADO ", cnc.nsu),
          "CANCELAMENTO APROVADO",
      },
      {kMerchant, std::string("CANCELAMENTO ") + kBrand, "VALOR " + formatAmount(cnc.valor),
       Stamp(now).shown, numbers});
}

KVWriter approvalRecord(const std::string& id, const std::string& valor, const LocalTime& now,
                        const Approval& approval, const Receipt* receipt, const SaleKind& kind,
                        const std::string& message, const Detail* detail) {
  // One Stamp serves all the date and time fields, so they cannot disagree within the record.
  const Stamp stamp(now);
  const std::string card = kCard;
  KVWriter w;
  w.Set("000-000", "CRT");
  w.Set("001-000", id);
  if (!kind.document.empty()) w.Set("002-000", kind.document);
  w.Set("003-000", valor);
  if (detail != nullptr) w.Set("004-000", "0");  // in reais
  w.Set("009-000", "0");
  w.Set("010-000", kNetwork);
  if (detail != nullptr) {
    w.Set("010-001", networkCnpj(kNetwork));
    w.Set("010-004", card.substr(0, 6));             // the BIN
    w.Set("010-005", card.substr(card.size() - 4));  // as the receipt shows it
  }
  w.Set("011-000", std::to_string(kind.code));
  w.Set("012-000", approval.nsu);
  w.Set("013-000", approval.aut);
  if (detail != nullptr) w.Set("014-000", batchOf(dateOf(now)));
  // Day, month and time without the year: 3 February at 14:05:09 gives "0302140509".
  w.Set("015-000", stamp.dayMonth + stamp.time);
  if (detail != nullptr) w.Set("016-000", stamp.dayMonth + stamp.time);
  // The installments' kind: "0" by the store, "1" by the administrator.
  if (kind.financing != Financing::kNone) {
    // Any financing other than kNone and kStore is written as "1".
    w.Set("017-000", kind.financing == Financing::kStore ? "0" : "1");
  }
  w.Set("018-000", std::to_string(kind.installments));
  const std::vector<Installment> installments = installmentsOf(valor, now, kind);
  // Writes one field for all installments, numbered from 001, before the next field starts: every
  // "019" key, then every "020", then every "021". With an empty list it writes nothing.
  const auto each = [&](const char* field, auto value) {
    for (size_t i = 0; i < installments.size(); i++) {
      w.Set(std::string(field) + "-" + zeroPadded(i + 1, 3), value(installments[i]));
    }
  };
  each("019", [](const Installment& due) { return dateDigits(due.due); });
  each("020", [](const Installment& due) { return centsText(due.cents); });
  // The installments belong to one approval, so they all repeat its NSU.
  each("021", [&](const Installment&) { return approval.nsu; });
  w.Set("022-000", stamp.date);
  w.Set("023-000", stamp.time);
  if (kind.predated) w.Set("024-000", dateDigits(*kind.predated));
  // With n 912 and aut R00042 this is "912|R00042|R00042". The cancellation and cheque records
  // build the field the same way.
  w.Set("027-000", approval.n + "|" + approval.aut + "|" + approval.aut);
  setReceipt(&w, receipt);
  // An empty message leaves the field out here, while cancellationRecord and chequeRecord write it
  // even when empty.
  if (!message.empty()) w.Set("030-000", message);
  w.Set("040-000", kBrand);
  w.Set("400-001", kCard);
  w.Set("400-002", kBrand);
  w.Set("400-003", kTerminalId);
  if (detail != nullptr) {
    // The card payment of the electronic invoice: acquirer, brand,
    // authorisation (cAut, up to 20 characters) and payment kind (tPag).
    w.Set("600-000", networkCnpj(kNetwork));
    w.Set("601-000", brandCode(kBrand));
    // A code from drawApproval has 6 characters and passes whole; the cut matters only for a
    // longer one.
    w.Set("602-000", approval.aut.substr(0, 20));
    // Codes 10 to 12 are credit and give "03"; debit codes start at 20 and give "04".
    w.Set("603-000", kind.code < 20 ? "03" : "04");
  }
  if (kind.cash != 0) w.Set("708-000", centsText(kind.cash));
  setCopies(&w, receipt, detail);
  w.End();
  return w;
}

KVWriter cancellationRecord(const TerminalRequest& cnc, const LocalTime& now,
                            const Approval& approval, const Receipt* receipt,
                            const std::string& message, const Detail* detail) {
  const Stamp stamp(now);
  // Only a network the manager plays has a CNPJ to give.
  const std::string cnpj = detail != nullptr ? networkCnpj(cnc.rede) : "";
  KVWriter w;
  // The operation is copied from the request, whereas approvalRecord and chequeRecord write a
  // fixed one.
  w.Set("000-000", cnc.op);
  w.Set("001-000", cnc.id);
  w.Set("003-000", cnc.valor);
  w.Set("009-000", "0");
  // The network is echoed as the request spelled it, even when networkCnpj does not know it.
  w.Set("010-000", cnc.rede);
  if (!cnpj.empty()) w.Set("010-001", cnpj);
  w.Set("012-000", approval.nsu);
  w.Set("013-000", approval.aut);
  if (detail != nullptr) w.Set("014-000", batchOf(dateOf(now)));
  w.Set("015-000", stamp.dayMonth + stamp.time);
  if (detail != nullptr) w.Set("016-000", stamp.dayMonth + stamp.time);
  w.Set("022-000", stamp.date);
  w.Set("023-000", stamp.time);
  // This is the NSU of the sale being cancelled; "012-000" above holds the new one drawn for the
  // cancellation itself.
  w.Set("025-000", cnc.nsu);
  // The field needs both a detail and a known time of cancellation; an empty one is left out
  // rather than written blank.
  if (detail != nullptr && !detail->cancelledAt.empty()) w.Set("026-000", detail->cancelledAt);
  w.Set("027-000", approval.n + "|" + approval.aut + "|" + approval.aut);
  setReceipt(&w, receipt);
  w.Set("030-000", message);
  if (!cnpj.empty()) w.Set("600-000", cnpj);
  setCopies(&w, receipt, detail);
  w.End();
  return w;
}

Receipt chequeReceipt(const TerminalRequest& chq, const LocalTime& now, const Approval& approval) {
  // The short copy is empty. chequeRecord calls setCopies without a detail, so that copy is not
  // written.
  return copies(
      {
          kMerchant,
          std::string("TERMINAL ") + kTerminalId,
          kChequeNetwork,
          "GARANTIA DE CHEQUE",
          "VALOR " + formatAmount(chq.valor),
          Stamp(now).shown,
          "NSU " + approval.nsu + " AUT " + approval.aut,
          "CHEQUE GARANTIDO",
      },
      {});
}

KVWriter chequeRecord(const TerminalRequest& chq, const LocalTime& now, const Approval& approval,
                      const Receipt* receipt, const std::string& message) {
  const Stamp stamp(now);
  KVWriter w;
  w.Set("000-000", "CHQ");
  w.Set("001-000", chq.id);
  w.Set("003-000", chq.valor);
  w.Set("009-000", "0");
  w.Set("010-000", kChequeNetwork);
  w.Set("011-000", kChequeKind);
  w.Set("012-000", approval.nsu);
  w.Set("013-000", approval.aut);
  w.Set("022-000", stamp.date);
  w.Set("023-000", stamp.time);
  w.Set("027-000", approval.n + "|" + approval.aut + "|" + approval.aut);
  // The receipt goes in as one block here and as separate copies after the message, the same order
  // as in a sale's record.
  setReceipt(&w, receipt);
  w.Set("030-000", message);
  setCopies(&w, receipt);
  w.End();
  return w;
}

KVWriter endRecord(const TerminalRequest& request, const std::string& status,
                   const std::string& tipo, const std::string& msg, const std::string& customer) {
  KVWriter w;
  w.Set("000-000", request.op);
  w.Set("001-000", request.id);
  // An administrative operation carries no amount, so its answer has no "003-000".
  if (request.op != "ADM") w.Set("003-000", request.valor);
  w.Set("009-000", status);
  // tipo and customer are optional and leave no key when empty, while status and msg are written
  // whatever they hold.
  if (!tipo.empty()) w.Set("011-000", tipo);
  w.Set("028-000", "000");
  w.Set("030-000", msg);
  if (!customer.empty()) w.Set("031-000", customer);
  w.End();
  return w;
}
