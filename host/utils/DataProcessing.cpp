/*
 * Resamples, grey-scales, crops and unrolls (frame, row, column) volumes held in NdArray, and
 * builds or checks the curve records that go with them. Resampling is nearest neighbour through
 * per-axis index tables; rows are then copied whole, gathered by index or doubled. The A-scan
 * profile (row sums) feeds strataBand, which locates the tissue band that cropping_data_for_strata
 * cuts out. resized_grey_band fuses resizing, grey scaling, profiling and cropping for integer
 * data without storing the full resized volume, and falls back to the separate steps otherwise.
 * Heavy loops run over frames or blocks through parallelFor.
 */
#include "host/utils/DataProcessing.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <tuple>
#include <type_traits>

#include "host/core/DTypeVisit.h"
#include "host/core/Parallel.h"
#include "host/core/ReadStop.h"

namespace varnel {

namespace {

// Source index of target index i when n source samples are spread over m
// (nearest neighbour at the sample centres).
std::vector<std::int64_t> nearestIndices(std::int64_t n, std::int64_t m) {
  std::vector<std::int64_t> idx(static_cast<std::size_t>(m));
  // Maps target i to the source sample whose centre is nearest target i's centre. Shrinking 4 to 2
  // gives [1, 3]. Enlarging 2 to 4 gives [0, 0, 1, 1], the pattern doubles() detects. Equal sizes
  // give the identity, so callers may copy whole rows instead.
  for (std::int64_t i = 0; i < m; ++i) idx[static_cast<std::size_t>(i)] = std::min(n - 1, ((2 * i + 1) * n) / (2 * m));
  return idx;
}

// dst[c] = src[index[c]] for elements of es bytes.
template <class T>
void gatherAs(const std::byte* src, std::byte* dst, const std::vector<std::int64_t>& index) {
  const T* in = reinterpret_cast<const T*>(src);
  T* out = reinterpret_cast<T*>(dst);
  // index holds element offsets within the source row, not byte offsets; dst needs room for
  // index.size() elements.
  for (std::size_t c = 0; c < index.size(); ++c) out[c] = in[index[c]];
}

void gatherColumns(const std::byte* src, std::byte* dst, const std::vector<std::int64_t>& index, std::size_t es) {
  // Elements are moved as opaque words of es bytes, so the dtype's meaning plays no part.
  visitWord(es, [&](auto word) { gatherAs<decltype(word)>(src, dst, index); });
}

// True when index doubles every source element (c -> c / 2), as enlarging
// twofold does; such rows are written without the index.
bool doubles(const std::vector<std::int64_t>& index) {
  for (std::size_t c = 0; c < index.size(); ++c)
    if (index[c] != static_cast<std::int64_t>(c / 2)) return false;
  // Checked after the loop: an odd length such as [0, 0, 1] matches c / 2 element by element, but
  // doubleColumns writes two outputs per source element.
  return index.size() % 2 == 0;
}

void doubleColumns(const std::byte* src, std::byte* dst, std::size_t count, std::size_t es) {
  visitWord(es, [&](auto word) {
    using T = decltype(word);
    const T* in = reinterpret_cast<const T*>(src);
    T* out = reinterpret_cast<T*>(dst);
    // dst must hold 2 * count elements; source c fills outputs 2c and 2c + 1.
    for (std::size_t c = 0; c < count; ++c) out[2 * c] = out[2 * c + 1] = in[c];
  });
}

void require3d(const NdArray& volume, const char* what) {
  if (volume.ndim() != 3)
    throw std::invalid_argument(std::string(what) + " needs a 3-D volume, got shape " + shapeText(volume.shape()));
}

// The A-scan profile of a (frame, row, column) volume: each row summed over
// all frames and columns, NaN and infinities left out.
std::vector<double> rowProfile(const NdArray& volume) {
  const std::int64_t frames = volume.dim(0), rows = volume.dim(1), columns = volume.dim(2);
  // Each frame writes only its own slice of perFrame, so threads need no locking. The frames are
  // added afterwards on one thread in frame order, which keeps the result independent of
  // scheduling.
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
        // Integers are summed in int64, so narrow types such as 8-bit data do not wrap.
        Sum sum = 0;
        for (std::int64_t c = 0; c < columns; ++c) {
          const Sum v = static_cast<Sum>(row[c]);
          // For integer types v - v is always 0, so every value counts.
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
  return profile;
}

// mat2gray's mapping of [lo, hi] onto [0, 1].
class GreyScale {
 public:
  // Precomputes 1 / (hi - lo). With lo = 10 and hi = 30 the scale is 0.05, so 20 maps to 0.5 and
  // 40 clamps to 1. A zero, negative, NaN or infinite width gives scale 0.
  GreyScale(double lo, double hi)
      : offset_(static_cast<float>(lo)),
        scale_(!(hi > lo) || !std::isfinite(hi - lo) ? 0.0f : static_cast<float>(1.0 / (hi - lo))) {}
  float operator()(float x) const {
    const float v = (x - offset_) * scale_;
    // A constant array or an empty window gives zeros; NaN stays NaN.
    return v != v ? v : std::clamp(v, 0.0f, 1.0f);
  }

 private:
  float offset_, scale_;
};

// Shift of the A-scan (frame f, column c); a map must be frames x columns.
// Shifts are clamped to +-rows: anything larger moves the whole A-scan out
// just the same, and the clamp keeps the cast and the row arithmetic in range.
class ShiftLookup {
 public:
  ShiftLookup(const FlattenOffset& offset, std::int64_t frames, std::int64_t rows, std::int64_t columns)
      : rows_(static_cast<double>(rows)), columns_(columns) {
    // A scalar offset shifts every A-scan alike and leaves map_ empty, which operator() uses to
    // tell the two forms apart.
    if (const auto* scalar = std::get_if<double>(&offset)) {
      scalar_ = toShift(*scalar);
      return;
    }
    const NdArray& map = std::get<NdArray>(offset);
    if (map.ndim() != 2 || map.dim(0) != frames || map.dim(1) != columns)
      throw std::invalid_argument("flatten offset map of shape " + shapeText(map.shape()) + " does not fit " +
                                  std::to_string(frames) + " frames x " + std::to_string(columns) + " columns");
    const std::vector<double> values = map.toDoubles();
    map_.reserve(values.size());
    for (double v : values) map_.push_back(toShift(v));
  }
  std::int64_t operator()(std::int64_t f, std::int64_t c) const {
    // map_ is row-major frames x columns, so (f, c) sits at f * columns + c.
    return map_.empty() ? scalar_ : map_[static_cast<std::size_t>(f * columns_ + c)];
  }

 private:
  std::int64_t toShift(double v) const {
    // Rounds to the nearest integer; NaN and infinities give no shift. With 100 rows, 250.4
    // becomes 100 and -3.6 becomes -4.
    return std::isfinite(v) ? static_cast<std::int64_t>(std::clamp(std::nearbyint(v), -rows_, rows_)) : 0;
  }

  double rows_;
  std::int64_t columns_;
  std::int64_t scalar_ = 0;
  std::vector<std::int64_t> map_;
};

// The band of rows [top, bottom) around the tissue of an A-scan profile (see
// cropping_data_for_strata).
std::pair<std::int64_t, std::int64_t> strataBand(const std::vector<double>& profile, const StrataCropOptions& options) {
  const auto rows = static_cast<std::int64_t>(profile.size());
  const auto [minIt, maxIt] = std::minmax_element(profile.begin(), profile.end());
  // Rows count as tissue above 20 % of the profile's range over its minimum. Whenever max > min,
  // the maximum row lies above the threshold, so both scans stop. A flat profile keeps the whole
  // height.
  const double threshold = *minIt + 0.2 * (*maxIt - *minIt);
  std::int64_t first = 0, last = rows - 1;
  if (*maxIt > *minIt) {
    while (profile[static_cast<std::size_t>(first)] <= threshold) ++first;
    while (profile[static_cast<std::size_t>(last)] <= threshold) --last;
  }

  // A band around the tissue with a margin, never lower than min_height.
  constexpr std::int64_t margin = 16;
  // Example: with 500 rows, tissue rows 100..199 and min_height 64, height = max(64, 100 + 32) =
  // 132 and top = 150 - 66 = 84, giving the band [84, 216). The clamp keeps the band inside the
  // rows.
  const std::int64_t height = std::min(rows, std::max(options.min_height, last - first + 1 + 2 * margin));
  std::int64_t top = std::clamp((first + last + 1) / 2 - height / 2, std::int64_t{0}, rows - height);
  // With flattening, the band moves just enough to hold the baseline row. A baseline of 300 in the
  // example above moves top to 300 - 132 + 1 = 169. Since the baseline is at most rows - 1, the
  // moved band still ends within the rows. A negative baseline leaves the band alone.
  if (options.is_flatten && options.flatten_baseline >= 0) {
    // Clamped before the cast: a huge or infinite baseline has no integer of its own.
    const auto baseline = static_cast<std::int64_t>(std::min(static_cast<double>(rows - 1), options.flatten_baseline));
    if (baseline < top) top = baseline;
    if (baseline >= top + height) top = baseline - height + 1;
  }
  const std::int64_t bottom = top + height;

  return {top, bottom};
}

}  // namespace

NdArray DataProcessing::resize_3d(const NdArray& volume, const Shape& shape, int order) {
  // The volume and the target must have the same number of axes, two or three.
  if (order != 0) throw std::invalid_argument("resize_3d offers nearest-neighbour resampling (order 0) only");
  if (volume.ndim() != static_cast<int>(shape.size()) || (shape.size() != 2 && shape.size() != 3))
    throw std::invalid_argument("cannot resize an array of shape " + shapeText(volume.shape()) + " to " +
                                shapeText(shape));
  NdArray out = NdArray::uninitialized(volume.dtype(), shape);
  // An empty target is returned before the empty-source check, so resizing anything to a zero
  // extent succeeds. A non-empty target needs source samples to pick from.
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
  // Equal column counts make ci the identity, so a row is copied whole.
  const bool sameColumns = src[2] == dst[2];
  parallelFor(dst[0], [&](std::int64_t f) {
    for (std::int64_t r = 0; r < dst[1]; ++r) {
      // Offsets count elements times es: row ri[r] of frame fi[f] in the source, row r of frame f
      // in the target.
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
  // The result is Float32 with the input's shape. An empty input returns at once, before any range
  // is sought.
  NdArray out = NdArray::uninitialized(DType::Float32, volume.shape());
  if (out.empty()) return out;
  float* o = out.data<float>();
  visitDType(volume.dtype(), [&](auto tag) {
    using T = decltype(tag);
    const T* in = reinterpret_cast<const T*>(volume.bytes());
    const std::int64_t n = volume.size();
    // A frame or a layer (the views' case, at every redraw) is scaled faster
    // than threads start; volumes are split into blocks over all cores.
    const std::int64_t blocks = n < kThreadedMinElements ? 1 : std::min<std::int64_t>(n, 256);
    // Splits [0, n) into ranges whose sizes differ by at most one. For example, n = 1000 with 256
    // blocks gives [0, 3), [3, 7), and so on. The range pass and the scaling pass use the same
    // split.
    auto blockRange = [&](std::int64_t b) { return std::pair{n * b / blocks, n * (b + 1) / blocks}; };
    double lo = 0, hi = 0;
    if (window) {
      // A given window is used as is; values outside it are clamped by GreyScale.
      lo = window->first;
      hi = window->second;
    } else {
      // Blocks start empty (+inf, -inf), so a block without finite values does not move the
      // overall range.
      std::vector<double> los(static_cast<std::size_t>(blocks), std::numeric_limits<double>::infinity());
      std::vector<double> his(static_cast<std::size_t>(blocks), -std::numeric_limits<double>::infinity());
      parallelFor(blocks, [&](std::int64_t b) {
        auto [begin, end] = blockRange(b);
        if (begin == end) return;
        if constexpr (std::is_floating_point_v<T>) {
          // Only finite values set the range: v - v is 0 for them and NaN for NaN and the infinities.
          T l = std::numeric_limits<T>::infinity(), h = -l;
          for (std::int64_t i = begin; i < end; ++i) {
            const T v = in[i];
            const bool finite = v - v == T(0);
            l = finite && v < l ? v : l;
            h = finite && v > h ? v : h;
          }
          // l <= h holds only when the block had a finite value; otherwise its slots stay empty.
          if (l <= h) {
            los[static_cast<std::size_t>(b)] = static_cast<double>(l);
            his[static_cast<std::size_t>(b)] = static_cast<double>(h);
          }
        } else {
          // Integers are all finite, so the block's first element seeds the range.
          T l = in[begin], h = in[begin];
          for (std::int64_t i = begin; i < end; ++i) {
            l = in[i] < l ? in[i] : l;
            h = in[i] > h ? in[i] : h;
          }
          los[static_cast<std::size_t>(b)] = static_cast<double>(l);
          his[static_cast<std::size_t>(b)] = static_cast<double>(h);
        }
      });
      // For a float array without finite values the range stays (+inf, -inf), which GreyScale
      // turns into scale 0.
      lo = *std::min_element(los.begin(), los.end());
      hi = *std::max_element(his.begin(), his.end());
    }
    const GreyScale grey(lo, hi);
    parallelFor(blocks, [&](std::int64_t b) {
      auto [begin, end] = blockRange(b);
      for (std::int64_t i = begin; i < end; ++i) o[i] = grey(static_cast<float>(in[i]));
    });
  });
  return out;
}

StrataCrop DataProcessing::cropping_data_for_strata(const NdArray& volume, const StrataCropOptions& options) {
  require3d(volume, "cropping_data_for_strata");
  // A volume without rows has no profile for strataBand to take a minimum of.
  if (options.min_height < 1) throw std::invalid_argument("min_height must be at least 1");
  const std::int64_t rows = volume.dim(1);
  if (rows == 0) throw std::invalid_argument("cannot crop a volume without rows");

  // Returns the cropped volume together with the band's top and bottom rows, in the input's row
  // numbering.
  const auto [top, bottom] = strataBand(rowProfile(volume), options);
  return {crop_rows(volume, top, bottom), top, bottom};
}

RoiRows DataProcessing::calculate_roi(const NdArray& volume) {
  if (volume.ndim() != 3) throw std::invalid_argument("calculate_roi: expected a (frame, row, column) volume");
  const std::int64_t rows = volume.dim(1);
  // No rows gives the empty range [0, 0). A flat profile, tested next, gives the full height.
  if (rows == 0) return {0, 0};
  const std::vector<double> profile = rowProfile(volume);
  const auto [lo, hi] = std::minmax_element(profile.begin(), profile.end());
  const double floor = *lo, range = *hi - *lo;
  if (!(range > 0)) return {0, static_cast<int>(rows)};
  // Rows clearly above the background, widened by a margin of 5 % of the depth.
  const double threshold = floor + 0.2 * range;
  // Unlike strataBand, rows equal to the threshold count as inside. Example: 400 rows with tissue
  // rows 100..299 give margin 20 and the range [80, 320).
  std::int64_t top = 0, bottom = rows - 1;
  while (top < rows && profile[static_cast<std::size_t>(top)] < threshold) ++top;
  while (bottom > top && profile[static_cast<std::size_t>(bottom)] < threshold) --bottom;
  const std::int64_t margin = std::max<std::int64_t>(2, rows / 20);
  return {static_cast<int>(std::max<std::int64_t>(0, top - margin)),
          static_cast<int>(std::min<std::int64_t>(rows, bottom + 1 + margin))};
}

StrataCrop DataProcessing::resized_grey_band(const NdArray& volume, const Shape& shape,
                                             std::optional<std::pair<std::int64_t, std::int64_t>> band,
                                             const StrataCropOptions& options) {
  require3d(volume, "resized_grey_band");
  if (options.min_height < 1) throw std::invalid_argument("min_height must be at least 1");
  // bool is integral in C++ but is excluded, so only true integer data takes the fused path.
  const bool integral = visitDType(volume.dtype(), [](auto tag) {
    return std::is_integral_v<decltype(tag)> && !std::is_same_v<decltype(tag), bool>;
  });
  if (!integral || shape.size() != 3 || volume.empty() || elementCount(shape) == 0) {
    // Floating-point data (NaN, signed zeros) and degenerate shapes take the plain road.
    const NdArray grey = mat2gray(resize_3d(volume, shape, 0));
    // A given band is cut from the grey volume as is. Otherwise the band comes from that volume's
    // profile, as cropping_data_for_strata finds it.
    if (band) return {crop_rows(grey, band->first, band->second), band->first, band->second};
    return cropping_data_for_strata(grey, options);
  }
  const std::int64_t frames = shape[0], rows = shape[1], columns = shape[2];
  // Each frame's work first looks at the stop of the calling thread.
  const ReadStop stop = ReadStop::current();
  const auto checkStop = [&stop] { stop.throwIfRequested("the scan's grey band"); };
  // The band is checked against the target's row count, because rows are numbered after resizing.
  if (band && !(0 <= band->first && band->first <= band->second && band->second <= rows))
    throw std::invalid_argument("rows " + std::to_string(band->first) + ".." + std::to_string(band->second) +
                                " are not within " + std::to_string(rows) + " rows");
  const auto fi = nearestIndices(volume.dim(0), frames);
  const auto ri = nearestIndices(volume.dim(1), rows);
  const auto ci = nearestIndices(volume.dim(2), columns);
  // Column samples that step evenly (halving, or none) are read with a stride.
  const std::int64_t firstColumn = ci[0], step = columns > 1 ? ci[1] - ci[0] : 1;
  bool even = true;
  // Example: 1000 source columns resized to 500 give ci = 1, 3, 5, ..., so firstColumn is 1 and
  // step is 2. Equal widths give step 1 from column 0. Any other pattern reads through the index
  // table.
  for (std::int64_t c = 0; c < columns; ++c) even = even && ci[static_cast<std::size_t>(c)] == firstColumn + step * c;
  StrataCrop crop;
  visitDType(volume.dtype(), [&](auto tag) {
    using T = decltype(tag);
    if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
      const T* in = reinterpret_cast<const T*>(volume.bytes());
      // Row r of frame f of the resized volume, into buffer (columns long).
      const auto sampleRow = [&](std::int64_t f, std::int64_t r, T* buffer) {
        const T* row = in + (fi[static_cast<std::size_t>(f)] * volume.dim(1) + ri[static_cast<std::size_t>(r)]) *
                                volume.dim(2);
        if (even && step == 1) {
          std::memcpy(buffer, row + firstColumn, static_cast<std::size_t>(columns) * sizeof(T));
        } else if (even && step == 2) {
          for (std::int64_t c = 0; c < columns; ++c) buffer[c] = row[firstColumn + 2 * c];
        } else {
          for (std::int64_t c = 0; c < columns; ++c) buffer[c] = row[ci[static_cast<std::size_t>(c)]];
        }
      };
      // Once the type's whole range is seen (saturated scans), no row can widen it.
      std::vector<T> los(static_cast<std::size_t>(frames), std::numeric_limits<T>::max());
      std::vector<T> his(static_cast<std::size_t>(frames), std::numeric_limits<T>::lowest());
      // Shared by all frames: once any frame's own min and max reach the type's limits, every
      // frame stops reading rows, because the overall range cannot grow. Relaxed order is enough,
      // since a late read only costs extra rows.
      std::atomic<bool> fullRange = false;
      parallelFor(frames, [&](std::int64_t f) {
        checkStop();
        std::vector<T> buffer(static_cast<std::size_t>(columns));
        T l = std::numeric_limits<T>::max(), h = std::numeric_limits<T>::lowest();
        for (std::int64_t r = 0; r < rows && !fullRange.load(std::memory_order_relaxed); ++r) {
          // Checked before each row, so the frame that reached both limits stops after the row
          // that did it.
          if (l == std::numeric_limits<T>::lowest() && h == std::numeric_limits<T>::max()) fullRange = true;
          sampleRow(f, r, buffer.data());
          for (const T x : buffer) {
            l = x < l ? x : l;
            h = x > h ? x : h;
          }
        }
        los[static_cast<std::size_t>(f)] = l;
        his[static_cast<std::size_t>(f)] = h;
      });
      // The range comes from the resized samples, not the whole source, as with mat2gray applied
      // after resize_3d.
      const GreyScale scale(static_cast<double>(*std::min_element(los.begin(), los.end())),
                            static_cast<double>(*std::max_element(his.begin(), his.end())));
      // Grey values of 8- and 16-bit data come from a table of every value.
      using Key = std::make_unsigned_t<T>;
      std::vector<float> table;
      if constexpr (sizeof(T) <= 2) {
        // The table is indexed by the unsigned bit pattern, for example int8 -1 is entry 255 and
        // holds scale(-1). That makes 256 entries for 8-bit types and 65536 for 16-bit types.
        table.resize(std::size_t{1} << (8 * sizeof(T)));
        for (std::size_t k = 0; k < table.size(); ++k)
          table[k] = scale(static_cast<float>(static_cast<T>(static_cast<Key>(k))));
      }
      const auto grey = [&](T x) {
        if constexpr (sizeof(T) <= 2)
          return table[static_cast<Key>(x)];
        else
          return scale(static_cast<float>(x));
      };
      // A given band skips the profile pass entirely.
      if (band) {
        crop.top = band->first;
        crop.bottom = band->second;
      } else {
        // rowProfile of the grey volume: a float sum per row, in column order
        // (integers give no NaN or infinity to leave out). Eight rows at a time
        // keep eight sums going at once.
        constexpr std::int64_t kRowsAtOnce = 8;
        std::vector<double> perFrame(static_cast<std::size_t>(frames * rows));
        parallelFor(frames, [&](std::int64_t f) {
          checkStop();
          std::vector<T> buffer(static_cast<std::size_t>(kRowsAtOnce * columns));
          double* sumsOut = perFrame.data() + f * rows;
          std::int64_t r0 = 0;
          // Each step samples eight rows, then walks the columns once, adding to eight sums. Each
          // sum still adds its own row's columns in order, so results match the one-row loop
          // below, which takes the remaining rows when rows is not a multiple of eight.
          for (; r0 + kRowsAtOnce <= rows; r0 += kRowsAtOnce) {
            for (std::int64_t j = 0; j < kRowsAtOnce; ++j) sampleRow(f, r0 + j, buffer.data() + j * columns);
            float sums[kRowsAtOnce] = {};
            for (std::int64_t c = 0; c < columns; ++c)
              for (std::int64_t j = 0; j < kRowsAtOnce; ++j)
                sums[j] += grey(buffer[static_cast<std::size_t>(j * columns + c)]);
            for (std::int64_t j = 0; j < kRowsAtOnce; ++j) sumsOut[r0 + j] = static_cast<double>(sums[j]);
          }
          for (; r0 < rows; ++r0) {
            sampleRow(f, r0, buffer.data());
            float sum = 0;
            for (std::int64_t c = 0; c < columns; ++c) sum += grey(buffer[static_cast<std::size_t>(c)]);
            sumsOut[r0] = static_cast<double>(sum);
          }
        });
        // Frames are added in order on one thread, as in rowProfile.
        std::vector<double> profile(static_cast<std::size_t>(rows), 0.0);
        for (std::int64_t f = 0; f < frames; ++f)
          for (std::int64_t r = 0; r < rows; ++r)
            profile[static_cast<std::size_t>(r)] += perFrame[static_cast<std::size_t>(f * rows + r)];
        std::tie(crop.top, crop.bottom) = strataBand(profile, options);
      }
      // Only the band's rows are sampled and scaled, so the full resized volume is never stored.
      crop.volume = NdArray::uninitialized(DType::Float32, {frames, crop.bottom - crop.top, columns});
      float* out = crop.volume.data<float>();
      parallelFor(frames, [&](std::int64_t f) {
        checkStop();
        std::vector<T> buffer(static_cast<std::size_t>(columns));
        // Each frame owns a disjoint slice of (bottom - top) * columns floats.
        float* o = out + f * (crop.bottom - crop.top) * columns;
        for (std::int64_t r = crop.top; r < crop.bottom; ++r, o += columns) {
          sampleRow(f, r, buffer.data());
          for (std::int64_t c = 0; c < columns; ++c) o[c] = grey(buffer[static_cast<std::size_t>(c)]);
        }
      });
    }
  });
  return crop;
}

NdArray DataProcessing::resize_3d_band(const NdArray& band, std::int64_t top, std::int64_t rows, const Shape& shape) {
  // band holds rows [top, top + bandRows) of a volume with rows rows. It is resampled as if that
  // whole volume were given, and rows outside the band come out zero.
  require3d(band, "resize_3d_band");
  const std::int64_t bandRows = band.dim(1);
  if (shape.size() != 3 || !(0 <= top && top + bandRows <= rows))
    throw std::invalid_argument("cannot place a band of " + std::to_string(bandRows) + " rows at row " +
                                std::to_string(top) + " of " + std::to_string(rows) + " and resize it to " +
                                shapeText(shape));
  NdArray out = NdArray::uninitialized(band.dtype(), shape);
  if (out.empty()) return out;
  // An empty target is allowed. Otherwise the band needs frames and columns, and the whole volume
  // needs rows to sample.
  if (band.dim(0) == 0 || band.dim(2) == 0 || rows == 0)
    throw std::invalid_argument("cannot resize an empty array to " + shapeText(shape));
  const auto fi = nearestIndices(band.dim(0), shape[0]);
  // Row indices are taken over the whole volume's rows and made band-relative below.
  const auto ri = nearestIndices(rows, shape[1]);
  const auto ci = nearestIndices(band.dim(2), shape[2]);
  const std::size_t es = dtypeSize(band.dtype());
  const std::size_t rowBytes = static_cast<std::size_t>(shape[2]) * es;
  const bool sameColumns = band.dim(2) == shape[2];
  // A twofold widening is written by doubleColumns without reading ci.
  const bool doubled = doubles(ci);
  parallelFor(shape[0], [&](std::int64_t f) {
    for (std::int64_t r = 0; r < shape[1]; ++r) {
      std::byte* dstRow = out.bytes() + static_cast<std::size_t>(f * shape[1] + r) * rowBytes;
      const std::int64_t sr = ri[static_cast<std::size_t>(r)] - top;
      if (sr < 0 || sr >= bandRows) {
        // Target rows whose source row lies outside the band are zero.
        std::memset(dstRow, 0, rowBytes);
        continue;
      }
      const std::byte* srcRow = band.bytes() + ((fi[static_cast<std::size_t>(f)] * bandRows + sr) * band.dim(2)) * es;
      if (sameColumns)
        std::memcpy(dstRow, srcRow, rowBytes);
      else if (doubled)
        doubleColumns(srcRow, dstRow, static_cast<std::size_t>(band.dim(2)), es);
      else
        gatherColumns(srcRow, dstRow, ci, es);
    }
  });
  return out;
}

NdArray DataProcessing::crop_rows(const NdArray& volume, std::int64_t top, std::int64_t bottom) {
  require3d(volume, "crop_rows");
  const std::int64_t frames = volume.dim(0), rows = volume.dim(1), columns = volume.dim(2);
  // top == bottom is allowed and gives frames with no rows.
  if (!(0 <= top && top <= bottom && bottom <= rows))
    throw std::invalid_argument("rows " + std::to_string(top) + ".." + std::to_string(bottom) + " are not within " +
                                std::to_string(rows) + " rows");
  NdArray out = NdArray::uninitialized(volume.dtype(), {frames, bottom - top, columns});
  const std::size_t es = dtypeSize(volume.dtype());
  const std::size_t bandBytes = static_cast<std::size_t>((bottom - top) * columns) * es;
  parallelFor(frames, [&](std::int64_t f) {
    // Within a frame the band's rows are contiguous, so each frame takes one memcpy of bandBytes.
    std::memcpy(out.bytes() + f * bandBytes, volume.bytes() + ((f * rows + top) * columns) * es, bandBytes);
  });
  return out;
}

CurveRecordPtr DataProcessing::resize_curve_data(const CurveRecord& record, const std::array<std::int64_t, 3>& shape) {
  auto out = std::make_shared<CurveRecord>(record);
  // Every curve is checked before any resizing, so a bad curve throws before threads start.
  for (const auto& [key, values] : out->curves)
    if (values.ndim() != 2) throw std::invalid_argument("curve \"" + key + "\" is not a 2-D array");
  // One curve a thread: resize_3d takes a 2-D array as a single frame, on one thread.
  parallelFor(static_cast<std::int64_t>(out->curves.size()), [&](std::int64_t i) {
    NdArray& values = out->curves[static_cast<std::size_t>(i)].second;
    // Curves are frames x columns, so they take the target's frame and column sizes; the row size
    // goes only into volume_size.
    values = resize_3d(values, {shape[0], shape[2]});
  });
  // A map-shaped flatten offset is resized like a curve; a scalar offset is left alone.
  if (auto* map = std::get_if<NdArray>(&out->flatten_offset); map && map->ndim() == 2)
    *map = resize_3d(*map, {shape[0], shape[2]});
  out->volume_size = shape;
  return out;
}

NdArray DataProcessing::roll_volume_inverse(const NdArray& volume, const FlattenOffset& offset) {
  require3d(volume, "roll_volume_inverse");
  const std::int64_t frames = volume.dim(0), rows = volume.dim(1), columns = volume.dim(2);
  // The lookup checks the offset's shape before any output is made.
  const ShiftLookup shift(offset, frames, rows, columns);
  // Built with the plain constructor rather than uninitialized, because some of its rows are never
  // written below.
  NdArray out(volume.dtype(), volume.shape());
  const std::size_t es = dtypeSize(volume.dtype());
  parallelFor(frames, [&](std::int64_t f) {
    for (std::int64_t c = 0; c < columns; ++c) {
      const std::int64_t s = shift(f, c);
      // Output row r takes input row r + s of the same column. With 10 rows, s = 3 writes rows
      // 0..6 from rows 3..9, and s = -2 writes rows 2..9 from rows 0..7. At the clamped extremes
      // of plus or minus rows, the range is empty.
      for (std::int64_t r = std::max<std::int64_t>(0, -s); r < std::min(rows, rows - s); ++r)
        std::memcpy(out.bytes() + ((f * rows + r) * columns + c) * es,
                    volume.bytes() + ((f * rows + r + s) * columns + c) * es, es);
    }
  });
  return out;
}

std::array<int, 3> parseAxisOrder(const std::string& text) {
  const auto refuse = [&] {
    throw std::invalid_argument("axis order '" + text + "' is not a permutation of 0, 1, 2");
  };
  std::array<int, 3> order{};
  bool seen[3] = {false, false, false};
  std::size_t begin = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t comma = text.find(',', begin);
    // The first two pieces must end at a comma and the third must not, so exactly two commas are
    // accepted.
    if ((i < 2) != (comma != std::string::npos)) refuse();
    std::string piece = text.substr(begin, comma == std::string::npos ? std::string::npos : comma - begin);
    piece.erase(0, piece.find_first_not_of(" \t"));
    piece.erase(piece.find_last_not_of(" \t") + 1);
    // After trimming spaces and tabs, each piece must be one digit from 0 to 2. ' 2, 0,1' gives
    // {2, 0, 1}, while '0,0,1', '01,2' and '0,1,2,' are refused.
    const int axis = piece.size() == 1 ? piece[0] - '0' : -1;
    if (axis < 0 || axis > 2 || seen[axis]) refuse();
    seen[axis] = true;
    order[i] = axis;
    // On the last piece comma is npos and begin wraps to 0, but the loop ends there.
    begin = comma + 1;
  }
  return order;
}

std::string DataProcessing::generate_curve_dict_key(const std::string& permute, const std::string& flip) {
  std::string digits;
  for (char ch : permute)
    if (ch != ',' && ch != ' ') digits += ch;
  // Only commas and spaces are dropped: permute '1, 0, 2' gives digits '102', so the key is flip
  // followed by '_102'.
  return flip + "_" + digits;
}

CurveRecordPtr DataProcessing::create_zero_curve(std::int64_t frames, std::int64_t rows, std::int64_t columns) {
  // Zero extents are accepted; only negative ones throw.
  if (frames < 0 || rows < 0 || columns < 0) throw std::invalid_argument("a volume shape cannot be negative");
  auto record = std::make_shared<CurveRecord>();
  // Every zero curve reads one shared block until it is edited: a store of
  // 18 records x 14 curves would otherwise cost hundreds of MB per load.
  for (const char* key : kLayerKeys) record->curves.emplace_back(key, NdArray::sharedZeros(DType::Float32, {frames, columns}));
  // rows appears only in volume_size, since curves have no row axis.
  record->volume_size = {frames, rows, columns};
  return record;
}

CurveDict DataProcessing::create_zero_curve_dict(std::int64_t frames, std::int64_t rows, std::int64_t columns) {
  const std::array<std::int64_t, 3> shape{frames, rows, columns};
  CurveDict store;
  store.volume_size = shape;
  // Axis i of the displayed volume is axis permute[2*i] of the loaded one.
  const auto shown = [&](const char* permute, int axis) { return shape[static_cast<std::size_t>(permute[2 * axis] - '0')]; };
  // Zeros of the largest curve first, so that every curve reads one block.
  std::int64_t largest = 0;
  for (const char* permute : kPermuteOrders) largest = std::max(largest, elementCount({shown(permute, 0), shown(permute, 2)}));
  const NdArray block = NdArray::sharedZeros(DType::Float32, {largest});
  for (const char* permute : kPermuteOrders) {
    // permute is read as 'd,d,d' with the digits at even positions. For example, with shape (10,
    // 20, 30) and permute '2,1,0', the shown frames are 30 and the shown columns 10.
    const std::int64_t shownFrames = shown(permute, 0);
    const std::int64_t shownColumns = shown(permute, 2);
    for (const char* flip : kFlipModes) {
      auto record = create_zero_curve(shownFrames, 1, shownColumns);
      // Each record gets the store's full unpermuted shape in place of the single row it was
      // created with.
      record->volume_size = shape;
      record->permute = permute;
      record->flip = flip;
      // The key depends only on permute and flip, so each orientation gets one record.
      store.emplace(generate_curve_dict_key(permute, flip), std::move(record));
    }
  }
  return store;
}

// Checks the dictionary form a record needs and returns false instead of throwing.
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
  // volume_size must be present, and None passes. An array must be 1-D and not Bool, and a list
  // must hold only ints or doubles. Any other kind fails.
  if (size->isNone()) return true;
  if (size->isArray()) return size->asArray().ndim() == 1 && size->asArray().dtype() != DType::Bool;
  if (size->isList())
    return std::all_of(size->asList().begin(), size->asList().end(),
                       [](const Value& item) { return item.isInt() || item.isDouble(); });
  return false;
}

}  // namespace varnel
