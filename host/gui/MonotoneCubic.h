#pragma once

#include <vector>

namespace varnel {

// Monotone piecewise cubic (Fritsch-Carlson) through points with strictly
// increasing x: no overshoot between neighbouring points, so a boundary bent
// through anchors never leaves the band its anchors span.
class MonotoneCubic {
 public:
  // xs strictly increasing, same length as ys; fewer than two points give a constant.
  MonotoneCubic(std::vector<double> xs, std::vector<double> ys);
  // Value at x; outside the points' range the end value.
  double operator()(double x) const;

 private:
  std::vector<double> xs_;
  std::vector<double> ys_;
  std::vector<double> slopes_;
};

}  // namespace varnel
