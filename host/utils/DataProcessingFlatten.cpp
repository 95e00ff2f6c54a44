// Flattening of DataProcessing.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "host/utils/DataProcessing.h"

namespace varnel {

namespace {

// Fills the gaps of one frame's boundary by linear interpolation between its
// finite neighbours (constant beyond the ends). False when nothing is finite.
bool fillGaps(std::vector<double>& row) {
  // Example: {NaN, 4, NaN, 8, NaN} becomes {4, 4, 6, 8, 8}.
  std::vector<std::size_t> known;
  for (std::size_t c = 0; c < row.size(); ++c)
    if (std::isfinite(row[c])) known.push_back(c);
  if (known.empty()) return false;
  for (std::size_t c = 0; c < known.front(); ++c) row[c] = row[known.front()];
  for (std::size_t c = known.back() + 1; c < row.size(); ++c) row[c] = row[known.back()];
  for (std::size_t k = 0; k + 1 < known.size(); ++k) {
    const std::size_t a = known[k], b = known[k + 1];
    for (std::size_t c = a + 1; c < b; ++c)
      row[c] = row[a] + (row[b] - row[a]) * static_cast<double>(c - a) / static_cast<double>(b - a);
  }
  return true;
}

// Replaces one frame's boundary by its least-squares parabola over the finite
// columns (a line or a constant when too few columns are known).
bool fitSmooth(std::vector<double>& row) {
  // s[k] sums x^k for k = 0..4, and t sums y, x*y and x^2*y; together they are the entries of the
  // least-squares normal equations.
  double s[5] = {0, 0, 0, 0, 0}, t[3] = {0, 0, 0};
  int n = 0;
  const double mid = static_cast<double>(row.size()) / 2.0;
  for (std::size_t c = 0; c < row.size(); ++c) {
    if (!std::isfinite(row[c])) continue;
    // Columns are mapped around the centre to about [-1, 1], which keeps the fourth powers small.
    // max(mid, 1) avoids a zero divisor for a one-column row. With 5 columns, mid is 2.5, so
    // column 0 maps to -1 and column 4 to 0.6.
    const double x = (static_cast<double>(c) - mid) / std::max(mid, 1.0);
    double p = 1;
    for (int k = 0; k < 5; ++k, p *= x) s[k] += p;
    t[0] += row[c];
    t[1] += row[c] * x;
    t[2] += row[c] * x * x;
    ++n;
  }
  if (n == 0) return false;
  // The mean of the known values is the result when only one column is known, or when the system
  // below is near singular.
  double a = t[0] / s[0], b = 0, q = 0;
  if (n >= 3) {
    // Normal equations of y = a + b x + q x^2 by Cramer's rule.
    const double m[3][3] = {{s[0], s[1], s[2]}, {s[1], s[2], s[3]}, {s[2], s[3], s[4]}};
    const auto det3 = [](const double (&k)[3][3]) {
      return k[0][0] * (k[1][1] * k[2][2] - k[1][2] * k[2][1]) - k[0][1] * (k[1][0] * k[2][2] - k[1][2] * k[2][0]) +
             k[0][2] * (k[1][0] * k[2][1] - k[1][1] * k[2][0]);
    };
    const double d = det3(m);
    if (std::abs(d) > 1e-12) {
      double col[3][3][3];
      for (int j = 0; j < 3; ++j)
        for (int r = 0; r < 3; ++r)
          for (int c = 0; c < 3; ++c) col[j][r][c] = (c == j) ? t[r] : m[r][c];
      a = det3(col[0]) / d;
      b = det3(col[1]) / d;
      q = det3(col[2]) / d;
    }
  } else if (n == 2 && std::abs(s[0] * s[2] - s[1] * s[1]) > 1e-12) {
    b = (s[0] * t[1] - s[1] * t[0]) / (s[0] * s[2] - s[1] * s[1]);
    a = (t[0] - b * s[1]) / s[0];
  }
  // Every column is overwritten by the fit, finite ones included.
  for (std::size_t c = 0; c < row.size(); ++c) {
    const double x = (static_cast<double>(c) - mid) / std::max(mid, 1.0);
    row[c] = a + b * x + q * x * x;
  }
  return true;
}

// Moves every A-scan of a (frame, row, column) volume down by its offset.
NdArrayPtr shiftColumns(const NdArray& volume, const std::vector<int>& offset) {
  const std::int64_t frames = volume.dim(0), rows = volume.dim(1), columns = volume.dim(2);
  // Output cells whose source row falls outside the volume are never written, so they keep out's
  // initial contents.
  NdArray out(volume.dtype(), volume.shape());
  const std::size_t elem = dtypeSize(volume.dtype());
  const std::byte* src = volume.bytes();
  std::byte* dst = out.bytes();
  for (std::int64_t f = 0; f < frames; ++f) {
    const int* off = offset.data() + f * columns;
    for (std::int64_t r = 0; r < rows; ++r) {
      std::byte* outRow = dst + static_cast<std::size_t>((f * rows + r) * columns) * elem;
      for (std::int64_t c = 0; c < columns; ++c) {
        // Output row r takes input row r - offset, so an offset of 3 moves input row 10 to row 13.
        // offset must hold frames * columns entries, frame by frame.
        const std::int64_t from = r - off[c];
        if (from >= 0 && from < rows)
          std::memcpy(outRow + static_cast<std::size_t>(c) * elem,
                      src + static_cast<std::size_t>((f * rows + from) * columns + c) * elem, elem);
      }
    }
  }
  return std::make_shared<const NdArray>(std::move(out));
}

}  // namespace

FlattenResult DataProcessing::flatten_oct_octa(const NdArrayPtr& oct, const NdArrayPtr& octa,
                                               const FlattenOptions& options) {
  if (!oct && !octa) throw std::invalid_argument("flatten_oct_octa: no volume given");
  // Only the axis order as loaded is supported.
  if (options.permute != "auto" && options.permute != "0,1,2")
    throw std::invalid_argument("flatten_oct_octa: unsupported axis order '" + options.permute + "'");
  const bool fitting = options.method == "Fitting";
  if (!fitting && options.method != "RPE-BM")
    throw std::invalid_argument("flatten_oct_octa: unknown method '" + options.method + "'");
  const NdArray* ref = options.reference_curve;
  if (!ref || ref->ndim() != 2) throw std::invalid_argument("flatten_oct_octa: the reference boundary must be frames x columns");
  const NdArray& first = oct ? *oct : *octa;
  for (const NdArrayPtr& v : {oct, octa}) {
    if (!v) continue;
    // Each given volume must be frames x rows x columns matching the reference, and both volumes
    // must have the same number of rows.
    if (v->ndim() != 3 || v->dim(0) != ref->dim(0) || v->dim(2) != ref->dim(1) || v->dim(1) != first.dim(1))
      throw std::invalid_argument("flatten_oct_octa: volume " + shapeText(v->shape()) +
                                  " does not match the reference boundary " + shapeText(ref->shape()));
  }
  const std::int64_t frames = ref->dim(0), columns = ref->dim(1), rows = first.dim(1);

  // Target row per A-scan, then the baseline as their mean.
  std::vector<double> target(static_cast<std::size_t>(frames * columns));
  std::vector<bool> frameKnown(static_cast<std::size_t>(frames));
  double sum = 0;
  std::int64_t count = 0;
  for (std::int64_t f = 0; f < frames; ++f) {
    std::vector<double> row(static_cast<std::size_t>(columns));
    for (std::int64_t c = 0; c < columns; ++c) row[static_cast<std::size_t>(c)] = ref->at(f, c);
    // A frame with no finite boundary value is marked unknown. Its offsets stay 0, and it adds
    // nothing to the baseline.
    const bool known = fitting ? fitSmooth(row) : fillGaps(row);
    frameKnown[static_cast<std::size_t>(f)] = known;
    if (!known) continue;
    std::copy(row.begin(), row.end(), target.begin() + f * columns);
    for (double v : row) sum += v;
    count += columns;
  }
  if (count == 0) throw std::invalid_argument("flatten_oct_octa: the reference boundary holds no finite row");
  // The baseline is the mean target row, rounded and clamped into the volume. Targets 100 and 103
  // give 101.5, which rounds to 102 under the default rounding mode.
  const int baseline = static_cast<int>(std::clamp<double>(std::nearbyint(sum / static_cast<double>(count)), 0.0,
                                                           static_cast<double>(rows - 1)));

  std::vector<int> offsets(static_cast<std::size_t>(frames * columns), 0);
  for (std::int64_t f = 0; f < frames; ++f) {
    if (!frameKnown[static_cast<std::size_t>(f)]) continue;
    for (std::int64_t c = 0; c < columns; ++c) {
      // Baseline 102 and target 97.4 give a shift of 5, so the A-scan moves down 5 rows. The clamp
      // to ±rows keeps the int conversion bounded; a shift of that size empties the A-scan.
      const double shift = baseline - std::nearbyint(target[static_cast<std::size_t>(f * columns + c)]);
      offsets[static_cast<std::size_t>(f * columns + c)] =
          static_cast<int>(std::clamp<double>(shift, -static_cast<double>(rows), static_cast<double>(rows)));
    }
  }

  FlattenResult result;
  result.oct = oct ? shiftColumns(*oct, offsets) : nullptr;
  result.octa = octa ? shiftColumns(*octa, offsets) : nullptr;
  result.offset = NdArray::fromVector<std::int32_t>({frames, columns}, std::vector<std::int32_t>(offsets.begin(), offsets.end()));
  result.baseline = baseline;
  result.permute = {0, 1, 2};
  return result;
}

CurveDict DataProcessing::add_flatten_parameters_in_curve_dict(const CurveDict& curves, const NdArray& offset,
                                                               int baseline, const std::array<int, 3>& permute) {
  // The records are shared pointers, so writing through the const store changes them for every
  // holder. Every orientation gets the same offset and baseline, and null entries are skipped.
  for (const auto& [key, record] : curves) {
    if (!record) continue;
    record->flatten_offset = offset;
    record->flatten_baseline = baseline;
    record->flatten_permute = permute;
  }
  return curves;
}

}  // namespace varnel
