// The 3-D view: the scene built with the workspace, its camera, lights,
// orientation widget and the boundary surfaces the redraw puts into it.
#include <QComboBox>
#include <QShowEvent>

#include "varnel_ext_scan_studio/ScanStudioModule.h"
#include "varnel_ext_scan_studio/StrataEditor/StrataEditor.h"

#ifdef VARNEL_HAS_VTK
#include <vtkActor.h>
#include <vtkCameraOrientationWidget.h>
#include <vtkGenericOpenGLRenderWindow.h>
#include <vtkPolyData.h>
#include <vtkPolyDataMapper.h>
#include <vtkProperty.h>
#include <vtkRenderer.h>

#include "host/gui/VtkOpenGLWidget.h"
#endif

namespace scan_studio {

// ---------------------------------------------------------------- scene construction

void StrataEditor::build3DScene() {
#ifdef VARNEL_HAS_VTK
  glView = new varnel::VtkOpenGLWidget(this);
  glView->setObjectName(QStringLiteral("glView"));
  cam_orient_manipulator = vtkSmartPointer<vtkCameraOrientationWidget>::New();
  curve_vtk_actor = vtkSmartPointer<vtkActor>::New();
  curve_vtk_mapper = vtkSmartPointer<vtkPolyDataMapper>::New();
  curve_vtk_actor->SetMapper(curve_vtk_mapper);
  curve_interp_vtk_actor = vtkSmartPointer<vtkActor>::New();
  curve_interp_vtk_mapper = vtkSmartPointer<vtkPolyDataMapper>::New();
  curve_interp_vtk_actor->SetMapper(curve_interp_vtk_mapper);
  curve_interp_vtk_actor->GetProperty()->SetOpacity(0.5);
  vtkRender = vtkSmartPointer<vtkRenderer>::New();
  vtkRender->SetBackground(0.17, 0.17, 0.17);
  glView->renderWindow()->AddRenderer(vtkRender);
  cam_orient_manipulator->SetParentRenderer(vtkRender);
  vtkRender->AddActor(curve_vtk_actor);
  vtkRender->AddActor(curve_interp_vtk_actor);
  _apply_default_3d_camera();
  ui.verticalLayout_3->insertWidget(3, glView, 1);
#endif
}

void StrataEditor::build3DLayerActors() {
#ifdef VARNEL_HAS_VTK
  if (!vtkRender) return;
  for (const auto& [key, controls] : curve_ui_mapping) {
    auto actor = vtkSmartPointer<vtkActor>::New();
    auto mapper = vtkSmartPointer<vtkPolyDataMapper>::New();
    mapper->SetInputData(vtkSmartPointer<vtkPolyData>::New());
    actor->SetMapper(mapper);
    actor->SetVisibility(false);
    vtkRender->AddActor(actor);
    _multi_curve_vtk_actors.emplace_back(key, std::pair{actor, mapper});
  }
#endif
}

// ---------------------------------------------------------------- 3-D controls and surfaces

void StrataEditor::showEvent(QShowEvent* event) {
  qCDebug(lcStrataEditor, "showEvent: the orientation widget is not switched on yet");
  QWidget::showEvent(event);
}

void StrataEditor::onResetCamera() { qCDebug(lcStrataEditor, "onResetCamera: not available yet"); }

void StrataEditor::_apply_default_3d_camera() {
  qCDebug(lcStrataEditor, "_apply_default_3d_camera: not available yet");
}

void StrataEditor::_on_all_curves_3d_changed(int) {
  qCDebug(lcStrataEditor, "_on_all_curves_3d_changed: not available yet");
}

void StrataEditor::_on_3d_mode_changed(const QString& mode) {
  qCDebug(lcStrataEditor, "_on_3d_mode_changed(%s): not available yet", qUtf8Printable(mode));
}

void StrataEditor::_refresh3DView(const varnel::CurveRecordPtr&) {
  qCDebug(lcStrataEditor, "_refresh3DView: not available yet");
}

#ifdef VARNEL_HAS_VTK
vtkSmartPointer<vtkPolyData> StrataEditor::_create_surface_from_image(const varnel::NdArray&) {
  qCDebug(lcStrataEditor, "_create_surface_from_image: not available yet");
  return vtkSmartPointer<vtkPolyData>::New();
}

void StrataEditor::update_camera_parameters(vtkObject*, unsigned long) {
  qCDebug(lcStrataEditor, "update_camera_parameters: not available yet");
}
#endif

}  // namespace scan_studio
