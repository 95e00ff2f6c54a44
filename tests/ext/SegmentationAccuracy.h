#pragma once

#include <gtest/gtest.h>

#include <cmath>

#include "host/core/CurveRecord.h"

namespace scan_studio::testing {

// Every boundary of `found` within `tolerance` rows of `truth` in at least
// `share` of the A-scans (a gap counts as a miss).
inline void expectBoundariesMatch(const varnel::CurveRecord& found, const varnel::CurveRecord& truth,
                                  double tolerance = 2, double share = 0.95) {
  for (const auto& [key, expected] : truth.curves) {
    const varnel::NdArray* actual = found.curve(key);
    ASSERT_NE(actual, nullptr) << key;
    ASSERT_EQ(actual->shape(), expected.shape()) << key;
    std::int64_t hits = 0;
    for (std::int64_t i = 0; i < expected.size(); ++i) hits += std::abs(actual->get(i) - expected.get(i)) <= tolerance;
    EXPECT_GE(static_cast<double>(hits), share * static_cast<double>(expected.size()))
        << key << ": " << hits << " of " << expected.size() << " A-scans within " << tolerance << " rows";
  }
}

}  // namespace scan_studio::testing
