#pragma once

#include <vtkLight.h>
#include <vtkLightCollection.h>
#include <vtkRenderer.h>

#include <vector>

namespace scan_studio::testing {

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
