/*
 * Places the renderer's camera in a default top-down pose and keeps that pose fitted to the view
 * while the user leaves it alone; also formats camera parameters as text. DefaultCameraFit
 * observes the renderer's StartEvent, so each frame first passes through refitIfResized. That
 * check only acts after apply() has recorded the fitted pose and view size. The observer is
 * removed again in the destructor.
 */
#include "varnel_ext_scan_studio/StrataEditor/DefaultCamera.h"

#include <vtkCamera.h>
#include <vtkCommand.h>
#include <vtkRenderer.h>

#include <iomanip>
#include <locale>
#include <sstream>

namespace scan_studio {

void applyDefaultCamera(vtkRenderer* renderer) {
  double bounds[6];
  renderer->ComputeVisiblePropBounds(bounds);
  // An inverted range on any axis means no prop has bounds, so there is no centre to aim at and
  // only the fit runs.
  if (bounds[0] > bounds[1] || bounds[2] > bounds[3] || bounds[4] > bounds[5]) {
    renderer->ResetCameraScreenSpace();
    return;
  }
  const double cx = (bounds[0] + bounds[1]) * 0.5;
  const double cy = (bounds[2] + bounds[3]) * 0.5;
  const double cz = (bounds[4] + bounds[5]) * 0.5;
  vtkCamera* camera = renderer->GetActiveCamera();
  camera->SetFocalPoint(cx, cy, cz);
  // Only the direction matters here: ResetCameraScreenSpace then moves the camera along it until
  // the props fit.
  camera->SetPosition(cx, cy, cz + 1.0);
  camera->SetViewUp(-1.0, 0.0, 0.0);
  renderer->ResetCameraScreenSpace();
  renderer->Modified();
}

DefaultCameraFit::DefaultCameraFit(vtkRenderer* renderer) : renderer_(renderer) {
  observer_ = renderer_->AddObserver(vtkCommand::StartEvent, this, &DefaultCameraFit::refitIfResized);
}

DefaultCameraFit::~DefaultCameraFit() { renderer_->RemoveObserver(observer_); }

void DefaultCameraFit::apply() {
  applyDefaultCamera(renderer_);
  // Recorded after the fit, so a later frame compares against the fitted pose.
  pose_ = poseNow();
  const int* size = renderer_->GetSize();
  size_ = {size[0], size[1]};
  applied_ = true;
}

void DefaultCameraFit::refitIfResized() {
  const int* size = renderer_->GetSize();
  // A view of zero width or height is skipped and keeps its old size, so the refit happens once it
  // has a size again.
  if (!applied_ || (size[0] == size_[0] && size[1] == size_[1]) || size[0] <= 0 || size[1] <= 0) return;
  // Exact comparison of all eleven values: a zoom that only changes view angle or parallel scale
  // already counts as a user move.
  if (poseNow() != pose_) {
    applied_ = false;  // moved by the user: theirs until the default pose is applied again
    return;
  }
  apply();
}

DefaultCameraFit::Pose DefaultCameraFit::poseNow() const {
  vtkCamera* camera = renderer_->GetActiveCamera();
  Pose pose{};
  camera->GetPosition(pose.data());
  camera->GetFocalPoint(pose.data() + 3);
  camera->GetViewUp(pose.data() + 6);
  pose[9] = camera->GetViewAngle();
  pose[10] = camera->GetParallelScale();
  return pose;
}

std::string cameraParametersText(vtkCamera* camera) {
  double position[3];
  double focal[3];
  double up[3];
  camera->GetPosition(position);
  camera->GetFocalPoint(focal);
  camera->GetViewUp(up);
  std::ostringstream text;
  // Classic locale keeps '.' as the decimal mark whatever the global locale is, e.g. 500 prints as
  // "500.00".
  text.imbue(std::locale::classic());
  text << std::fixed << std::setprecision(2);
  auto line = [&text](const char* label, const double v[3]) { text << label << v[0] << ", " << v[1] << ", " << v[2]; };
  line("Position: ", position);
  text << '\n';
  line("Focal Point: ", focal);
  text << '\n';
  line("View Up: ", up);
  return text.str();
}

}  // namespace scan_studio
