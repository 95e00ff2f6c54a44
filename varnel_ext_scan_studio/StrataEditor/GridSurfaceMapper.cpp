#include "varnel_ext_scan_studio/StrataEditor/GridSurfaceMapper.h"

#include <vtkCellArray.h>
#include <vtkFloatArray.h>
#include <vtkObjectFactory.h>
#include <vtkPointData.h>
#include <vtkPoints.h>
#include <vtkTypeInt32Array.h>
#include <vtkTypeInt64Array.h>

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

// Marks the points some cell of `polys` uses: points no quad touches are gaps.
template <class IdArray>
void markUsed(IdArray* connectivity, std::vector<char>& used) {
  const auto* id = connectivity->GetPointer(0);
  const vtkIdType n = connectivity->GetNumberOfValues();
  for (vtkIdType k = 0; k < n; ++k) used[static_cast<std::size_t>(id[k])] = 1;
}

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
  std::vector<char> used(static_cast<std::size_t>(count), gaps ? 0 : 1);
  if (gaps && polys->IsStorage64Bit())
    markUsed(polys->GetConnectivityArray64(), used);
  else if (gaps)
    markUsed(polys->GetConnectivityArray32(), used);

  const std::vector<vtkIdType> atRow = sampled(rows, stride_);
  const std::vector<vtkIdType> atColumn = sampled(columns, stride_);
  const auto coarseRows = static_cast<vtkIdType>(atRow.size());
  const auto coarseColumns = static_cast<vtkIdType>(atColumn.size());
  vtkNew<vtkFloatArray> coarseXyz;
  coarseXyz->SetNumberOfComponents(3);
  coarseXyz->SetNumberOfTuples(coarseRows * coarseColumns);
  vtkNew<vtkFloatArray> coarseScalars;
  coarseScalars->SetName(scalars->GetName());
  coarseScalars->SetNumberOfTuples(coarseRows * coarseColumns);
  float* out = coarseXyz->GetPointer(0);
  float* s = coarseScalars->GetPointer(0);
  const float* in = scalars->GetPointer(0);
  std::vector<char> coarseUsed(static_cast<std::size_t>(coarseRows * coarseColumns));
  for (vtkIdType a = 0, k = 0; a < coarseRows; ++a) {
    for (vtkIdType b = 0; b < coarseColumns; ++b, ++k) {
      const vtkIdType from = atRow[static_cast<std::size_t>(a)] * columns + atColumn[static_cast<std::size_t>(b)];
      out[3 * k] = p[3 * from];
      out[3 * k + 1] = p[3 * from + 1];
      out[3 * k + 2] = p[3 * from + 2];
      s[k] = in[from];
      coarseUsed[static_cast<std::size_t>(k)] = used[static_cast<std::size_t>(from)];
    }
  }
  vtkNew<vtkTypeInt32Array> offsets;
  vtkNew<vtkTypeInt32Array> connectivity;
  offsets->SetNumberOfValues((coarseRows - 1) * (coarseColumns - 1) + 1);
  connectivity->SetNumberOfValues(4 * (coarseRows - 1) * (coarseColumns - 1));
  std::int32_t* offset = offsets->GetPointer(0);
  std::int32_t* corner = connectivity->GetPointer(0);
  std::int32_t quads = 0;
  offset[0] = 0;
  for (vtkIdType a = 0; a + 1 < coarseRows; ++a) {
    for (vtkIdType b = 0; b + 1 < coarseColumns; ++b) {
      const auto c0 = static_cast<std::int32_t>(a * coarseColumns + b);
      const std::int32_t c1 = c0 + static_cast<std::int32_t>(coarseColumns);
      if (!(coarseUsed[c0] && coarseUsed[c1] && coarseUsed[c1 + 1] && coarseUsed[c0 + 1])) continue;
      corner[0] = c0;
      corner[1] = c1;
      corner[2] = c1 + 1;
      corner[3] = c0 + 1;
      corner += 4;
      ++quads;
      offset[quads] = 4 * quads;
    }
  }
  offsets->Resize(quads + 1);
  connectivity->Resize(4 * static_cast<vtkIdType>(quads));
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

void GridSurfaceMapper::prepare() {
  if (vtkPolyData* input = GetInput(); stride_ > 1 && input) updateCoarse(input);
}

void GridSurfaceMapper::RenderPiece(vtkRenderer* renderer, vtkActor* actor) {
  vtkPolyData* input = GetInput();
  const auto start = std::chrono::steady_clock::now();
  const int stride = stride_ > 1 && input && updateCoarse(input) ? stride_ : 1;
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
