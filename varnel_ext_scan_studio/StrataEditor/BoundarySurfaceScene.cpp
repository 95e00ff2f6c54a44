#include "varnel_ext_scan_studio/StrataEditor/BoundarySurfaceScene.h"

#include <vtkLookupTable.h>
#include <vtkPolyData.h>
#include <vtkProperty.h>

#include <stdexcept>

#include "host/core/NdArray.h"
#include "varnel_ext_scan_studio/StrataEditor/SurfaceFromImage.h"

namespace scan_studio {

namespace {

// Puts the surface of `heights` into the mapper, refilling the poly data it
// already draws (cheap when the grid is the same) or giving it a new one.
void setSurface(vtkPolyDataMapper* mapper, const varnel::NdArray& heights) {
  if (auto* shown = vtkPolyData::SafeDownCast(mapper->GetInput())) {
    refillSurfaceFromImage(shown, heights);
    return;
  }
  mapper->SetInputData(createSurfaceFromImage(heights));
}

}  // namespace

BoundarySurfaceScene::BoundarySurfaceScene() {
  renderer_->SetBackground(0.17, 0.17, 0.17);
  slabActor_->SetMapper(slabMapper_);
  interpActor_->SetMapper(interpMapper_);
  interpActor_->GetProperty()->SetOpacity(0.5);
  renderer_->AddActor(slabActor_);
  renderer_->AddActor(interpActor_);
}

void BoundarySurfaceScene::addLayer(const std::string& key) {
  if (layer(key)) return;
  LayerSurface surface{vtkSmartPointer<vtkActor>::New(), vtkSmartPointer<vtkPolyDataMapper>::New()};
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
  setSurface(slabMapper_, heights);
  slabMapper_->SetScalarRange(low, high);
  slabMapper_->SetLookupTable(table);
}

void BoundarySurfaceScene::hideSlabSurface() { slabActor_->SetVisibility(false); }

bool BoundarySurfaceScene::showLayerSurface(const std::string& key, const varnel::NdArray& heights,
                                            const std::array<double, 3>& rgb) {
  const LayerSurface* surface = layer(key);
  if (!surface) return false;
  setSurface(surface->mapper, heights);
  surface->mapper->ScalarVisibilityOff();
  surface->actor->GetProperty()->SetColor(rgb[0], rgb[1], rgb[2]);
  surface->actor->SetVisibility(true);
  return true;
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
