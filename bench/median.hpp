#pragma once

// The median the benchmarks report: the middle value, and of an even count
// the mean of the two middle ones.

#include <algorithm>
#include <cstddef>
#include <vector>

namespace bench_stats {

inline double median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

}  // namespace bench_stats
