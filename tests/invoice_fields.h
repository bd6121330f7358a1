// The card data that an approval under -kinds gives the point of sale's
// electronic invoice, checked as the invoice's own rules check it, for the
// unit and the end-to-end tests alike.
#ifndef GP_TESTS_INVOICE_FIELDS_H_
#define GP_TESTS_INVOICE_FIELDS_H_

#include <map>
#include <string>

// Whether `cnpj` is 14 digits whose last two are its check digits: each the
// sum of the digits before it, weighted 2 to 9 from the right and again, mod
// 11; 0 for a remainder under 2, else 11 less it.
inline bool invoiceCnpjHolds(const std::string& cnpj) {
  if (cnpj.size() != 14 || cnpj.find_first_not_of("0123456789") != std::string::npos) return false;
  for (size_t digits = 12; digits <= 13; digits++) {
    int sum = 0;
    int weight = 2;
    for (size_t i = digits; i-- > 0;) {
      sum += (cnpj[i] - '0') * weight;
      weight = weight == 9 ? 2 : weight + 1;
    }
    const int rest = sum % 11;
    if (cnpj[digits] - '0' != (rest < 2 ? 0 : 11 - rest)) return false;
  }
  return true;
}

// The invoice's code (tBand) of the brand a card network names, or "".
inline std::string invoiceBrandCode(const std::string& brand) {
  static const std::map<std::string, std::string> kCodes = {
      {"VISA", "01"},        {"MASTERCARD", "02"},  {"AMERICAN EXPRESS", "03"},
      {"SOROCRED", "04"},    {"DINERS CLUB", "05"}, {"ELO", "06"},
      {"HIPERCARD", "07"},   {"AURA", "08"},        {"CABAL", "09"},
      {"ALELO", "10"},       {"BANES CARD", "11"},  {"CALCARD", "12"},
      {"CREDZ", "13"},       {"DISCOVER", "14"},    {"GOODCARD", "15"},
      {"GREENCARD", "16"},   {"HIPER", "17"},       {"JCB", "18"},
      {"MAIS", "19"},        {"MAXVAN", "20"},      {"POLICARD", "21"},
      {"REDECOMPRAS", "22"}, {"SODEXO", "23"},      {"VALECARD", "24"},
      {"VEROCHEQUE", "25"},  {"VR", "26"},          {"TICKET", "27"},
  };
  const auto it = kCodes.find(brand);
  return it == kCodes.end() ? "" : it->second;
}

// The batch of the day DDMMYYYY: days since 1 January 2000, that day being
// 1, in six digits; counted through a civil-to-days formula of its own.
inline std::string invoiceBatchOf(const std::string& ddmmyyyy) {
  const auto days = [](long y, long m, long d) {
    y -= m <= 2;
    const long era = y / 400;
    const long yoe = y - era * 400;
    const long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    return era * 146097 + yoe * 365 + yoe / 4 - yoe / 100 + doy;
  };
  const long day = std::stol(ddmmyyyy.substr(0, 2));
  const long month = std::stol(ddmmyyyy.substr(2, 2));
  const long year = std::stol(ddmmyyyy.substr(4, 4));
  const std::string batch = std::to_string(days(year, month, day) - days(2000, 1, 1) + 1);
  return std::string(6 - batch.size(), '0') + batch;
}

// What is wrong with the invoice fields of an approved sale's `fields`, "" for
// nothing: the acquirer's CNPJ (600-000, and 010-001), the brand's code
// (601-000) agreeing with 040-000, the authorisation (602-000, 013-000 in at
// most 20 characters), the payment kind (603-000) agreeing with 011-000, the
// card's BIN and last digits (010-004, 010-005) agreeing with 400-001 and the
// receipt's card line when there is one, and the fields beside them (004-000,
// 014-000 from 022-000, 016-000).
inline std::string invoiceFieldsProblems(const std::map<std::string, std::string>& fields) {
  const auto get = [&](const char* key) {
    const auto it = fields.find(key);
    return it == fields.end() ? std::string() : it->second;
  };
  std::string problems;
  const auto wrong = [&](bool bad, const std::string& what) {
    if (bad) problems += what + "; ";
  };
  const std::string cnpj = get("600-000");
  wrong(!invoiceCnpjHolds(cnpj), "600-000 " + cnpj + " is no CNPJ");
  wrong(get("010-001") != cnpj, "010-001 is not 600-000");
  const std::string band = invoiceBrandCode(get("040-000"));
  wrong(band.empty() || get("601-000") != band, "601-000 is not the code of 040-000");
  const std::string aut = get("602-000");
  wrong(aut.empty() || aut.size() > 20 || aut != get("013-000"), "602-000 is not 013-000");
  const std::string tipo = get("011-000");
  const bool credit = tipo == "10" || tipo == "11" || tipo == "12";
  const bool debit = tipo == "20" || tipo == "21" || tipo == "22" || tipo == "23";
  wrong(!credit && !debit, "011-000 " + tipo + " is no kind");
  wrong(get("603-000") != (credit ? "03" : "04"), "603-000 does not agree with 011-000");
  const std::string card = get("400-001");
  const std::string bin = get("010-004"), last = get("010-005");
  wrong(card.size() < 10 || bin != card.substr(0, 6) || last != card.substr(card.size() - 4),
        "010-004/010-005 are not 400-001's first six and last four digits");
  const std::string masked = bin + "****" + last + "\"";
  for (const char* line : {"713-004", "715-004"}) {
    const std::string shown = get(line);
    wrong(
        !shown.empty() && (shown.size() < masked.size() ||
                           shown.compare(shown.size() - masked.size(), masked.size(), masked) != 0),
        std::string(line) + " does not show the card as 010-004 and 010-005 say");
  }
  wrong(get("004-000") != "0", "004-000 is not 0 (reais)");
  const std::string date = get("022-000");
  wrong(date.size() != 8 || get("014-000") != invoiceBatchOf(date), "014-000 is not the day's");
  wrong(get("016-000").size() != 10 || get("016-000") != get("015-000"), "016-000 is not 015-000");
  return problems;
}

#endif  // GP_TESTS_INVOICE_FIELDS_H_
