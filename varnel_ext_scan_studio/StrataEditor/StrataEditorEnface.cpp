// The en-face view: slab selection, the square display and the three redraw
// steps that draw the selected boundary's height map, the interpolation
// overlay and the frame indicators.
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QSignalBlocker>

#include <algorithm>

#include "host/gui/ImageItem.h"
#include "host/gui/IndicatorPlot.h"
#include "host/utils/DataProcessing.h"
#include "varnel_ext_scan_studio/StrataEditor/StrataEditor.h"

namespace scan_studio {

namespace si = strata_images;

// ---------------------------------------------------------------- slab selection

std::string StrataEditor::_get_slab_key() const {
  // The combo box shows display names. A name not found in the mapping is taken as the key itself.
  const QString text = ui.comboBox_enfaceA_Slab->currentText();
  const auto entry = std::find_if(_slab_display_to_key.begin(), _slab_display_to_key.end(),
                                  [&](const auto& e) { return e.first == text; });
  return entry != _slab_display_to_key.end() ? entry->second : text.toStdString();
}

// A key with no display entry leaves the current selection unchanged.
void StrataEditor::_set_slab_by_key(const std::string& key) {
  const auto entry = std::find_if(_slab_display_to_key.begin(), _slab_display_to_key.end(),
                                  [&](const auto& e) { return e.second == key; });
  // Signals stay on: a real change of selection redraws the en-face view.
  if (entry != _slab_display_to_key.end()) ui.comboBox_enfaceA_Slab->setCurrentText(entry->first);
}

// The side becomes the larger of frames and columns, and the scale maps frame numbers onto that
// side. Examples: 100 frames by 400 columns gives side 400 and scale 4.0; 400 by 100 gives side
// 400 and scale 1.0. An empty or one-dimensional slab falls back to side 1 and scale 1.
void StrataEditor::_update_enface_square_state(const varnel::NdArray& slab) {
  const std::int64_t frames = slab.ndim() >= 2 ? slab.dim(0) : 0;
  const std::int64_t columns = slab.ndim() >= 2 ? slab.dim(1) : 0;
  if (frames <= 0 || columns <= 0) {
    _enface_display_side = 1;
    _enface_frame_scale = 1.0;
    return;
  }
  _enface_display_side = static_cast<int>(std::max(frames, columns));
  _enface_frame_scale = static_cast<double>(_enface_display_side) / static_cast<double>(frames);
}

// ---------------------------------------------------------------- redraw steps

void StrataEditor::redrawEnfaceImage(RedrawInputs& in) {
  // The slab key names the boundary that is shown as a height map.
  const std::string key = _get_slab_key();
  const QString keyText = QString::fromStdString(key);
  const varnel::NdArray* curve = in.record ? in.record->curve(key) : nullptr;
  if (!curve) {
    if (in.record) warnOnce(QStringLiteral("The scan has no %1 boundary to show en face").arg(keyText));
    imgItem_enface->clear();
    return;
  }
  // An offset map that does not match the boundary's shape would make boundaryHeight throw, so the
  // mismatch is reported once and the image is cleared instead.
  const auto* offsetMap = std::get_if<varnel::NdArray>(&in.record->flatten_offset);
  if (in.flattened && offsetMap && offsetMap->shape() != curve->shape()) {
    warnOnce(QStringLiteral("The flatten offset %1 does not fit the %2 boundary %3; it is not shown en face")
                 .arg(QString::fromStdString(varnel::shapeText(offsetMap->shape())), keyText,
                      QString::fromStdString(varnel::shapeText(curve->shape()))));
    imgItem_enface->clear();
    return;
  }
  const varnel::NdArray height = si::boundaryHeight(*in.record, *curve, in.flattened);
  // mat2gray scales the heights into 0..1, and the ×255 makes them match the colour-bar levels,
  // which are also multiplied by 255.
  varnel::NdArray image = varnel::DataProcessing::mat2gray(height);
  float* p = image.data<float>();
  for (std::int64_t i = 0; i < image.size(); ++i) p[i] *= 255.0f;
  if (isTranspose) image = si::transposed(image);
  // The square state is taken from the untransposed boundary, so the scale always relates display
  // units to frames.
  _update_enface_square_state(*curve);
  imgItem_enface->setImage(_nearest_square_upsample(image), ui.doubleSpinBox_enfaceA_cmbar_low->value() * 255,
                           ui.doubleSpinBox_enfaceA_cmbar_high->value() * 255);
}

// The overlay draws the marks map entry of the slab currently selected.
void StrataEditor::redrawEnfaceInterpolation(RedrawInputs& in) {
  // The marks lie over the record's map: none is drawn, nor are they.
  if (!interp_key_curve_ranges || !in.record) {
    imgItem_enface_interp_line->clear();
    return;
  }
  const std::string key = _get_slab_key();
  const auto marks = interp_key_curve_ranges->find(key);
  if (marks == interp_key_curve_ranges->end()) {
    warnOnce(QStringLiteral("No interpolation marks for the %1 boundary").arg(QString::fromStdString(key)));
    imgItem_enface_interp_line->clear();
    return;
  }
  // The marks are transposed before colouring, so they line up with the transposed height image.
  const varnel::NdArray grid = isTranspose ? si::transposed(marks->second) : marks->second;
  imgItem_enface_interp_line->setImage(_nearest_square_upsample(si::interpolationOverlay(grid)), 0, 255);
}

void StrataEditor::redrawEnfaceIndicators(RedrawInputs& in) {
  if (!in.record) {
    // Clearing the ready flag makes the next call with a record do the full setup rather than the
    // browse shortcut.
    _enface_indicator_ready = false;
    enface_plot->clear();
    return;
  }
  // The square state is refreshed here too, because this step may run without redrawEnfaceImage.
  if (const varnel::NdArray* curve = in.record->curve(_get_slab_key())) _update_enface_square_state(*curve);
  // The frame is scaled into display units; onIndicatorChanged divides it back out.
  const double position = in.frameValue * _enface_frame_scale;
  if (in.browse && _enface_indicator_ready) {
    // Browsing moves only the indicator; the rest does not change with the frame.
    const QSignalBlocker quiet(enface_plot);
    enface_plot->setIndicatorPos(position, position);
    enface_plot->plot();
    return;
  }
  imgItem_enface->setLevels(ui.doubleSpinBox_enfaceA_cmbar_low->value() * 255,
                            ui.doubleSpinBox_enfaceA_cmbar_high->value() * 255);
  enface_plot->set_added_items(QList<varnel::ImageItem*>{imgItem_enface, imgItem_enface_interp_line});
  enface_plot->setPlotSize(_enface_display_side, _enface_display_side);
  {
    // Placing the indicator must not come back as a frame change.
    const QSignalBlocker quiet(enface_plot);
    enface_plot->setIndicatorPos(position, position);
    enface_plot->setTransposed(isTranspose);
    enface_plot->setDirection(indicatorDirection);
    enface_plot->plot();
  }
  // The flag is set only once the full setup has run, which is when the browse shortcut is
  // allowed.
  _enface_indicator_ready = true;
}

}  // namespace scan_studio
