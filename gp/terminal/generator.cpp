#include "terminal/generator.h"

#include <cstdio>
#include <limits>

namespace {

constexpr std::uint64_t kSeed = 20250203;

}  // namespace

std::string zeroPadded(std::uint64_t value, int width) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%0*llu", width, static_cast<unsigned long long>(value));
  return buf;
}

std::mt19937_64 newApprovalGenerator() {
  return std::mt19937_64(kSeed);
}

// The generator's draws are whole 64-bit words, as Draw promises.
static_assert(std::mt19937_64::min() == 0 &&
                  std::mt19937_64::max() == std::numeric_limits<std::uint64_t>::max(),
              "mt19937_64 draws 64 bits");

std::uint64_t uniformBelow(const Draw& draw, std::uint64_t n) {
  // Rejection keeps every value equally likely: draws from the incomplete
  // last block of size n are thrown away.
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t limit = kMax - (kMax % n + 1) % n;
  for (;;) {
    const std::uint64_t value = draw();
    if (value <= limit) return value % n;
  }
}

namespace {

// The ranges of an approval's numbers, drawn in this order.
constexpr std::uint64_t kNsuRange = 999999999, kAutRange = 99999, kNRange = 9999;

}  // namespace

Approval drawApproval(const Draw& draw) {
  Approval approval;
  approval.nsu = "39563" + zeroPadded(uniformBelow(draw, kNsuRange), 9);
  approval.aut = "R" + zeroPadded(uniformBelow(draw, kAutRange), 5);
  approval.n = std::to_string(900 + uniformBelow(draw, kNRange));
  return approval;
}

void skipApprovals(std::mt19937_64* generator, std::uint64_t count) {
  const Draw draw = [generator] { return (*generator)(); };
  for (std::uint64_t i = 0; i < count; i++) {
    for (const std::uint64_t range : {kNsuRange, kAutRange, kNRange}) uniformBelow(draw, range);
  }
}

Approval drawApproval(std::mt19937_64* generator) {
  return drawApproval([generator] { return (*generator)(); });
}
