// A cheque guarantee (CHQ): the terminal's host guarantees the customer's
// cheque for the amount, as a card sale's host authorizes a card. Its
// approval, and the receipt it may carry.
#ifndef GP_CHEQUE_H_
#define GP_CHEQUE_H_

#include <string>

#include "exchange/kv.h"
#include "platform/clock.h"
#include "terminal/generator.h"
#include "terminal/responses.h"
#include "terminal/terminal.h"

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

#endif  // GP_CHEQUE_H_
