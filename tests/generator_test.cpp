#include "terminal/generator.h"

#include <gtest/gtest.h>

#include <limits>
#include <utility>
#include <vector>

namespace {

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

// Going past approvals leaves the generator where drawing them leaves it.
TEST(Generator, SkippingApprovalsIsDrawingThem) {
  for (const std::uint64_t count : {0, 1, 1000}) {
    std::mt19937_64 drawn = newApprovalGenerator();
    for (std::uint64_t i = 0; i < count; i++) drawApproval(&drawn);
    std::mt19937_64 skipped = newApprovalGenerator();
    skipApprovals(&skipped, count);
    EXPECT_EQ(drawApproval(&skipped).nsu, drawApproval(&drawn).nsu) << count;
  }
}

}  // namespace
