/*
 * Checks the replies that the terminal's side builds for sales, cancellations and other ends,
 * together with the receipts and tables that feed them. A request or amount, a fixed moment and an
 * approval go into a record builder, whose writer yields "key = value" lines in Windows-1252; a
 * receipt is built first and handed to the builder by pointer. Fixed cases are compared byte by
 * byte, while rules over many inputs are checked on the bytes parsed back into keys and values.
 * Optional details may only add fields to a record, which is tested against the same record built
 * without them.
 */
#include "terminal/responses.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "fake_clock.h"
#include "invoice_fields.h"

namespace {

// The one moment behind nearly all expected values: 3 February 2025, 14:05:09. It appears as
// 0302140509 in "015-000", 03022025 in "022-000" and 140509 in "023-000".
LocalTime feb3() {
  return testMoment(1);
}

// A failure to encode is reported without stopping the test, since a fatal assertion cannot be
// used in a function that returns a value. The comparison at the caller then usually fails as
// well.
std::string bytesOf(const KVWriter& w) {
  std::string bytes;
  const Error err = w.Bytes(&bytes);
  EXPECT_TRUE(err.ok()) << err.message();
  return bytes;
}

TEST(ApprovalRecord, FieldsInOrderFromOneClockReading) {
  // The three values are told apart by where they land: the first in "012-000", the second in
  // "013-000", and the third at the head of "027-000", followed there by the second twice.
  const Approval approval{"39563000000007", "R00042", "1234"};
  EXPECT_EQ(bytesOf(approvalRecord("V1", "1500", feb3(), approval)),
            "000-000 = CRT\r\n"
            "001-000 = V1\r\n"
            "003-000 = 1500\r\n"
            "009-000 = 0\r\n"
            "010-000 = STONE\r\n"
            "011-000 = 20\r\n"
            "012-000 = 39563000000007\r\n"
            "013-000 = R00042\r\n"
            "015-000 = 0302140509\r\n"
            "018-000 = 1\r\n"
            "022-000 = 03022025\r\n"
            "023-000 = 140509\r\n"
            "027-000 = 1234|R00042|R00042\r\n"
            "028-000 = 000\r\n"
            "040-000 = MASTERCARD\r\n"
            "400-001 = 62490835017428\r\n"
            "400-002 = MASTERCARD\r\n"
            "400-003 = TOLVENK0001\r\n"
            "999-999 = 0\r\n");
}

TEST(CancellationRecord, NewNumbersAndTimeEchoingTheCancelledSale) {
  const Approval approval{"39563000000008", "R00043", "901"};
  // The request's last value is the number of the sale being cancelled, echoed in "025-000", while
  // "012-000" takes the new number from the approval. Mixing them up would make the cancellation
  // look like the sale.
  const TerminalRequest cnc{"CNC", "C1", "1500", "STONE", "39563000000007"};
  EXPECT_EQ(bytesOf(cancellationRecord(cnc, feb3(), approval)),
            "000-000 = CNC\r\n"
            "001-000 = C1\r\n"
            "003-000 = 1500\r\n"
            "009-000 = 0\r\n"
            "010-000 = STONE\r\n"
            "012-000 = 39563000000008\r\n"
            "013-000 = R00043\r\n"
            "015-000 = 0302140509\r\n"
            "022-000 = 03022025\r\n"
            "023-000 = 140509\r\n"
            "025-000 = 39563000000007\r\n"
            "027-000 = 901|R00043|R00043\r\n"
            "028-000 = 000\r\n"
            "030-000 = Cancelamento aprovado.\r\n"
            "999-999 = 0\r\n");
}

// The ends with an operator message, for each operation on the terminal.
TEST(EndRecord, FieldsByOperation) {
  // Shows which fields depend on the input. A CRT with no amount still writes an empty "003-000",
  // an ADM leaves the field out, and "011-000" appears only when a type is given. The literals are
  // split after \xed because the letters "da" are hex digits and would be read as part of the
  // escape.
  const struct {
    TerminalRequest request;
    const char* status;
    const char* tipo;
    const char* msg;
    std::string bytes;
  } cases[] = {
      {{"CRT", "NEGA_1", "10", "", ""},
       "1",
       "20",
       "Transação negada.",
       "000-000 = CRT\r\n001-000 = NEGA_1\r\n003-000 = 10\r\n009-000 = 1\r\n"
       "011-000 = 20\r\n028-000 = 000\r\n030-000 = Transa\xe7\xe3o negada.\r\n999-999 = 0\r\n"},
      {{"CRT", "X", "", "", ""},
       "1",
       "",
       kBusyMessage,
       "000-000 = CRT\r\n001-000 = X\r\n003-000 = \r\n009-000 = 1\r\n"
       "028-000 = 000\r\n030-000 = Maquininha ocupada. Aguarde.\r\n999-999 = 0\r\n"},
      // A cancellation's failure echoes its amount, not the sale it names.
      {{"CNC", "DESCONECTADA_C", "700", "STONE", "39563000000007"},
       "1",
       "",
       "Maquininha desconectada.",
       "000-000 = CNC\r\n001-000 = DESCONECTADA_C\r\n003-000 = 700\r\n009-000 = 1\r\n"
       "028-000 = 000\r\n030-000 = Maquininha desconectada.\r\n999-999 = 0\r\n"},
      // An administrative operation has no amount.
      {{"ADM", "A1", "", "", ""},
       "0",
       "",
       kAdmDoneMessage,
       "000-000 = ADM\r\n001-000 = A1\r\n009-000 = 0\r\n028-000 = 000\r\n"
       "030-000 = Opera\xe7\xe3o administrativa conclu\xed"
       "da.\r\n999-999 = 0\r\n"},
      {{"ADM", "NEGA_A", "", "", ""},
       "1",
       "20",
       "Transação negada.",
       "000-000 = ADM\r\n001-000 = NEGA_A\r\n009-000 = 1\r\n011-000 = 20\r\n"
       "028-000 = 000\r\n030-000 = Transa\xe7\xe3o negada.\r\n999-999 = 0\r\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bytesOf(endRecord(c.request, c.status, c.tipo, c.msg)), c.bytes) << c.request.id;
  }
}

// A copy of the receipt of a sale of 123456 as the record holds it, its lines
// numbered from `first` under `key`, ending with `last`.
std::string copy(const char* key, int first, const char* last) {
  // The lines are in Windows-1252 with their quotes, as they stand in the file. A copy has ten of
  // them, so copy("029", 12, ...) fills 029-012 to 029-021.
  const char* lines[] = {"\"TOLVENK\"",
                         "\"TERMINAL TOLVENK0001\"",
                         "\"MASTERCARD\"",
                         "\"CART\xc3O 624908****7428\"",
                         "\"VENDA D\311BITO \300 VISTA\"",  // octal: \xc9B would run on
                         "\"VALOR R$ 1.234,56\"",
                         "\"03/02/2025 14:05:09\"",
                         "\"NSU 39563000000007 AUT R00042\"",
                         "\"TRANSA\xc7\xc3O AUTORIZADA COM SENHA\"",
                         last};
  std::string out;
  int n = first;
  for (const char* line : lines) {
    char number[8];
    std::snprintf(number, sizeof number, "%03d", n++);
    out += std::string(key) + "-" + number + " = " + line + "\r\n";
  }
  return out;
}

TEST(ApprovalRecord, WithReceiptBothCopiesAfter028AndAtTheEnd) {
  const Approval approval{"39563000000007", "R00042", "1234"};
  const Receipt receipt = saleReceipt("123456", feb3(), approval);
  // "028-000" counts both copies and the blank line between them: 10 + 1 + 10 = 21. The separate
  // blocks have a count each, 010 in "712-000" and "714-000", ahead of their lines in 713 and 715.
  EXPECT_EQ(bytesOf(approvalRecord("V1", "123456", feb3(), approval, &receipt)),
            "000-000 = CRT\r\n"
            "001-000 = V1\r\n"
            "003-000 = 123456\r\n"
            "009-000 = 0\r\n"
            "010-000 = STONE\r\n"
            "011-000 = 20\r\n"
            "012-000 = 39563000000007\r\n"
            "013-000 = R00042\r\n"
            "015-000 = 0302140509\r\n"
            "018-000 = 1\r\n"
            "022-000 = 03022025\r\n"
            "023-000 = 140509\r\n"
            "027-000 = 1234|R00042|R00042\r\n"
            "028-000 = 021\r\n" +
                copy("029", 1, "\"VIA CLIENTE\"") + "029-011 = \"\"\r\n" +
                copy("029", 12, "\"VIA ESTABELECIMENTO\"") +
                "040-000 = MASTERCARD\r\n"
                "400-001 = 62490835017428\r\n"
                "400-002 = MASTERCARD\r\n"
                "400-003 = TOLVENK0001\r\n"
                "712-000 = 010\r\n" +
                copy("713", 1, "\"VIA CLIENTE\"") + "714-000 = 010\r\n" +
                copy("715", 1, "\"VIA ESTABELECIMENTO\"") + "999-999 = 0\r\n");
}

// An operator message goes into "030-000" in key order: after the receipt's
// lines, before "040-000" and the copies; in Windows-1252 as any value.
TEST(ApprovalRecord, OperatorMessageAfterTheReceiptsLinesBeforeTheBrand) {
  const Approval approval{"39563000000007", "R00042", "1234"};
  const Receipt receipt = saleReceipt("123456", feb3(), approval);
  // The dash is U+2014, which Windows-1252 holds as the byte 0x97 and Latin-1 does not hold at
  // all, so the two encodings cannot be mistaken for each other here.
  const std::string message = "Opera\u00e7\u00e3o conclu\u00edda \u2014 obrigado.";
  const std::string inCodePage =
      "Opera\xe7\xe3o conclu\xed"
      "da \x97 obrigado.";
  // The expected record is cut into head and brand because the receipt's lines and the message
  // fall between the two. The brand's fields must follow both, with or without a receipt.
  const std::string head =
      "000-000 = CRT\r\n"
      "001-000 = V1\r\n"
      "003-000 = 123456\r\n"
      "009-000 = 0\r\n"
      "010-000 = STONE\r\n"
      "011-000 = 20\r\n"
      "012-000 = 39563000000007\r\n"
      "013-000 = R00042\r\n"
      "015-000 = 0302140509\r\n"
      "018-000 = 1\r\n"
      "022-000 = 03022025\r\n"
      "023-000 = 140509\r\n"
      "027-000 = 1234|R00042|R00042\r\n";
  const std::string brand =
      "040-000 = MASTERCARD\r\n"
      "400-001 = 62490835017428\r\n"
      "400-002 = MASTERCARD\r\n"
      "400-003 = TOLVENK0001\r\n";
  // Without a receipt the message comes right after the zero count. The kind has to be passed,
  // even as the default one, to reach the message argument after it.
  EXPECT_EQ(bytesOf(approvalRecord("V1", "123456", feb3(), approval, nullptr, SaleKind(), message)),
            head + "028-000 = 000\r\n030-000 = " + inCodePage + "\r\n" + brand + "999-999 = 0\r\n");
  EXPECT_EQ(
      bytesOf(approvalRecord("V1", "123456", feb3(), approval, &receipt, SaleKind(), message)),
      head + "028-000 = 021\r\n" + copy("029", 1, "\"VIA CLIENTE\"") + "029-011 = \"\"\r\n" +
          copy("029", 12, "\"VIA ESTABELECIMENTO\"") + "030-000 = " + inCodePage + "\r\n" + brand +
          "712-000 = 010\r\n" + copy("713", 1, "\"VIA CLIENTE\"") + "714-000 = 010\r\n" +
          copy("715", 1, "\"VIA ESTABELECIMENTO\"") + "999-999 = 0\r\n");
}

TEST(CancellationRecord, OperatorMessageInPlaceOfItsOwn) {
  const Approval approval{"39563000000008", "R00043", "901"};
  const TerminalRequest cnc{"CNC", "C1", "1500", "STONE", "39563000000007"};
  // The message replaces "Cancelamento aprovado.", which the same call without this argument
  // writes. There is still one "030-000" and not two.
  EXPECT_EQ(bytesOf(cancellationRecord(cnc, feb3(), approval, nullptr, "Fim.")),
            "000-000 = CNC\r\n"
            "001-000 = C1\r\n"
            "003-000 = 1500\r\n"
            "009-000 = 0\r\n"
            "010-000 = STONE\r\n"
            "012-000 = 39563000000008\r\n"
            "013-000 = R00043\r\n"
            "015-000 = 0302140509\r\n"
            "022-000 = 03022025\r\n"
            "023-000 = 140509\r\n"
            "025-000 = 39563000000007\r\n"
            "027-000 = 901|R00043|R00043\r\n"
            "028-000 = 000\r\n"
            "030-000 = Fim.\r\n"
            "999-999 = 0\r\n");
}

// Every receipt a client may print: its counts agree with its lines, and each
// line is quoted, fits the slip and the code page, whatever the request held.
TEST(Receipt, CountsAgreeAndEveryLineFits) {
  const Approval approval{"39563999999998", "R99998", "10898"};
  // CR and LF never reach a reply at all; other control characters do.
  const std::string nasty = "12\"3\x1b[2J\tNSU" + std::string(60, '9') + "\xc3\xa7";
  // Each record is built in place by a lambda whose receipt is gone once it returns, while the
  // bytes are made later in the loop. The writer therefore has to hold the receipt's lines itself
  // and not point into the receipt.
  const struct {
    const char* name;
    KVWriter record;
    const char* says;  // a line that tells a sale from a cancellation
  } cases[] = {
      {"sale",
       [&] {
         const Receipt r = saleReceipt("1500", feb3(), approval);
         return approvalRecord("V", "1500", feb3(), approval, &r);
       }(),
       "\"VENDA"},
      {"huge amount",
       [&] {
         // Forty digits are past the eighteen that formatAmount can show. The counts, quoting and
         // widths must hold for such an amount too.
         const Receipt r = saleReceipt(std::string(40, '9'), feb3(), approval);
         return approvalRecord("V", std::string(40, '9'), feb3(), approval, &r);
       }(),
       "\"VENDA"},
      {"largest amount in the most installments, with a document",
       [&] {
         // The longest receipt here: 99 installments take a line each in both copies, so the count
         // in "028-000" goes past 200 and still has to fit three digits.
         SaleKind kind;
         kind.code = 12;
         kind.installments = 99;
         kind.financing = Financing::kAdministrator;
         // The first twenty characters take in the quote, the escape character and the tab,
         // followed by NSU and eight nines.
         kind.document = nasty.substr(0, 20);
         const std::string valor = std::to_string(kMaxSplitCents);
         const Receipt r = saleReceipt(valor, feb3(), approval, kind);
         return approvalRecord("V", valor, feb3(), approval, &r, kind);
       }(),
       "\"VENDA CR\xc3\x89"
       "DITO PARCELADO ADM 99X\""},
      {"largest cash",
       [&] {
         SaleKind kind;
         kind.code = 23;
         // Eighteen nines, the largest amount that formatAmount still shows, used for both the
         // sale and the cash so that both amount lines are at their widest.
         kind.cash = 999999999999999999;
         const Receipt r = saleReceipt("999999999999999999", feb3(), approval, kind);
         return approvalRecord("V", "999999999999999999", feb3(), approval, &r, kind);
       }(),
       "\"VENDA D\xc3\x89"
       "BITO \xc3\x80 VISTA COM SAQUE\""},
      {"cancellation",
       [&] {
         // The number of the cancelled sale comes from the request and is printed on the slip.
         // Here it brings a quote, control characters and far more digits than a line can take.
         const TerminalRequest cnc{"CNC", "C", "99999999999", "STONE", nasty};
         const Receipt r = cancellationReceipt(cnc, feb3(), approval);
         return cancellationRecord(cnc, feb3(), approval, &r);
       }(),
       "\"CANCELAMENTO\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes;
    ASSERT_TRUE(c.record.Bytes(&bytes).ok());  // Windows-1252 holds every line
    KV reply;
    // Parsing turns the code page back into UTF-8, which is why the wanted texts are spelled with
    // bytes such as \xc3\x89 and why the lengths below are counted in characters.
    ASSERT_TRUE(parseKVBytes(bytes, &reply).ok());
    const struct {
      const char* count;
      const char* lines;
    } blocks[] = {{"028-000", "029-"}, {"712-000", "713-"}, {"714-000", "715-"}};
    // Each count is checked against the lines that are really there under its prefix, so a reader
    // that trusts the count neither misses a line nor waits for one.
    for (const auto& block : blocks) {
      size_t lines = 0;
      bool says = false;
      for (const std::string& key : reply.keys) {
        if (key.compare(0, 4, block.lines) != 0) continue;
        lines++;
        const std::string value = reply.Get(key);
        // Fatal, because a value of fewer than two characters would make the length in the substr
        // below wrap around.
        ASSERT_GE(value.size(), 2u) << key;
        EXPECT_EQ(value.front(), '"') << key;
        EXPECT_EQ(value.back(), '"') << key;
        const std::string inside = value.substr(1, value.size() - 2);
        // A quote within the line would end it early for whoever reads the quoted value.
        EXPECT_EQ(inside.find('"'), std::string::npos) << key << ": " << value;
        // Characters, not bytes: each has one byte in the code page.
        size_t chars = 0;
        // Skips UTF-8 continuation bytes, those of the form 10xxxxxx: É is C3 89, of which only C3
        // is counted.
        for (const char ch : inside) chars += (static_cast<unsigned char>(ch) & 0xc0) != 0x80;
        EXPECT_LE(chars, kMaxReceiptLine) << key << ": " << value;
        // Where char is signed, bytes from 0x80 up are negative and would pass for control
        // characters; the test for ch >= 0 leaves them out.
        for (const char ch : inside) EXPECT_FALSE(ch >= 0 && ch < 0x20) << key << ": " << value;
        says = says || value.compare(0, std::strlen(c.says), c.says) == 0;
      }
      // With no lines at all the loop above would check nothing and the count could agree as 000,
      // so an empty block is an error by itself.
      EXPECT_GT(lines, 0u) << block.count;
      char count[8];
      std::snprintf(count, sizeof count, "%03zu", lines);
      EXPECT_EQ(reply.Get(block.count), count) << block.count;
      EXPECT_TRUE(says) << block.lines << " does not say " << c.says;
    }
  }
}

// Whatever the amount and the count, the installments are whole cents that
// differ by at most one and add up to the amount exactly.
TEST(InstallmentAmounts, AddUpToTheAmountAndDifferByAtMostACent) {
  // A fixed seed makes a failure come back on the next run with the same standard library.
  std::mt19937_64 random(20250203);
  std::uniform_int_distribution<std::uint64_t> amounts(1, kMaxSplitCents);
  std::uniform_int_distribution<int> counts(2, 99);
  // The corners that random pairs would rarely hit: fewer cents than installments, where some must
  // be zero, as with 1 in 99; one cent short of an even split, 98 in 99; and the largest amount
  // that may be split.
  std::vector<std::pair<std::uint64_t, int>> cases = {
      {1, 2}, {1, 99}, {98, 99}, {100, 3}, {kMaxSplitCents, 99}, {kMaxSplitCents - 1, 97}};
  for (int i = 0; i < 20000; i++) cases.emplace_back(amounts(random), counts(random));
  for (const auto& [total, count] : cases) {
    const std::vector<std::uint64_t> parts = installmentAmounts(total, count);
    // Fatal, because the smallest and largest parts are dereferenced below and an empty list has
    // neither.
    ASSERT_EQ(parts.size(), static_cast<size_t>(count)) << total;
    // The start value is 64 bits wide because accumulate sums in the type of its start; a plain 0
    // would add in int and overflow.
    EXPECT_EQ(std::accumulate(parts.begin(), parts.end(), std::uint64_t{0}), total)
        << total << " in " << count;
    const auto [least, most] = std::minmax_element(parts.begin(), parts.end());
    EXPECT_LE(*most - *least, 1u) << total << " in " << count;
    // Sorted when read backwards means that the parts never grow, so the odd cents go to the first
    // installments: 100 in 3 is 34, 33, 33.
    EXPECT_TRUE(std::is_sorted(parts.rbegin(), parts.rend())) << total << " in " << count;
  }
}

TEST(ApprovalRecord, InstallmentsAMonthApartAddingUpToTheAmount) {
  const Approval approval{"39563000000007", "R00042", "1234"};
  SaleKind kind;
  kind.code = 12;
  kind.installments = 3;
  kind.financing = Financing::kAdministrator;
  kind.document = "NF 77";
  // The 31st shows how due dates are found. Each is counted from the day of the sale and cut to
  // the length of its month: 28 February, then 31 March and 30 April. Counting from the previous
  // due date would stay on the 28th.
  LocalTime jan31 = feb3();
  jan31.month = 1, jan31.day = 31;
  // The series 019, 020 and 021 hold one line per installment for its date, its amount and the
  // sale's number. The amounts 334, 333 and 333 add up to 1000, and "018-000" gives the number of
  // installments.
  EXPECT_EQ(bytesOf(approvalRecord("V1", "1000", jan31, approval, nullptr, kind)),
            "000-000 = CRT\r\n"
            "001-000 = V1\r\n"
            "002-000 = NF 77\r\n"
            "003-000 = 1000\r\n"
            "009-000 = 0\r\n"
            "010-000 = STONE\r\n"
            "011-000 = 12\r\n"
            "012-000 = 39563000000007\r\n"
            "013-000 = R00042\r\n"
            "015-000 = 3101140509\r\n"
            "017-000 = 1\r\n"
            "018-000 = 3\r\n"
            "019-001 = 28022025\r\n"
            "019-002 = 31032025\r\n"
            "019-003 = 30042025\r\n"
            "020-001 = 334\r\n"
            "020-002 = 333\r\n"
            "020-003 = 333\r\n"
            "021-001 = 39563000000007\r\n"
            "021-002 = 39563000000007\r\n"
            "021-003 = 39563000000007\r\n"
            "022-000 = 31012025\r\n"
            "023-000 = 140509\r\n"
            "027-000 = 1234|R00042|R00042\r\n"
            "028-000 = 000\r\n"
            "040-000 = MASTERCARD\r\n"
            "400-001 = 62490835017428\r\n"
            "400-002 = MASTERCARD\r\n"
            "400-003 = TOLVENK0001\r\n"
            "999-999 = 0\r\n");
}

// Each kind's receipt says what the record says, with its terms.
TEST(Receipt, SaysTheKindAndItsTerms) {
  const Approval approval{"39563000000007", "R00042", "1234"};
  // The financing is left at its default even for codes 11 and 12, so the words LOJA and ADM on
  // the receipt have to come from the code.
  const auto kindOf = [](int code, int installments, std::uint64_t cash = 0,
                         std::optional<Date> predated = std::nullopt) {
    SaleKind kind;
    kind.code = code;
    kind.installments = installments;
    kind.cash = cash;
    kind.predated = predated;
    return kind;
  };
  // The terms stand between the kind and the date: one line per installment, the day of a predated
  // debit, or the cash. For 10,00 in three, the first line has 3,34 and the others 3,33, starting
  // one month after 3 February.
  const struct {
    SaleKind kind;
    std::vector<std::string> terms;  // the lines from the kind's to the date's
  } cases[] = {
      {SaleKind(), {"VENDA DÉBITO À VISTA", "VALOR R$ 10,00"}},
      {kindOf(10, 1), {"VENDA CRÉDITO À VISTA", "VALOR R$ 10,00"}},
      {kindOf(11, 3),
       {"VENDA CRÉDITO PARCELADO LOJA 3X", "VALOR R$ 10,00", "PARC 01 03/03/2025 R$ 3,34",
        "PARC 02 03/04/2025 R$ 3,33", "PARC 03 03/05/2025 R$ 3,33"}},
      {kindOf(12, 2),
       {"VENDA CRÉDITO PARCELADO ADM 2X", "VALOR R$ 10,00", "PARC 01 03/03/2025 R$ 5,00",
        "PARC 02 03/04/2025 R$ 5,00"}},
      {kindOf(21, 1, 0, Date{2025, 3, 5}),
       {"VENDA DÉBITO PRÉ-DATADO", "VALOR R$ 10,00", "DÉBITO EM 05/03/2025"}},
      {kindOf(22, 2),
       {"VENDA DÉBITO PARCELADO 2X", "VALOR R$ 10,00", "PARC 01 03/03/2025 R$ 5,00",
        "PARC 02 03/04/2025 R$ 5,00"}},
      {kindOf(23, 1, 250), {"VENDA DÉBITO À VISTA COM SAQUE", "VALOR R$ 10,00", "SAQUE R$ 2,50"}},
  };
  for (const auto& c : cases) {
    const Receipt receipt = saleReceipt("1000", feb3(), approval, c.kind);
    for (const auto& lines : {receipt.customer, receipt.merchant}) {
      // Four lines come before the kind: the name, the terminal, the brand and the card. This
      // bound covers them, the terms and the date, so that the iterators and the index below stay
      // within the copy.
      ASSERT_GE(lines.size(), 4 + c.terms.size() + 1);
      EXPECT_EQ(std::vector<std::string>(lines.begin() + 4, lines.begin() + 4 + c.terms.size()),
                c.terms)
          << c.kind.code;
      EXPECT_EQ(lines[4 + c.terms.size()], "03/02/2025 14:05:09") << c.kind.code;
    }
  }
}

TEST(Receipt, CancellationNamesTheCancelledSale) {
  const TerminalRequest cnc{"CNC", "C1", "1500", "STONE", "39563000000007"};
  // Both numbers are on the slip, the cancelled sale's under its own label and the new one with
  // its authorization code. The word VENDA may not occur in any line, so the slip cannot be taken
  // for a sale's.
  const Receipt receipt = cancellationReceipt(cnc, feb3(), {"39563000000008", "R00043", "901"});
  for (const auto& lines : {receipt.customer, receipt.merchant}) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), "NSU CANCELADO 39563000000007"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "NSU 39563000000008 AUT R00043"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "VALOR R$ 15,00"), lines.end());
    for (const std::string& line : lines) EXPECT_EQ(line.find("VENDA"), std::string::npos) << line;
  }
  EXPECT_EQ(receipt.customer.back(), "VIA CLIENTE");
  EXPECT_EQ(receipt.merchant.back(), "VIA ESTABELECIMENTO");
}

// Goes through the real bytes and the parser, not the writer's own state, so the tests see the
// keys in the order and the values in the form that a client would read.
KV detailRecordOf(const KVWriter& w) {
  KV reply;
  EXPECT_TRUE(parseKVBytes(bytesOf(w), &reply).ok());
  return reply;
}

// The fields that -kinds adds to an approval, and what the point of sale's
// capabilities add to one with a receipt.
const char* const kDetailFields[] = {"004-000", "010-001", "010-004", "010-005", "014-000",
                                     "016-000", "026-000", "600-000", "601-000", "602-000",
                                     "603-000", "710-000", "711-001", "737-000"};

// `detailed` less the fields that -kinds adds is `plain`, field for field
// and in the same order.
void expectDetailOnlyAdds(const KV& plain, const KV& detailed) {
  std::vector<std::string> kept;
  for (const std::string& key : detailed.keys) {
    // The short copy's lines have one key per line, so they are known by prefix; the other added
    // fields are matched by their whole key.
    bool added = key.compare(0, 4, "711-") == 0;
    for (const char* field : kDetailFields) added = added || key == field;
    if (!added) kept.push_back(key);
  }
  // Comparing the lists of keys covers both what is there and its order: a field that is lost,
  // doubled, moved or added outside the known ones fails here.
  EXPECT_EQ(kept, plain.keys);
  for (const std::string& key : plain.keys) EXPECT_EQ(detailed.Get(key), plain.Get(key)) << key;
  // The keys are all digits in fixed widths, so sorting them as text is sorting them by number.
  EXPECT_TRUE(std::is_sorted(detailed.keys.begin(), detailed.keys.end()));
}

// Every kind's approval under -kinds fills the electronic invoice's card
// payment: valid and agreeing with the brand, the receipt and "011-000"; and
// adds nothing else to the approval it always was.
TEST(ApprovalRecord, DetailFillsTheInvoicesCardDataForEveryKind) {
  const Approval approval{"39563000000007", "R00042", "1234"};
  // In this table the credit codes 10 to 12 pay as "03" and the debit codes 20 to 23 as "04",
  // which is what "603-000" must carry.
  const struct {
    int code;
    int installments;
    const char* tPag;
  } cases[] = {{10, 1, "03"}, {11, 3, "03"}, {12, 2, "03"}, {20, 1, "04"},
               {21, 1, "04"}, {22, 2, "04"}, {23, 1, "04"}};
  for (const auto& c : cases) {
    SaleKind kind;
    kind.code = c.code;
    kind.installments = c.installments;
    // Each kind gets the term that belongs to it: cash for 23, a date for 21, and who finances the
    // installments for 11 and 12.
    if (c.code == 23) kind.cash = 500;
    if (c.code == 21) kind.predated = Date{2025, 3, 5};
    if (c.code == 11 || c.code == 12) {
      kind.financing = c.code == 11 ? Financing::kStore : Financing::kAdministrator;
    }
    const Receipt receipt = saleReceipt("1500", feb3(), approval, kind);
    const Detail detail;
    // The cast gives both elements of the list one type, as nullptr and a pointer to a receipt
    // would not agree by themselves. Every kind is thus tried without and with a receipt.
    for (const Receipt* printed : {static_cast<const Receipt*>(nullptr), &receipt}) {
      SCOPED_TRACE(std::to_string(c.code) + (printed != nullptr ? " with receipt" : ""));
      const KV reply = detailRecordOf(
          approvalRecord("V1", "1500", feb3(), approval, printed, kind, "", &detail));
      // The check returns its findings as text, so the comparison with "" prints what is wrong
      // with the fields.
      EXPECT_EQ(invoiceFieldsProblems(reply.m), "");
      EXPECT_EQ(reply.Get("603-000"), c.tPag);
      // The values themselves, once: STONE's CNPJ, Mastercard, the day's batch.
      EXPECT_EQ(reply.Get("600-000"), networkCnpj("STONE"));
      EXPECT_EQ(reply.Get("601-000"), "02");
      EXPECT_EQ(reply.Get("014-000"), "009166");
      EXPECT_EQ(reply.Get("016-000"), "0302140509");
      // The two fields hold the first six and the last four digits of the card, and have to match
      // the masked number printed on the receipt.
      EXPECT_EQ(reply.Get("010-004") + "****" + reply.Get("010-005"), "624908****7428");
      // No capabilities sent: neither the short copy nor the copies' note.
      EXPECT_FALSE(reply.Has("710-000"));
      EXPECT_FALSE(reply.Has("737-000"));
      // The baseline is the same call without the detail argument, receipt included, so the
      // difference between the two records is the detail's doing alone.
      expectDetailOnlyAdds(
          detailRecordOf(approvalRecord("V1", "1500", feb3(), approval, printed, kind)), reply);
    }
  }
}

// Each network the manager plays has a valid CNPJ of its own, found in any
// letter case; any other has none.
TEST(NetworkCnpj, ValidAndOnePerNetwork) {
  // Collects the numbers seen so far, so that two networks sharing one would fail even though the
  // number is valid.
  std::vector<std::string> seen;
  for (const char* network :
       {"STONE", "CIELO", "REDE", "GETNET", "SAFRAPAY", "PAGSEGURO", "VERO"}) {
    const std::string cnpj = networkCnpj(network);
    EXPECT_TRUE(invoiceCnpjHolds(cnpj)) << network << ": " << cnpj;
    EXPECT_EQ(std::find(seen.begin(), seen.end(), cnpj), seen.end()) << network;
    seen.push_back(cnpj);
  }
  EXPECT_EQ(networkCnpj("stone"), networkCnpj("STONE"));
  EXPECT_EQ(networkCnpj("BANCO X"), "");
  EXPECT_EQ(networkCnpj(""), "");
  // The check digits are checked: one digit changed fails.
  std::string changed = networkCnpj("STONE");
  // Raises one digit by one, with 9 wrapping to 0, so the text always differs from the original
  // and still consists of digits.
  changed[3] = changed[3] == '9' ? '0' : static_cast<char>(changed[3] + 1);
  EXPECT_FALSE(invoiceCnpjHolds(changed));
  EXPECT_TRUE(invoiceCnpjHolds("11222333000181"));  // the usual example
}

TEST(BrandCode, TheInvoicesTable) {
  // Letter case does not matter, AMEX and AMERICAN EXPRESS share a code, and an unknown or empty
  // brand falls to "99" and is no error.
  const struct {
    const char* brand;
    const char* code;
  } cases[] = {{"MASTERCARD", "02"},     {"Mastercard", "02"},
               {"VISA", "01"},           {"ELO", "06"},
               {"HIPERCARD", "07"},      {"AMERICAN EXPRESS", "03"},
               {"AMEX", "03"},           {"TICKET", "27"},
               {"CARTAO DA LOJA", "99"}, {"", "99"}};
  for (const auto& c : cases) EXPECT_EQ(brandCode(c.brand), c.code) << c.brand;
}

// One more each day, across month and year ends and leap days; the first
// day is 1, and the days before it stay 1.
TEST(BatchOf, GrowsByOneADay) {
  // The batch is the number of days since 1 January 2000, plus 1. For 1 March 2000 that is 31 + 29
  // + 1 = 61, as 2000 is a leap year. For 3 February 2025 it is 9132 days up to the new year, 33
  // more and 1, or 9166. 2100 has no 29 February, which the last case covers.
  const struct {
    Date day;
    const char* batch;
  } cases[] = {{{2000, 1, 1}, "000001"},   {{2000, 1, 2}, "000002"},   {{2000, 3, 1}, "000061"},
               {{2025, 2, 3}, "009166"},   {{2024, 12, 31}, "009132"}, {{2025, 1, 1}, "009133"},
               {{1999, 12, 31}, "000001"}, {{2100, 3, 1}, "036585"}};
  for (const auto& c : cases) {
    EXPECT_EQ(batchOf(c.day), c.batch) << dateShown(c.day);
    if (Date{2000, 1, 1} < c.day) {
      // A second way to the same number, from the date's digits. It is compared only for days
      // after the first, where the batch has begun to grow.
      EXPECT_EQ(batchOf(c.day), invoiceBatchOf(dateDigits(c.day))) << dateShown(c.day);
    }
  }
}

// What the point of sale's "706-000" asks of an approval with a receipt:
// with 16 a short customer copy, with 8 "737-000 = 3"; the copies in
// 712-715 stay as they are in every case. Without a receipt, nothing.
TEST(ApprovalRecord, CapabilitiesShapeTheCopies) {
  const Approval approval{"39563000000007", "R00042", "1234"};
  const Receipt receipt = saleReceipt("123456", feb3(), approval);
  const TerminalRequest cnc{"CNC", "C1", "1500", "STONE", "39563000000007"};
  const Receipt cancelled = cancellationReceipt(cnc, feb3(), approval);
  const std::vector<std::string> shortSale = {"TOLVENK", "MASTERCARD 624908****7428",
                                              "VALOR R$ 1.234,56", "03/02/2025 14:05:09",
                                              "NSU 39563000000007 AUT R00042"};
  const std::vector<std::string> shortCancellation = {"TOLVENK", "CANCELAMENTO MASTERCARD",
                                                      "VALOR R$ 15,00", "03/02/2025 14:05:09",
                                                      "NSU 39563000000007 AUT R00042"};
  EXPECT_EQ(receipt.brief, shortSale);
  EXPECT_EQ(cancelled.brief, shortCancellation);
  // The capabilities are bits that add up: 20 is 16 + 4 and asks for the short copy, 12 is 8 + 4
  // and asks for "737-000", 28 has both. The bit 4 alone changes nothing, and a value that was not
  // sent acts like 0.
  const struct {
    std::optional<unsigned> capabilities;
    bool shortCopy, separate;
  } cases[] = {{std::nullopt, false, false},
               {4, false, false},
               {20, true, false},
               {12, false, true},
               {28, true, true},
               {255, true, true},
               {16, true, false},
               {0, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.capabilities ? std::to_string(*c.capabilities) : "none");
    // The empty second value is the cancelled sale's time, left out here so that the cancellations
    // differ only by their capabilities.
    const Detail detail{c.capabilities, ""};
    const KV plain = detailRecordOf(approvalRecord("V1", "123456", feb3(), approval, &receipt));
    const KV sale = detailRecordOf(
        approvalRecord("V1", "123456", feb3(), approval, &receipt, SaleKind(), "", &detail));
    const KV cancellation = detailRecordOf(
        cancellationRecord(cnc, feb3(), approval, &cancelled, kCancelledMessage, &detail));
    // Pairs of pointers, because the list would otherwise copy each record and its lines. The sale
    // and the cancellation follow the same rules with their own short copies.
    for (const auto& [reply, lines] :
         {std::make_pair(&sale, &shortSale), std::make_pair(&cancellation, &shortCancellation)}) {
      EXPECT_EQ(reply->Has("710-000"), c.shortCopy);
      if (c.shortCopy) {
        // The count comes first, then lines numbered from 001 and quoted like those of the full
        // copies. With five lines there must be no 711-006.
        EXPECT_EQ(reply->Get("710-000"), "005");
        for (size_t i = 0; i < lines->size(); i++) {
          EXPECT_EQ(reply->Get("711-" + zeroPadded(i + 1, 3)), "\"" + (*lines)[i] + "\"");
          // Bytes serve as characters here, since the short lines are plain ASCII.
          EXPECT_LE((*lines)[i].size(), kMaxReceiptLine);
        }
        EXPECT_FALSE(reply->Has("711-006"));
      }
      EXPECT_EQ(reply->Get("737-000"), c.separate ? "3" : "");
    }
    for (const std::string& key : plain.keys) {
      // Within the plain record this prefix selects 712 to 715, the counts and lines of the two
      // full copies; 710 and 711 are not in it.
      if (key.compare(0, 2, "71") == 0) {
        EXPECT_EQ(sale.Get(key), plain.Get(key)) << key;
      }
    }
    expectDetailOnlyAdds(plain, sale);
    // No receipt, nothing to shape.
    const KV bare = detailRecordOf(
        approvalRecord("V1", "123456", feb3(), approval, nullptr, SaleKind(), "", &detail));
    // Even with all bits set, a record without a receipt gets neither field, since both speak
    // about printed copies.
    EXPECT_FALSE(bare.Has("710-000"));
    EXPECT_FALSE(bare.Has("737-000"));
  }
}

// A cancellation under -kinds names its network's CNPJ when the manager
// plays it, and the cancelled sale's time when the ledger knows it.
TEST(CancellationRecord, DetailNamesTheNetworkAndTheSalesTime) {
  const Approval approval{"39563000000008", "R00043", "901"};
  // The cases cover the two optional parts apart from each other: a known network with a time, a
  // known one in lower case without a time, and an unknown one with a time.
  const struct {
    const char* network;
    const char* cancelledAt;
    const char* cnpj;  // "" for none
  } cases[] = {{"STONE", "0202101010", "95260181000100"},
               {"cielo", "", "95908301000124"},
               {"BANCO X", "0202101010", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.network);
    const TerminalRequest cnc{"CNC", "C1", "1500", c.network, "39563000000007"};
    const Detail detail{std::nullopt, c.cancelledAt};
    const KV plain = detailRecordOf(cancellationRecord(cnc, feb3(), approval));
    // The message has to be given to reach the detail after it. It must equal the default one used
    // by the plain record, or the comparison at the end would find "030-000" changed.
    const KV reply = detailRecordOf(
        cancellationRecord(cnc, feb3(), approval, nullptr, kCancelledMessage, &detail));
    EXPECT_EQ(reply.Get("010-001"), c.cnpj);
    EXPECT_EQ(reply.Get("600-000"), c.cnpj);
    // Reading a missing key and reading an empty value both give "", so only this check shows that
    // a field without a value is left out and not written empty.
    EXPECT_EQ(reply.Has("600-000"), *c.cnpj != '\0');
    EXPECT_EQ(reply.Get("026-000"), c.cancelledAt);
    EXPECT_EQ(reply.Has("026-000"), *c.cancelledAt != '\0');
    EXPECT_EQ(reply.Get("014-000"), "009166");
    EXPECT_EQ(reply.Get("016-000"), "0302140509");
    // A cancellation has no sale's kind to pay with.
    EXPECT_FALSE(reply.Has("004-000"));
    EXPECT_FALSE(reply.Has("603-000"));
    expectDetailOnlyAdds(plain, reply);
  }
}

// "031-000" follows "030-000" when given; without it, today's bytes.
TEST(EndRecord, CustomerMessageAfterTheOperators) {
  const TerminalRequest request{"CRT", "NEGA_1", "10", "", ""};
  // The two messages differ so that a swap would show. Each has its own key, and the customer's is
  // converted to the code page like the operator's.
  EXPECT_EQ(bytesOf(endRecord(request, "1", "20", "Fim.", "Transação negada.")),
            "000-000 = CRT\r\n001-000 = NEGA_1\r\n003-000 = 10\r\n009-000 = 1\r\n"
            "011-000 = 20\r\n028-000 = 000\r\n030-000 = Fim.\r\n"
            "031-000 = Transa\xe7\xe3o negada.\r\n999-999 = 0\r\n");
  // An empty customer message must equal none at all: the field is left out and not written with
  // an empty value.
  EXPECT_EQ(bytesOf(endRecord(request, "1", "20", "Fim.", "")),
            bytesOf(endRecord(request, "1", "20", "Fim.")));
}

TEST(FormatAmount, CentsAsReais) {
  // The amount is cents as text. Short ones are filled up to 0,05 and 0,51, leading zeros are
  // dropped, and a dot goes in at every third digit of the reais. Empty text, a sign, a letter or
  // a space gives "R$ ?" and no partial number, as does anything above eighteen nines.
  const struct {
    const char* valor;
    const char* shown;
  } cases[] = {
      {"0", "R$ 0,00"},
      {"5", "R$ 0,05"},
      {"51", "R$ 0,51"},
      {"100", "R$ 1,00"},
      {"1234", "R$ 12,34"},
      {"123456", "R$ 1.234,56"},
      {"0001500", "R$ 15,00"},
      {"100000000", "R$ 1.000.000,00"},
      {"", "R$ ?"},
      {"12a", "R$ ?"},
      {"-151", "R$ ?"},
      {"1 000", "R$ ?"},
      {"999999999999999999", "R$ 9.999.999.999.999.999,99"},
      {"1000000000000000000", "R$ ?"},  // past what an amount can hold
  };
  for (const auto& c : cases) EXPECT_EQ(formatAmount(c.valor), c.shown) << c.valor;
}

}  // namespace
