// Median and 99th percentile of a set of latencies (milliseconds), for the round-trip programs.
#pragma once

#include <algorithm>
#include <vector>

struct Stats {
  double median_ms = 0, p99_ms = 0;
};

// Nearest-rank percentiles; an empty set gives zeros.
inline Stats stats(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<size_t>(q * v.size()))]; };
  return {at(0.5), at(0.99)};
}
