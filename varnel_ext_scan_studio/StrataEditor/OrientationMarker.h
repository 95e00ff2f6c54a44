#pragma once

class vtkCameraOrientationWidget;
class vtkRenderWindow;

namespace scan_studio {

// Keeps the orientation widget's corner of the window square and at the
// widget's own size from the first frame on. VTK fits that corner only when
// the window is resized after its first render; until then the widget's
// renderer keeps a fifth of the window each way, neither square nor of the
// widget's size, and the marker is cut at the window's edge. Fitted at the
// start of every frame, it is drawn whole and at one size throughout.
void fitOrientationMarkerEveryFrame(vtkCameraOrientationWidget* widget, vtkRenderWindow* window);

}  // namespace scan_studio
