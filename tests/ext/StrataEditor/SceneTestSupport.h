#pragma once

#include <vtkLight.h>
#include <vtkLightCollection.h>
#include <vtkRenderer.h>

#include <vector>

#include "host/core/CurveRecord.h"
#include "host/core/NdArray.h"
#include "varnel_ext_scan_studio/StrataEditor/BoundarySurfaceScene.h"
#include "varnel_ext_scan_studio/StrataEditor/FrameClock.h"

namespace scan_studio::testing {

// The scene's clock on a machine of fixed rates: time passes only as the
// scene draws (or as a test makes it pass), so what the scene decides from
// its frames' times is the same on any machine, however busy.
struct ModelClock : FrameClock {
  double ms = 0.0;
  double trianglesPerMs = 20000.0;  // drawing from built buffers
  double buildFactor = 2.0;         // building them
  double fullGridLoadMs = 0.0;      // more for each draw call at stride 1
  double nowMs() const override { return ms; }
  void drew(double triangles, int stride, bool built) override {
    ms += triangles / trianglesPerMs * (built ? buildFactor : 1.0) + (stride == 1 ? fullGridLoadMs : 0.0);
  }
};

// All Curves over a full-size scan: a red 640 x 640 surface for each of the
// fourteen layers, the slab surface hidden.
inline void showFullSizeLayers(BoundarySurfaceScene& scene) {
  const varnel::NdArray large = varnel::NdArray::full(varnel::DType::Float32, {640, 640}, 7.0);
  scene.hideSlabSurface();
  for (const char* key : varnel::kLayerKeys) {
    scene.addLayer(key);
    scene.showLayerSurface(key, large, {1.0, 0.0, 0.0});
  }
}

// Three components of a VTK vector, for matchers.
inline std::vector<double> triple(const double* v) { return {v[0], v[1], v[2]}; }

// The renderer's lights in their order.
inline std::vector<vtkLight*> lightsOf(vtkRenderer* renderer) {
  std::vector<vtkLight*> lights;
  vtkLightCollection* collection = renderer->GetLights();
  collection->InitTraversal();
  while (vtkLight* light = collection->GetNextItem()) lights.push_back(light);
  return lights;
}

}  // namespace scan_studio::testing
