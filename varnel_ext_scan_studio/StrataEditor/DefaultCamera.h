#pragma once

#include <string>

class vtkCamera;
class vtkRenderer;

namespace scan_studio {

// Puts the renderer's active camera into the default pose for the height
// fields: looking along -z at the centre of the visible props' bounds with
// view-up (-1, 0, 0), so the first image axis runs down the screen and the
// second to the right, then fits the props into the view. With nothing
// visible only the fit runs. Renders nothing.
void applyDefaultCamera(vtkRenderer* renderer);

// Position, focal point and view-up on three lines, each component with two
// decimals: "Position: 0.00, 0.00, 500.00\nFocal Point: ...\nView Up: ...".
std::string cameraParametersText(vtkCamera* camera);

}  // namespace scan_studio
