#pragma once

#include <array>
#include <string>
#include <vector>

class vtkRenderer;

namespace scan_studio {

// One light of a preset, in the surfaces' coordinates (image grid in x and y,
// heights in z). Everything else keeps VTK's defaults for a new vtkLight.
struct LightSpec {
  std::array<double, 3> position;
  std::array<double, 3> focalPoint;
  double intensity;
  std::array<double, 3> color;
};

struct LightPreset {
  std::string name;
  std::vector<LightSpec> lights;
  std::array<double, 3> ambient;  // the renderer's ambient light
};

// "Headlight", "Three Lights", "Ambient", "Studio", in the order the 3-D mode combo lists them.
const std::vector<LightPreset>& lightPresets();

// Replaces every light of the renderer by those of the preset named `mode`
// (exact, case-sensitive) and sets the renderer's ambient light. An unknown
// name removes all lights, adds none and leaves the ambient light as it was;
// returns whether the name was known. Renders nothing.
bool applyLightPreset(vtkRenderer* renderer, const std::string& mode);

}  // namespace scan_studio
