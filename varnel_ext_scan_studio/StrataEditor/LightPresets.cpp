/*
 * Holds a fixed table of named light setups and swaps a renderer's lights for one of them.
 * lightPresets builds the table once and hands out a reference to it. applyLightPreset first
 * strips every light from the renderer. It then searches the table by name and adds one new
 * vtkLight per spec before setting the preset's ambient colour.
 */
#include "varnel_ext_scan_studio/StrataEditor/LightPresets.h"

#include <vtkLight.h>
#include <vtkLightCollection.h>
#include <vtkNew.h>
#include <vtkRenderer.h>
#include <vtkSmartPointer.h>

namespace scan_studio {

const std::vector<LightPreset>& lightPresets() {
  // A function-local static is built once, on the first call, with initialisation safe across
  // threads; callers keep a reference valid for the life of the program.
  static const std::vector<LightPreset> presets = {
      {"Headlight", {{{0, 0, 1}, {0, 0, 0}, 1.0, {1.0, 1.0, 1.0}}}, {0.15, 0.15, 0.15}},
      {"Three Lights",
       {{{500, 300, 500}, {0, 0, 0}, 0.8, {1.0, 1.0, 1.0}},
        {{-400, 200, 300}, {0, 0, 0}, 0.4, {0.95, 0.95, 1.0}},
        {{0, -300, -400}, {0, 0, 0}, 0.5, {1.0, 1.0, 1.0}}},
       {0.15, 0.15, 0.15}},
      {"Ambient", {{{0, 0, 1}, {0, 0, 0}, 0.1, {1.0, 1.0, 1.0}}}, {1.0, 1.0, 1.0}},
      {"Studio",
       {{{400, 400, 500}, {0, 0, 0}, 0.7, {1.0, 0.95, 0.9}},
        {{-350, 100, 300}, {0, 0, 0}, 0.35, {0.85, 0.9, 1.0}},
        {{0, -250, -350}, {0, 0, 0}, 0.45, {1.0, 1.0, 1.0}},
        {{0, 500, 200}, {0, 0, 0}, 0.25, {1.0, 1.0, 0.95}}},
       {0.12, 0.12, 0.12}},
  };
  return presets;
}

bool applyLightPreset(vtkRenderer* renderer, const std::string& mode) {
  // Collected first: removing while traversing would skip lights.
  std::vector<vtkSmartPointer<vtkLight>> old;
  vtkLightCollection* lights = renderer->GetLights();
  lights->InitTraversal();
  while (vtkLight* light = lights->GetNextItem()) old.emplace_back(light);
  // Removal comes before the name is looked up, so an unknown mode still leaves the renderer
  // without lights.
  for (vtkLight* light : old) renderer->RemoveLight(light);

  for (const LightPreset& preset : lightPresets()) {
    // Exact comparison: the first preset whose name equals mode wins, and later entries are never
    // checked.
    if (preset.name != mode) continue;
    for (const LightSpec& spec : preset.lights) {
      vtkNew<vtkLight> light;
      light->SetPosition(spec.position.data());
      light->SetFocalPoint(spec.focalPoint.data());
      light->SetIntensity(spec.intensity);
      light->SetColor(spec.color.data());
      // The renderer's light collection keeps its own reference, so the light survives vtkNew
      // releasing it at the end of this loop pass.
      renderer->AddLight(light);
    }
    renderer->SetAmbient(preset.ambient.data());
    return true;
  }
  return false;
}

}  // namespace scan_studio
