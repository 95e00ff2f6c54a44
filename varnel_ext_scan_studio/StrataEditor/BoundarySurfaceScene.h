#pragma once

#include <array>
#include <string>
#include <utility>
#include <vector>

#include <vtkActor.h>
#include <vtkNew.h>
#include <vtkPolyDataMapper.h>
#include <vtkRenderer.h>
#include <vtkSmartPointer.h>

class vtkLookupTable;

namespace varnel {
class NdArray;
}

namespace scan_studio {

// The 3-D scene of the segmentation workspace, without any Qt: one renderer
// holding, in this order, the slab surface, the interpolation surface and one
// surface per boundary layer. Surfaces are height fields over the frames x
// columns grid (createSurfaceFromImage). The caller adds the renderer to a
// render window and renders; nothing here renders.
class BoundarySurfaceScene {
 public:
  BoundarySurfaceScene();
  // Adds a hidden, empty surface for the layer `key` behind those there are;
  // a key that has one already keeps it.
  void addLayer(const std::string& key);

  vtkRenderer* renderer() const { return renderer_; }
  vtkActor* slabActor() const { return slabActor_; }
  vtkPolyDataMapper* slabMapper() const { return slabMapper_; }
  vtkActor* interpActor() const { return interpActor_; }
  vtkPolyDataMapper* interpMapper() const { return interpMapper_; }
  // Null for a key without a layer surface.
  vtkActor* layerActor(const std::string& key) const;
  vtkPolyDataMapper* layerMapper(const std::string& key) const;
  std::vector<std::string> layerKeys() const;

  // Nothing to show: the slab surface loses its data, every layer surface
  // is emptied and hidden. The camera stays where it is.
  void clearSurfaces();

  // Single-surface mode: layer surfaces hidden, the slab surface shown with
  // the heights' surface, its "Intensity" scalars coloured through `table`
  // over [low, high].
  void showSlabSurface(const varnel::NdArray& heights, vtkLookupTable* table, double low, double high);

  // All-curves mode: the slab surface hidden; then per layer either
  // showLayerSurface (its heights in one colour, scalars off) or
  // hideLayerSurface (an empty surface, hidden). Keys without a layer
  // surface are ignored; returns whether the key has one.
  void hideSlabSurface();
  bool showLayerSurface(const std::string& key, const varnel::NdArray& heights, const std::array<double, 3>& rgb);
  bool hideLayerSurface(const std::string& key);

  // The "All Curves" switch: the slab surface visible unless allCurves;
  // every layer surface hidden until the next redraw decides.
  void setAllCurves(bool allCurves);

  // A lookup table with one entry per row of `colours`, an unsigned 8-bit
  // rows x 3 (opaque) or rows x 4 (with alpha) array. Throws
  // std::invalid_argument for any other shape or type.
  static vtkSmartPointer<vtkLookupTable> makeLookupTable(const varnel::NdArray& colours);

 private:
  struct LayerSurface {
    vtkSmartPointer<vtkActor> actor;
    vtkSmartPointer<vtkPolyDataMapper> mapper;
  };
  const LayerSurface* layer(const std::string& key) const;

  vtkNew<vtkRenderer> renderer_;
  vtkNew<vtkActor> slabActor_;
  vtkNew<vtkPolyDataMapper> slabMapper_;
  vtkNew<vtkActor> interpActor_;
  vtkNew<vtkPolyDataMapper> interpMapper_;
  std::vector<std::pair<std::string, LayerSurface>> layers_;
};

}  // namespace scan_studio
