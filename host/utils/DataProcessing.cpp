#include "host/utils/DataProcessing.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <type_traits>

#include "host/core/DTypeVisit.h"
#include "host/utils/Parallel.h"

namespace varnel {

namespace {

// Source index of target index i when n source samples are spread over m
// (nearest neighbour at the sample centres).
std::vector<std::int64_t> nearestIndices(std::int64_t n, std::int64_t m) {
  std::vector<std::int64_t> idx(static_cast<std::size_t>(m));
  for (std::int64_t i = 0; i < m; ++i) idx[static_cast<std::size_t>(i)] = std::min(n - 1, ((2 * i + 1) * n) / (2 * m));
  return idx;
}

// dst[c] = src[index[c]] for elements of es bytes.
template <class T>
void gatherAs(const std::byte* src, std::byte* dst, const std::vector<std::int64_t>& index) {
  const T* in = reinterpret_cast<const T*>(src);
  T* out = reinterpret_cast<T*>(dst);
  for (std::size_t c = 0; c < index.size(); ++c) out[c] = in[index[c]];
}

void gatherColumns(const std::byte* src, std::byte* dst, const std::vector<std::int64_t>& index, std::size_t es) {
  switch (es) {
    case 1: return gatherAs<std::uint8_t>(src, dst, index);
    case 2: return gatherAs<std::uint16_t>(src, dst, index);
    case 4: return gatherAs<std::uint32_t>(src, dst, index);
    default: return gatherAs<std::uint64_t>(src, dst, index);
  }
}

void require3d(const NdArray& volume, const char* what) {
  if (volume.ndim() != 3)
    throw std::invalid_argument(std::string(what) + " needs a 3-D volume, got shape " + shapeText(volume.shape()));
}

// Shift of the A-scan (frame f, column c); a map must be frames x columns.
class ShiftLookup {
 public:
  ShiftLookup(const FlattenOffset& offset, std::int64_t frames, std::int64_t columns) : columns_(columns) {
    if (const auto* scalar = std::get_if<double>(&offset)) {
      scalar_ = std::isfinite(*scalar) ? static_cast<std::int64_t>(std::nearbyint(*scalar)) : 0;
      return;
    }
    const NdArray& map = std::get<NdArray>(offset);
    if (map.ndim() != 2 || map.dim(0) != frames || map.dim(1) != columns)
      throw std::invalid_argument("flatten offset map of shape " + shapeText(map.shape()) + " does not fit " +
                                  std::to_string(frames) + " frames x " + std::to_string(columns) + " columns");
    const std::vector<double> values = map.toDoubles();
    map_.reserve(values.size());
    for (double v : values) map_.push_back(std::isfinite(v) ? static_cast<std::int64_t>(std::nearbyint(v)) : 0);
  }
  std::int64_t operator()(std::int64_t f, std::int64_t c) const {
    return map_.empty() ? scalar_ : map_[static_cast<std::size_t>(f * columns_ + c)];
  }

 private:
  std::int64_t columns_;
  std::int64_t scalar_ = 0;
  std::vector<std::int64_t> map_;
};

}  // namespace

NdArray DataProcessing::resize_3d(const NdArray& volume, const Shape& shape, int order) {
  if (order != 0) throw std::invalid_argument("resize_3d offers nearest-neighbour resampling (order 0) only");
  if (volume.ndim() != static_cast<int>(shape.size()) || (shape.size() != 2 && shape.size() != 3))
    throw std::invalid_argument("cannot resize an array of shape " + shapeText(volume.shape()) + " to " +
                                shapeText(shape));
  NdArray out = NdArray::uninitialized(volume.dtype(), shape);
  if (out.empty()) return out;
  if (volume.empty()) throw std::invalid_argument("cannot resize an empty array to " + shapeText(shape));

  // A 2-D array is one frame.
  const Shape src = shape.size() == 3 ? volume.shape() : Shape{1, volume.dim(0), volume.dim(1)};
  const Shape dst = shape.size() == 3 ? shape : Shape{1, shape[0], shape[1]};
  const auto fi = nearestIndices(src[0], dst[0]);
  const auto ri = nearestIndices(src[1], dst[1]);
  const auto ci = nearestIndices(src[2], dst[2]);
  const std::size_t es = dtypeSize(volume.dtype());
  const std::byte* in = volume.bytes();
  std::byte* o = out.bytes();
  const bool sameColumns = src[2] == dst[2];
  parallelFor(dst[0], [&](std::int64_t f) {
    for (std::int64_t r = 0; r < dst[1]; ++r) {
      const std::byte* srcRow = in + ((fi[f] * src[1] + ri[r]) * src[2]) * es;
      std::byte* dstRow = o + ((f * dst[1] + r) * dst[2]) * es;
      if (sameColumns)
        std::memcpy(dstRow, srcRow, static_cast<std::size_t>(dst[2]) * es);
      else
        gatherColumns(srcRow, dstRow, ci, es);
    }
  });
  return out;
}

NdArray DataProcessing::mat2gray(const NdArray& volume, std::optional<std::pair<double, double>> window) {
  NdArray out = NdArray::uninitialized(DType::Float32, volume.shape());
  float* o = out.data<float>();
  visitDType(volume.dtype(), [&](auto tag) {
    using T = decltype(tag);
    const T* in = reinterpret_cast<const T*>(volume.bytes());
    const std::int64_t n = volume.size();
    const std::int64_t blocks = std::min<std::int64_t>(n, 256);
    auto blockRange = [&](std::int64_t b) { return std::pair{n * b / blocks, n * (b + 1) / blocks}; };
    double lo = 0, hi = 0;
    if (window) {
      lo = window->first;
      hi = window->second;
    } else {
      std::vector<double> los(static_cast<std::size_t>(blocks), std::numeric_limits<double>::infinity());
      std::vector<double> his(static_cast<std::size_t>(blocks), -std::numeric_limits<double>::infinity());
      parallelFor(blocks, [&](std::int64_t b) {
        auto [begin, end] = blockRange(b);
        if (begin == end) return;
        // Seeded with the first element that is not NaN; NaN never compares, so it is skipped.
        T l = in[begin], h = in[begin];
        for (std::int64_t i = begin; i < end && l != l; ++i) l = h = in[i];
        for (std::int64_t i = begin; i < end; ++i) {
          l = in[i] < l ? in[i] : l;
          h = in[i] > h ? in[i] : h;
        }
        if (l == l) {
          los[static_cast<std::size_t>(b)] = static_cast<double>(l);
          his[static_cast<std::size_t>(b)] = static_cast<double>(h);
        }
      });
      lo = *std::min_element(los.begin(), los.end());
      hi = *std::max_element(his.begin(), his.end());
    }
    const bool flat = !(hi > lo) || !std::isfinite(hi - lo);
    const float scale = flat ? 0.0f : static_cast<float>(1.0 / (hi - lo));
    const auto offset = static_cast<float>(lo);
    parallelFor(blocks, [&](std::int64_t b) {
      auto [begin, end] = blockRange(b);
      for (std::int64_t i = begin; i < end; ++i) {
        const float v = (static_cast<float>(in[i]) - offset) * scale;
        // A constant array or an empty window gives zeros; NaN stays NaN.
        o[i] = v != v ? v : std::clamp(v, 0.0f, 1.0f);
      }
    });
  });
  return out;
}

StrataCrop DataProcessing::cropping_data_for_strata(const NdArray& volume, const StrataCropOptions& options) {
  require3d(volume, "cropping_data_for_strata");
  if (options.min_height < 1) throw std::invalid_argument("min_height must be at least 1");
  const std::int64_t frames = volume.dim(0), rows = volume.dim(1), columns = volume.dim(2);
  if (rows == 0) throw std::invalid_argument("cannot crop a volume without rows");

  // A-scan profile summed over all frames and columns.
  std::vector<double> perFrame(static_cast<std::size_t>(frames * rows), 0.0);
  visitDType(volume.dtype(), [&](auto tag) {
    using T = decltype(tag);
    const T* in = reinterpret_cast<const T*>(volume.bytes());
    parallelFor(frames, [&](std::int64_t f) {
      for (std::int64_t r = 0; r < rows; ++r) {
        const T* row = in + (f * rows + r) * columns;
        // Sums in the element type's precision per row (exact enough for a profile);
        // v - v is 0 only for finite v.
        using Sum = std::conditional_t<std::is_floating_point_v<T>, T, std::int64_t>;
        Sum sum = 0;
        for (std::int64_t c = 0; c < columns; ++c) {
          const Sum v = static_cast<Sum>(row[c]);
          sum += v - v == 0 ? v : Sum{0};
        }
        perFrame[static_cast<std::size_t>(f * rows + r)] = static_cast<double>(sum);
      }
    });
  });
  std::vector<double> profile(static_cast<std::size_t>(rows), 0.0);
  for (std::int64_t f = 0; f < frames; ++f)
    for (std::int64_t r = 0; r < rows; ++r)
      profile[static_cast<std::size_t>(r)] += perFrame[static_cast<std::size_t>(f * rows + r)];
  const auto [minIt, maxIt] = std::minmax_element(profile.begin(), profile.end());
  const double threshold = *minIt + 0.2 * (*maxIt - *minIt);
  std::int64_t first = 0, last = rows - 1;
  if (*maxIt > *minIt) {
    while (profile[static_cast<std::size_t>(first)] <= threshold) ++first;
    while (profile[static_cast<std::size_t>(last)] <= threshold) --last;
  }

  // A band around the tissue with a margin, never lower than min_height.
  constexpr std::int64_t margin = 16;
  const std::int64_t height = std::min(rows, std::max(options.min_height, last - first + 1 + 2 * margin));
  std::int64_t top = std::clamp((first + last + 1) / 2 - height / 2, std::int64_t{0}, rows - height);
  if (options.is_flatten && options.flatten_baseline >= 0) {
    const auto baseline = std::min(rows - 1, static_cast<std::int64_t>(options.flatten_baseline));
    if (baseline < top) top = baseline;
    if (baseline >= top + height) top = baseline - height + 1;
  }
  const std::int64_t bottom = top + height;

  return {crop_rows(volume, top, bottom), top, bottom};
}

NdArray DataProcessing::crop_rows(const NdArray& volume, std::int64_t top, std::int64_t bottom) {
  require3d(volume, "crop_rows");
  const std::int64_t frames = volume.dim(0), rows = volume.dim(1), columns = volume.dim(2);
  if (!(0 <= top && top <= bottom && bottom <= rows))
    throw std::invalid_argument("rows " + std::to_string(top) + ".." + std::to_string(bottom) + " are not within " +
                                std::to_string(rows) + " rows");
  NdArray out = NdArray::uninitialized(volume.dtype(), {frames, bottom - top, columns});
  const std::size_t es = dtypeSize(volume.dtype());
  const std::size_t bandBytes = static_cast<std::size_t>((bottom - top) * columns) * es;
  parallelFor(frames, [&](std::int64_t f) {
    std::memcpy(out.bytes() + f * bandBytes, volume.bytes() + ((f * rows + top) * columns) * es, bandBytes);
  });
  return out;
}

CurveRecordPtr DataProcessing::resize_curve_data(const CurveRecord& record, const std::array<std::int64_t, 3>& shape) {
  auto out = std::make_shared<CurveRecord>(record);
  for (auto& [key, values] : out->curves) {
    if (values.ndim() != 2) throw std::invalid_argument("curve \"" + key + "\" is not a 2-D array");
    values = resize_3d(values, {shape[0], shape[2]});
  }
  if (auto* map = std::get_if<NdArray>(&out->flatten_offset); map && map->ndim() == 2)
    *map = resize_3d(*map, {shape[0], shape[2]});
  out->volume_size = shape;
  return out;
}

NdArray DataProcessing::roll_volume_inverse(const NdArray& volume, const FlattenOffset& offset) {
  require3d(volume, "roll_volume_inverse");
  const std::int64_t frames = volume.dim(0), rows = volume.dim(1), columns = volume.dim(2);
  const ShiftLookup shift(offset, frames, columns);
  NdArray out(volume.dtype(), volume.shape());
  const std::size_t es = dtypeSize(volume.dtype());
  parallelFor(frames, [&](std::int64_t f) {
    for (std::int64_t c = 0; c < columns; ++c) {
      const std::int64_t s = shift(f, c);
      for (std::int64_t r = std::max<std::int64_t>(0, -s); r < std::min(rows, rows - s); ++r)
        std::memcpy(out.bytes() + ((f * rows + r) * columns + c) * es,
                    volume.bytes() + ((f * rows + r + s) * columns + c) * es, es);
    }
  });
  return out;
}

std::string DataProcessing::generate_curve_dict_key(const std::string& permute, const std::string& flip) {
  std::string digits;
  for (char ch : permute)
    if (ch != ',' && ch != ' ') digits += ch;
  return flip + "_" + digits;
}

CurveRecordPtr DataProcessing::create_zero_curve(std::int64_t frames, std::int64_t rows, std::int64_t columns) {
  if (frames < 0 || rows < 0 || columns < 0) throw std::invalid_argument("a volume shape cannot be negative");
  auto record = std::make_shared<CurveRecord>();
  for (const char* key : kLayerKeys) record->curves.emplace_back(key, NdArray(DType::Float32, {frames, columns}));
  record->volume_size = {frames, rows, columns};
  return record;
}

CurveDict DataProcessing::create_zero_curve_dict(std::int64_t frames, std::int64_t rows, std::int64_t columns) {
  const std::array<std::int64_t, 3> shape{frames, rows, columns};
  CurveDict store;
  store.volume_size = shape;
  for (const char* permute : kPermuteOrders) {
    // Axis i of the displayed volume is axis permute[2*i] of the loaded one.
    const std::int64_t shownFrames = shape[static_cast<std::size_t>(permute[0] - '0')];
    const std::int64_t shownColumns = shape[static_cast<std::size_t>(permute[4] - '0')];
    for (const char* flip : kFlipModes) {
      auto record = create_zero_curve(shownFrames, 1, shownColumns);
      record->volume_size = shape;
      record->permute = permute;
      record->flip = flip;
      store.emplace(generate_curve_dict_key(permute, flip), std::move(record));
    }
  }
  return store;
}

bool DataProcessing::validate_curve(const Value& value) {
  if (!value.isDict()) return false;
  const Dict& d = value.asDict();
  const Value* curves = d.find("curves");
  if (!curves || !curves->isDict()) return false;
  for (const auto& [key, v] : curves->asDict())
    if (!v.isArray() || v.asArray().ndim() != 2) return false;
  const Value* permute = d.find("permute");
  const Value* flip = d.find("flip");
  if (!permute || !permute->isText() || !flip || !flip->isText()) return false;
  const Value* size = d.find("volume_size");
  if (!size) return false;
  if (size->isNone()) return true;
  if (size->isArray()) return size->asArray().ndim() == 1 && size->asArray().dtype() != DType::Bool;
  if (size->isList())
    return std::all_of(size->asList().begin(), size->asList().end(),
                       [](const Value& item) { return item.isInt() || item.isDouble(); });
  return false;
}

}  // namespace varnel
