// The plotting kit on a 1024 x 496 B-frame of the phantom with its 14 boundaries:
// drawing a frame offscreen, and one livewire step (the trace following the
// pointer). Each benchmark reports min, p50, p95 and max per step and p50 and
// p95 against the step's budget (4 ms a frame, 8 ms a livewire step).
#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QMouseEvent>
#include <QPainter>
#include <QTest>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "host/gui/CurveEditorPlot.h"
#include "host/gui/GraphicsLayoutWidget.h"
#include "host/gui/ImageItem.h"
#include "host/gui/LiveWire.h"
#include "host/gui/ViewBox.h"
#include "bench/QtBenchmarkMain.h"
#include "tools/scan-studio/Phantom.h"

namespace {

constexpr std::int64_t kRows = 496, kColumns = 1024;

struct Frames {
  std::vector<varnel::NdArray> images;                // two frames, float 0..255
  std::vector<std::vector<varnel::NdArray>> curves;   // their 14 boundaries
  std::vector<std::vector<varnel::NdArray>> whole;    // the same in whole rows, as curves made from labels are
  std::vector<std::vector<varnel::NdArray>> jagged;   // whole rows jittered by one row every column: the worst case
};

const Frames& frames() {
  static const Frames f = [] {
    const scan_studio::Phantom phantom = scan_studio::makePhantom({.frames = 2, .rows = kRows, .columns = kColumns});
    Frames out;
    for (std::int64_t i = 0; i < 2; ++i) {
      out.images.push_back(phantom.oct.frame(i).astype(varnel::DType::Float32));
      std::vector<varnel::NdArray> rows, whole, jagged;
      for (const auto& [key, values] : phantom.truth->curves) {
        rows.push_back(values.frame(i).astype(varnel::DType::Float32));
        whole.push_back(rows.back().copy());
        jagged.push_back(rows.back().copy());
        for (std::int64_t c = 0; c < rows.back().size(); ++c) {
          whole.back().set(c, std::round(rows.back().get(c)));
          jagged.back().set(c, std::round(rows.back().get(c)) + double(c * 7919 % 3) - 1);
        }
      }
      out.curves.push_back(std::move(rows));
      out.whole.push_back(std::move(whole));
      out.jagged.push_back(std::move(jagged));
    }
    return out;
  }();
  return f;
}

std::vector<varnel::CurvePen> pens() {
  std::vector<varnel::CurvePen> out;
  for (int i = 0; i < 14; ++i)
    out.push_back({QColor::fromHsv(i * 25, 255, 255), 3, i % 2 ? Qt::SolidLine : Qt::DashLine, "finite", true});
  return out;
}

// A B-frame view as the workspace builds it, sized so one image pixel is one screen pixel.
struct BFrameView {
  BFrameView() {
    plot = new varnel::CurveEditorPlot(true);
    plot->setAspectLocked(true);
    plot->invertY(true);
    plot->hideAxis("left");
    plot->hideAxis("bottom");
    view.centralLayout()->setContentsMargins(0, 0, 0, 0);
    view.addItem(plot);
    image = new varnel::ImageItem();
    plot->addItem(image);
    view.resize(int(kColumns), int(kRows));
  }
  // Shown (on the offscreen platform unless another is chosen) so the view has
  // its real size: one image pixel on one screen pixel.
  bool show() {
    view.show();
    if (!QTest::qWaitForWindowExposed(&view)) return false;
    draw(0);
    plot->vb()->autoRange();
    return true;
  }
  // kind 0: smooth boundaries, 1: in whole rows, 2: jittered (see Frames).
  void draw(int i, int kind = 0) {
    image->setImage(frames().images[std::size_t(i)], 0, 255);
    plot->set_added_items(image);
    const auto& set = kind == 0 ? frames().curves : kind == 1 ? frames().whole : frames().jagged;
    plot->set_curve(set[std::size_t(i)], pens());
    plot->plot();
  }
  varnel::GraphicsLayoutWidget view;
  varnel::CurveEditorPlot* plot = nullptr;
  varnel::ImageItem* image = nullptr;
};

// Runs step once per iteration, timing it alone, and reports the spread against the budget.
template <class Step>
void timeSteps(benchmark::State& state, double budgetMs, Step&& step) {
  std::vector<double> ms;
  for (auto _ : state) {
    QElapsedTimer timer;
    timer.start();
    step();
    const double elapsed = double(timer.nsecsElapsed()) / 1e6;
    ms.push_back(elapsed);
    state.SetIterationTime(elapsed / 1e3);
  }
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, std::size_t(q * double(ms.size() - 1) + 0.5))]; };
  state.counters["min_ms"] = ms.front();
  state.counters["p50_ms"] = at(0.5);
  state.counters["p95_ms"] = at(0.95);
  state.counters["max_ms"] = ms.back();
  state.counters["p50_of_budget"] = at(0.5) / budgetMs;
  state.counters["p95_of_budget"] = at(0.95) / budgetMs;
}

// New image, levels and 14 curves, then the whole view painted into an image.
// Arg 0: the phantom's smooth boundaries; 1: the same in whole rows; 2: whole
// rows jittered by one row every column, which leave no detail out of the
// drawn paths (the worst case).
void BM_DrawBFrameWith14Curves(benchmark::State& state) {
  const int kind = int(state.range(0));
  BFrameView b;
  if (!b.show()) {
    state.SkipWithError("view not shown");
    return;
  }
  state.counters["screen_px_per_image_px"] = 1.0 / b.plot->vb()->dataPerPixel();
  QImage target(b.view.viewport()->size(), QImage::Format_ARGB32_Premultiplied);
  int i = 0;
  timeSteps(state, 4.0, [&] {
    b.draw(i++ % 2, kind);
    QPainter painter(&target);
    b.view.render(&painter);
  });
}
BENCHMARK(BM_DrawBFrameWith14Curves)->Arg(0)->Arg(1)->Arg(2)->UseManualTime()->Iterations(300)->Unit(benchmark::kMillisecond);

// The image part of a frame alone: a new frame through the levels and the lookup table.
void BM_ImageLevelsAndTable(benchmark::State& state) {
  varnel::ImageItem item;
  int i = 0;
  timeSteps(state, 4.0, [&] {
    item.setImage(frames().images[std::size_t(i++ % 2)], 0, 255);
    benchmark::DoNotOptimize(item.renderedImage().constBits());
  });
}
BENCHMARK(BM_ImageLevelsAndTable)->UseManualTime()->Iterations(300)->Unit(benchmark::kMillisecond);

// The OCTA overlay of a B-frame: a rows x columns x 4 float image (colour and opacity).
void BM_ImageRgbaOverlay(benchmark::State& state) {
  const varnel::NdArray& grey = frames().images[0];
  varnel::NdArray rgba(varnel::DType::Float32, {kRows, kColumns, 4});
  const float* g = grey.data<float>();
  float* out = rgba.data<float>();
  for (std::int64_t i = 0; i < grey.size(); ++i) {
    out[4 * i] = 255;
    out[4 * i + 1] = g[i];
    out[4 * i + 2] = 0;
    out[4 * i + 3] = g[i];
  }
  varnel::ImageItem item;
  timeSteps(state, 4.0, [&] {
    item.setImage(rgba, 0, 255);
    benchmark::DoNotOptimize(item.renderedImage().constBits());
  });
}
BENCHMARK(BM_ImageRgbaOverlay)->UseManualTime()->Iterations(300)->Unit(benchmark::kMillisecond);

// The path search alone: from column 100 to a pointer sweeping across the frame.
void BM_LivewirePath(benchmark::State& state) {
  varnel::LiveWire wire;
  wire.setImage(frames().images[0]);
  const varnel::NdArray& curve = frames().curves[0][5];
  std::int64_t column = 150;
  timeSteps(state, 8.0, [&] {
    benchmark::DoNotOptimize(wire.path(100, curve.get(100), column, curve.get(column) + 3));
    column = column >= kColumns - 20 ? 150 : column + 17;
  });
}
BENCHMARK(BM_LivewirePath)->UseManualTime()->Iterations(300)->Unit(benchmark::kMillisecond);

// One step as the user sees it: a pointer move over the shown view, the trace
// recomputed and the view repainted.
void BM_LivewireStepInView(benchmark::State& state) {
  BFrameView b;
  if (!b.show()) {
    state.SkipWithError("view not shown");
    return;
  }
  b.plot->setEditorType("Livewire");
  const varnel::NdArray& curve = frames().curves[0][5];
  auto at = [&](double c, double r) {
    varnel::ViewBox* vb = b.plot->vb();
    return b.view.mapFromScene(vb->mapToScene(vb->mapFromData({c + 0.5, r + 0.5})));
  };
  QTest::mouseClick(b.view.viewport(), Qt::LeftButton, {}, at(100, curve.get(100)));
  std::int64_t column = 150;
  QPoint p = at(double(column), curve.get(column) + 3);
  timeSteps(state, 8.0, [&] {
    QMouseEvent move(QEvent::MouseMove, p, b.view.viewport()->mapToGlobal(p), Qt::NoButton, Qt::NoButton,
                     Qt::NoModifier);
    QApplication::sendEvent(b.view.viewport(), &move);
    b.view.viewport()->repaint();
    column = column >= kColumns - 20 ? 150 : column + 17;
    p = at(double(column), curve.get(column) + 3);
  });
}
BENCHMARK(BM_LivewireStepInView)->UseManualTime()->Iterations(300)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return runQtBenchmarks(argc, argv); }
