/*
 * Sorts its own copy of the durations once, then reads each percentile from it by position.
 * Printing works from the finished summary, and an empty set prints as its count alone.
 */
#include "stats.h"

#include <algorithm>
#include <cstdio>

namespace {

// The value with rank ceil(p/100 * n), so that p99 of 1000 values is the
// tenth largest.
std::int64_t rank(const std::vector<std::int64_t>& sorted, int p) {
  const size_t n = sorted.size();
  // Adding 99 rounds the division up: n=10, p=99 gives 1089/100 = 10, the last value. n must not
  // be 0; summarize returns before that.
  size_t r = (n * static_cast<size_t>(p) + 99) / 100;
  if (r == 0) r = 1;
  return sorted[r - 1];
}

}  // namespace

Summary summarize(std::vector<std::int64_t> values) {
  Summary s;
  s.n = values.size();
  if (values.empty()) return s;
  std::sort(values.begin(), values.end());
  s.min = values.front();
  s.p50 = rank(values, 50);
  s.p90 = rank(values, 90);
  s.p99 = rank(values, 99);
  s.max = values.back();
  return s;
}

std::string ms(std::int64_t ns) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", static_cast<double>(ns) / 1e6);
  return buf;
}

std::string describe(const Summary& s) {
  std::string out = "n=" + std::to_string(s.n);
  if (s.n == 0) return out;
  out += " min " + ms(s.min) + " p50 " + ms(s.p50) + " p90 " + ms(s.p90) + " p99 " + ms(s.p99) +
         " max " + ms(s.max) + " ms";
  return out;
}
