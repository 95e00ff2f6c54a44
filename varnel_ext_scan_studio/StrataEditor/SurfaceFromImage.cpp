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
  if (image.dtype() == varnel::DType::Float32) return image.data<float>();
  storage.resize(static_cast<std::size_t>(image.size()));
  varnel::visitDType(image.dtype(), [&](auto tag) {
    using T = decltype(tag);
    const T* in = image.data<T>();
    std::transform(in, in + image.size(), storage.begin(), [](T v) { return static_cast<float>(v); });
  });
  return storage.data();
}

// The quads of a rows x columns grid, in row-major order of their first
// corner, leaving out those with a non-finite corner (only looked for when
// `gaps`). Ids of 32 bits while the points allow it: half the memory to fill
// and to hand to the graphics card.
template <class IdArray>
vtkSmartPointer<vtkCellArray> gridQuads(const float* values, std::int64_t rows, std::int64_t columns, bool gaps) {
  using Id = typename IdArray::ValueType;
  const std::int64_t squares = rows > 0 && columns > 0 ? (rows - 1) * (columns - 1) : 0;
  vtkNew<IdArray> offsets;
  vtkNew<IdArray> connectivity;
  offsets->SetNumberOfValues(squares + 1);
  connectivity->SetNumberOfValues(4 * squares);
  Id* offset = offsets->GetPointer(0);
  Id* corner = connectivity->GetPointer(0);
  std::int64_t quads = 0;
  offset[0] = 0;
  for (std::int64_t i = 0; i + 1 < rows; ++i) {
    for (std::int64_t j = 0; j + 1 < columns; ++j) {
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
  if (quads < squares) {
    offsets->Resize(quads + 1);
    connectivity->Resize(4 * quads);
  }
  auto polys = vtkSmartPointer<vtkCellArray>::New();
  polys->SetData(offsets, connectivity);
  return polys;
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
      const bool finite = std::fabs(v) <= std::numeric_limits<float>::max();
      low[l] = finite && v < low[l] ? v : low[l];
      high[l] = finite && v > high[l] ? v : high[l];
      gaps[l] |= !finite;
    }
  }
  FiniteRange range;
  for (; k < count; ++k) {
    const float v = values[k];
    if (std::isfinite(v)) {
      range.low = std::min(range.low, v);
      range.high = std::max(range.high, v);
    } else {
      range.gaps = true;
    }
  }
  for (int l = 0; l < kLanes; ++l) {
    range.low = std::min(range.low, low[l]);
    range.high = std::max(range.high, high[l]);
    range.gaps = range.gaps || gaps[l];
  }
  return range;
}

// Whether `polys` are exactly the quads gridQuads would make for these values:
// one pass over the squares, reading the existing first corners only.
template <class IdArray>
bool sameQuads(vtkCellArray* polys, IdArray* offsets, IdArray* connectivity, const float* values, std::int64_t rows,
               std::int64_t columns) {
  const std::int64_t cells = polys->GetNumberOfCells();
  const auto* corner = connectivity->GetPointer(0);
  const auto* offset = offsets->GetPointer(0);
  std::int64_t cell = 0;
  for (std::int64_t i = 0; i + 1 < rows; ++i) {
    for (std::int64_t j = 0; j + 1 < columns; ++j) {
      const std::int64_t a = i * columns + j;
      const std::int64_t b = a + columns;
      if (!(std::isfinite(values[a]) && std::isfinite(values[b]) && std::isfinite(values[b + 1]) &&
            std::isfinite(values[a + 1])))
        continue;
      if (cell == cells || offset[cell] != 4 * cell || corner[4 * cell] != a) return false;
      ++cell;
    }
  }
  return cell == cells;
}

bool sameQuads(vtkCellArray* polys, const float* values, std::int64_t rows, std::int64_t columns) {
  if (!polys || polys->GetNumberOfConnectivityIds() != 4 * polys->GetNumberOfCells()) return false;
  if (polys->IsStorage64Bit())
    return sameQuads(polys, polys->GetOffsetsArray64(), polys->GetConnectivityArray64(), values, rows, columns);
  return sameQuads(polys, polys->GetOffsetsArray32(), polys->GetConnectivityArray32(), values, rows, columns);
}

// Whether the surface's points already form a rows x columns grid.
bool hasGrid(vtkPolyData* surface, std::int64_t rows, std::int64_t columns) {
  vtkPoints* points = surface->GetPoints();
  if (!points || points->GetDataType() != VTK_FLOAT || points->GetNumberOfPoints() != rows * columns) return false;
  if (rows * columns == 0) return true;
  double last[3];
  points->GetPoint(rows * columns - 1, last);
  return last[0] == static_cast<double>(rows - 1) && last[1] == static_cast<double>(columns - 1);
}

}  // namespace

vtkSmartPointer<vtkPolyData> createSurfaceFromImage(const varnel::NdArray& image) {
  auto surface = vtkSmartPointer<vtkPolyData>::New();
  refillSurfaceFromImage(surface, image);
  return surface;
}

void refillSurfaceFromImage(vtkPolyData* surface, const varnel::NdArray& image) {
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
  const bool anyFinite = low <= high;
  const float gapHeight = anyFinite ? low : 0.0f;
  const double scale = anyFinite ? 1.0 / (static_cast<double>(high) - low + 1e-06) : 0.0;

  // Same grid as before: only the heights change, and the quads only when
  // the gaps moved.
  const bool sameGrid = hasGrid(surface, rows, columns);
  const std::int64_t fullQuads = count > 0 ? (rows - 1) * (columns - 1) : 0;
  const bool keepQuads = sameGrid && surface->GetPolys() &&
                         (gaps ? sameQuads(surface->GetPolys(), values, rows, columns)
                               : surface->GetNumberOfPolys() == fullQuads);

  vtkSmartPointer<vtkFloatArray> coordinates =
      sameGrid ? vtkFloatArray::SafeDownCast(surface->GetPoints()->GetData()) : nullptr;
  if (!coordinates) {
    coordinates = vtkSmartPointer<vtkFloatArray>::New();
    coordinates->SetNumberOfComponents(3);
    coordinates->SetNumberOfTuples(count);
  }
  vtkSmartPointer<vtkFloatArray> scalars = vtkFloatArray::SafeDownCast(surface->GetPointData()->GetScalars());
  if (!scalars || scalars->GetNumberOfComponents() != 1 || scalars->GetNumberOfTuples() != count) {
    scalars = vtkSmartPointer<vtkFloatArray>::New();
    scalars->SetNumberOfTuples(count);
  }
  scalars->SetName("Intensity");

  float* xyz = coordinates->GetPointer(0);
  float* s = scalars->GetPointer(0);
  for (std::int64_t i = 0, k = 0; i < rows; ++i) {
    for (std::int64_t j = 0; j < columns; ++j, ++k) {
      const float v = values[k];
      const bool finite = std::isfinite(v);
      if (!sameGrid) {
        xyz[3 * k] = static_cast<float>(i);
        xyz[3 * k + 1] = static_cast<float>(j);
      }
      xyz[3 * k + 2] = finite ? v : gapHeight;
      s[k] = finite ? static_cast<float>((static_cast<double>(v) - low) * scale) : 0.0f;
    }
  }
  coordinates->Modified();
  scalars->Modified();

  if (sameGrid) {
    surface->GetPoints()->Modified();
  } else {
    vtkNew<vtkPoints> points;
    points->SetData(coordinates);
    surface->SetPoints(points);
  }
  if (!keepQuads) {
    surface->SetPolys(count <= std::numeric_limits<std::int32_t>::max()
                          ? gridQuads<vtkTypeInt32Array>(values, rows, columns, gaps)
                          : gridQuads<vtkTypeInt64Array>(values, rows, columns, gaps));
  }
  surface->GetPointData()->SetScalars(scalars);
  surface->Modified();
}

}  // namespace scan_studio
