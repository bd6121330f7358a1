#include "handler.h"

#include <gtest/gtest.h>

#include <regex>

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

TEST(EndRecord, TypeLineOnlyWhenGiven) {
  EXPECT_EQ(
      bytesOf(endRecord("NEGA_1", "10", "20", "Transação negada.")),
      "000-000 = CRT\r\n001-000 = NEGA_1\r\n003-000 = 10\r\n009-000 = 1\r\n"
      "011-000 = 20\r\n028-000 = 000\r\n030-000 = Transa\xe7\xe3o negada.\r\n999-999 = 0\r\n");
  EXPECT_EQ(bytesOf(endRecord("X", "", "", "Maquininha ocupada. Aguarde.")),
            "000-000 = CRT\r\n001-000 = X\r\n003-000 = \r\n009-000 = 1\r\n"
            "028-000 = 000\r\n030-000 = Maquininha ocupada. Aguarde.\r\n999-999 = 0\r\n");
}

TEST(DrawApproval, FormsAndRanges) {
  std::mt19937_64 generator = newApprovalGenerator();
  const std::regex nsu("39563[0-9]{9}"), aut("R[0-9]{5}");
  for (int i = 0; i < 20000; i++) {
    const Approval a = drawApproval(&generator);
    ASSERT_TRUE(std::regex_match(a.nsu, nsu)) << a.nsu;
    ASSERT_TRUE(std::regex_match(a.aut, aut)) << a.aut;
    ASSERT_NE(a.nsu, "39563999999999");  // the range ends at 999,999,998
    ASSERT_NE(a.aut, "R99999");
    const int n = std::stoi(a.n);
    ASSERT_TRUE(n >= 900 && n <= 10898) << a.n;
    ASSERT_EQ(std::to_string(n), a.n);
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

TEST(UniformBelow, CoversTheRangeEvenly) {
  std::mt19937_64 generator(1);
  int counts[3] = {0, 0, 0};
  for (int i = 0; i < 30000; i++) counts[uniformBelow(&generator, 3)]++;
  for (const int count : counts) EXPECT_NEAR(count, 10000, 500);
  EXPECT_EQ(uniformBelow(&generator, 1), 0u);
  // A range just over half the generator's: half the draws are rejected.
  const std::uint64_t big = (std::mt19937_64::max() / 2) + 2;
  for (int i = 0; i < 100; i++) EXPECT_LT(uniformBelow(&generator, big), big);
}

}  // namespace
