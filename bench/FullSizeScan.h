#pragma once

// The full-size scan the workspace benchmarks share: 640 frames x 496 rows x
// 640 columns, textured volumes, 14 wavy boundaries; and the boundary edit as
// the curve editor reports it.
#include <cmath>
#include <cstdint>
#include <memory>

#include <QSignalBlocker>
#include <QSpinBox>

#include "host/core/CurveRecord.h"
#include "host/core/NdArray.h"
#include "host/gui/CurveEditorPlot.h"
#include "host/utils/DataProcessing.h"
#include "varnel_ext_scan_studio/ScanStudio.h"
#include "varnel_ext_scan_studio/StrataEditor/StrataEditor.h"

namespace scan_studio::bench {

inline constexpr std::int64_t kFrames = 640, kRows = 496, kColumns = 640;

inline varnel::NdArrayPtr texturedVolume(std::uint32_t seed) {
  varnel::NdArray v(varnel::DType::UInt16, {kFrames, kRows, kColumns});
  auto* p = v.data<std::uint16_t>();
  for (std::int64_t i = 0; i < v.size(); ++i) p[i] = static_cast<std::uint16_t>((i + seed) * 2654435761u >> 24);
  return std::make_shared<const varnel::NdArray>(std::move(v));
}

// Every layer of the record a wave, each 18 rows below the one before.
inline void fillWavyBoundaries(varnel::CurveRecord& record) {
  int layer = 0;
  for (auto& [key, curve] : record.curves) {
    float* rows = curve.data<float>();
    for (std::int64_t f = 0; f < kFrames; ++f)
      for (std::int64_t c = 0; c < kColumns; ++c)
        rows[f * kColumns + c] = static_cast<float>(120 + 18 * layer + 10 * std::sin(0.01 * c + 0.02 * f));
    ++layer;
  }
}

// Puts the scan into the window as a load would (OCT, OCTA, the boundaries)
// and lets the frame box reach every frame; nothing is drawn yet.
inline void loadFullSizeScan(ScanStudio& w) {
  w.oct_data = w.oct_data_raw = texturedVolume(1);
  w.octa_data = w.octa_data_raw = texturedVolume(7);
  w.held_scan.store.records = varnel::DataProcessing::create_zero_curve_dict(kFrames, kRows, kColumns);
  w.gCurve_data = w.held_scan.store.records->at("None_012");
  fillWavyBoundaries(*w.gCurve_data);
  const QSignalBlocker quiet(w.ui.spinBox_frameIdx);
  w.ui.spinBox_frameIdx->setMaximum(static_cast<int>(kFrames));
}

// What B-frame B's editor reports when the user lets go of an edit of the
// ILM boundary (the record's second layer): the new row, then the edited range.
class IlmEdit {
 public:
  explicit IlmEdit(StrataEditor& ws) : ws_(ws) {}
  void operator()(double level) {
    for (std::int64_t c = 0; c < kColumns; ++c) row_.set(c, level);
    emit ws_.bframe_plot_b->sigCurveChanged(kLayer, row_);
    emit ws_.bframe_plot_b->sigControlPointChanged(kLayer, {200, 400});
  }
  // With interpolation on, key frames 5 frames before and after `frame`, so
  // that every edit there refills both stretches.
  void keyFramesAround(QSpinBox* frameBox, int frame) {
    if (!ws_.enableInterpolation) return;
    for (int key : {frame - 5, frame + 5}) {
      frameBox->setValue(key);
      (*this)(150);
    }
  }

 private:
  static constexpr int kLayer = 1;
  StrataEditor& ws_;
  varnel::NdArray row_{varnel::DType::Float64, {kColumns}};
};

}  // namespace scan_studio::bench
