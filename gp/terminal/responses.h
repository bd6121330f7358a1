// The final responses that the terminal's operations end with, as records
// ready for Bytes(): a sale's approval, a cancellation's, the ends with an
// operator message, and the receipt an approval may carry.
#ifndef GP_RESPONSES_H_
#define GP_RESPONSES_H_

#include <cstddef>
#include <cstdint>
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

// A sale's approval. With `receipt`, "028-000" counts its lines, which follow
// as "029-001"...; the customer's and the merchant's copies close the record
// ("712-000"/"713-..." and "714-000"/"715-..."). Without it "028-000" is "000".
// `kind` sets "011-000" and "018-000", and what it has of "002-000",
// "017-000", the installments' "019-NNN" (due dates), "020-NNN" (amounts) and
// "021-NNN" (the sale's NSU), "024-000" and "708-000". A `message` for the
// operator goes into "030-000", after the receipt's lines; "" for none.
KVWriter approvalRecord(const std::string& id, const std::string& valor, const LocalTime& now,
                        const Approval& approval, const Receipt* receipt = nullptr,
                        const SaleKind& kind = SaleKind(), const std::string& message = "");
// A cancellation's approval: new numbers and time, as a sale's; the receipt
// as in a sale's approval; `message` in "030-000".
KVWriter cancellationRecord(const TerminalRequest& cnc, const LocalTime& now,
                            const Approval& approval, const Receipt* receipt = nullptr,
                            const std::string& message = kCancelledMessage);
// An end with an operator message: `status` ("009-000") is "1" for every
// unsuccessful end and "0" for an administrative operation's; `tipo` goes
// into "011-000" unless empty.
KVWriter endRecord(const TerminalRequest& request, const std::string& status,
                   const std::string& tipo, const std::string& msg);

#endif  // GP_RESPONSES_H_
