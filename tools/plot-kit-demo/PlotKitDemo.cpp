/*
 * Shows one B-frame of a volume with its boundary curves in a curve-editor plot, beside an en-face
 * height map of the RPEBM boundary in an indicator plot, each with a colour bar. The frame spin
 * box, the indicator and setFrame all end in drawFrame, which rebuilds the B-frame image and
 * curves from volume_ and record_ at frame_. Curve edits come back through onCurveChanged, are
 * written into record_, and rebuild the en-face map when the edited boundary is RPEBM. Signal
 * blockers around the combo, spin box and indicator updates keep each change from echoing back
 * into its own source.
 */
#include "tools/plot-kit-demo/PlotKitDemo.h"

#include <cmath>

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QVBoxLayout>

#include "host/gui/ColorBarItem.h"
#include "host/gui/CurveEditorPlot.h"
#include "host/gui/GraphicsLayoutWidget.h"
#include "host/gui/ImageItem.h"
#include "host/gui/IndicatorPlot.h"
#include "host/gui/ViewBox.h"

namespace {

// Distinct colours for the 14 boundaries.
const QColor kLayerColours[] = {{255, 0, 0},     {255, 128, 0},   {255, 255, 0}, {128, 255, 0}, {0, 255, 0},
                                {0, 255, 128},   {0, 255, 255},   {0, 128, 255}, {0, 0, 255},   {128, 0, 255},
                                {255, 0, 255},   {255, 0, 128},   {255, 255, 255}, {160, 160, 160}};

// Wraps a colour bar in a borderless view at most 22 pixels high with its bottom axis hidden; the
// view is created without a parent and gets one when it is added to a layout of the window.
varnel::GraphicsLayoutWidget* makeBarView(varnel::ColorBarItem* bar) {
  auto* view = new varnel::GraphicsLayoutWidget();
  view->centralLayout()->setContentsMargins(0, 0, 0, 0);
  view->setMaximumHeight(22);
  bar->hideAxis(QStringLiteral("bottom"));
  view->addItem(bar);
  return view;
}

}  // namespace

PlotKitDemo::PlotKitDemo(varnel::NdArrayPtr volume, varnel::CurveRecordPtr record, QWidget* parent)
    : QWidget(parent), volume_(std::move(volume)), record_(std::move(record)) {
  setWindowTitle(tr("Plot kit demo"));

  bframeView_ = new varnel::GraphicsLayoutWidget(this);
  bframeView_->centralLayout()->setContentsMargins(0, 0, 0, 0);
  bframePlot_ = new varnel::CurveEditorPlot(true, this);
  bframeImage_ = new varnel::ImageItem();
  enfaceView_ = new varnel::GraphicsLayoutWidget(this);
  enfaceView_->centralLayout()->setContentsMargins(0, 0, 0, 0);
  enfacePlot_ = new varnel::IndicatorPlot(this);
  enfaceImage_ = new varnel::ImageItem();
  // Both plots keep square pixels, put row 0 at the top and hide their axes, so images and curves
  // appear in image orientation.
  const std::initializer_list<varnel::PlotItem*> plots = {bframePlot_, enfacePlot_};
  for (varnel::PlotItem* plot : plots) {
    plot->setAspectLocked(true);
    plot->invertY(true);
    plot->hideAxis(QStringLiteral("left"));
    plot->hideAxis(QStringLiteral("bottom"));
  }
  bframePlot_->addItem(bframeImage_);
  bframeView_->addItem(bframePlot_);
  enfacePlot_->addItem(enfaceImage_);
  enfaceView_->addItem(enfacePlot_);

  bframeBar_ = new varnel::ColorBarItem(QStringLiteral("CET-L1"));
  bframeBar_->setImageItem(bframeImage_);
  enfaceBar_ = new varnel::ColorBarItem(QStringLiteral("turbo"));
  enfaceBar_->setImageItem(enfaceImage_);

  editorCombo_ = new QComboBox(this);
  editorCombo_->addItems({QStringLiteral("None"), QStringLiteral("Liner"), QStringLiteral("Anchors"),
                          QStringLiteral("Livewire")});
  frameSpin_ = new QSpinBox(this);
  // The spin box counts frames from 1 while frame_ counts from 0.
  frameSpin_->setRange(1, int(volume_->dim(0)));
  status_ = new QLabel(this);

  auto* tools = new QHBoxLayout();
  tools->addWidget(new QLabel(tr("Editor"), this));
  tools->addWidget(editorCombo_);
  tools->addWidget(new QLabel(tr("Frame"), this));
  tools->addWidget(frameSpin_);
  tools->addWidget(makeBarView(bframeBar_), 1);
  auto* left = new QVBoxLayout();
  left->addLayout(tools);
  left->addWidget(bframeView_, 1);
  auto* right = new QVBoxLayout();
  right->addWidget(makeBarView(enfaceBar_));
  right->addWidget(enfaceView_, 1);
  auto* columns = new QHBoxLayout();
  columns->addLayout(left, 3);
  columns->addLayout(right, 2);
  auto* outer = new QVBoxLayout(this);
  outer->addLayout(columns, 1);
  outer->addWidget(status_);

  connect(editorCombo_, &QComboBox::currentTextChanged, bframePlot_, &varnel::CurveEditorPlot::setEditorType);
  // A type change made inside the plot is mirrored in the combo; the blocker stops the combo from
  // sending it back to setEditorType.
  connect(bframePlot_, &varnel::CurveEditorPlot::sigCurveEditorTypeChanged, this, [this](const QString& type) {
    const QSignalBlocker block(editorCombo_);
    editorCombo_->setCurrentText(type);
  });
  connect(frameSpin_, &QSpinBox::valueChanged, this, [this](int value) { setFrame(value - 1); });
  connect(bframePlot_, &varnel::CurveEditorPlot::sigCurveChanged, this, &PlotKitDemo::onCurveChanged);
  connect(bframePlot_, &varnel::CurveEditorPlot::sigControlPointChanged, this, [this](int idx, const QList<int>& b) {
    // The second column value is printed minus one, so it is treated as one past the last edited
    // column; value() gives 0 for a missing entry.
    status_->setText(tr("Boundary %1 edited in columns %2 to %3").arg(idx).arg(b.value(0)).arg(b.value(1) - 1));
  });
  connect(enfacePlot_, &varnel::IndicatorPlot::sigIndicatorChanged, this, [this](const QList<double>& pos) {
    // Reverses the position drawFrame gives the indicator: with 24 frames and 96 columns the side
    // is 96 and the scale 4, so a position of 24 becomes spin value 6, that is frame 5.
    const double scale = double(std::max(volume_->dim(0), volume_->dim(2))) / double(volume_->dim(0));
    frameSpin_->setValue(int(std::lround(pos.value(1) / scale)));
  });

  resize(1500, 640);
  drawEnface();
  drawFrame();
  // Ranges are fitted only after both images exist, so each view opens on its whole image.
  bframePlot_->vb()->autoRange();
  enfacePlot_->vb()->autoRange();
}

void PlotKitDemo::setEditorType(const QString& type) { editorCombo_->setCurrentText(type); }

// The frame is clamped to the volume, so out-of-range input shows the first or last frame. The
// spin box is updated under a blocker so its valueChanged does not call back here, and the frame
// is redrawn even when it is unchanged.
void PlotKitDemo::setFrame(int frame) {
  frame = std::clamp<int>(frame, 0, int(volume_->dim(0)) - 1);
  if (frame != frame_) {
    frame_ = frame;
    const QSignalBlocker block(frameSpin_);
    frameSpin_->setValue(frame + 1);
  }
  drawFrame();
}

void PlotKitDemo::drawFrame() {
  bframeImage_->setImage(volume_->frame(frame_).astype(varnel::DType::Float32), 0, 255);
  std::vector<varnel::NdArray> curves;
  std::vector<varnel::CurvePen> pens;
  int i = 0;
  // Curves are rebuilt from record_ on every draw, so edits stored by onCurveChanged show up on
  // the next frame change. Colours repeat every 14 boundaries, and even-numbered boundaries are
  // dashed while odd ones are solid.
  for (const auto& [key, values] : record_->curves) {
    curves.push_back(values.frame(frame_).astype(varnel::DType::Float32));
    pens.push_back({kLayerColours[i % 14], 3, i % 2 ? Qt::SolidLine : Qt::DashLine, QStringLiteral("finite"), true});
    ++i;
  }
  bframePlot_->set_added_items(bframeImage_);
  bframePlot_->set_curve(curves, pens);
  bframePlot_->setVolumeGCurves(record_);
  bframePlot_->plot();

  const double side = double(std::max(volume_->dim(0), volume_->dim(2)));
  // The en-face map is side by side pixels, so frame_ + 1 is stretched by side / frames; the
  // blocker keeps this placement from reaching the sigIndicatorChanged handler and re-entering
  // setFrame.
  const double position = (frame_ + 1) * side / double(volume_->dim(0));
  const QSignalBlocker block(enfacePlot_);
  enfacePlot_->setPlotSize(side, side);
  enfacePlot_->setIndicatorPos(position, position);
  enfacePlot_->setDirection(1);
  enfacePlot_->plot();
}

void PlotKitDemo::drawEnface() {
  // Height map of the RPE boundary, stretched to a square by nearest neighbours.
  const varnel::NdArray* layer = record_->curve("RPEBM");
  // Without an RPEBM boundary the en-face image is left empty.
  if (!layer) return;
  const std::int64_t frames = layer->dim(0);
  const std::int64_t columns = layer->dim(1);
  const std::int64_t side = std::max(frames, columns);
  varnel::NdArray image(varnel::DType::Float32, {side, side});
  float* out = image.data<float>();
  const double lo = layer->minValue().value_or(0);
  const double hi = layer->maxValue().value_or(1);
  // last is at least 1, so a one-pixel side does not divide by zero.
  const double last = double(std::max<std::int64_t>(side - 1, 1));
  for (std::int64_t r = 0; r < side; ++r) {
    // Nearest-neighbour row mapping: with 24 frames and a side of 96, pixel row 48 reads frame
    // round(48 * 23 / 95), that is frame 12, and row 95 reads frame 23.
    const std::int64_t f = std::llround(double(r) * double(frames - 1) / last);
    for (std::int64_t c = 0; c < side; ++c) {
      const std::int64_t k = std::llround(double(c) * double(columns - 1) / last);
      // Depth is inverted and scaled to 0..255, so the deepest point (the largest row) is 0 and
      // the shallowest 255; the 1e-9 floor keeps a flat boundary from dividing by zero.
      out[r * side + c] = float((hi - layer->at(f, k)) / std::max(hi - lo, 1e-9) * 255.0);
    }
  }
  enfaceImage_->setImage(image, 0, 255);
  enfacePlot_->set_added_items({enfaceImage_});
}

void PlotKitDemo::onCurveChanged(int idx, const varnel::NdArray& curve) {
  // Indexes outside the record's curves are ignored.
  if (idx < 0 || idx >= int(record_->curves.size())) return;
  varnel::NdArray& layer = record_->curves[std::size_t(idx)].second;
  const std::int64_t columns = std::min(layer.dim(1), curve.size());
  // Copies the edited values into row frame_ of the boundary's frames-by-columns array, stopping
  // at whichever of the two is shorter.
  for (std::int64_t c = 0; c < columns; ++c) layer.set(frame_ * layer.dim(1) + c, curve.get(c));
  if (record_->curves[std::size_t(idx)].first == "RPEBM") drawEnface();
}
