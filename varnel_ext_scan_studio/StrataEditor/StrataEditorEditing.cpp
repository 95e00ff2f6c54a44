// Boundary editing, layer styles, key-frame interpolation, frame stepping,
// colour bars, and the workspace's reset and close.
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QKeyEvent>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSpinBox>

#include <algorithm>
#include <cmath>
#include <exception>
#include <initializer_list>
#include <limits>
#include <optional>

#include "host/gui/ColorBarItem.h"
#include "host/gui/CurveEditorPlot.h"
#include "host/gui/GraphicsLayoutWidget.h"
#include "host/gui/ImageItem.h"
#include "host/gui/IndicatorPlot.h"
#include "varnel_ext_scan_studio/ScanStudio.h"
#include "varnel_ext_scan_studio/ScanStudioModule.h"
#include "varnel_ext_scan_studio/StrataEditor/BoundaryEdit.h"
#include "varnel_ext_scan_studio/StrataEditor/StrataEditor.h"
#include "varnel_ext_scan_studio/StrataEditor/StrataEditorImages.h"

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
  // The sentinel -1 and the two indicator directions of 1 are the values a freshly opened
  // workspace starts from.
  flatten_baseline = -1;
  indicatorDirection = 1;
  all_fluid_data = nullptr;
  // Dropping the marks map makes redrawEnfaceInterpolation clear the overlay, and it makes
  // _update_interp_regions build a new, empty map on its next call.
  interp_key_curve_ranges.reset();
  // Both flags are reset before the two sync calls below, because those calls draw the buttons
  // straight from the flags.
  enableInterpolation = false;
  isTranspose = false;
  indicatorDirection_enfaceA = 1;
  indicatorDirection_enfaceB = 1;
  _enface_indicator_ready = false;
  // Cached volume data belongs to the previous scan, so it must not be reused for the next one.
  _invalidateVolumeCache();
  // The switches show what the flags now say, so the next click turns them on.
  _syncInterpolationControls();
  _syncTransposeControl();

  // One failing clear must not stop the VTK reset below, so each failure is only logged and the
  // reset goes on.
  try {
    // A null entry is an item that was never created; it is skipped, not cleared.
    for (varnel::ImageItem* item : {imgItem_bframe_oct_a, imgItem_bframe_octa_a, imgItem_bframe_oct_b, imgItem_enface,
                                    imgItem_enface_interp_line})
      if (item) item->clear();
    for (varnel::CurveEditorPlot* plot : {bframe_plot_a, bframe_plot_b})
      if (plot) plot->clear();
    if (enface_plot) enface_plot->clear();
  } catch (const std::exception& e) {
    qCWarning(lcStrataEditor, "Error clearing image plots in reset_state: %s", e.what());
  }

#ifdef VARNEL_HAS_VTK
  // Surfaces of the scan before, still being made, are never shown.
  ++surfaceGeneration_;
  // Each mapper gets an empty poly-data as input, so the old geometry is no longer drawn. The
  // per-layer actors are also hidden until a new scan fills them.
  if (VTK_AVAILABLE && vtkRender) {
    try {
      if (curve_vtk_mapper) curve_vtk_mapper->SetInputData(vtkSmartPointer<vtkPolyData>::New());
      if (curve_interp_vtk_mapper) curve_interp_vtk_mapper->SetInputData(vtkSmartPointer<vtkPolyData>::New());
      // In each entry, first is the layer's actor and second is its mapper.
      for (auto& [key, layer] : _multi_curve_vtk_actors) {
        layer.second->SetInputData(vtkSmartPointer<vtkPolyData>::New());
        layer.first->SetVisibility(false);
      }
      // The camera is reset together with the geometry, so the next scan is not seen from the
      // previous scan's viewpoint.
      _apply_default_3d_camera();
      if (glView) glView->requestRender();
    } catch (const std::exception& e) {
      qCWarning(lcStrataEditor, "Error resetting VTK renderer in reset_state: %s", e.what());
    }
  }
#endif
  qCDebug(lcStrataEditor, "StrataEditor state reset complete.");
}

namespace {

// Runs one teardown step over several objects. An ordinary failure (a
// std::exception) of one object's call is dropped so the others are still
// handled; anything else ends the step with a warning, and closing goes on
// with the next step.
template <class T, class F>
void tearDownEach(std::initializer_list<T*> objects, F call, const char* failure) {
  // This outer catch only sees what the inner catch does not take, that is, exceptions not derived
  // from std::exception. Such an exception ends the loop, so the remaining objects of this step
  // are left as they are.
  try {
    for (T* object : objects) {
      try {
        if (object) call(object);
      } catch (const std::exception&) {
        // One object that cannot be torn down must not keep the others.
      }
    }
  } catch (...) {
    qCWarning(lcStrataEditor, "%s in StrataEditor: %s", failure, "unknown failure");
  }
}

}  // namespace

// Teardown runs in three independent steps: plot items, then widgets, then the VTK render window.
// A failure in one step still lets the later steps run.
void StrataEditor::closeEvent(QCloseEvent* event) {
  tearDownEach<varnel::PlotItem>({bframe_plot_a, bframe_plot_b, enface_plot},
                                 [](varnel::PlotItem* plot) { plot->clear(); }, "Error clearing PlotKit plot items");
  tearDownEach<QWidget>({imgView_bframe_a, imgView_bframe_b, imgView_enface, gr_wid_bf_a, gr_wid_bf_b},
                        [](QWidget* view) { view->close(); }, "Error closing PlotKit widgets");
#ifdef VARNEL_HAS_VTK
  // Finalize releases the render window's graphics resources, which needs the widget's context to
  // be current. SetReadyForRendering(false) then keeps any later render request from drawing into
  // the released window.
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
  // The base handler is called last, after every resource has been released.
  if (event) QWidget::closeEvent(event);
}

// ---------------------------------------------------------------- frame stepping

void StrataEditor::keyReleaseEvent(QKeyEvent* event) {
  // Down and Up move by one frame, while Right and Left move by the interpolation step. Every
  // result is clamped to the spin box range. For example, with value 10, step 5 and maximum 12,
  // Right gives 12.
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
  // The early return keeps an indicator that did not really move from setting off a refresh.
  if (frame->value() == frame_idx) return;
  // While Ctrl-browsing, the frame change is made without signals, so no full redraw runs; a
  // lighter browse refresh is scheduled instead.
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

namespace {

// The whole frame number at an indicator position (cut towards zero), or none
// for a position no frame number can stand for.
std::optional<int> frameAt(double position) {
  // NaN and infinity name no frame, so they yield no frame at all.
  if (!std::isfinite(position)) return std::nullopt;
  // The value is clamped into int range before the cast, because casting an out-of-range double to
  // int is undefined. The cast cuts toward zero: 3.7 gives 3 and -2.5 gives -2.
  return static_cast<int>(std::clamp(position, double(std::numeric_limits<int>::min()), double(std::numeric_limits<int>::max())));
}

}  // namespace

void StrataEditor::onIndicatorChanged(const QList<double>& indx) {
  // indicatorDirection picks which coordinate of the indicator position is the frame. An index
  // outside the list is ignored.
  if (indicatorDirection < 0 || indicatorDirection >= indx.size()) return;
  double p = indx[indicatorDirection];
  // The renderer places the indicator at frame number x scale; this inverts it.
  if (_enface_frame_scale != 1.0) p = std::nearbyint(p / _enface_frame_scale);
  if (const auto frame = frameAt(p)) _setFrameIdxFromIndicator(*frame);
}

void StrataEditor::onIndicatorEnfaceAChanged(const QList<double>& indx) {
  if (indicatorDirection_enfaceA < 0 || indicatorDirection_enfaceA >= indx.size()) return;
  // The en-face A and B indicators are not scaled, so their position is taken as the frame
  // directly.
  if (const auto frame = frameAt(indx[indicatorDirection_enfaceA])) _setFrameIdxFromIndicator(*frame);
}

void StrataEditor::onIndicatorEnfaceBChanged(const QList<double>& indx) {
  if (indicatorDirection_enfaceB < 0 || indicatorDirection_enfaceB >= indx.size()) return;
  if (const auto frame = frameAt(indx[indicatorDirection_enfaceB])) _setFrameIdxFromIndicator(*frame);
}

// ---------------------------------------------------------------- colour bars

namespace {

// Keeps a colour-bar pair ordered after `moved` changed: it moves to 0.001
// beyond `other` (re-entering its handler, which then finds the pair ordered).
void keepPairOrdered(QDoubleSpinBox* moved, const QDoubleSpinBox* other, bool movedIsLow) {
  // Example: with high at 0.6, setting low to 0.8 moves low to 0.599. The setValue call triggers
  // the handler again, which then finds the pair ordered and leaves it unchanged.
  constexpr double kMargin = 0.001;
  if (movedIsLow && moved->value() >= other->value())
    moved->setValue(other->value() - kMargin);
  else if (!movedIsLow && moved->value() <= other->value())
    moved->setValue(other->value() + kMargin);
}

}  // namespace

void StrataEditor::onDoubleSpinBox_enfaceA_cmbar_low_changed() {
  keepPairOrdered(ui.doubleSpinBox_enfaceA_cmbar_low, ui.doubleSpinBox_enfaceA_cmbar_high, true);
  // The levels are scaled by 255 when they are applied, so these boxes hold fractions of the grey
  // range.
  _refreshGUI(UpdateUIItems{.enfaceA_img = true, .enfaceB_img = true});
}

void StrataEditor::onDoubleSpinBox_enfaceA_cmbar_heigh_changed() {
  keepPairOrdered(ui.doubleSpinBox_enfaceA_cmbar_high, ui.doubleSpinBox_enfaceA_cmbar_low, false);
  _refreshGUI(UpdateUIItems{.enfaceA_img = true, .enfaceB_img = true});
}

void StrataEditor::onDoubleSpinBox_bframeA_cmbar_low_changed() {
  keepPairOrdered(ui.doubleSpinBox_bframeA_cmbar_low, ui.doubleSpinBox_bframeA_cmbar_high, true);
  _refreshGUI(UpdateUIItems{.bframeA_octa = true});
}

void StrataEditor::onDoubleSpinBox_bframeA_cmbar_heigh_changed() {
  keepPairOrdered(ui.doubleSpinBox_bframeA_cmbar_high, ui.doubleSpinBox_bframeA_cmbar_low, false);
  _refreshGUI(UpdateUIItems{.bframeA_octa = true});
}

void StrataEditor::onDoubleSpinBox_bframeB_cmbar_low_changed() {
  keepPairOrdered(ui.doubleSpinBox_bframeB_cmbar_low, ui.doubleSpinBox_bframeB_cmbar_high, true);
  _refreshGUI(UpdateUIItems{.bframeA_oct = true, .bframeB_oct = true});
}

void StrataEditor::onDoubleSpinBox_bframeB_cmbar_heigh_changed() {
  keepPairOrdered(ui.doubleSpinBox_bframeB_cmbar_high, ui.doubleSpinBox_bframeB_cmbar_low, false);
  _refreshGUI(UpdateUIItems{.bframeA_oct = true, .bframeB_oct = true});
}

void StrataEditor::onColormap_changed(varnel::ColorBarItem* cmpbar) {
  if (cmpbar == enfaceA_cmpbar) {
    _refreshGUI(UpdateUIItems{.enfaceB_img = true});
  } else if (cmpbar == bframeA_cmpbar) {
    _refreshGUI(UpdateUIItems{.bframeA_octa = true});
  } else if (cmpbar == bframeB_cmpbar) {
    // Both OCT images take the new map through their binding to the bar.
    qCInfo(lcStrataEditor, "BFrame A: %s",
           cmpbar->colorMap() ? qUtf8Printable(cmpbar->colorMap()->toString()) : "None");
  }
}

// ---------------------------------------------------------------- layer styles and editing

void StrataEditor::on_changedAllLayerVisibility(int state) {
  // Each layer's checkbox is set to the master state; the layer-visibility handler is what redraws
  // the curves.
  for (const auto& [key, controls] : curve_ui_mapping) controls.visible->setChecked(state == Qt::Checked);
}

void StrataEditor::on_changedLayerVisibility(int) { _refreshGUI(UpdateUIItems{.bframeA_curve = true, .bframeB_curve = true}); }

void StrataEditor::on_changedLayerBoundryStyle() {
  _refreshGUI(UpdateUIItems{.bframeA_curve = true, .bframeB_curve = true});
}

// The combo box's text is passed on unchanged as the editor type of B-frame B's curve editor.
void StrataEditor::onCorrector_changed(const QString& text) { bframe_plot_b->setEditorType(text); }

void StrataEditor::_on_CurveEditorType_Changed(const QString& editor_type) {
  // The blocker keeps the combo box from signalling while it is made to match the editor's type.
  // For example, "BRUSH" becomes "Brush"; an empty type stays empty.
  const QSignalBlocker block(controlPanel.comboBox_corrector);
  const QString text = editor_type.isEmpty() ? editor_type : editor_type.left(1).toUpper() + editor_type.mid(1).toLower();
  controlPanel.comboBox_corrector->setCurrentText(text);
}

bool StrataEditor::_editsFastCut() const {
  // The slow cut shows one column across frames: a row drawn there is no row of a frame.
  return bframe_b_type == QLatin1String("Fast");
}

// idx is the layer's index in the drawn record, and curve is the edited row across the frame's
// columns.
void StrataEditor::_on_SegData_Edited(int idx, const varnel::NdArray& curve) {
  if (!_editsFastCut()) {
    qCDebug(lcStrataEditor, "A curve edit in the slow cut is ignored");
    return;
  }
  // The record B-frame B drew: one of another volume is drawn nowhere, so never edited.
  const varnel::CurveRecordPtr record = parentWindow->drawnRecord();
  if (!record) return;
  // Any flatten choice other than "None" means the drawn row is flattened, so storeEditedRow must
  // take the offset into account when it stores the row.
  const bool flattened = parentWindow->ui.comboBox_flatten->currentText() != QLatin1String("None");
  const std::string key = layerKeyAt(*record, static_cast<std::size_t>(idx));
  const std::vector<double> row = curve.toDoubles();
  // A drag that leaves every stored value as it was is no edit: nothing becomes unsaved.
  if (storeEditedRow(*record, key, parentWindow->ui.spinBox_frameIdx->value() - 1, row, flattened,
                     strata_images::frameRowsOf(*record)))
    parentWindow->held_scan.store.edited(record);
  // The en-face slab switches to the edited layer, so the change shows up in the height map at
  // once.
  _set_slab_by_key(key);
  _refreshGUI(UpdateUIItems{.bframeA_curve = true, .enfaceA_img = true, .enfaceA_interp = true, .enfaceB_img = true});
}

void StrataEditor::_on_CurveEdit_range_changed(int, const QList<int>& bounds) {
  // bounds holds the first and end column of the edited span, so fewer than two values gives no
  // range. Ranges are recorded only while interpolating on the fast cut.
  if (!enableInterpolation || !_editsFastCut() || bounds.size() < 2) return;
  _update_interp_regions(
      InterpRange{.key = _get_slab_key(), .frame = parentWindow->ui.spinBox_frameIdx->value() - 1, .first = bounds[0], .end = bounds[1]});
}

// ---------------------------------------------------------------- key-frame interpolation

std::vector<int> StrataEditor::get_closest_within(const std::vector<int>& arr, int v, int d) {
  // The ints are widened to the 64-bit keys that the namespace-level overload takes, and the
  // results are narrowed back to int.
  const std::vector<std::int64_t> keys(arr.begin(), arr.end());
  const std::vector<std::int64_t> found = scan_studio::get_closest_within(keys, v, d);
  return {found.begin(), found.end()};
}

void StrataEditor::_update_interp_regions(const InterpRange& interp_range) {
  const varnel::CurveRecordPtr record = parentWindow->drawnRecord();
  if (!record) return;
  // The marks map is created on first use and is kept until a reset or a switch replaces it.
  if (!interp_key_curve_ranges) interp_key_curve_ranges.emplace();
  const bool flattened = parentWindow->ui.comboBox_flatten->currentText() != QLatin1String("None");
  bool changed = false;
  // A false result means the request was skipped, so nothing is marked edited and nothing is
  // redrawn. changed reports whether stored boundary values actually moved.
  if (!interpolateKeyFrames(*record, *interp_key_curve_ranges, interp_range, controlPanel.spinBox_Interp_step->value(),
                            flattened, &changed)) {
    // The frame is logged counting from 1, to match the frame spin box.
    qCDebug(lcStrataEditor, "Interpolation request for %s at frame %lld skipped", interp_range.key.c_str(),
            static_cast<long long>(interp_range.frame + 1));
    return;
  }
  if (changed) parentWindow->held_scan.store.edited(record);
  _refreshGUI(UpdateUIItems{.enfaceA_img = true, .enfaceA_interp = true, .enfaceB_img = true});
}

void StrataEditor::_syncInterpolationControls() {
  QPushButton* switchButton = controlPanel.pushButton_Switch_Interp;
  switchButton->setText(QStringLiteral("Interpolation: ") + (enableInterpolation ? "ON" : "OFF"));
  switchButton->setIcon(getIcon(enableInterpolation ? QStringLiteral("ON") : QStringLiteral("OFF")));
  controlPanel.pushButton_Restart_Interp->setEnabled(enableInterpolation);
  controlPanel.pushButton_Restart_Interp->setIcon(
      getIcon(enableInterpolation ? QStringLiteral("run") : QStringLiteral("run-disabled")));
  // The step stays fixed while interpolation is on. Ranges recorded under one step therefore all
  // share that step.
  controlPanel.spinBox_Interp_step->setEnabled(!enableInterpolation);
}

void StrataEditor::_syncTransposeControl() {
  ui.pushButton_transp->setIcon(getIcon(isTranspose ? QStringLiteral("transpose-on") : QStringLiteral("transpose-off")));
  ui.pushButton_transp->setToolTip(isTranspose ? QStringLiteral("Transpose ON") : QStringLiteral("Transpose OFF"));
}

void StrataEditor::onSwitchInterpolation() {
  enableInterpolation = !enableInterpolation;
  // Switching either way restarts the marks from the drawn record. With no record drawn, the
  // previous marks stay.
  if (const varnel::CurveRecordPtr record = parentWindow->drawnRecord()) interp_key_curve_ranges = zeroKeyMarks(*record);
  _syncInterpolationControls();
  _refreshGUI(UpdateUIItems{.enfaceA_interp = true});
}

void StrataEditor::onRunInterpolation() {
  const varnel::CurveRecordPtr record = parentWindow->drawnRecord();
  // Restarting only makes sense while interpolation is on; otherwise only the overlay is redrawn.
  if (enableInterpolation && record) interp_key_curve_ranges = zeroKeyMarks(*record);
  _refreshGUI(UpdateUIItems{.enfaceA_interp = true});
}

}  // namespace scan_studio
