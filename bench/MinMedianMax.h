#pragma once

#include <algorithm>
#include <array>
#include <vector>

namespace scan_studio::bench {

// The smallest, middle and largest of a non-empty list of timings.
inline std::array<double, 3> minMedianMax(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

}  // namespace scan_studio::bench
