/*
 * The constructor computes one slope per point. operator() then evaluates the cubic Hermite
 * segment that holds x, using that segment's two end values and slopes.
 */
#include "host/gui/MonotoneCubic.h"

#include <algorithm>
#include <cmath>

namespace varnel {

MonotoneCubic::MonotoneCubic(std::vector<double> xs, std::vector<double> ys) : xs_(std::move(xs)), ys_(std::move(ys)) {
  // The extra entries of the longer vector are dropped.
  const std::size_t n = std::min(xs_.size(), ys_.size());
  xs_.resize(n);
  ys_.resize(n);
  slopes_.assign(n, 0.0);
  if (n < 2) return;
  std::vector<double> secant(n - 1);
  for (std::size_t i = 0; i + 1 < n; ++i) secant[i] = (ys_[i + 1] - ys_[i]) / (xs_[i + 1] - xs_[i]);
  // The end points take their neighbouring secant.
  slopes_[0] = secant[0];
  slopes_[n - 1] = secant[n - 2];
  for (std::size_t i = 1; i + 1 < n; ++i) {
    // Zero slope at a local extremum; otherwise the weighted harmonic mean keeps monotonicity.
    if (secant[i - 1] * secant[i] <= 0) {
      slopes_[i] = 0;
    } else {
      const double h0 = xs_[i] - xs_[i - 1];
      const double h1 = xs_[i + 1] - xs_[i];
      const double w0 = 2 * h1 + h0;
      const double w1 = h1 + 2 * h0;
      // With equal spacing, w0 = w1, so the slope is the plain harmonic mean: secants 1 and 3 give
      // 1.5.
      slopes_[i] = (w0 + w1) / (w0 / secant[i - 1] + w1 / secant[i]);
    }
  }
}

double MonotoneCubic::operator()(double x) const {
  const std::size_t n = xs_.size();
  if (n == 0) return 0;
  if (n == 1 || x <= xs_.front()) return ys_.front();
  if (x >= xs_.back()) return ys_.back();
  // upper_bound finds the first point beyond x, so i is the segment with xs[i] <= x < xs[i+1].
  const std::size_t i = std::size_t(std::upper_bound(xs_.begin(), xs_.end(), x) - xs_.begin()) - 1;
  const double h = xs_[i + 1] - xs_[i];
  const double t = (x - xs_[i]) / h;
  const double t2 = t * t;
  const double t3 = t2 * t;
  return (2 * t3 - 3 * t2 + 1) * ys_[i] + (t3 - 2 * t2 + t) * h * slopes_[i] + (-2 * t3 + 3 * t2) * ys_[i + 1] +
         (t3 - t2) * h * slopes_[i + 1];
}

}  // namespace varnel
