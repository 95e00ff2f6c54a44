#include "varnel_ext_scan_studio/VolumeOrientation.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "host/core/DTypeVisit.h"
#include "host/utils/DataProcessing.h"
#include "host/utils/Parallel.h"

namespace scan_studio {

AxisOrder parseAxisOrder(const QString& text) { return varnel::parseAxisOrder(text.toStdString()); }

int flipAxisOf(const QString& flipText) {
  if (flipText == QLatin1String("Left-Right")) return 2;
  if (flipText == QLatin1String("Up-Down")) return 1;
  return -1;
}

namespace {

// Side of the square tiles in which a transposing copy walks the source, so
// that both the reads and the writes of one tile stay in cache.
constexpr std::int64_t kTile = 64;

// Fills output rows [j0, j1) of output frame i for element type Word: the
// innermost output axis walks the source with one (possibly negative) stride.
template <class Word>
void orientRows(const Word* src, Word* dst, const std::array<std::int64_t, 3>& outShape,
                const std::array<std::int64_t, 3>& stride, std::int64_t base, std::int64_t i, std::int64_t j0,
                std::int64_t j1) {
  const std::int64_t n1 = outShape[1], n2 = outShape[2];
  const Word* frame = src + base + i * stride[0];
  if (stride[2] == 1 || stride[2] == -1) {
    for (std::int64_t j = j0; j < j1; ++j) {
      const Word* s = frame + j * stride[1];
      Word* d = dst + (i * n1 + j) * n2;
      if (stride[2] == 1)
        std::memcpy(d, s, static_cast<std::size_t>(n2) * sizeof(Word));
      else
        std::reverse_copy(s - (n2 - 1), s + 1, d);
    }
    return;
  }
  // A transpose within the frame: square tiles.
  for (std::int64_t k0 = 0; k0 < n2; k0 += kTile) {
    const std::int64_t k1 = std::min(n2, k0 + kTile);
    for (std::int64_t j = j0; j < j1; ++j) {
      const Word* s = frame + j * stride[1];
      Word* d = dst + (i * n1 + j) * n2;
      for (std::int64_t k = k0; k < k1; ++k) d[k] = s[k * stride[2]];
    }
  }
}

}  // namespace

varnel::NdArrayPtr orientVolume(const varnel::NdArrayPtr& source, const AxisOrder& order, int flipAxis) {
  if (!source) return nullptr;
  const bool identity = order == AxisOrder{0, 1, 2};
  if (identity && flipAxis < 0) return source;
  if (source->ndim() != 3) throw std::invalid_argument("orientVolume: expected a 3-D volume, got " + varnel::shapeText(source->shape()));

  const auto& shape = source->shape();
  const std::array<std::int64_t, 3> srcStride{shape[1] * shape[2], shape[2], 1};
  std::array<std::int64_t, 3> outShape{}, stride{};
  for (std::size_t i = 0; i < 3; ++i) {
    outShape[i] = shape[static_cast<std::size_t>(order[i])];
    stride[i] = srcStride[static_cast<std::size_t>(order[i])];
  }
  std::int64_t base = 0;
  if (flipAxis >= 0) {
    const auto a = static_cast<std::size_t>(flipAxis);
    base = (outShape[a] - 1) * stride[a];
    stride[a] = -stride[a];
  }
  // Every element is written below, by the thread that will have it in cache.
  varnel::NdArray out = varnel::NdArray::uninitialized(source->dtype(), varnel::Shape(outShape.begin(), outShape.end()));
  if (out.empty()) return std::make_shared<const varnel::NdArray>(std::move(out));
  const void* s = source->bytes();
  void* d = out.bytes();
  // Work items: one band of kTile output rows of one output frame each.
  const std::int64_t bands = (outShape[1] + kTile - 1) / kTile;
  varnel::visitWord(varnel::dtypeSize(source->dtype()), [&](auto word) {
    using Word = decltype(word);
    varnel::parallelFor(outShape[0] * bands, [&](std::int64_t item) {
      const std::int64_t i = item / bands, j0 = item % bands * kTile;
      orientRows(static_cast<const Word*>(s), static_cast<Word*>(d), outShape, stride, base, i,
                 j0, std::min(outShape[1], j0 + kTile));
    });
  });
  return std::make_shared<const varnel::NdArray>(std::move(out));
}

}  // namespace scan_studio
