/*
 * Keeps the orientation widget's corner renderer square and sized from the widget's representation
 * on every frame. fitOrientationMarkerEveryFrame installs a StartEvent observer on the render
 * window. Before each render, the observer calls fitCorner, which turns the representation's pixel
 * size, padding and anchor into a normalized viewport. The widget is reached through a heap-held
 * weak pointer that the command frees when it is destroyed.
 */
#include "varnel_ext_scan_studio/StrataEditor/OrientationMarker.h"

#include <vtkCallbackCommand.h>
#include <vtkCameraOrientationRepresentation.h>
#include <vtkCameraOrientationWidget.h>
#include <vtkRenderWindow.h>
#include <vtkRenderer.h>
#include <vtkWeakPointer.h>

#include <algorithm>

namespace scan_studio {

namespace {

using Anchor = vtkCameraOrientationRepresentation::AnchorType;

// The widget's corner as VTK places it on a resize: a square of the
// representation's larger side, its padding away from the anchored corner.
void fitCorner(vtkCameraOrientationWidget* widget, vtkRenderWindow* window) {
  auto* representation = vtkCameraOrientationRepresentation::SafeDownCast(widget->GetRepresentation());
  vtkRenderer* corner = widget->GetDefaultRenderer();
  const int* windowSize = window->GetActualSize();
  // A window not yet sized has no pixels to divide by, and a widget without a corner renderer or
  // this representation type has nothing to fit.
  if (!representation || !corner || windowSize[0] <= 0 || windowSize[1] <= 0) return;
  const int* size = representation->GetSize();
  const int* padding = representation->GetPadding();
  const double side = std::max(size[0], size[1]);
  // Pixels become viewport fractions. Example: side 120 and padding 10 in a 1200 x 600 window give
  // w 0.1, h 0.2, padW about 0.0083 and padH about 0.0167.
  const double w = side / windowSize[0], h = side / windowSize[1];
  const double padW = double(padding[0]) / windowSize[0], padH = double(padding[1]) / windowSize[1];
  const Anchor anchor = representation->GetAnchorPosition();
  const bool right = anchor == Anchor::LowerRight || anchor == Anchor::UpperRight;
  const bool upper = anchor == Anchor::UpperLeft || anchor == Anchor::UpperRight;
  // Continuing the example, a lower-right anchor gives left = 1 - 0.1 - 0.0083, about 0.892, and
  // bottom = padH, about 0.0167.
  const double left = right ? 1.0 - w - padW : padW;
  const double bottom = upper ? 1.0 - h - padH : padH;
  corner->SetViewport(left, bottom, left + w, bottom + h);
}

}  // namespace

void fitOrientationMarkerEveryFrame(vtkCameraOrientationWidget* widget, vtkRenderWindow* window) {
  // Weak: the window may render once more after the widget is gone.
  vtkNew<vtkCallbackCommand> fit;
  // The command owns this heap weak pointer; the delete callback below frees it when the command
  // itself is destroyed.
  fit->SetClientData(new vtkWeakPointer<vtkCameraOrientationWidget>(widget));
  fit->SetClientDataDeleteCallback(
      [](void* data) { delete static_cast<vtkWeakPointer<vtkCameraOrientationWidget>*>(data); });
  fit->SetCallback([](vtkObject* caller, unsigned long, void* data, void*) {
    // A weak pointer reads null once the widget is deleted, and the frame then renders without
    // fitting.
    if (vtkCameraOrientationWidget* w = *static_cast<vtkWeakPointer<vtkCameraOrientationWidget>*>(data))
      fitCorner(w, static_cast<vtkRenderWindow*>(caller));
  });
  // AddObserver takes its own reference to the command, so the window keeps it alive after vtkNew
  // releases it here.
  window->AddObserver(vtkCommand::StartEvent, fit);
}

}  // namespace scan_studio
