#include "handler.h"

#include <gtest/gtest.h>

#include <limits>
#include <utility>
#include <vector>

namespace {

LocalTime feb3() {
  LocalTime t;
  t.year = 2025, t.month = 2, t.day = 3, t.hour = 14, t.minute = 5, t.second = 9, t.micros = 1;
  return t;
}

std::string bytesOf(const KVWriter& w) {
  std::string bytes;
  const Error err = w.Bytes(&bytes);
  EXPECT_TRUE(err.ok()) << err.message();
  return bytes;
}

// The identifier's beginning, byte for byte, chooses how the terminal ends.
TEST(ScenarioFor, FirstMatchingPrefixByteForByte) {
  using End = Scenario::End;
  const struct {
    const char* id;
    End end;
    long waitMs;
    const char* msg;
  } cases[] = {
      {"NEGA_1", End::kFail, 3500, "Transação negada."},
      {"nega_1", End::kApprove, 3500, ""},  // letter case counts
      {"NEGA", End::kApprove, 3500, ""},    // shorter than the prefix
      {"", End::kApprove, 3500, ""},
      {"V1", End::kApprove, 3500, ""},
      {"TIMEOUT_X", End::kSilence, 300000, ""},
      {"DESCONECTADA_", End::kFail, 1000, "Maquininha desconectada."},
      {"OCUPADA_NEGA_", End::kFail, 1000, "Maquininha ocupada."},
      {"NEGA_OCUPADA_", End::kFail, 3500, "Transação negada."},
      {" NEGA_1", End::kApprove, 3500, ""},
  };
  for (const auto& c : cases) {
    const Scenario& scenario = scenarioFor(c.id);
    EXPECT_EQ(scenario.end, c.end) << c.id;
    EXPECT_EQ(scenario.wait.count(), c.waitMs) << c.id;
    EXPECT_STREQ(scenario.msg, c.msg) << c.id;
  }
  EXPECT_STREQ(scenarioFor("NEGA_1").tipo, "20");
}

TEST(ApprovalRecord, FieldsInOrderFromOneClockReading) {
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

// Hands out the given draws, in order; a draw more than given fails the test.
class Draws {
 public:
  explicit Draws(std::vector<std::uint64_t> values) : values_(std::move(values)) {}
  Draw draw() {
    return [this] {
      if (next_ == values_.size()) {
        ADD_FAILURE() << "more draws than the " << values_.size() << " given";
        return std::uint64_t{0};
      }
      return values_[next_++];
    };
  }
  size_t used() const { return next_; }

 private:
  std::vector<std::uint64_t> values_;
  size_t next_ = 0;
};

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// The largest draw that each range accepts: below it the draws fall into
// whole blocks of n values. Worked out apart (2^64 mod n), not by the code.
constexpr std::uint64_t kLimitNsu = 18446744073553255907u;  // n = 999,999,999
constexpr std::uint64_t kLimitAut = 18446744073709470050u;  // n = 99,999
constexpr std::uint64_t kLimitN = 18446744073709549718u;    // n = 9,999

TEST(DrawApproval, FormsAtTheEndsOfTheRanges) {
  const struct {
    std::vector<std::uint64_t> draws;
    Approval expected;
  } cases[] = {
      {{0, 0, 0}, {"39563000000000", "R00000", "900"}},
      // The largest accepted draws give the largest values.
      {{kLimitNsu, kLimitAut, kLimitN}, {"39563999999998", "R99998", "10898"}},
      // The first draws past them are thrown away.
      {{kLimitNsu + 1, 5, kLimitAut + 1, 42, kMax, 7}, {"39563000000005", "R00042", "907"}},
  };
  for (const auto& c : cases) {
    Draws draws(c.draws);
    const Approval a = drawApproval(draws.draw());
    EXPECT_EQ(a.nsu, c.expected.nsu);
    EXPECT_EQ(a.aut, c.expected.aut);
    EXPECT_EQ(a.n, c.expected.n);
    EXPECT_EQ(draws.used(), c.draws.size());
  }
}

TEST(DrawApproval, SameSequenceOnEveryRunAndPlatform) {
  // Pinned: a change of generator, seed, reduction or order of draws shows here.
  std::mt19937_64 generator = newApprovalGenerator();
  const Approval first = drawApproval(&generator);
  EXPECT_EQ(first.nsu, "39563608672216");
  EXPECT_EQ(first.aut, "R67294");
  EXPECT_EQ(first.n, "7822");
  std::mt19937_64 again = newApprovalGenerator();
  EXPECT_EQ(drawApproval(&again).nsu, first.nsu);
}

// Fed exact draws: which are kept, which are thrown away, and what each kept
// one gives.
TEST(UniformBelow, KeepsWholeBlocksOnly) {
  const std::uint64_t half = kMax / 2 + 2;  // 2^63 + 1: the block of 2^63 - 1 draws above is lost
  const struct {
    std::uint64_t n;
    std::vector<std::uint64_t> draws;  // the last one is kept
    std::uint64_t expected;
  } cases[] = {
      {1, {kMax}, 0},
      {3, {kMax - 1}, 2},  // 2^64 mod 3 = 1: only the top draw is lost
      {3, {kMax, 4}, 1},   // ... and it is
      {3, {0}, 0},
      {1u << 20, {kMax}, (1u << 20) - 1},  // a power of two loses nothing
      {half, {half - 1}, half - 1},
      {half, {half, kMax, 1}, 1},
      {999999999, {kLimitNsu}, 999999998},
      {999999999, {kLimitNsu + 1, 999999999}, 0},
  };
  for (const auto& c : cases) {
    Draws draws(c.draws);
    EXPECT_EQ(uniformBelow(draws.draw(), c.n), c.expected) << "n=" << c.n;
    EXPECT_EQ(draws.used(), c.draws.size()) << "n=" << c.n;
  }
}

}  // namespace
