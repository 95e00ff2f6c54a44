#pragma once

#include <QWidget>

#include "host/core/CurveRecord.h"
#include "host/core/NdArray.h"

class QComboBox;
class QLabel;
class QSpinBox;

namespace varnel {
class ColorBarItem;
class CurveEditorPlot;
class GraphicsLayoutWidget;
class ImageItem;
class IndicatorPlot;
}  // namespace varnel

// A window that shows a scan with the plotting kit: one B-frame with its
// boundaries in a curve editor, and the en-face height map of one boundary
// with a frame indicator that picks the B-frame. Edits go into the record.
class PlotKitDemo : public QWidget {
  Q_OBJECT
 public:
  PlotKitDemo(varnel::NdArrayPtr volume, varnel::CurveRecordPtr record, QWidget* parent = nullptr);

  varnel::CurveEditorPlot* bframePlot() const { return bframePlot_; }
  varnel::IndicatorPlot* enfacePlot() const { return enfacePlot_; }
  varnel::GraphicsLayoutWidget* bframeView() const { return bframeView_; }
  varnel::GraphicsLayoutWidget* enfaceView() const { return enfaceView_; }
  void setFrame(int frame);
  void setEditorType(const QString& type);

 private:
  void drawFrame();
  void drawEnface();
  void onCurveChanged(int idx, const varnel::NdArray& curve);

  varnel::NdArrayPtr volume_;
  varnel::CurveRecordPtr record_;
  int frame_ = 0;
  varnel::GraphicsLayoutWidget* bframeView_ = nullptr;
  varnel::GraphicsLayoutWidget* enfaceView_ = nullptr;
  varnel::CurveEditorPlot* bframePlot_ = nullptr;
  varnel::IndicatorPlot* enfacePlot_ = nullptr;
  varnel::ImageItem* bframeImage_ = nullptr;
  varnel::ImageItem* enfaceImage_ = nullptr;
  varnel::ColorBarItem* bframeBar_ = nullptr;
  varnel::ColorBarItem* enfaceBar_ = nullptr;
  QComboBox* editorCombo_ = nullptr;
  QSpinBox* frameSpin_ = nullptr;
  QLabel* status_ = nullptr;
};
