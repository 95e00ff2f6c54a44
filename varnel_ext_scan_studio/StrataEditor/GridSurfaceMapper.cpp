#include "varnel_ext_scan_studio/StrataEditor/GridSurfaceMapper.h"

#include <vtkCellArray.h>
#include <vtkFloatArray.h>
#include <vtkObjectFactory.h>
#include <vtkPointData.h>
#include <vtkPoints.h>
#include <vtkTypeInt32Array.h>
#include <vtkTypeInt64Array.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace scan_studio {

vtkStandardNewMacro(GridSurfaceMapper);

namespace {

// Every `stride`-th index of 0 .. n - 1, the last always among them.
std::vector<vtkIdType> sampled(vtkIdType n, int stride) {
  std::vector<vtkIdType> at;
  for (vtkIdType k = 0; k < n - 1; k += stride) at.push_back(k);
  at.push_back(n - 1);
  return at;
}

// Marks the grid squares `connectivity` holds a quad for (each quad's first
// corner names its square): the others are the full surface's gaps.
template <class IdArray>
void markQuads(IdArray* connectivity, vtkIdType columns, std::vector<char>& present) {
  const auto* id = connectivity->GetPointer(0);
  const vtkIdType n = connectivity->GetNumberOfValues();
  for (vtkIdType k = 0; k < n; k += 4) {
    const auto first = static_cast<vtkIdType>(id[k]);
    present[static_cast<std::size_t>(first / columns * (columns - 1) + first % columns)] = 1;
  }
}

// The coarse surface's quads, as point ranges [i0, i1] x [j0, j1] of the full
// grid: a block between sampled rows and columns is one quad when the full
// surface has every square in it; one with gaps is split in halves until its
// parts have none, down to single squares, which are kept or left out as the
// full surface has them. So the coarse surface covers exactly the squares
// the full one covers, and a gap is drawn where it is at every stride.
class CoarseQuads {
 public:
  CoarseQuads(vtkIdType rows, vtkIdType columns, const std::vector<char>* present)
      : columns_(columns), squaresAcross_(columns - 1) {
    if (!present) return;
    // Gap squares summed over every rectangle from the origin: a block's
    // count of gaps in four look-ups.
    gapsBefore_.assign(static_cast<std::size_t>(rows * columns), 0);
    for (vtkIdType i = 1; i < rows; ++i)
      for (vtkIdType j = 1; j < columns; ++j)
        gapsBefore_[at(i, j)] = gapsBefore_[at(i - 1, j)] + gapsBefore_[at(i, j - 1)] - gapsBefore_[at(i - 1, j - 1)] +
                                ((*present)[static_cast<std::size_t>((i - 1) * squaresAcross_ + j - 1)] ? 0 : 1);
  }
  // Calls quad(i0, j0, i1, j1) for each quad of the block.
  template <class Quad>
  void cover(vtkIdType i0, vtkIdType j0, vtkIdType i1, vtkIdType j1, Quad&& quad) const {
    if (gaps(i0, j0, i1, j1) == 0) {
      quad(i0, j0, i1, j1);
      return;
    }
    if (i1 - i0 == 1 && j1 - j0 == 1) return;
    const vtkIdType im = i1 - i0 > 1 ? (i0 + i1) / 2 : i1;
    const vtkIdType jm = j1 - j0 > 1 ? (j0 + j1) / 2 : j1;
    cover(i0, j0, im, jm, quad);
    if (jm < j1) cover(i0, jm, im, j1, quad);
    if (im < i1) cover(im, j0, i1, jm, quad);
    if (im < i1 && jm < j1) cover(im, jm, i1, j1, quad);
  }

 private:
  std::size_t at(vtkIdType i, vtkIdType j) const { return static_cast<std::size_t>(i * columns_ + j); }
  std::int32_t gaps(vtkIdType i0, vtkIdType j0, vtkIdType i1, vtkIdType j1) const {
    if (gapsBefore_.empty()) return 0;
    return gapsBefore_[at(i1, j1)] - gapsBefore_[at(i0, j1)] - gapsBefore_[at(i1, j0)] + gapsBefore_[at(i0, j0)];
  }
  vtkIdType columns_;
  vtkIdType squaresAcross_;
  std::vector<std::int32_t> gapsBefore_;  // empty: no gaps
};

}  // namespace

vtkIdType GridSurfaceMapper::fullTriangles() {
  vtkPolyData* input = GetInput();
  return input ? 2 * input->GetNumberOfPolys() : 0;
}

double GridSurfaceMapper::trianglesAt(int stride) {
  return static_cast<double>(fullTriangles()) / (static_cast<double>(stride) * stride);
}

bool GridSurfaceMapper::drawnAt(int stride) {
  vtkPolyData* input = GetInput();
  if (!input) return true;
  if (stride <= 1) return input == fullDrawnInput_ && input->GetMTime() == fullDrawnTime_;
  return input == coarseDrawnInput_ && input->GetMTime() == coarseDrawnTime_ && stride == coarseDrawnStride_;
}

void GridSurfaceMapper::markDrawn(vtkPolyData* input, int stride) {
  if (stride <= 1) {
    fullDrawnInput_ = input;
    fullDrawnTime_ = input ? input->GetMTime() : 0;
  } else {
    coarseDrawnInput_ = input;
    coarseDrawnTime_ = input->GetMTime();
    coarseDrawnStride_ = stride;
  }
}

bool GridSurfaceMapper::updateCoarse(vtkPolyData* input) {
  if (input == coarseInput_ && input->GetMTime() == coarseInputTime_ && stride_ == coarseStride_) return coarseUsable_;
  coarseInput_ = input;
  coarseInputTime_ = input->GetMTime();
  coarseStride_ = stride_;
  coarseUsable_ = false;

  vtkPoints* points = input->GetPoints();
  auto* xyz = points ? vtkFloatArray::SafeDownCast(points->GetData()) : nullptr;
  auto* scalars = vtkFloatArray::SafeDownCast(input->GetPointData()->GetScalars());
  vtkCellArray* polys = input->GetPolys();
  const vtkIdType count = input->GetNumberOfPoints();
  if (!xyz || !scalars || !polys || count < 4) return false;
  // The grid's shape from its last point, checked against the first row and column.
  const float* p = xyz->GetPointer(0);
  const vtkIdType columns = static_cast<vtkIdType>(std::lround(p[3 * (count - 1) + 1])) + 1;
  if (columns < 2 || count % columns != 0) return false;
  const vtkIdType rows = count / columns;
  if (rows < 2 || p[3 * (columns - 1) + 1] != static_cast<float>(columns - 1) || p[3 * columns] != 1.0F ||
      p[3 * (count - 1)] != static_cast<float>(rows - 1))
    return false;

  // A surface with every quad has no gaps: no need to look for them.
  const bool gaps = polys->GetNumberOfCells() != (rows - 1) * (columns - 1);
  std::vector<char> present;
  if (gaps) {
    present.assign(static_cast<std::size_t>((rows - 1) * (columns - 1)), 0);
    if (polys->IsStorage64Bit())
      markQuads(polys->GetConnectivityArray64(), columns, present);
    else
      markQuads(polys->GetConnectivityArray32(), columns, present);
  }
  const CoarseQuads blocks(rows, columns, gaps ? &present : nullptr);

  // The quads' corners, numbered in the order they are first met.
  std::vector<std::int32_t> number;
  if (gaps) number.assign(static_cast<std::size_t>(count), -1);
  std::vector<vtkIdType> from;  // the full grid's point of each coarse point
  const std::vector<vtkIdType> atRow = sampled(rows, stride_);
  const std::vector<vtkIdType> atColumn = sampled(columns, stride_);
  const auto coarseColumns = static_cast<vtkIdType>(atColumn.size());
  if (!gaps) {
    // The sampled grid itself, row by row.
    for (vtkIdType i : atRow)
      for (vtkIdType j : atColumn) from.push_back(i * columns + j);
  }
  const auto point = [&](vtkIdType i, vtkIdType j) {
    const vtkIdType k = i * columns + j;
    std::int32_t& n = number[static_cast<std::size_t>(k)];
    if (n < 0) {
      n = static_cast<std::int32_t>(from.size());
      from.push_back(k);
    }
    return n;
  };
  std::vector<std::int32_t> corners;
  for (std::size_t a = 0; a + 1 < atRow.size(); ++a) {
    for (std::size_t b = 0; b + 1 < atColumn.size(); ++b) {
      if (!gaps) {
        const auto c0 = static_cast<std::int32_t>(static_cast<vtkIdType>(a) * coarseColumns + static_cast<vtkIdType>(b));
        const std::int32_t c1 = c0 + static_cast<std::int32_t>(coarseColumns);
        corners.insert(corners.end(), {c0, c1, c1 + 1, c0 + 1});
        continue;
      }
      blocks.cover(atRow[a], atColumn[b], atRow[a + 1], atColumn[b + 1],
                   [&](vtkIdType i0, vtkIdType j0, vtkIdType i1, vtkIdType j1) {
                     corners.insert(corners.end(), {point(i0, j0), point(i1, j0), point(i1, j1), point(i0, j1)});
                   });
    }
  }

  const auto coarseCount = static_cast<vtkIdType>(from.size());
  vtkNew<vtkFloatArray> coarseXyz;
  coarseXyz->SetNumberOfComponents(3);
  coarseXyz->SetNumberOfTuples(coarseCount);
  vtkNew<vtkFloatArray> coarseScalars;
  coarseScalars->SetName(scalars->GetName());
  coarseScalars->SetNumberOfTuples(coarseCount);
  float* out = coarseXyz->GetPointer(0);
  float* s = coarseScalars->GetPointer(0);
  const float* in = scalars->GetPointer(0);
  for (vtkIdType k = 0; k < coarseCount; ++k) {
    const vtkIdType f = from[static_cast<std::size_t>(k)];
    out[3 * k] = p[3 * f];
    out[3 * k + 1] = p[3 * f + 1];
    out[3 * k + 2] = p[3 * f + 2];
    s[k] = in[f];
  }
  const auto quads = static_cast<vtkIdType>(corners.size() / 4);
  vtkNew<vtkTypeInt32Array> offsets;
  vtkNew<vtkTypeInt32Array> connectivity;
  offsets->SetNumberOfValues(quads + 1);
  for (vtkIdType q = 0; q <= quads; ++q) offsets->SetValue(q, static_cast<std::int32_t>(4 * q));
  connectivity->SetNumberOfValues(4 * quads);
  std::copy(corners.begin(), corners.end(), connectivity->GetPointer(0));
  vtkNew<vtkCellArray> coarsePolys;
  coarsePolys->SetData(offsets, connectivity);
  vtkNew<vtkPoints> coarsePoints;
  coarsePoints->SetData(coarseXyz);
  coarse_->Initialize();
  coarse_->SetPoints(coarsePoints);
  coarse_->SetPolys(coarsePolys);
  coarse_->GetPointData()->SetScalars(coarseScalars);
  coarseMapper_->SetInputData(coarse_);
  coarseUsable_ = true;
  return true;
}

vtkPolyData* GridSurfaceMapper::drawnSurface() {
  vtkPolyData* input = GetInput();
  return stride_ > 1 && input && updateCoarse(input) ? coarse_.Get() : input;
}

void GridSurfaceMapper::prepare() {
  if (vtkPolyData* input = GetInput(); stride_ > 1 && input) updateCoarse(input);
}

void GridSurfaceMapper::RenderPiece(vtkRenderer* renderer, vtkActor* actor) {
  vtkPolyData* input = GetInput();
  const auto start = std::chrono::steady_clock::now();
  const int stride = drawnSurface() != input ? stride_ : 1;
  lastDrawn_ = Drawn{stride, trianglesAt(stride), !drawnAt(stride), 0.0};
  drawPiece(renderer, actor, stride);
  markDrawn(input, stride);
  lastDrawn_.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void GridSurfaceMapper::drawPiece(vtkRenderer* renderer, vtkActor* actor, int stride) {
  if (stride > 1) {
    // The colouring is this mapper's; setters with unchanged values leave the
    // coarse mapper's buffers as they are.
    coarseMapper_->SetScalarVisibility(GetScalarVisibility());
    coarseMapper_->SetLookupTable(GetLookupTable());
    coarseMapper_->SetScalarRange(GetScalarRange());
    coarseMapper_->SetUseLookupTableScalarRange(GetUseLookupTableScalarRange());
    coarseMapper_->SetColorMode(GetColorMode());
    coarseMapper_->SetScalarMode(GetScalarMode());
    coarseMapper_->SetInterpolateScalarsBeforeMapping(GetInterpolateScalarsBeforeMapping());
    coarseMapper_->RenderPiece(renderer, actor);
    return;
  }
  Superclass::RenderPiece(renderer, actor);
}

void GridSurfaceMapper::ReleaseGraphicsResources(vtkWindow* window) {
  fullDrawnInput_ = coarseDrawnInput_ = nullptr;
  coarseMapper_->ReleaseGraphicsResources(window);
  Superclass::ReleaseGraphicsResources(window);
}

}  // namespace scan_studio
