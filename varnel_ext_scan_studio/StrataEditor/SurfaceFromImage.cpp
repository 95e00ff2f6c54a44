/*
 * Turns a 2-D image into a VTK height-field surface in two stages. surfaceArrays converts the
 * values to floats and finds their finite range and gaps, then builds points, normalised scalars,
 * bounds and quad ids in plain buffers. putSurfaceArrays then wraps those buffers as VTK arrays on
 * the poly data. quadsOf reads the quads a surface already holds, so surfaceArrays can keep them
 * and build no id arrays when the grid shape and the gap pattern are unchanged.
 * createSurfaceFromImage fills a new surface, while refillSurfaceFromImage refills an existing one
 * and passes in its held quads.
 */
#include "varnel_ext_scan_studio/StrataEditor/SurfaceFromImage.h"

#include <vtkCellArray.h>
#include <vtkFloatArray.h>
#include <vtkNew.h>
#include <vtkPointData.h>
#include <vtkPoints.h>
#include <vtkPolyData.h>
#include <vtkTypeInt32Array.h>
#include <vtkTypeInt64Array.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "host/core/DTypeVisit.h"
#include "host/core/NdArray.h"

namespace scan_studio {

namespace {

// The image's elements as 32-bit floats, row-major: float32 images are read
// in place, others converted into `storage`.
const float* floatValues(const varnel::NdArray& image, std::vector<float>& storage) {
  // Float32 images are not copied: `storage` stays empty and the image's own memory is returned,
  // so the pointer is usable only while the image lives.
  if (image.dtype() == varnel::DType::Float32) return image.data<float>();
  storage.resize(static_cast<std::size_t>(image.size()));
  // visitDType picks T from the runtime dtype, and each element is cast to float one by one, so
  // wider types are rounded.
  varnel::visitDType(image.dtype(), [&](auto tag) {
    using T = decltype(tag);
    const T* in = image.data<T>();
    std::transform(in, in + image.size(), storage.begin(), [](T v) { return static_cast<float>(v); });
  });
  return storage.data();
}

// The quads of a rows x columns grid, in row-major order of their first
// corner, leaving out those with a non-finite corner (only looked for when
// `gaps`), into arrays of room for every square.
template <class Id>
std::int64_t gridQuads(const float* values, std::int64_t rows, std::int64_t columns, bool gaps,
                       PlainBuffer<Id>& offsets, PlainBuffer<Id>& corners) {
  // A grid with a side of 0 or 1 has no squares; e.g. 3 x 4 gives 2 * 3 = 6 squares, so 7 offsets
  // and 24 corner ids are allocated, more than used when gaps drop some.
  const std::int64_t squares = rows > 0 && columns > 0 ? (rows - 1) * (columns - 1) : 0;
  offsets = plainBuffer<Id>(squares + 1);
  corners = plainBuffer<Id>(4 * squares);
  Id* offset = offsets.get();
  Id* corner = corners.get();
  std::int64_t quads = 0;
  // offset[q] is where quad q's corners start; after each kept quad the next start is written, so
  // offset[quads] ends as 4 * quads.
  offset[0] = 0;
  for (std::int64_t i = 0; i + 1 < rows; ++i) {
    for (std::int64_t j = 0; j + 1 < columns; ++j) {
      // a is the top-left point and b the one below it; for 4 columns, i = 1 and j = 2 give a = 6,
      // b = 10 and corners 6, 10, 11, 7.
      const std::int64_t a = i * columns + j;
      const std::int64_t b = a + columns;
      if (gaps && !(std::isfinite(values[a]) && std::isfinite(values[b]) && std::isfinite(values[b + 1]) &&
                    std::isfinite(values[a + 1])))
        continue;
      corner[0] = static_cast<Id>(a);
      corner[1] = static_cast<Id>(b);
      corner[2] = static_cast<Id>(b + 1);
      corner[3] = static_cast<Id>(a + 1);
      corner += 4;
      ++quads;
      offset[quads] = static_cast<Id>(4 * quads);
    }
  }
  return quads;
}

struct FiniteRange {
  float low = std::numeric_limits<float>::infinity();
  float high = -std::numeric_limits<float>::infinity();  // below low when no value is finite
  bool gaps = false;                                     // some value is not finite
};

// Range of the finite values, in independent lanes so the compiler can
// vectorise the scan (a plain min/max loop is serial).
FiniteRange finiteRange(const float* values, std::int64_t count) {
  constexpr int kLanes = 16;
  std::array<float, kLanes> low, high;
  std::array<int, kLanes> gaps{};
  low.fill(std::numeric_limits<float>::infinity());
  high.fill(-std::numeric_limits<float>::infinity());
  std::int64_t k = 0;
  for (; k + kLanes <= count; k += kLanes) {
    for (int l = 0; l < kLanes; ++l) {
      const float v = values[k + l];
      // The test fabs(v) <= max is false for infinities and NaN, so it matches isfinite; the
      // selects below keep every lane independent of the others.
      const bool finite = std::fabs(v) <= std::numeric_limits<float>::max();
      low[l] = finite && v < low[l] ? v : low[l];
      high[l] = finite && v > high[l] ? v : high[l];
      gaps[l] |= !finite;
    }
  }
  FiniteRange range;
  // The tail of fewer than 16 values goes through plain checks straight into the result.
  for (; k < count; ++k) {
    const float v = values[k];
    if (std::isfinite(v)) {
      range.low = std::min(range.low, v);
      range.high = std::max(range.high, v);
    } else {
      range.gaps = true;
    }
  }
  // Lanes that saw no finite value still hold +inf and -inf, so all-gap input leaves low above
  // high, which callers read as no finite value.
  for (int l = 0; l < kLanes; ++l) {
    range.low = std::min(range.low, low[l]);
    range.high = std::max(range.high, high[l]);
    range.gaps = range.gaps || gaps[l];
  }
  return range;
}

// Whether the held quads are exactly those gridQuads would make for these
// values: one pass over the squares, reading the held first corners only.
template <class Id>
bool sameQuads(const SurfaceQuads& held, const float* values, std::int64_t rows, std::int64_t columns) {
  // The ids are read at the width the surface's cell array stores them in, chosen by the caller
  // from held.ids64.
  const auto* corner = static_cast<const Id*>(held.corners);
  const auto* offset = static_cast<const Id*>(held.offsets);
  std::int64_t cell = 0;
  for (std::int64_t i = 0; i + 1 < rows; ++i) {
    for (std::int64_t j = 0; j + 1 < columns; ++j) {
      const std::int64_t a = i * columns + j;
      const std::int64_t b = a + columns;
      if (!(std::isfinite(values[a]) && std::isfinite(values[b]) && std::isfinite(values[b + 1]) &&
            std::isfinite(values[a + 1])))
        continue;
      // Each square with four finite corners must match the next held cell, with offset 4 * cell
      // and first corner a; the other three corners are not compared. Running past the held count
      // or any mismatch means the quads differ.
      if (cell == held.cells || offset[cell] != 4 * cell || corner[4 * cell] != a) return false;
      ++cell;
    }
  }
  // Fewer expected quads than held ones also counts as different.
  return cell == held.cells;
}

}  // namespace

SurfaceQuads quadsOf(vtkPolyData* surface, std::int64_t rows, std::int64_t columns) {
  SurfaceQuads held;
  vtkPoints* points = surface->GetPoints();
  vtkCellArray* polys = surface->GetPolys();
  // A surface whose points are not floats, not rows * columns in number, or whose cells are not
  // all four ids, is returned with grid = false, so its quads are never kept.
  if (!points || points->GetDataType() != VTK_FLOAT || points->GetNumberOfPoints() != rows * columns || !polys ||
      polys->GetNumberOfConnectivityIds() != 4 * polys->GetNumberOfCells())
    return held;
  if (rows * columns > 0) {
    double last[3];
    points->GetPoint(rows * columns - 1, last);
    // The grid check is cheap: only the last point's x and y are compared with (rows - 1, columns
    // - 1).
    if (last[0] != static_cast<double>(rows - 1) || last[1] != static_cast<double>(columns - 1)) return held;
  }
  held.grid = true;
  held.rows = rows;
  held.columns = columns;
  held.cells = polys->GetNumberOfCells();
  // The raw id pointers point into the surface's current cell array, so they are read by
  // surfaceArrays before putSurfaceArrays can replace it.
  held.ids64 = polys->IsStorage64Bit();
  if (held.ids64) {
    held.offsets = polys->GetOffsetsArray64()->GetPointer(0);
    held.corners = polys->GetConnectivityArray64()->GetPointer(0);
  } else {
    held.offsets = polys->GetOffsetsArray32()->GetPointer(0);
    held.corners = polys->GetConnectivityArray32()->GetPointer(0);
  }
  return held;
}

SurfaceArrays surfaceArrays(const varnel::NdArray& image, const SurfaceQuads& held) {
  if (image.ndim() != 2)
    throw std::invalid_argument("a surface needs a 2-D image, not one of shape " + varnel::shapeText(image.shape()));
  const std::int64_t rows = image.dim(0);
  const std::int64_t columns = image.dim(1);
  const std::int64_t count = rows * columns;
  std::vector<float> converted;
  const float* values = floatValues(image, converted);

  const FiniteRange range = finiteRange(values, count);
  const float low = range.low;
  const float high = range.high;
  const bool gaps = range.gaps;
  // With no finite value, or no values at all, low stays +inf above high, so gaps sit at height 0
  // and every scalar is 0.
  const bool anyFinite = low <= high;
  const float gapHeight = anyFinite ? low : 0.0f;
  // The 1e-06 keeps the divisor non-zero for a flat image; e.g. low 2 and high 12 give scale = 1 /
  // 10.000001, so a value of 7 gets a scalar of about 0.5.
  const double scale = anyFinite ? 1.0 / (static_cast<double>(high) - low + 1e-06) : 0.0;

  SurfaceArrays arrays;
  arrays.points = count;
  arrays.xyz = plainBuffer<float>(3 * count);
  arrays.scalars = plainBuffer<float>(count);
  float* xyz = arrays.xyz.get();
  float* s = arrays.scalars.get();
  for (std::int64_t i = 0, k = 0; i < rows; ++i) {
    for (std::int64_t j = 0; j < columns; ++j, ++k) {
      const float v = values[k];
      const bool finite = std::isfinite(v);
      xyz[3 * k] = static_cast<float>(i);
      xyz[3 * k + 1] = static_cast<float>(j);
      xyz[3 * k + 2] = finite ? v : gapHeight;
      s[k] = finite ? static_cast<float>((static_cast<double>(v) - low) * scale) : 0.0f;
    }
  }

  // Without gaps every point is a quad's corner; with them, only those of
  // squares with four finite corners.
  if (rows >= 2 && columns >= 2 && !gaps) {
    // Without gaps, the bounds are the whole grid in x and y and the finite range in z.
    arrays.bounds = {0.0, static_cast<double>(rows - 1), 0.0, static_cast<double>(columns - 1), low, high};
  } else if (rows >= 2 && columns >= 2) {
    // b starts as {1, -1, ...}, and min above max marks it unset, so the first kept square sets
    // every slot and later ones widen them; with no square kept it stays unset.
    std::array<double, 6>& b = arrays.bounds;
    for (std::int64_t i = 0; i + 1 < rows; ++i) {
      for (std::int64_t j = 0; j + 1 < columns; ++j) {
        const std::int64_t a = i * columns + j;
        const float corners[4] = {values[a], values[a + columns], values[a + columns + 1], values[a + 1]};
        if (!(std::isfinite(corners[0]) && std::isfinite(corners[1]) && std::isfinite(corners[2]) &&
              std::isfinite(corners[3])))
          continue;
        const bool first = b[0] > b[1];
        b[0] = first ? static_cast<double>(i) : std::min(b[0], static_cast<double>(i));
        b[1] = first ? static_cast<double>(i + 1) : std::max(b[1], static_cast<double>(i + 1));
        b[2] = first ? static_cast<double>(j) : std::min(b[2], static_cast<double>(j));
        b[3] = first ? static_cast<double>(j + 1) : std::max(b[3], static_cast<double>(j + 1));
        const auto [lowest, highest] = std::minmax({corners[0], corners[1], corners[2], corners[3]});
        b[4] = first ? lowest : std::min(b[4], static_cast<double>(lowest));
        b[5] = first ? highest : std::max(b[5], static_cast<double>(highest));
      }
    }
  }

  // The same grid as the surface held: its quads stay when the gaps did not move.
  const std::int64_t fullQuads = count > 0 ? (rows - 1) * (columns - 1) : 0;
  // A held surface of another shape, or one that is not a grid, never keeps its quads.
  if (held.grid && held.rows == rows && held.columns == columns) {
    // Without gaps, the held quads are kept if their count is the full (rows - 1) * (columns - 1)
    // and, when there are any, their ids exist.
    if (!gaps)
      arrays.keepQuads = held.cells == fullQuads && (held.cells == 0 || held.corners);
    else
      arrays.keepQuads = held.ids64 ? sameQuads<vtkTypeInt64>(held, values, rows, columns)
                                    : sameQuads<std::int32_t>(held, values, rows, columns);
  }
  if (arrays.keepQuads) return arrays;
  // 32-bit ids are used when every point index below count fits in them, else 64-bit ones.
  if (count <= std::numeric_limits<std::int32_t>::max())
    arrays.quads = gridQuads(values, rows, columns, gaps, arrays.offsets32, arrays.corners32);
  else
    arrays.quads = gridQuads(values, rows, columns, gaps, arrays.offsets64, arrays.corners64);
  return arrays;
}

void putSurfaceArrays(vtkPolyData* surface, SurfaceArrays arrays) {
  vtkNew<vtkPoints> points;
  // Points are replaced on every call, since their heights carry the new values; adoptBuffer takes
  // the moved buffers into VTK arrays.
  points->SetData(adoptBuffer<vtkFloatArray>(std::move(arrays.xyz), 3 * arrays.points, 3));
  surface->SetPoints(points);
  // With keepQuads set, the surface's existing cell array is left in place.
  if (!arrays.keepQuads) {
    auto polys = vtkSmartPointer<vtkCellArray>::New();
    if (arrays.offsets32)
      polys->SetData(adoptBuffer<vtkTypeInt32Array>(std::move(arrays.offsets32), arrays.quads + 1),
                     adoptBuffer<vtkTypeInt32Array>(std::move(arrays.corners32), 4 * arrays.quads));
    else
      polys->SetData(adoptBuffer<vtkTypeInt64Array>(std::move(arrays.offsets64), arrays.quads + 1),
                     adoptBuffer<vtkTypeInt64Array>(std::move(arrays.corners64), 4 * arrays.quads));
    surface->SetPolys(polys);
  }
  vtkSmartPointer<vtkFloatArray> scalars = adoptBuffer<vtkFloatArray>(std::move(arrays.scalars), arrays.points);
  scalars->SetName("Intensity");
  surface->GetPointData()->SetScalars(scalars);
  // Marks the poly data as changed, so VTK pipelines that read it execute again.
  surface->Modified();
}

vtkSmartPointer<vtkPolyData> createSurfaceFromImage(const varnel::NdArray& image) {
  auto surface = vtkSmartPointer<vtkPolyData>::New();
  putSurfaceArrays(surface, surfaceArrays(image));
  return surface;
}

void refillSurfaceFromImage(vtkPolyData* surface, const varnel::NdArray& image) {
  // A non-2-D image gives a 0 x 0 shape here, and surfaceArrays then throws for it.
  const std::int64_t rows = image.ndim() == 2 ? image.dim(0) : 0;
  const std::int64_t columns = image.ndim() == 2 ? image.dim(1) : 0;
  putSurfaceArrays(surface, surfaceArrays(image, quadsOf(surface, rows, columns)));
}

}  // namespace scan_studio
