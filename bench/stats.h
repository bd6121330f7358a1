// Order statistics of a set of durations, and their printing in milliseconds.
#ifndef GP_BENCH_STATS_H_
#define GP_BENCH_STATS_H_

#include <cstdint>
#include <string>
#include <vector>

struct Summary {
  size_t n = 0;
  // Nanoseconds; nearest-rank percentiles. Meaningless when n is 0.
  std::int64_t min = 0, p50 = 0, p90 = 0, p99 = 0, max = 0;
};

Summary summarize(std::vector<std::int64_t> values);

// Nanoseconds as milliseconds with three decimals ("0.123").
std::string ms(std::int64_t ns);

// "n=1000 min 0.101 p50 0.140 p90 0.180 p99 0.260 max 1.020 ms", or "n=0".
std::string describe(const Summary& s);

#endif  // GP_BENCH_STATS_H_
