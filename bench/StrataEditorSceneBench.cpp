// The 3-D step of the workspace redraw on 512 x 512 boundaries: one layer's
// surface, all 14 layers, and the slab surface rebuilt with its colour table
// (what a redraw after a change of the current frame's boundary does).
// Reference: the same surface built the plain way, with double-precision
// points and the count-then-ids connectivity handed to SetCells.
//
// Run: build/bin/bench_strata_editor_scene --benchmark_repetitions=15
#include <benchmark/benchmark.h>

#include <vtkCellArray.h>
#include <vtkDoubleArray.h>
#include <vtkFloatArray.h>
#include <vtkIdTypeArray.h>
#include <vtkLookupTable.h>
#include <vtkPointData.h>
#include <vtkPoints.h>
#include <vtkPolyData.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "host/core/CurveRecord.h"
#include "host/core/NdArray.h"
#include "varnel_ext_scan_studio/StrataEditor/BoundarySurfaceScene.h"
#include "varnel_ext_scan_studio/StrataEditor/StrataEditorImages.h"
#include "varnel_ext_scan_studio/StrataEditor/SurfaceFromImage.h"

namespace {

using scan_studio::BoundarySurfaceScene;
using varnel::NdArray;

constexpr int kSide = 512;

// The record the boundaries belong to: 512 frames x 640 rows x 512 columns.
varnel::CurveRecord record() {
  varnel::CurveRecord r;
  r.volume_size = {kSide, 640, kSide};
  return r;
}

// The height grid the workspace's 3-D step makes of a boundary.
NdArray heights(const varnel::CurveRecord& r, const NdArray& curve) {
  return scan_studio::_nearest_square_upsample(scan_studio::strata_images::boundaryHeight(r, curve, false));
}

// A wavy boundary, layer `n` lower than layer n - 1, with a few gaps.
NdArray boundary(int n) {
  NdArray c(varnel::DType::Float32, {kSide, kSide});
  float* v = c.data<float>();
  for (int f = 0; f < kSide; ++f)
    for (int j = 0; j < kSide; ++j)
      v[f * kSide + j] = static_cast<float>(100 + 30 * n + 12 * std::sin(f * 0.03) * std::cos(j * 0.02));
  for (int k = 0; k < 40; ++k) v[(k * 7919) % (kSide * kSide)] = std::nanf("");
  return c;
}

NdArray turbo() {
  NdArray colours(varnel::DType::UInt8, {256, 3});
  for (int i = 0; i < 256; ++i)
    for (int c = 0; c < 3; ++c) colours.data<std::uint8_t>()[3 * i + c] = static_cast<std::uint8_t>((i * (c + 1)) % 256);
  return colours;
}

// The plain construction: numbers computed for all points at once, handed
// to VTK as doubles and as a count-then-ids list.
vtkSmartPointer<vtkPolyData> referenceSurface(const NdArray& image) {
  const vtkIdType rows = image.dim(0), cols = image.dim(1);
  const float* v = image.data<float>();
  float low = *std::min_element(v, v + rows * cols), high = *std::max_element(v, v + rows * cols);
  vtkNew<vtkDoubleArray> xyz;
  xyz->SetNumberOfComponents(3);
  xyz->SetNumberOfTuples(rows * cols);
  vtkNew<vtkFloatArray> scalars;
  scalars->SetName("Intensity");
  scalars->SetNumberOfTuples(rows * cols);
  double* p = xyz->GetPointer(0);
  float* s = scalars->GetPointer(0);
  for (vtkIdType k = 0; k < rows * cols; ++k) {
    p[3 * k] = double(k / cols), p[3 * k + 1] = double(k % cols), p[3 * k + 2] = v[k];
    s[k] = static_cast<float>((v[k] - low) / (high - low + 1e-06));
  }
  vtkNew<vtkIdTypeArray> legacy;
  legacy->SetNumberOfValues(5 * (rows - 1) * (cols - 1));
  vtkIdType* out = legacy->GetPointer(0);
  for (vtkIdType i = 0; i + 1 < rows; ++i)
    for (vtkIdType j = 0; j + 1 < cols; ++j) {
      const vtkIdType a = i * cols + j;
      *out++ = 4, *out++ = a, *out++ = a + cols, *out++ = a + cols + 1, *out++ = a + 1;
    }
  vtkNew<vtkCellArray> polys;
  polys->SetCells((rows - 1) * (cols - 1), legacy);
  vtkNew<vtkPoints> points;
  points->SetData(xyz);
  auto surface = vtkSmartPointer<vtkPolyData>::New();
  surface->SetPoints(points);
  surface->SetPolys(polys);
  surface->GetPointData()->SetScalars(scalars);
  return surface;
}

void BM_Reference_LayerSurface512(benchmark::State& state) {
  const varnel::CurveRecord r = record();
  const NdArray c = boundary(0);
  for (auto _ : state) {
    auto s = referenceSurface(heights(r, c));
    benchmark::DoNotOptimize(s.Get());
  }
}

void BM_LayerSurface512(benchmark::State& state) {
  const varnel::CurveRecord r = record();
  const NdArray c = boundary(0);
  for (auto _ : state) {
    auto s = scan_studio::createSurfaceFromImage(heights(r, c));
    benchmark::DoNotOptimize(s.Get());
  }
}

void BM_AllFourteenLayers512(benchmark::State& state) {
  const varnel::CurveRecord r = record();
  std::vector<std::string> keys(varnel::kLayerKeys.begin(), varnel::kLayerKeys.end());
  std::vector<NdArray> curves;
  for (int n = 0; n < 14; ++n) curves.push_back(boundary(n));
  BoundarySurfaceScene scene;
  for (const std::string& key : keys) scene.addLayer(key);
  for (auto _ : state) {
    scene.hideSlabSurface();
    for (int n = 0; n < 14; ++n) scene.showLayerSurface(keys[n], heights(r, curves[n]), {1, 0.5, 0});
  }
}

void BM_SlabSurfaceWithColourTable512(benchmark::State& state) {
  const varnel::CurveRecord r = record();
  BoundarySurfaceScene scene;
  NdArray c = boundary(0);
  const NdArray colours = turbo();
  int frame = 0;
  for (auto _ : state) {
    // The current frame's boundary changed; the slab surface is rebuilt and recoloured.
    c.data<float>()[(frame++ % kSide) * kSide + 5] += 1.0f;
    scene.showSlabSurface(heights(r, c), BoundarySurfaceScene::makeLookupTable(colours), 0.0, 1.0);
  }
}

}  // namespace

BENCHMARK(BM_Reference_LayerSurface512)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LayerSurface512)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AllFourteenLayers512)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SlabSurfaceWithColourTable512)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
