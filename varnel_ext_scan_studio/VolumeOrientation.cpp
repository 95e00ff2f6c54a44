#include "varnel_ext_scan_studio/VolumeOrientation.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "host/core/DTypeVisit.h"
#include "host/utils/DataProcessing.h"

namespace scan_studio {

AxisOrder parseAxisOrder(const QString& text) { return varnel::parseAxisOrder(text.toStdString()); }

int flipAxisOf(const QString& flipText) {
  if (flipText == QLatin1String("Left-Right")) return 2;
  if (flipText == QLatin1String("Up-Down")) return 1;
  return -1;
}

namespace {

// Copies with element type of N bytes: the innermost output axis walks the
// source with one (possibly negative) stride.
template <class Word>
void orientCopy(const Word* src, Word* dst, const std::array<std::int64_t, 3>& outShape,
                const std::array<std::int64_t, 3>& stride, std::int64_t base) {
  const std::int64_t n0 = outShape[0], n1 = outShape[1], n2 = outShape[2];
  for (std::int64_t i = 0; i < n0; ++i)
    for (std::int64_t j = 0; j < n1; ++j) {
      const Word* s = src + base + i * stride[0] + j * stride[1];
      Word* d = dst + (i * n1 + j) * n2;
      if (stride[2] == 1) {
        std::memcpy(d, s, static_cast<std::size_t>(n2) * sizeof(Word));
      } else if (stride[2] == -1) {
        std::reverse_copy(s - (n2 - 1), s + 1, d);
      } else {
        for (std::int64_t k = 0; k < n2; ++k) d[k] = s[k * stride[2]];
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
  varnel::NdArray out(source->dtype(), varnel::Shape(outShape.begin(), outShape.end()));
  if (out.empty()) return std::make_shared<const varnel::NdArray>(std::move(out));
  const void* s = source->bytes();
  void* d = out.bytes();
  varnel::visitWord(varnel::dtypeSize(source->dtype()), [&](auto word) {
    using Word = decltype(word);
    orientCopy(static_cast<const Word*>(s), static_cast<Word*>(d), outShape, stride, base);
  });
  return std::make_shared<const varnel::NdArray>(std::move(out));
}

}  // namespace scan_studio
