#pragma once

#include <cstdint>
#include <variant>
#include <vector>

#include "host/core/NdArray.h"

namespace scan_studio {

// Nearest-neighbour positions that stretch an axis of `size` samples to
// `side`: side evenly spaced positions from 0 to size - 1, ends included,
// rounded half to even. Empty when size or side is 0.
std::vector<std::int64_t> squareSampleIndices(std::int64_t size, std::int64_t side);

// The height grid of one boundary for the 3-D view: h = s0 - (curve + offset)
// per frame and column, transposed (columns x frames) when asked, then made
// square (both sides the larger one) by nearest-neighbour sampling. `offset`
// is the display offset the caller settled on: one number, or a frames x
// columns array. Non-finite heights stay non-finite (gaps). A curve without
// frames or columns gives an empty float32 grid of its (transposed) shape.
// Throws std::invalid_argument when the curve is not 2-D or the offset array
// does not match it.
varnel::NdArray layerHeightGrid(const varnel::NdArray& curve, double s0,
                                const std::variant<double, varnel::NdArray>& offset, bool transpose);

}  // namespace scan_studio
