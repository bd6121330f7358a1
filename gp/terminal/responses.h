// The final responses that the terminal's operations end with, as records
// ready for Bytes(): a sale's approval, a cancellation's, the ends with an
// operator message, and the receipt an approval may carry.
#ifndef GP_RESPONSES_H_
#define GP_RESPONSES_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "exchange/kv.h"
#include "platform/clock.h"
#include "terminal/generator.h"
#include "terminal/terminal.h"

// The operator messages of the terminal's own ends.
constexpr const char* kBusyMessage = "Maquininha ocupada. Aguarde.";
constexpr const char* kCancelledMessage = "Cancelamento aprovado.";
constexpr const char* kAdmDoneMessage = "Operação administrativa concluída.";

// The longest receipt line, in characters between its quotes: the width of a
// slip printer.
constexpr size_t kMaxReceiptLine = 40;

// A receipt to print, line by line, without the quotes that the record puts
// around each line. Every line fits kMaxReceiptLine and Windows-1252.
struct Receipt {
  std::vector<std::string> customer;  // the customer's copy
  std::vector<std::string> merchant;  // the merchant's copy
  std::vector<std::string> brief;     // a short copy for the customer, a few lines
  // Both copies as one receipt ("029-..."): the customer's, a blank line, the
  // merchant's.
  std::vector<std::string> whole() const;
};

// `total` cents split into `count` installments (1 or more): whole cents that
// differ by at most one, the larger first, adding up to `total`.
std::vector<std::uint64_t> installmentAmounts(std::uint64_t total, int count);

// One installment of a sale: when it is due and how much.
struct Installment {
  Date due;
  std::uint64_t cents;
};
// The installments of a sale of `valor` cents made on `now`'s date, as `kind`
// has them: a month apart from the sale's date. None for a sale in one
// payment, or when `valor` cannot be split.
std::vector<Installment> installmentsOf(const std::string& valor, const LocalTime& now,
                                        const SaleKind& kind);

// The receipt of a sale of `valor` cents, approved with `approval` at `now`:
// its kind and terms, as the record says them.
Receipt saleReceipt(const std::string& valor, const LocalTime& now, const Approval& approval,
                    const SaleKind& kind = SaleKind());
// The receipt of the cancellation `cnc`, approved with `approval` at `now`:
// it names the cancelled sale's NSU.
Receipt cancellationReceipt(const TerminalRequest& cnc, const LocalTime& now,
                            const Approval& approval);

// `valor` cents as "R$ 1.234,56", or "R$ ?" when it is not a whole number of
// cents.
std::string formatAmount(const std::string& valor);

// The card every approval names.
constexpr const char* kBrand = "MASTERCARD";
constexpr const char* kCard = "62490835017428";
constexpr const char* kMaskedCard = "624908****7428";

// The CNPJ of the card network `network` names (its "010-000", any letter
// case), or "" for one the manager does not play.
std::string networkCnpj(const std::string& network);
// The code of the card brand `brand` in the electronic invoice's table of
// brands (tBand): "02" for "MASTERCARD", "99" (others) for one not there.
std::string brandCode(const std::string& brand);
// The batch (lote) of a day: the days since 1 January 2000, the first being
// 1, zero-padded to six digits. No state: every run of a day says the same.
std::string batchOf(const Date& day);

// What an approval says beyond what it always said: under -kinds, the
// invoice's card data and the other fields clients parse, and what the
// point of sale's capabilities ("706-000") ask of its receipt.
struct Detail {
  std::optional<unsigned> capabilities;  // "706-000" as read; nothing when not sent or not read
  std::string cancelledAt;               // a CNC's: the sale's DDMMhhmmss; "" when unknown
};

// A sale's approval. With `receipt`, "028-000" counts its lines, which follow
// as "029-001"...; the customer's and the merchant's copies close the record
// ("712-000"/"713-..." and "714-000"/"715-..."). Without it "028-000" is "000".
// `kind` sets "011-000" and "018-000", and what it has of "002-000",
// "017-000", the installments' "019-NNN" (due dates), "020-NNN" (amounts) and
// "021-NNN" (the sale's NSU), "024-000" and "708-000". A `message` for the
// operator goes into "030-000", after the receipt's lines; "" for none.
// With `detail` (-kinds) it also has "004-000", the network's "010-001",
// "010-004" and "010-005", "014-000", "016-000", the invoice's "600-000" to
// "603-000" and, with a receipt, what the capabilities ask: the short copy
// ("710-000", "711-...") and "737-000".
KVWriter approvalRecord(const std::string& id, const std::string& valor, const LocalTime& now,
                        const Approval& approval, const Receipt* receipt = nullptr,
                        const SaleKind& kind = SaleKind(), const std::string& message = "",
                        const Detail* detail = nullptr);
// A cancellation's approval: new numbers and time, as a sale's; the receipt
// as in a sale's approval; `message` in "030-000". With `detail`, as a
// sale's where it applies: the network's CNPJ when known, "014-000",
// "016-000", the cancelled sale's time ("026-000") when known, the short copy
// and "737-000".
KVWriter cancellationRecord(const TerminalRequest& cnc, const LocalTime& now,
                            const Approval& approval, const Receipt* receipt = nullptr,
                            const std::string& message = kCancelledMessage,
                            const Detail* detail = nullptr);
// A cheque guarantee (CHQ): the terminal's host guarantees the customer's
// cheque for the amount, as a card sale's host authorizes a card.
// The network that guarantees cheques ("010-000"), and the kind of a
// guarantee ("011-000"): the cheque's own code, beside credit (10 to 12)
// and debit (20 to 23).
constexpr const char* kChequeNetwork = "TELECHEQUE";
constexpr const char* kChequeKind = "30";
// The operator message of a guarantee.
constexpr const char* kChequeMessage = "Cheque garantido.";

// The receipt of the guarantee of a cheque of `chq.valor` cents, given with
// `approval` at `now`.
Receipt chequeReceipt(const TerminalRequest& chq, const LocalTime& now, const Approval& approval);

// The guarantee's approval: "000-000" CHQ, the request's "001-000" and
// "003-000", "009-000" 0, kChequeNetwork, kChequeKind, the NSU and the
// authorization, the date and time, "027-000" for the CNF or NCN that
// follows, the receipt as a sale's approval has it ("028-000" "000" without
// one) and `message` in "030-000".
KVWriter chequeRecord(const TerminalRequest& chq, const LocalTime& now, const Approval& approval,
                      const Receipt* receipt = nullptr,
                      const std::string& message = kChequeMessage);

// An end with an operator message: `status` ("009-000") is "1" for every
// unsuccessful end and "0" for an administrative operation's; `tipo` goes
// into "011-000" unless empty; `customer`, a message for the customer, into
// "031-000" unless empty.
KVWriter endRecord(const TerminalRequest& request, const std::string& status,
                   const std::string& tipo, const std::string& msg,
                   const std::string& customer = "");

#endif  // GP_RESPONSES_H_
