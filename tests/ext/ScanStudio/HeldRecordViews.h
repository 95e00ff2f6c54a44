#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QSpinBox>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>

#include "host/core/CurveRecord.h"
#include "host/core/NdArray.h"
#include "host/gui/CurveEditorPlot.h"
#include "host/gui/ImageItem.h"
#include "host/gui/IndicatorPlot.h"
#include "host/utils/DataProcessing.h"
#include "varnel_ext_scan_studio/ScanStudio.h"
#include "varnel_ext_scan_studio/StrataEditor/StrataEditor.h"
#include "varnel_ext_scan_studio/StrataEditor/StrataEditorImages.h"
#ifdef VARNEL_HAS_VTK
#include <vtkActor.h>
#include <vtkPolyData.h>
#include <vtkPolyDataMapper.h>
#endif

// Whether the workspace's views draw the scan held: the B-frames, the
// en-face view and the 3-D surfaces each draw the store's record of the
// orientation shown, or nothing; a record that does not lie on the volume
// shown (another volume size) is drawn in none of them. Values off the
// frame's rows, like NaN, are gaps. Written for unflattened views.
namespace scan_studio::testing::held_views {

inline bool sameOrBothGaps(double a, double b, double tolerance = 0.0) {
  return (std::isnan(a) && std::isnan(b)) || std::abs(a - b) <= tolerance;
}

// The layer's rows at frame `frame`, gaps where a row is not on a frame of `rows` rows.
inline std::vector<double> rowOnFrame(const varnel::NdArray& curve, std::int64_t frame, double rows) {
  std::vector<double> out;
  for (std::int64_t c = 0; c < curve.dim(1); ++c) {
    const double v = curve.get(frame * curve.dim(1) + c);
    out.push_back(v >= 0 && v <= rows ? v : std::numeric_limits<double>::quiet_NaN());
  }
  return out;
}

// A layer as the en-face view and the 3-D surface lie it out: frames - row,
// gaps off the frame, transposed with the view, squared.
inline varnel::NdArray heights(const varnel::NdArray& curve, double frames, double rows, bool transposed) {
  varnel::NdArray h(varnel::DType::Float32, curve.shape());
  for (std::int64_t i = 0; i < curve.size(); ++i) {
    const double v = curve.get(i);
    h.set(i, v >= 0 && v <= rows ? frames - v : std::numeric_limits<double>::quiet_NaN());
  }
  if (transposed) h = h.permuted({1, 0}).copy();
  return _nearest_square_upsample(h);
}

// Empty when the views draw the held record or nothing, as they must; else what they draw instead.
inline QString viewsDrawOtherThanHeld(ScanStudio& w) {
  StrataEditor* ws = w.StrataEditor;
  if (!ws) return {};
  QStringList bad;
  const std::string key = varnel::DataProcessing::generate_curve_dict_key(
      w.ui.comboBox_permute->currentText().toStdString(), w.ui.comboBox_flip->currentText().toStdString());
  varnel::CurveRecordPtr entry;
  if (const auto& store = w.held_scan.store.records; store && store->count(key)) entry = store->at(key);
  if (w.gCurve_data != entry) bad << QString("the record shown is not the store's %1").arg(QString::fromStdString(key));

  // The record lies on the volume held when made for its size, each layer
  // spanning the frames and columns of its orientation.
  const varnel::NdArrayPtr& held = w.oct_data_raw ? w.oct_data_raw : w.octa_data_raw;
  std::array<std::int64_t, 3> size{};
  if (entry) {
    const QStringList axes = QString::fromStdString(entry->permute).split(',');
    for (int i = 0; i < 3 && axes.size() == 3; ++i) size[i] = entry->volume_size[static_cast<std::size_t>(axes[i].toInt())];
  }
  bool fits = entry && held && entry->volume_size == std::array{held->dim(0), held->dim(1), held->dim(2)};
  if (entry)
    for (const auto& [name, curve] : entry->curves) fits = fits && curve.shape() == varnel::Shape{size[0], size[2]};
  // Without a volume held the record may be drawn or not; over one it is
  // drawn exactly when it lies on it, and must be while a volume is shown.
  const bool mayDraw = entry && (fits || !held);
  const bool mustDraw = entry && fits && (w.oct_data || w.octa_data);
  const double frames = static_cast<double>(size[0]), rows = static_cast<double>(size[1]);
  const bool flattened = w.ui.comboBox_flatten->currentText() != "None";
  const std::int64_t frame = w.ui.spinBox_frameIdx->value() - 1;

  // B-frames: each layer's row of the frame, or nothing. B-frame B keeps the row the user drew over an edit.
  for (varnel::CurveEditorPlot* plot : {ws->bframe_plot_a, ws->bframe_plot_b}) {
    const QString view = plot == ws->bframe_plot_a ? "B-frame A" : "B-frame B";
    bool drawn = false;
    for (int k = 0; k < plot->curveCount(); ++k) drawn = drawn || plot->curve(k).size() > 0;
    if (drawn && !mayDraw) bad << view + " draws boundaries that do not lie on the volume held";
    if (!drawn && mustDraw) bad << view + " draws no boundaries";
    if (!drawn || !mayDraw || flattened || ws->bframe_b_type != "Fast" || frame >= size[0]) continue;
    if (plot->curveCount() != static_cast<int>(entry->curves.size())) {
      bad << view + " draws another number of layers than the record holds";
      continue;
    }
    for (int k = 0; k < plot->curveCount(); ++k) {
      const varnel::NdArray& layer = entry->curves[static_cast<std::size_t>(k)].second;
      const std::vector<double> expected = rowOnFrame(layer, frame, rows);
      const std::vector<double> drawnRow = plot->curve(k).toDoubles();
      bool same = drawnRow.size() == expected.size();
      for (std::size_t c = 0; same && c < expected.size(); ++c) same = sameOrBothGaps(drawnRow[c], expected[c]);
      // The sequences' hand edit writes 55 into every column of the frame.
      bool edited = true;
      for (std::int64_t c = 0; c < layer.dim(1); ++c) edited = edited && layer.get(frame * layer.dim(1) + c) == 55.0;
      if (!same && !(plot == ws->bframe_plot_b && edited))
        bad << view + " draws " + QString::fromStdString(entry->curves[static_cast<std::size_t>(k)].first) +
                   " otherwise than the record holds it";
    }
  }

  // En-face: the slab layer's heights in the grey range of its own rows on the frame, or nothing.
  const varnel::NdArray* slab = entry ? entry->curve(ws->_get_slab_key()) : nullptr;
  const varnel::NdArray& image = ws->imgItem_enface->image();
  if (!image.empty() && !(mayDraw && slab)) bad << "the en-face view draws a map that does not lie on the volume held";
  if (image.empty() && mustDraw && slab) bad << "the en-face view draws nothing";
  if (!image.empty() && mayDraw && slab && !flattened) {
    const varnel::NdArray h = heights(*slab, frames, rows, ws->isTranspose);
    double low = INFINITY, high = -INFINITY;
    for (std::int64_t i = 0; i < h.size(); ++i)
      if (std::isfinite(h.get(i))) low = std::min(low, h.get(i)), high = std::max(high, h.get(i));
    bool same = image.shape() == h.shape();
    for (std::int64_t i = 0; same && i < h.size(); ++i)
      same = high > low ? sameOrBothGaps(image.get(i), (h.get(i) - low) / (high - low) * 255.0, 0.01)
                        : std::isnan(image.get(i)) == std::isnan(h.get(i));
    if (!same) bad << "the en-face view draws another map than the record's";
  }
  // The frame indicator: placed on the record's map, hidden without one.
  if (!mayDraw && ws->enface_plot->indicatorItem()->isVisible()) bad << "the frame indicator stays without a map";
  if (mustDraw && ws->_enface_indicator_ready &&
      ws->_enface_frame_scale != std::max(frames, static_cast<double>(size[2])) / frames)
    bad << QString("the frame indicator is scaled by %1 for another map").arg(ws->_enface_frame_scale);

#ifdef VARNEL_HAS_VTK
  // 3-D: the slab surface, or with All Curves each layer's, at the heights of the record's layer.
  if (ws->scene3d) {
    const auto check = [&](vtkActor* actor, vtkPolyDataMapper* mapper, const varnel::NdArray* layer, const QString& what) {
      auto* surface = vtkPolyData::SafeDownCast(mapper->GetInput());
      const bool drawn = actor->GetVisibility() && surface && surface->GetNumberOfPoints() > 0;
      if (drawn && !(mayDraw && layer)) bad << "the 3-D view draws a " + what + " that does not lie on the volume held";
      if (!drawn || !mayDraw || !layer || flattened) return drawn;
      const varnel::NdArray h = heights(*layer, frames, rows, ws->isTranspose);
      bool same = surface->GetNumberOfPoints() == h.size();
      for (vtkIdType i = 0; same && i < h.size(); ++i)
        same = !std::isfinite(h.get(i)) || sameOrBothGaps(surface->GetPoint(i)[2], h.get(i), 1e-3);
      if (!same) bad << "the 3-D view draws another " + what + " than the record's";
      return drawn;
    };
    if (!ws->ui.checkBox_all_curves_3d->isChecked()) {
      if (!check(ws->curve_vtk_actor, ws->curve_vtk_mapper, slab, "slab surface") && mustDraw && slab)
        bad << "the 3-D view draws no slab surface";
    } else {
      for (const auto& [name, pair] : ws->_multi_curve_vtk_actors)
        check(pair.first, pair.second, entry ? entry->curve(name) : nullptr, QString::fromStdString(name) + " surface");
    }
  }
#endif
  return bad.join("; ");
}

}  // namespace scan_studio::testing::held_views
