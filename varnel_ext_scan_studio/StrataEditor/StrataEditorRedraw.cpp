// The workspace redraw: the preamble every call runs, the B-frame steps and
// the B-frame volume cache. The en-face steps are in StrataEditorEnface.cpp,
// the 3-D step in StrataEditor3D.cpp.
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QSpinBox>

#include <algorithm>

#include "host/gui/ColorBarItem.h"
#include "host/gui/ColorButton.h"
#include "host/gui/CurveEditorPlot.h"
#include "host/gui/ImageItem.h"
#include "host/gui/ViewBox.h"
#include "varnel_ext_scan_studio/ScanStudio.h"
#include "varnel_ext_scan_studio/ScanStudioModule.h"
#include "varnel_ext_scan_studio/StrataEditor/StrataEditor.h"

namespace scan_studio {

namespace si = strata_images;

namespace {

varnel::NdArray rowArray(const std::vector<double>& values) {
  return varnel::NdArray::fromVector<double>({static_cast<std::int64_t>(values.size())}, values);
}

QString shapeOf(const varnel::NdArray& a) { return QString::fromStdString(varnel::shapeText(a.shape())); }

// Keeps a layer's place in the editor's list without drawing it.
varnel::CurvePen hiddenPen() { return varnel::CurvePen{.isVisible = false}; }

}  // namespace

// ---------------------------------------------------------------- volume cache

StrataEditor::VolumePair StrataEditor::_getOctVolumeData() const {
  if (parentWindow->ui.comboBox_flatten->currentText() != QLatin1String("None"))
    return {parentWindow->oct_data_flatten, parentWindow->octa_data_flatten};
  return {parentWindow->oct_data, parentWindow->octa_data};
}

void StrataEditor::_ensureVolumeDataOnPlots(const varnel::NdArrayPtr& oct_data) {
  // The key holds the volume, so a later volume can never reuse its address.
  if (oct_data == _cached_volume_key) return;
  _cached_volume_key = oct_data;
  varnel::NdArrayPtr volume = oct_data;
  if (!volume) volume = std::make_shared<const varnel::NdArray>(varnel::DType::UInt8, varnel::Shape{0, 0, 0});
  bframe_plot_a->setVolumeData(volume);
  bframe_plot_b->setVolumeData(volume);
}

void StrataEditor::_invalidateVolumeCache() {
  _cached_volume_key = nullptr;
  _cached_octa_cmap = nullptr;
  _cached_octa_lut.reset();
  _last_browse_frame_idx = -1;
  // A new scan may show the same problems again.
  reportedProblems_.clear();
}

void StrataEditor::warnOnce(const QString& message) {
  if (reportedProblems_.insert(message).second) qCWarning(lcStrataEditor, "%s", qUtf8Printable(message));
}

// ---------------------------------------------------------------- the redraw

void StrataEditor::_refreshGUI(const UpdateUIItems& updateItems, bool browse_mode) {
  if (!parentWindow) return;
  RedrawInputs in;
  in.browse = browse_mode;
  in.octLow = ui.doubleSpinBox_bframeB_cmbar_low->value() * 255;
  in.octHigh = ui.doubleSpinBox_bframeB_cmbar_high->value() * 255;
  in.octaLow = ui.doubleSpinBox_bframeA_cmbar_low->value() * 255;
  in.octaHigh = ui.doubleSpinBox_bframeA_cmbar_high->value() * 255;
  in.volumes = _getOctVolumeData();
  _ensureVolumeDataOnPlots(in.volumes.oct);
  // Every view draws this one record, or none: of another volume it is drawn nowhere.
  in.record = parentWindow->drawnRecord();
  if (in.record)
    in.frameRows = si::frameRowsOf(*in.record);
  else if (const QString misfit = parentWindow->heldRecordMisfit(); !misfit.isEmpty())
    warnOnce(QStringLiteral("The %1 do not fit the volume held; no view draws them").arg(misfit));
  in.frameValue = parentWindow->ui.spinBox_frameIdx->value();
  in.frame = in.frameValue - 1;
  in.flattened = parentWindow->ui.comboBox_flatten->currentText() != QLatin1String("None");

  if (updateItems.bframeA_oct) redrawBframeAOct(in);
  if (updateItems.bframeA_octa) redrawBframeAOcta(in);
  if (updateItems.bframeA_curve) redrawBframeACurves(in);
  if (updateItems.bframeB_oct) redrawBframeBOct(in);
  if (updateItems.bframeB_curve) redrawBframeBCurves(in);
  if (updateItems.enfaceA_img) redrawEnfaceImage(in);
  if (updateItems.enfaceA_interp) redrawEnfaceInterpolation(in);
  if (updateItems.enfaceA_indicators) redrawEnfaceIndicators(in);
  // Without OpenGL on the display the scene is not built: vtkRender stays null.
  if (updateItems.enfaceB_img && VTK_AVAILABLE) _refresh3DView(in.record);
}

void StrataEditor::_refreshBrowseFrame() {
  const int frame = parentWindow->ui.spinBox_frameIdx->value() - 1;
  if (frame == _last_browse_frame_idx) return;
  _last_browse_frame_idx = frame;
  _refreshGUI(UpdateUIItems{.bframeA_oct = true,
                            .bframeA_curve = true,
                            .bframeB_oct = true,
                            .bframeA_octa = parentWindow->ui.checkBox_OCTA->isChecked(),
                            .bframeB_curve = true,
                            .enfaceA_indicators = true},
              true);
}

bool StrataEditor::RedrawInputs::octFrameFits() const {
  const varnel::NdArrayPtr& oct = volumes.oct;
  return oct && oct->ndim() == 3 && frame >= 0 && frame < oct->dim(0);
}

void StrataEditor::redrawBframeAOct(RedrawInputs& in) {
  if (!in.volumes.oct) {
    imgItem_bframe_oct_a->clear();
    return;
  }
  if (!in.octFrameFits()) {
    warnOnce(QStringLiteral("Frame %1 is outside the OCT volume %2").arg(in.frameValue).arg(shapeOf(*in.volumes.oct)));
    imgItem_bframe_oct_a->clear();
    return;
  }
  in.bframeAImage = si::greyFrame(*in.volumes.oct, in.frame, in.octLow, in.octHigh);
  imgItem_bframe_oct_a->setImage(*in.bframeAImage, 0, 255);
}

const QVector<QRgb>& StrataEditor::octaLookupTable() {
  // The table is rebuilt only when the user picked another map object.
  const varnel::ColorMapPtr& map = bframeA_cmpbar->colorMap();
  if (map != _cached_octa_cmap || !_cached_octa_lut) {
    _cached_octa_cmap = map;
    _cached_octa_lut = map->lookupTable(256);
  }
  return *_cached_octa_lut;
}

void StrataEditor::redrawBframeAOcta(RedrawInputs& in) {
  const varnel::NdArrayPtr& octa = in.volumes.octa;
  if (!octa || !parentWindow->ui.checkBox_OCTA->isChecked()) {
    imgItem_bframe_octa_a->clear();
    return;
  }
  // An overlay that does not lie on the OCT volume voxel for voxel is not drawn.
  const bool fits = octa->ndim() == 3 && (!in.volumes.oct || in.volumes.oct->shape() == octa->shape()) &&
                    in.frame >= 0 && in.frame < octa->dim(0);
  if (!fits) {
    warnOnce(QStringLiteral("The OCTA volume %1 does not fit the OCT volume %2 at frame %3; the overlay is not drawn")
                 .arg(shapeOf(*octa), in.volumes.oct ? shapeOf(*in.volumes.oct) : QStringLiteral("(none)"))
                 .arg(in.frameValue));
    imgItem_bframe_octa_a->clear();
    return;
  }
  const varnel::NdArray grey = si::greyFrame(*octa, in.frame, in.octaLow, in.octaHigh);
  imgItem_bframe_octa_a->setImage(si::octaOverlay(grey, octaLookupTable()), 0, 255);
}

const StrataEditor::LayerControls* StrataEditor::layerControls(const std::string& key) {
  const auto entry = std::find_if(curve_ui_mapping.begin(), curve_ui_mapping.end(),
                                  [&](const auto& e) { return e.first == key; });
  if (entry != curve_ui_mapping.end()) return &entry->second;
  warnOnce(QStringLiteral("The boundary %1 has no row in the layer panel; it is not drawn")
               .arg(QString::fromStdString(key)));
  return nullptr;
}

varnel::CurvePen StrataEditor::layerPen(const LayerControls& controls) {
  return si::boundaryPen(controls.color->color(), controls.line->currentIndex(), controls.visible->isChecked());
}

bool StrataEditor::curveFits(const RedrawInputs& in, const std::string& key, const varnel::NdArray& curve) {
  const varnel::NdArrayPtr& oct = in.volumes.oct;
  const auto* offsetMap = std::get_if<varnel::NdArray>(&in.record->flatten_offset);
  const bool fits = curve.ndim() == 2 && in.frame >= 0 && in.frame < curve.dim(0) &&
                    (!oct || oct->ndim() != 3 || (curve.dim(0) == oct->dim(0) && curve.dim(1) == oct->dim(2))) &&
                    (!in.flattened || !offsetMap || offsetMap->shape() == curve.shape());
  if (!fits)
    warnOnce(QStringLiteral("The boundary %1 %2 does not fit the volume %3; it is not drawn")
                 .arg(QString::fromStdString(key), shapeOf(curve), oct ? shapeOf(*oct) : QStringLiteral("(none)")));
  return fits;
}

QRectF StrataEditor::RedrawInputs::recordFrame(int acrossAxis) const {
  if (!record) return {};
  const std::array<std::int64_t, 3> size = si::permutedSize(*record);
  return QRectF(0, 0, static_cast<double>(size[static_cast<std::size_t>(acrossAxis)]), static_cast<double>(size[1]));
}

void StrataEditor::redrawBframeACurves(RedrawInputs& in) {
  bframe_plot_a->set_added_items(QList<varnel::ImageItem*>{imgItem_bframe_oct_a, imgItem_bframe_octa_a});
  // Both B-frames fit their view to the frame, as its picture covers it: without
  // one, the ROI lines here and the curves alone in B-frame B set the same curves apart.
  bframe_plot_a->vb()->setAutoRangeBounds(in.recordFrame(2));
  if (!in.record) {
    bframe_plot_a->clear();
    return;
  }
  const varnel::CurveRecord& record = *in.record;
  std::vector<varnel::NdArray> curves;
  std::vector<varnel::CurvePen> pens;
  // A layer that cannot be drawn keeps its place as an empty, hidden curve:
  // the editor names layers by their position in the record.
  for (const auto& [key, curve] : record.curves) {
    const LayerControls* controls = layerControls(key);
    if (!controls || !curveFits(in, key, curve)) {
      curves.emplace_back(varnel::DType::Float64, varnel::Shape{0});
      pens.push_back(hiddenPen());
      continue;
    }
    std::vector<double> row = si::curveRow(curve, in.frame);
    si::gapsOffFrame(row, in.frameRows);
    // B-frame A asks of the frame's row alone whether it was traced.
    if (in.flattened && si::takesFlattenOffset(row)) {
      if (const auto* scalar = std::get_if<double>(&record.flatten_offset))
        si::addOffset(row, *scalar);
      else
        si::addOffset(row, si::offsetRow(std::get<varnel::NdArray>(record.flatten_offset), in.frame));
    }
    curves.push_back(rowArray(row));
    pens.push_back(layerPen(*controls));
  }
  bframe_plot_a->set_curve(curves, pens);
  bframe_plot_a->setVolumeGCurves(in.record);
  bframe_plot_a->set_roi(parentWindow->ui.spinBox_roi_top->value(), parentWindow->ui.spinBox_roi_bot->value());
  bframe_plot_a->plot();
}

std::int64_t StrataEditor::RedrawInputs::slowColumn(std::int64_t columns) const {
  // The frame number picks the column of the slow cut; past the last column it stays on the last.
  return std::clamp<std::int64_t>(frame, 0, std::max<std::int64_t>(columns - 1, 0));
}

void StrataEditor::redrawBframeBOct(RedrawInputs& in) {
  // The fast B-frame is B-frame A's image with the same levels and map: drawn once for both.
  imgItem_bframe_oct_b->setPictureSource(imgItem_bframe_oct_a);
  const varnel::NdArrayPtr& oct = in.volumes.oct;
  if (!oct) {
    imgItem_bframe_oct_b->clear();
    return;
  }
  if (bframe_b_type == QLatin1String("Fast")) {
    if (!in.bframeAImage) {
      if (!in.octFrameFits()) {
        warnOnce(QStringLiteral("Frame %1 is outside the OCT volume %2").arg(in.frameValue).arg(shapeOf(*oct)));
        imgItem_bframe_oct_b->clear();
        return;
      }
      in.bframeAImage = si::greyFrame(*oct, in.frame, in.octLow, in.octHigh);
    }
    imgItem_bframe_oct_b->setImage(*in.bframeAImage, 0, 255);
    return;
  }
  if (oct->ndim() != 3 || oct->dim(2) == 0) {
    imgItem_bframe_oct_b->clear();
    return;
  }
  imgItem_bframe_oct_b->setImage(si::greySlowCut(*oct, in.slowColumn(oct->dim(2)), in.octLow, in.octHigh), 0, 255);
}

void StrataEditor::redrawBframeBCurves(RedrawInputs& in) {
  bframe_plot_b->set_added_items(imgItem_bframe_oct_b);
  // Across, the fast cut has the frame's columns, the slow cut the frames.
  bframe_plot_b->vb()->setAutoRangeBounds(in.recordFrame(bframe_b_type == QLatin1String("Fast") ? 2 : 0));
  if (!in.record) {
    bframe_plot_b->clear();
    return;
  }
  const varnel::CurveRecord& record = *in.record;
  const bool fast = bframe_b_type == QLatin1String("Fast");
  std::vector<varnel::NdArray> curves;
  std::vector<varnel::CurvePen> pens;
  for (const auto& [key, curve] : record.curves) {
    const LayerControls* controls = layerControls(key);
    if (!controls || !curveFits(in, key, curve) || curve.dim(1) == 0) {
      curves.emplace_back(varnel::DType::Float64, varnel::Shape{0});
      pens.push_back(hiddenPen());
      continue;
    }
    const std::int64_t column = in.slowColumn(curve.dim(1));
    std::vector<double> values = fast ? si::curveRow(curve, in.frame) : si::curveColumn(curve, column);
    si::gapsOffFrame(values, in.frameRows);
    // B-frame B, like the en-face and 3-D views, asks it of the whole layer.
    if (in.flattened && si::takesFlattenOffset(curve, in.frameRows)) {
      if (const auto* scalar = std::get_if<double>(&record.flatten_offset)) {
        si::addOffset(values, *scalar);
      } else {
        const auto& map = std::get<varnel::NdArray>(record.flatten_offset);
        si::addOffset(values, fast ? si::offsetRow(map, in.frame) : si::offsetColumn(map, column));
      }
    }
    curves.push_back(rowArray(values));
    pens.push_back(layerPen(*controls));
  }
  bframe_plot_b->set_curve(curves, pens);
  bframe_plot_a->setVolumeGCurves(in.record);
  bframe_plot_b->plot();
}

}  // namespace scan_studio
