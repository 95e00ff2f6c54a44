/*
 * Builds the square float32 height grids that the 3-D view draws from a frames x columns boundary
 * curve. layerHeightGrid checks that the curve is 2-D and that any offset array has the same
 * shape. It takes the offset either as one number or as an array read into doubles by
 * doubleValues. It then samples both axes through squareSampleIndices, so each cell of the side x
 * side grid is s0 - (curve + offset) at its nearest source sample.
 */
#include "varnel_ext_scan_studio/StrataEditor/LayerHeightGrid.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "host/core/DTypeVisit.h"

namespace scan_studio {

namespace {

// Elements of a 2-D array as doubles, row-major.
std::vector<double> doubleValues(const varnel::NdArray& array) {
  // The vector is sized from array.size() before the dtype dispatch, so std::transform writes into
  // existing elements; visitDType calls the lambda with a tag of the array's element type.
  std::vector<double> values(static_cast<std::size_t>(array.size()));
  varnel::visitDType(array.dtype(), [&](auto tag) {
    using T = decltype(tag);
    const T* in = array.data<T>();
    std::transform(in, in + array.size(), values.begin(), [](T v) { return static_cast<double>(v); });
  });
  return values;
}

}  // namespace

std::vector<std::int64_t> squareSampleIndices(std::int64_t size, std::int64_t side) {
  std::vector<std::int64_t> indices;
  if (size <= 0 || side <= 0) return indices;
  indices.resize(static_cast<std::size_t>(side), 0);
  // One position needs no spacing: it is 0. Returning early also keeps side - 1 out of the divisor
  // below.
  if (side == 1) return indices;
  // Example: size 3, side 5 gives step 0.5; k = 0..3 give 0, 0.5, 1, 1.5, which nearbyint rounds
  // to 0, 0, 1, 2 under the default rounding mode, and the last is set to 2, so the indices are 0,
  // 0, 1, 2, 2.
  const double step = static_cast<double>(size - 1) / static_cast<double>(side - 1);
  for (std::int64_t k = 0; k + 1 < side; ++k)
    indices[k] = static_cast<std::int64_t>(std::nearbyint(static_cast<double>(k) * step));
  // Set exactly rather than computed, so rounding of (side - 1) * step can never leave the last
  // position short of the axis end.
  indices.back() = size - 1;
  return indices;
}

varnel::NdArray layerHeightGrid(const varnel::NdArray& curve, double s0,
                                const std::variant<double, varnel::NdArray>& offset, bool transpose) {
  if (curve.ndim() != 2)
    throw std::invalid_argument("a boundary must be frames x columns, not " + varnel::shapeText(curve.shape()));
  const std::int64_t frames = curve.dim(0);
  const std::int64_t columns = curve.dim(1);
  const auto* offsetArray = std::get_if<varnel::NdArray>(&offset);
  if (offsetArray && offsetArray->shape() != curve.shape())
    throw std::invalid_argument("the flatten offset " + varnel::shapeText(offsetArray->shape()) +
                                " does not match the boundary " + varnel::shapeText(curve.shape()));

  // Rows and columns of the (transposed) grid before squaring.
  const std::int64_t rows = transpose ? columns : frames;
  const std::int64_t cols = transpose ? frames : columns;
  // If one side were zero, its index list would be empty while side was not, and the loop would
  // read past it; the early return keeps the unsquared shape.
  if (rows == 0 || cols == 0) return varnel::NdArray(varnel::DType::Float32, {rows, cols});

  // o is in the curve's row-major order, so the same k indexes both; it stays empty when the
  // offset is a single number.
  const std::vector<double> o = offsetArray ? doubleValues(*offsetArray) : std::vector<double>{};
  const double shift = offsetArray ? 0.0 : std::get<double>(offset);
  // The longer axis maps onto itself (step 1, indices 0..size-1); only the shorter axis repeats
  // samples.
  const std::int64_t side = std::max(rows, cols);
  const std::vector<std::int64_t> rowAt = squareSampleIndices(rows, side);
  const std::vector<std::int64_t> colAt = squareSampleIndices(cols, side);

  // Left uninitialized because the loop below writes every one of the side * side cells, in
  // row-major order through out.
  varnel::NdArray grid = varnel::NdArray::uninitialized(varnel::DType::Float32, {side, side});
  float* out = grid.data<float>();
  varnel::visitDType(curve.dtype(), [&](auto tag) {
    using T = decltype(tag);
    const T* c = curve.data<T>();
    for (std::int64_t a = 0; a < side; ++a) {
      for (std::int64_t b = 0; b < side; ++b) {
        // Transposed, grid row a walks curve columns and grid column b walks frames; k below
        // always indexes the curve by its own column count.
        const std::int64_t frame = transpose ? colAt[b] : rowAt[a];
        const std::int64_t column = transpose ? rowAt[a] : colAt[b];
        const std::int64_t k = frame * columns + column;
        *out++ = static_cast<float>(s0 - (static_cast<double>(c[k]) + (offsetArray ? o[k] : shift)));
      }
    }
  });
  return grid;
}

}  // namespace scan_studio
