/*
 * setImage turns an image into a per-pixel cost that is low on strong vertical intensity changes.
 * path then finds the cheapest row for each column between two anchors. It does this by dynamic
 * programming, column by column within a band of rows, and then walks back through the stored
 * steps. Without an image, path returns a straight line.
 */
#include "host/gui/LiveWire.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace varnel {

namespace {

// Rows a path may leave the band between its two ends.
constexpr std::int64_t kBandMargin = 48;
// Cost of moving one row between neighbouring columns.
constexpr float kStepCost = 0.15f;
// Cost of a column even on the strongest edge, so shorter paths win ties.
constexpr float kBaseCost = 0.02f;

}  // namespace

void LiveWire::setImage(const NdArray& image) {
  // The state is reset first, so a refused shape leaves no image.
  rows_ = columns_ = 0;
  cost_.clear();
  if (image.ndim() != 2 || image.dim(0) < 1 || image.dim(1) < 1) return;
  rows_ = image.dim(0);
  columns_ = image.dim(1);
  const NdArray values = image.dtype() == DType::Float32 ? image : image.astype(DType::Float32);
  const float* v = values.data<float>();
  auto at = [&](std::int64_t r, std::int64_t c) {
    const float x = v[r * columns_ + c];
    return std::isfinite(x) ? x : 0.0f;
  };
  // Vertical gradient over two rows each side, which the speckle of OCT needs.
  std::vector<float> gradient(std::size_t(rows_ * columns_), 0.0f);
  float strongest = 0;
  for (std::int64_t r = 0; r < rows_; ++r) {
    const std::int64_t up = std::max<std::int64_t>(r - 2, 0);
    const std::int64_t down = std::min<std::int64_t>(r + 2, rows_ - 1);
    for (std::int64_t c = 0; c < columns_; ++c) {
      // Rows are clamped at the edges: row 0 compares rows 0 and 2.
      const float g = std::abs(at(down, c) - at(up, c));
      gradient[std::size_t(r * columns_ + c)] = g;
      strongest = std::max(strongest, g);
    }
  }
  cost_.resize(gradient.size());
  const float scale = strongest > 0 ? 1.0f / strongest : 0.0f;
  // Costs lie in [0.02, 1.02]. A flat image, whose strongest gradient is 0, gives 1.02 everywhere.
  for (std::size_t i = 0; i < gradient.size(); ++i) cost_[i] = kBaseCost + 1.0f - gradient[i] * scale;
}

float LiveWire::costAt(std::int64_t row, std::int64_t column) const {
  return cost_.empty() ? 1.0f : cost_[std::size_t(row * columns_ + column)];
}

std::vector<float> LiveWire::path(std::int64_t c0, double r0, std::int64_t c1, double r1) const {
  if (c1 < c0) {
    std::swap(c0, c1);
    std::swap(r0, r1);
  }
  const std::int64_t n = c1 - c0 + 1;
  std::vector<float> out(static_cast<std::size_t>(n));
  // A non-finite end takes the other end's row, or 0 if both ends are non-finite.
  if (!std::isfinite(r0)) r0 = std::isfinite(r1) ? r1 : 0;
  if (!std::isfinite(r1)) r1 = r0;
  const bool withImage = hasImage();
  const std::int64_t maxRow = withImage ? rows_ - 1 : std::int64_t(std::max(r0, r1)) + kBandMargin;
  const std::int64_t a = std::clamp<std::int64_t>(std::llround(r0), 0, std::max<std::int64_t>(maxRow, 0));
  const std::int64_t b = std::clamp<std::int64_t>(std::llround(r1), 0, std::max<std::int64_t>(maxRow, 0));
  if (n == 1 || !withImage) {
    // Rows are interpolated linearly between the ends: a = 10, b = 20, n = 6 gives 10, 12, 14, 16,
    // 18, 20. A single column gives b.
    for (std::int64_t i = 0; i < n; ++i) out[std::size_t(i)] = float(n == 1 ? b : a + double(b - a) * i / (n - 1));
    return out;
  }
  // Rows may move by up to k per column: enough to get from a to b, and a little more.
  const std::int64_t k = std::max<std::int64_t>(2, (std::abs(b - a) + n - 2) / (n - 1) + 1);
  const std::int64_t top = std::max<std::int64_t>(0, std::min(a, b) - kBandMargin);
  const std::int64_t bottom = std::min<std::int64_t>(rows_ - 1, std::max(a, b) + kBandMargin);
  const std::int64_t band = bottom - top + 1;
  constexpr float inf = std::numeric_limits<float>::infinity();
  // Two rolling cost rows. Every row but the start is infinite, so every path begins at row a.
  acc_.assign(std::size_t(band * 2), inf);
  step_.assign(std::size_t(band * n), 0);
  float* prev = acc_.data();
  float* cur = acc_.data() + band;
  prev[a - top] = 0;
  for (std::int64_t i = 1; i < n; ++i) {
    // Columns outside the image reuse the cost of the nearest edge column. The first column's cost
    // is never added, which shifts all paths by the same amount.
    const std::int64_t column = std::clamp<std::int64_t>(c0 + i, 0, columns_ - 1);
    std::int16_t* steps = step_.data() + i * band;
    for (std::int64_t r = 0; r < band; ++r) {
      float best = inf;
      std::int16_t bestStep = 0;
      const std::int64_t lo = std::max<std::int64_t>(0, r - k);
      const std::int64_t hi = std::min<std::int64_t>(band - 1, r + k);
      for (std::int64_t q = lo; q <= hi; ++q) {
        // Each row takes the cheapest predecessor within k rows, paying 0.15 per row moved. Strict
        // less-than keeps the uppermost row on ties.
        const float value = prev[q] + kStepCost * float(std::abs(q - r));
        if (value < best) {
          best = value;
          bestStep = std::int16_t(q - r);
        }
      }
      cur[r] = best + costAt(top + r, column);
      steps[r] = bestStep;
    }
    std::swap(prev, cur);
  }
  // The walk back starts from the end row; each stored step is the offset to the previous column's
  // row.
  std::int64_t r = b - top;
  for (std::int64_t i = n - 1; i >= 0; --i) {
    out[std::size_t(i)] = float(top + r);
    if (i > 0) r += step_[std::size_t(i * band + r)];
  }
  return out;
}

}  // namespace varnel
