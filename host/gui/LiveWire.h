#pragma once

#include <cstdint>
#include <vector>

#include "host/core/NdArray.h"

namespace varnel {

// Minimum-cost paths along the edges of an image, one row per column, for
// tracing layer boundaries: crossing a strong vertical intensity change is
// cheap, flat regions and jumps between rows are dear.
class LiveWire {
 public:
  // A 2-D image (rows x columns, any element type); other shapes leave no
  // image, and paths become straight lines.
  void setImage(const NdArray& image);
  bool hasImage() const { return rows_ > 0 && columns_ > 0; }
  std::int64_t rows() const { return rows_; }
  std::int64_t columns() const { return columns_; }

  // Rows for the columns from c0 to c1 (either order, both included), result
  // indexed from min(c0, c1); starts at row r0 in c0 and ends at row r1 in c1.
  // Columns or rows outside the image are clamped into it.
  std::vector<float> path(std::int64_t c0, double r0, std::int64_t c1, double r1) const;

 private:
  float costAt(std::int64_t row, std::int64_t column) const;

  std::int64_t rows_ = 0;
  std::int64_t columns_ = 0;
  std::vector<float> cost_;  // rows x columns, 0 on the strongest edge, 1 where flat
  // Scratch of path(), kept to spare allocations while the pointer moves.
  mutable std::vector<float> acc_;
  mutable std::vector<std::int16_t> step_;
};

}  // namespace varnel
