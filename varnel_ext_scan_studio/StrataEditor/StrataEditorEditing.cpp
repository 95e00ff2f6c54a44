// Boundary editing, layer styles, key-frame interpolation, frame stepping,
// colour bars, and the workspace's reset and close.
#include <QCloseEvent>
#include <QKeyEvent>
#include <QProgressDialog>
#include <QSignalBlocker>
#include <QSpinBox>

#include <algorithm>
#include <exception>

#include "host/gui/CurveEditorPlot.h"
#include "host/gui/GraphicsLayoutWidget.h"
#include "host/gui/ImageItem.h"
#include "host/gui/IndicatorPlot.h"
#include "varnel_ext_scan_studio/ScanStudio.h"
#include "varnel_ext_scan_studio/ScanStudioModule.h"
#include "varnel_ext_scan_studio/StrataEditor/StrataEditor.h"

#ifdef VARNEL_HAS_VTK
#include <vtkActor.h>
#include <vtkGenericOpenGLRenderWindow.h>
#include <vtkPolyData.h>
#include <vtkPolyDataMapper.h>
#include <vtkRenderer.h>

#include "host/gui/VtkOpenGLWidget.h"
#endif

namespace scan_studio {

// ---------------------------------------------------------------- reset and close

void StrataEditor::reset_state() {
  flatten_baseline = -1;
  indicatorDirection = 1;
  all_fluid_data = nullptr;
  interp_key_curve_ranges.reset();
  enableInterpolation = false;
  isTranspose = false;
  indicatorDirection_enfaceA = 1;
  indicatorDirection_enfaceB = 1;
  _enface_indicator_ready = false;
  _invalidateVolumeCache();

  try {
    for (varnel::ImageItem* item : {imgItem_bframe_oct_a, imgItem_bframe_octa_a, imgItem_bframe_oct_b, imgItem_enface,
                                    imgItem_enface_interp_line})
      if (item) item->clear();
    for (varnel::CurveEditorPlot* plot : {bframe_plot_a, bframe_plot_b})
      if (plot) plot->clear();
  } catch (const std::exception& e) {
    qCWarning(lcStrataEditor, "Error clearing image plots in reset_state: %s", e.what());
  }

#ifdef VARNEL_HAS_VTK
  if (VTK_AVAILABLE && vtkRender) {
    try {
      if (curve_vtk_mapper) curve_vtk_mapper->SetInputData(vtkSmartPointer<vtkPolyData>::New());
      if (curve_interp_vtk_mapper) curve_interp_vtk_mapper->SetInputData(vtkSmartPointer<vtkPolyData>::New());
      for (auto& [key, layer] : _multi_curve_vtk_actors) {
        layer.second->SetInputData(vtkSmartPointer<vtkPolyData>::New());
        layer.first->SetVisibility(false);
      }
      _apply_default_3d_camera();
      if (glView) glView->renderWindow()->Render();
    } catch (const std::exception& e) {
      qCWarning(lcStrataEditor, "Error resetting VTK renderer in reset_state: %s", e.what());
    }
  }
#endif
  qCDebug(lcStrataEditor, "StrataEditor state reset complete.");
}

void StrataEditor::closeEvent(QCloseEvent* event) {
  for (varnel::PlotItem* plot : {static_cast<varnel::PlotItem*>(bframe_plot_a),
                                 static_cast<varnel::PlotItem*>(bframe_plot_b), static_cast<varnel::PlotItem*>(enface_plot)}) {
    try {
      if (plot) plot->clear();
    } catch (const std::exception&) {
      // One plot that cannot be cleared must not keep the others.
    }
  }
  for (QWidget* view : {imgView_bframe_a, imgView_bframe_b, imgView_enface, gr_wid_bf_a, gr_wid_bf_b}) {
    if (view) view->close();
  }
#ifdef VARNEL_HAS_VTK
  if (glView && glView->renderWindow()) {
    try {
      // The context may be gone already (a widget never shown has none).
      if (glView->context()) glView->makeCurrent();
      glView->renderWindow()->Finalize();
      glView->renderWindow()->SetReadyForRendering(false);
      if (glView->context()) glView->doneCurrent();
    } catch (const std::exception& e) {
      qCWarning(lcStrataEditor, "VTK finalization error in StrataEditor: %s", e.what());
    }
  }
#endif
  if (event) QWidget::closeEvent(event);
}

// ---------------------------------------------------------------- frame stepping

void StrataEditor::keyReleaseEvent(QKeyEvent* event) {
  QSpinBox* frame = parentWindow->ui.spinBox_frameIdx;
  const int step = controlPanel.spinBox_Interp_step->value();
  switch (event->key()) {
    case Qt::Key_Down: frame->setValue(std::min(frame->value() + 1, frame->maximum())); break;
    case Qt::Key_Up: frame->setValue(std::max(frame->value() - 1, frame->minimum())); break;
    case Qt::Key_Right: frame->setValue(std::min(frame->value() + step, frame->maximum())); break;
    case Qt::Key_Left: frame->setValue(std::max(frame->value() - step, frame->minimum())); break;
    default: break;
  }
}

void StrataEditor::_setFrameIdxFromIndicator(int frame_idx) {
  QSpinBox* frame = parentWindow->ui.spinBox_frameIdx;
  if (frame->value() == frame_idx) return;
  if (ScanStudio::_isCtrlBrowseActive()) {
    {
      const QSignalBlocker block(frame);
      frame->setValue(frame_idx);
    }
    parentWindow->_scheduleBrowseRefresh();
  } else {
    frame->setValue(frame_idx);
  }
}

void StrataEditor::onIndicatorChanged(const QList<double>&) { qCDebug(lcStrataEditor, "onIndicatorChanged: not available yet"); }

void StrataEditor::onIndicatorEnfaceAChanged(const QList<double>&) {
  qCDebug(lcStrataEditor, "onIndicatorEnfaceAChanged: not available yet");
}

void StrataEditor::onIndicatorEnfaceBChanged(const QList<double>&) {
  qCDebug(lcStrataEditor, "onIndicatorEnfaceBChanged: not available yet");
}

// ---------------------------------------------------------------- colour bars

void StrataEditor::onDoubleSpinBox_enfaceA_cmbar_low_changed() {
  qCDebug(lcStrataEditor, "onDoubleSpinBox_enfaceA_cmbar_low_changed: not available yet");
}

void StrataEditor::onDoubleSpinBox_enfaceA_cmbar_heigh_changed() {
  qCDebug(lcStrataEditor, "onDoubleSpinBox_enfaceA_cmbar_heigh_changed: not available yet");
}

void StrataEditor::onDoubleSpinBox_bframeA_cmbar_low_changed() {
  qCDebug(lcStrataEditor, "onDoubleSpinBox_bframeA_cmbar_low_changed: not available yet");
}

void StrataEditor::onDoubleSpinBox_bframeA_cmbar_heigh_changed() {
  qCDebug(lcStrataEditor, "onDoubleSpinBox_bframeA_cmbar_heigh_changed: not available yet");
}

void StrataEditor::onDoubleSpinBox_bframeB_cmbar_low_changed() {
  qCDebug(lcStrataEditor, "onDoubleSpinBox_bframeB_cmbar_low_changed: not available yet");
}

void StrataEditor::onDoubleSpinBox_bframeB_cmbar_heigh_changed() {
  qCDebug(lcStrataEditor, "onDoubleSpinBox_bframeB_cmbar_heigh_changed: not available yet");
}

void StrataEditor::onColormap_changed(varnel::ColorBarItem*) { qCDebug(lcStrataEditor, "onColormap_changed: not available yet"); }

// ---------------------------------------------------------------- layer styles and editing

void StrataEditor::on_changedAllLayerVisibility(int) {
  qCDebug(lcStrataEditor, "on_changedAllLayerVisibility: not available yet");
}

void StrataEditor::on_changedLayerVisibility(int) { qCDebug(lcStrataEditor, "on_changedLayerVisibility: not available yet"); }

void StrataEditor::on_changedLayerBoundryStyle() { qCDebug(lcStrataEditor, "on_changedLayerBoundryStyle: not available yet"); }

void StrataEditor::onCorrector_changed(const QString&) { qCDebug(lcStrataEditor, "onCorrector_changed: not available yet"); }

void StrataEditor::_on_SegData_Edited(int, const varnel::NdArray&) {
  qCDebug(lcStrataEditor, "_on_SegData_Edited: not available yet");
}

void StrataEditor::_on_CurveEdit_range_changed(int, const QList<int>&) {
  qCDebug(lcStrataEditor, "_on_CurveEdit_range_changed: not available yet");
}

void StrataEditor::_on_CurveEditorType_Changed(const QString&) {
  qCDebug(lcStrataEditor, "_on_CurveEditorType_Changed: not available yet");
}

// ---------------------------------------------------------------- key-frame interpolation

std::vector<int> StrataEditor::get_closest_within(const std::vector<int>&, int, int) {
  qCDebug(lcStrataEditor, "get_closest_within: not available yet");
  return {};
}

void StrataEditor::_update_interp_regions(const QList<int>&) {
  qCDebug(lcStrataEditor, "_update_interp_regions: not available yet");
}

void StrataEditor::onRunInterpolation() { qCDebug(lcStrataEditor, "onRunInterpolation: not available yet"); }

void StrataEditor::onSwitchInterpolation() { qCDebug(lcStrataEditor, "onSwitchInterpolation: not available yet"); }

}  // namespace scan_studio
