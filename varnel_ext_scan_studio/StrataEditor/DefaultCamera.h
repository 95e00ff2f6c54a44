#pragma once

#include <array>
#include <string>

#include <vtkSmartPointer.h>

class vtkCamera;
class vtkRenderer;

namespace scan_studio {

// Puts the renderer's active camera into the default pose for the height
// fields: looking along -z at the centre of the visible props' bounds with
// view-up (-1, 0, 0), so the first image axis runs down the screen and the
// second to the right, then fits the props into the view. With nothing
// visible only the fit runs. Renders nothing.
void applyDefaultCamera(vtkRenderer* renderer);

// The default pose kept fitted to the view's shape. VTK leaves a camera where
// it is when its view is resized, so a surface fitted to a tall view stays
// small, or is cut at the sides, once the view is made wider or lower; a view
// shown at that size from the start fits it whole. While the camera is still
// where apply() put it, a frame of another size fits the default pose again
// before it is drawn; a camera the user moved stays as it is.
class DefaultCameraFit {
 public:
  explicit DefaultCameraFit(vtkRenderer* renderer);
  ~DefaultCameraFit();
  DefaultCameraFit(const DefaultCameraFit&) = delete;
  DefaultCameraFit& operator=(const DefaultCameraFit&) = delete;

  // applyDefaultCamera, and the pose it gives remembered as the one to keep fitted.
  void apply();

 private:
  void refitIfResized();
  // Position, focal point, view-up, view angle and parallel scale.
  using Pose = std::array<double, 11>;
  Pose poseNow() const;

  vtkSmartPointer<vtkRenderer> renderer_;
  unsigned long observer_ = 0;
  bool applied_ = false;
  Pose pose_{};
  std::array<int, 2> size_{};
};

// Position, focal point and view-up on three lines, each component with two
// decimals: "Position: 0.00, 0.00, 500.00\nFocal Point: ...\nView Up: ...".
std::string cameraParametersText(vtkCamera* camera);

}  // namespace scan_studio
