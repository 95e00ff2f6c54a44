#include "varnel_ext_scan_studio/StrataEditor/BoundarySurfaceScene.h"

#include <vtkCommand.h>
#include <vtkLookupTable.h>
#include <vtkPolyData.h>
#include <vtkProperty.h>

#include <cstring>
#include <stdexcept>
#include <utility>

#include "host/core/NdArray.h"
#include "host/utils/Parallel.h"
#include "varnel_ext_scan_studio/StrataEditor/SurfaceFromImage.h"

namespace scan_studio {

namespace {

// Fingerprint of a height grid: its shape and every byte of its values.
std::uint64_t fingerprint(const varnel::NdArray& heights) {
  std::uint64_t h = 0x9e3779b97f4a7c15ULL ^ static_cast<std::uint64_t>(heights.dtype());
  const auto mix = [&h](std::uint64_t v) {
    h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    h *= 0xff51afd7ed558ccdULL;
  };
  for (std::int64_t d : heights.shape()) mix(static_cast<std::uint64_t>(d));
  const std::byte* bytes = heights.bytes();
  const std::size_t size = heights.byteSize();
  std::size_t k = 0;
  // Four independent lanes: the scan runs at memory speed.
  std::uint64_t lane[4] = {1, 2, 3, 4};
  for (; k + 32 <= size; k += 32) {
    for (int l = 0; l < 4; ++l) {
      std::uint64_t v;
      std::memcpy(&v, bytes + k + 8 * l, 8);
      lane[l] = (lane[l] ^ v) * 0x9fb21c651e98df25ULL;
      lane[l] ^= lane[l] >> 29;
    }
  }
  for (std::uint64_t v : lane) mix(v);
  for (; k < size; ++k) mix(static_cast<std::uint64_t>(bytes[k]));
  return h;
}

}  // namespace

void BoundarySurfaceScene::setSurface(vtkPolyDataMapper* mapper, const varnel::NdArray& heights, Made& made) {
  // The same heights as the surface drawn now: nothing changes, so the
  // graphics buffers built for it stay (rebuilding them is the costly part
  // of a render with many surfaces).
  const std::uint64_t print = fingerprint(heights);
  auto* shown = vtkPolyData::SafeDownCast(mapper->GetInput());
  if (shown && shown == made.surface && shown->GetMTime() == made.time && print == made.print) return;
  if (shown)
    refillSurfaceFromImage(shown, heights);
  else
    mapper->SetInputData(shown = createSurfaceFromImage(heights));
  // The camera fit asks every surface for its bounds next: computed here, on
  // the thread that made the surface. A mapper's bounds are those of the
  // points its cells use, a pass over every quad (tens of milliseconds for
  // all layers, were the fit left to make them one after another).
  shown->ComputeBounds();
  shown->ComputeCellsBounds();
  made = Made{shown, shown->GetMTime(), print};
}

BoundarySurfaceScene::BoundarySurfaceScene() {
  startObserver_ = renderer_->AddObserver(vtkCommand::StartEvent, this, &BoundarySurfaceScene::beforeRender);
  endObserver_ = renderer_->AddObserver(vtkCommand::EndEvent, this, &BoundarySurfaceScene::afterRender);
  renderer_->SetBackground(0.17, 0.17, 0.17);
  slabActor_->SetMapper(slabMapper_);
  interpActor_->SetMapper(interpMapper_);
  interpActor_->GetProperty()->SetOpacity(0.5);
  renderer_->AddActor(slabActor_);
  renderer_->AddActor(interpActor_);
}

BoundarySurfaceScene::~BoundarySurfaceScene() {
  // The renderer may outlive the scene in a render window.
  renderer_->RemoveObserver(startObserver_);
  renderer_->RemoveObserver(endObserver_);
}

std::vector<GridSurfaceMapper*> BoundarySurfaceScene::visibleMappers() const {
  std::vector<GridSurfaceMapper*> mappers;
  if (slabActor_->GetVisibility()) mappers.push_back(slabMapper_);
  for (const auto& entry : layers_)
    if (entry.second.actor->GetVisibility()) mappers.push_back(entry.second.mapper);
  return mappers;
}

void BoundarySurfaceScene::beforeRender() {
  const std::vector<GridSurfaceMapper*> mappers = visibleMappers();
  double full = 0.0;
  for (GridSurfaceMapper* mapper : mappers) full += static_cast<double>(mapper->fullTriangles());
  const auto costMs = [&](int stride) { return full / (static_cast<double>(stride) * stride) / trianglesPerMs_; };
  // Coarser while over budget by a quarter; finer once the finer stride fits.
  // The gap between the two keeps the stride from flickering with the load.
  while (stride_ < 64 && costMs(stride_) > 1.25 * kFrameBudgetMs) stride_ *= 2;
  while (stride_ > 1 && costMs(stride_ / 2) <= kFrameBudgetMs) stride_ /= 2;
  for (GridSurfaceMapper* mapper : mappers) mapper->setStride(stride_);
  varnel::parallelFor(static_cast<std::int64_t>(mappers.size()),
                      [&](std::int64_t i) { mappers[static_cast<std::size_t>(i)]->prepare(); });
  drawnTriangles_ = full / (static_cast<double>(stride_) * stride_);
  renderStart_ = std::chrono::steady_clock::now();
}

void BoundarySurfaceScene::afterRender() {
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - renderStart_).count();
  // Frames of few triangles say more about fixed costs than about throughput.
  if (drawnTriangles_ < 100000.0 || ms <= 0.0) return;
  trianglesPerMs_ = 0.5 * trianglesPerMs_ + 0.5 * (drawnTriangles_ / ms);
}

void BoundarySurfaceScene::addLayer(const std::string& key) {
  if (layer(key)) return;
  LayerSurface surface{vtkSmartPointer<vtkActor>::New(), vtkSmartPointer<GridSurfaceMapper>::New(), Made{}};
  surface.mapper->SetInputData(vtkSmartPointer<vtkPolyData>::New());
  surface.actor->SetMapper(surface.mapper);
  surface.actor->SetVisibility(false);
  renderer_->AddActor(surface.actor);
  layers_.emplace_back(key, std::move(surface));
}

const BoundarySurfaceScene::LayerSurface* BoundarySurfaceScene::layer(const std::string& key) const {
  for (const auto& [name, surface] : layers_)
    if (name == key) return &surface;
  return nullptr;
}

BoundarySurfaceScene::LayerSurface* BoundarySurfaceScene::layer(const std::string& key) {
  return const_cast<LayerSurface*>(std::as_const(*this).layer(key));
}

vtkActor* BoundarySurfaceScene::layerActor(const std::string& key) const {
  const LayerSurface* surface = layer(key);
  return surface ? surface->actor.Get() : nullptr;
}

vtkPolyDataMapper* BoundarySurfaceScene::layerMapper(const std::string& key) const {
  const LayerSurface* surface = layer(key);
  return surface ? surface->mapper.Get() : nullptr;
}

std::vector<std::string> BoundarySurfaceScene::layerKeys() const {
  std::vector<std::string> keys;
  for (const auto& entry : layers_) keys.push_back(entry.first);
  return keys;
}

void BoundarySurfaceScene::clearSurfaces() {
  slabMapper_->SetInputData(nullptr);
  for (const auto& entry : layers_) hideLayerSurface(entry.first);
}

void BoundarySurfaceScene::showSlabSurface(const varnel::NdArray& heights, vtkLookupTable* table, double low,
                                           double high) {
  for (const auto& entry : layers_) entry.second.actor->SetVisibility(false);
  slabActor_->SetVisibility(true);
  setSurface(slabMapper_, heights, slabMade_);
  slabMapper_->SetScalarRange(low, high);
  slabMapper_->SetLookupTable(table);
}

void BoundarySurfaceScene::hideSlabSurface() { slabActor_->SetVisibility(false); }

bool BoundarySurfaceScene::showLayerSurface(const std::string& key, const varnel::NdArray& heights,
                                            const std::array<double, 3>& rgb) {
  if (!layer(key)) return false;
  showLayerSurfaces({LayerHeights{key, &heights, rgb}});
  return true;
}

void BoundarySurfaceScene::showLayerSurfaces(const std::vector<LayerHeights>& layers) {
  std::vector<LayerSurface*> surfaces;
  for (const LayerHeights& shown : layers) surfaces.push_back(layer(shown.key));
  // Each surface is a poly data of its own: nothing is shared between the threads.
  varnel::parallelFor(static_cast<std::int64_t>(layers.size()), [&](std::int64_t i) {
    const auto k = static_cast<std::size_t>(i);
    if (surfaces[k]) setSurface(surfaces[k]->mapper, *layers[k].heights, surfaces[k]->made);
  });
  for (std::size_t k = 0; k < layers.size(); ++k) {
    if (!surfaces[k]) continue;
    const std::array<double, 3>& rgb = layers[k].rgb;
    surfaces[k]->mapper->ScalarVisibilityOff();
    surfaces[k]->actor->GetProperty()->SetColor(rgb[0], rgb[1], rgb[2]);
    surfaces[k]->actor->SetVisibility(true);
  }
}

bool BoundarySurfaceScene::hideLayerSurface(const std::string& key) {
  const LayerSurface* surface = layer(key);
  if (!surface) return false;
  surface->mapper->SetInputData(vtkSmartPointer<vtkPolyData>::New());
  surface->actor->SetVisibility(false);
  return true;
}

void BoundarySurfaceScene::setAllCurves(bool allCurves) {
  slabActor_->SetVisibility(!allCurves);
  for (const auto& entry : layers_) entry.second.actor->SetVisibility(false);
}

vtkSmartPointer<vtkLookupTable> BoundarySurfaceScene::makeLookupTable(const varnel::NdArray& colours) {
  if (colours.dtype() != varnel::DType::UInt8 || colours.ndim() != 2 || colours.dim(0) < 1 ||
      (colours.dim(1) != 3 && colours.dim(1) != 4))
    throw std::invalid_argument("a colour table must be rows x 3 or rows x 4 bytes, not " +
                                varnel::dtypeName(colours.dtype()) + " " + varnel::shapeText(colours.shape()));
  const std::int64_t rows = colours.dim(0);
  const std::int64_t channels = colours.dim(1);
  const std::uint8_t* c = colours.data<std::uint8_t>();
  auto table = vtkSmartPointer<vtkLookupTable>::New();
  table->SetNumberOfTableValues(rows);
  table->Build();
  for (std::int64_t i = 0; i < rows; ++i, c += channels)
    table->SetTableValue(i, c[0] / 255.0, c[1] / 255.0, c[2] / 255.0, channels == 4 ? c[3] / 255.0 : 1.0);
  return table;
}

}  // namespace scan_studio
