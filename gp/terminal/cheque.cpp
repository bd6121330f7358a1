/*
 * Builds the answer to a guaranteed cheque: the printed receipt and the key-value record that can
 * carry it. When a receipt is wanted, chequeReceipt runs first and its result is passed to
 * chequeRecord by pointer. Both should get the same request, time and approval, since each formats
 * them for itself and nothing compares the two.
 */
#include "terminal/cheque.h"

#include <cstdint>
#include <vector>

namespace {

std::string twoDigitsOf(int value) {
  return zeroPadded(static_cast<std::uint64_t>(value), 2);
}

// "<count>" and "<lines>-001"..., each line in double quotes.
void setChequeLines(KVWriter* w, const char* count, const char* lines,
                    const std::vector<std::string>& text) {
  // Two lines give a count of "002" and keys ending in -001 and -002; an empty text gives "000"
  // and no line keys.
  w->Set(count, zeroPadded(text.size(), 3));
  for (size_t i = 0; i < text.size(); i++) {
    w->Set(std::string(lines) + "-" + zeroPadded(i + 1, 3), "\"" + text[i] + "\"");
  }
}

}  // namespace

Receipt chequeReceipt(const TerminalRequest& chq, const LocalTime& now, const Approval& approval) {
  const std::string shown = twoDigitsOf(now.day) + "/" + twoDigitsOf(now.month) + "/" +
                            zeroPadded(static_cast<std::uint64_t>(now.year), 4) + " " +
                            twoDigitsOf(now.hour) + ":" + twoDigitsOf(now.minute) + ":" +
                            twoDigitsOf(now.second);
  const std::vector<std::string> body = {
      "TOLVENK",
      "TERMINAL TOLVENK0001",
      kChequeNetwork,
      "GARANTIA DE CHEQUE",
      "VALOR " + formatAmount(chq.valor),
      shown,
      "NSU " + approval.nsu + " AUT " + approval.aut,
      "CHEQUE GARANTIDO",
  };
  // Both copies start from the same body and differ only in the last line added below. The short
  // copy is left empty.
  Receipt receipt{body, body};
  receipt.customer.emplace_back("VIA CLIENTE");
  receipt.merchant.emplace_back("VIA ESTABELECIMENTO");
  return receipt;
}

KVWriter chequeRecord(const TerminalRequest& chq, const LocalTime& now, const Approval& approval,
                      const Receipt* receipt, const std::string& message) {
  KVWriter w;
  w.Set("000-000", "CHQ");
  w.Set("001-000", chq.id);
  w.Set("003-000", chq.valor);
  w.Set("009-000", "0");
  w.Set("010-000", kChequeNetwork);
  w.Set("011-000", kChequeKind);
  w.Set("012-000", approval.nsu);
  w.Set("013-000", approval.aut);
  w.Set("022-000", twoDigitsOf(now.day) + twoDigitsOf(now.month) +
                       zeroPadded(static_cast<std::uint64_t>(now.year), 4));
  w.Set("023-000", twoDigitsOf(now.hour) + twoDigitsOf(now.minute) + twoDigitsOf(now.second));
  // With n 900 and aut R00001 this is "900|R00001|R00001".
  w.Set("027-000", approval.n + "|" + approval.aut + "|" + approval.aut);
  // Both copies as one receipt, then each under its own keys, as a sale's.
  setChequeLines(&w, "028-000", "029",
                 receipt != nullptr ? receipt->whole() : std::vector<std::string>{});
  w.Set("030-000", message);
  // Each copy from chequeReceipt has 9 lines, so both counts here are "009", while "028-000" above
  // says "019": two copies and the blank line between them. Without a receipt these keys are
  // absent.
  if (receipt != nullptr) {
    setChequeLines(&w, "712-000", "713", receipt->customer);
    setChequeLines(&w, "714-000", "715", receipt->merchant);
  }
  w.End();
  return w;
}
