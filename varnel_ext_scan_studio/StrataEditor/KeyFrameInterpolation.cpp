/*
 * Records which curve cells were edited by hand per layer, and refills the curve between an edited
 * frame and the nearest marked frames on each side. interpolateKeyFrames first marks the edit,
 * then calls nearestKeys once downward and once upward to find each column's closest marked frame
 * within step. fillStretch then rewrites the frames strictly between on a straight line in
 * displayed rows. get_closest_within does the same lower/upper search over a plain list of frame
 * numbers.
 */
#include "varnel_ext_scan_studio/StrataEditor/KeyFrameInterpolation.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "varnel_ext_scan_studio/StrataEditor/BoundaryEdit.h"

namespace scan_studio {

KeyMarks zeroKeyMarks(const varnel::CurveRecord& record) {
  KeyMarks marks;
  // insert_or_assign gives every curve key exactly one marks array, shaped like that curve.
  for (const auto& [key, curve] : record.curves) marks.insert_or_assign(key, varnel::NdArray(varnel::DType::UInt8, curve.shape()));
  return marks;
}

// For arr {2, 5, 9, 12}, v = 7, d = 3: 2 and 12 are farther than 3 away, 5 is the nearest below
// and 9 the nearest above, so the result is [5, 7, 9].
std::vector<std::int64_t> get_closest_within(std::span<const std::int64_t> arr, std::int64_t v, std::int64_t d) {
  std::optional<std::int64_t> lower, upper;
  for (std::int64_t c : arr) {
    if (std::abs(c - v) > d) continue;
    if (c < v && (!lower || c > *lower)) lower = c;
    if (c > v && (!upper || c < *upper)) upper = c;
  }
  std::vector<std::int64_t> result;
  if (lower) result.push_back(*lower);
  result.push_back(v);
  if (upper) result.push_back(*upper);
  return result;
}

namespace {

// Per column, the nearest marked frame in the direction `dir` (-1 or +1)
// from `frame`, at most `step` away; -1 where there is none. Rows are walked
// outward, each scanned along its columns, so the marks are read in memory order.
std::vector<std::int64_t> nearestKeys(const varnel::NdArray& marks, std::int64_t frame, std::int64_t step, int dir) {
  const std::int64_t frames = marks.dim(0), columns = marks.dim(1);
  std::vector<std::int64_t> nearest(static_cast<std::size_t>(columns), -1);
  const std::uint8_t* m = marks.data<std::uint8_t>();
  // open counts the columns still without a key, so the walk stops as soon as every column has one
  // instead of scanning all step rows.
  std::int64_t open = columns;
  for (std::int64_t k = 1; k <= step && open > 0; ++k) {
    const std::int64_t f = frame + dir * k;
    // Stepping past the first or last frame ends the search; columns not yet found keep -1.
    if (f < 0 || f >= frames) break;
    const std::uint8_t* row = m + f * columns;
    for (std::int64_t c = 0; c < columns; ++c)
      if (row[c] && nearest[static_cast<std::size_t>(c)] < 0) {
        nearest[static_cast<std::size_t>(c)] = f;
        --open;
      }
  }
  return nearest;
}

// Refills frames a+1 .. b-1 of column c on the chord between the displayed
// end values; a non-finite end leaves the stretch alone. True when a stored value changed.
bool fillStretch(float* curves, std::int64_t columns, const DisplayShift& shift, std::int64_t a, std::int64_t b,
                 std::int64_t c) {
  const double va = curves[a * columns + c], vb = curves[b * columns + c];
  if (!std::isfinite(va) || !std::isfinite(vb)) return false;
  // For a = 0, b = 4, displayed ends 10 and 18: at f = 1, t = 0.25 gives 12, and the stored value
  // becomes 12 minus that frame's shift.
  const double da = va + shift.at(a, c), db = vb + shift.at(b, c);
  const double g = static_cast<double>(b - a);
  bool changed = false;
  for (std::int64_t f = a + 1; f < b; ++f) {
    const double t = static_cast<double>(f - a) / g;
    // The results of storeValue are or-ed, so any one cell it reports as changed makes the stretch
    // count as changed.
    changed |= storeValue(curves[f * columns + c], static_cast<float>((1.0 - t) * da + t * db - shift.at(f, c)));
  }
  return changed;
}

}  // namespace

bool interpolateKeyFrames(varnel::CurveRecord& record, KeyMarks& marks, const InterpRange& range, std::int64_t step,
                          bool flattened, bool* changed) {
  varnel::NdArray* layer = record.curve(range.key);
  // The request is validated on the plain lookup, so a rejected request returns false before
  // editableLayer is reached.
  if (!layer || layer->ndim() != 2 || range.frame < 0 || range.frame >= layer->dim(0)) return false;
  varnel::NdArray& curve = editableLayer(record, range.key);
  const std::int64_t frames = curve.dim(0), columns = curve.dim(1);
  const DisplayShift shift(record, flattened, frames, columns);

  auto found = marks.find(range.key);
  // Marks with the wrong shape or dtype are replaced rather than indexed, since nearestKeys reads
  // them with the curve's frame and column counts.
  if (found == marks.end() || found->second.shape() != curve.shape() || found->second.dtype() != varnel::DType::UInt8)
    found = marks.insert_or_assign(range.key, varnel::NdArray(varnel::DType::UInt8, curve.shape())).first;
  varnel::NdArray& layerMarks = found->second;

  // Columns are clamped to the layer. With 100 columns, [-5, 120) marks 0..99, and first >= end
  // marks nothing but still runs the fill.
  const std::int64_t first = std::clamp<std::int64_t>(range.first, 0, columns);
  const std::int64_t end = std::clamp<std::int64_t>(range.end, 0, columns);
  std::uint8_t* editedRow = layerMarks.data<std::uint8_t>() + range.frame * columns;
  if (first < end) std::fill(editedRow + first, editedRow + end, std::uint8_t{1});

  // nearestKeys starts one frame away, so the marks just set on range.frame never count as its own
  // neighbours.
  const std::vector<std::int64_t> below = nearestKeys(layerMarks, range.frame, step, -1);
  const std::vector<std::int64_t> above = nearestKeys(layerMarks, range.frame, step, +1);
  float* values = curve.data<float>();
  bool filled = false;
  // Every column is refilled, not only the edited ones. A column with keys within step on either
  // side is redrawn even when this edit left it alone.
  for (std::int64_t c = 0; c < columns; ++c) {
    const std::int64_t lower = below[static_cast<std::size_t>(c)], upper = above[static_cast<std::size_t>(c)];
    // range.frame is the shared end of both stretches, so its value stays fixed while the frames
    // on each side are rewritten toward it.
    if (lower >= 0) filled |= fillStretch(values, columns, shift, lower, range.frame, c);
    if (upper >= 0) filled |= fillStretch(values, columns, shift, range.frame, upper, c);
  }
  // changed is written only on success; when false is returned it keeps whatever the caller
  // stored.
  if (changed) *changed = filled;
  return true;
}

}  // namespace scan_studio
