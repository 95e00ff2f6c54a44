// The workspace redraw on a full-size scan (640 frames x 496 rows x 640
// columns, OCT and OCTA, 14 boundaries): a full redraw and a Ctrl-browse
// redraw, each with the paint that follows, on the offscreen platform.
// Reports min, p50, p95 and max per redraw; the browse target is p95 < 4 ms.
#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "bench/FullSizeScan.h"
#include "bench/QtBenchmarkMain.h"
#include "host/sdk/AppContext.h"
#include "host/utils/DataProcessing.h"
#include "varnel_ext_scan_studio/ScanStudio.h"
#include "varnel_ext_scan_studio/StrataEditor/StrataEditor.h"

namespace {

using namespace scan_studio::bench;

struct Workspace {
  QTemporaryDir root;
  std::unique_ptr<varnel::AppContext> context{varnel::AppContext::createDefault(root.path())};
  std::unique_ptr<scan_studio::ScanStudio> window = std::make_unique<scan_studio::ScanStudio>(nullptr, context.get());

  Workspace() {
    QCoreApplication::processEvents();  // builds the workspace tab
    scan_studio::ScanStudio& w = *window;
    w.resize(1600, 1000);
    w.show();
    loadFullSizeScan(w);
    w.onTabChanged(true);
    QCoreApplication::processEvents();
  }
  scan_studio::StrataEditor& ws() { return *window->StrataEditor; }
  void setFrame(int frame) {
    const QSignalBlocker quiet(window->ui.spinBox_frameIdx);
    window->ui.spinBox_frameIdx->setValue(frame);
  }
};

// Built on first use and torn down before the application.
std::unique_ptr<Workspace> theWorkspace;
Workspace& workspace() {
  if (!theWorkspace) theWorkspace = std::make_unique<Workspace>();
  return *theWorkspace;
}

// Times one redraw per iteration on the next frame, with the paint that
// follows when `paint` is set; reports min, p50, p95 and max.
template <class Redraw>
void timeRedraws(benchmark::State& state, Redraw redraw, bool paint) {
  Workspace& w = workspace();
  std::vector<double> ms;
  int frame = 1;
  for (auto _ : state) {
    w.setFrame(frame = frame % static_cast<int>(kFrames) + 1);
    QElapsedTimer timer;
    timer.start();
    redraw(w.ws());
    if (paint) QCoreApplication::processEvents();
    const double elapsed = static_cast<double>(timer.nsecsElapsed()) / 1e6;
    ms.push_back(elapsed);
    state.SetIterationTime(elapsed / 1e3);
  }
  QCoreApplication::processEvents();
  std::sort(ms.begin(), ms.end());
  const auto at = [&](double q) { return ms[static_cast<std::size_t>(q * static_cast<double>(ms.size() - 1))]; };
  state.counters["min_ms"] = ms.front();
  state.counters["p50_ms"] = at(0.50);
  state.counters["p95_ms"] = at(0.95);
  state.counters["max_ms"] = ms.back();
}

// Everything, as after a load or a transform change, then the paint.
void BM_FullRedraw(benchmark::State& state) {
  timeRedraws(state, [](scan_studio::StrataEditor& ws) { ws._refreshGUI(scan_studio::UpdateUIItems::all()); }, true);
}
BENCHMARK(BM_FullRedraw)->UseManualTime()->Iterations(60)->Unit(benchmark::kMillisecond);

// One Ctrl-browse step: the fast path the window's 16 ms throttle calls, then the paint.
void BM_CtrlBrowseRedraw(benchmark::State& state) {
  workspace().window->_refreshFrameViews(false);  // a full frame redraw places the indicators first
  timeRedraws(state, [](scan_studio::StrataEditor& ws) { ws._refreshBrowseFrame(); }, true);
}
BENCHMARK(BM_CtrlBrowseRedraw)->UseManualTime()->Iterations(300)->Unit(benchmark::kMillisecond);

// The browse step without the two B-frames' boundary curves, with the paint:
// what the images and the indicator cost apart from the curve drawing.
void BM_CtrlBrowseImagesOnly(benchmark::State& state) {
  timeRedraws(
      state,
      [](scan_studio::StrataEditor& ws) {
        ws._refreshGUI({.bframeA_oct = true, .bframeB_oct = true, .bframeA_octa = true, .enfaceA_indicators = true},
                       true);
      },
      true);
}
BENCHMARK(BM_CtrlBrowseImagesOnly)->UseManualTime()->Iterations(300)->Unit(benchmark::kMillisecond);

// The browse redraw call alone, without the paint.
void BM_CtrlBrowseRedrawCallOnly(benchmark::State& state) {
  timeRedraws(state, [](scan_studio::StrataEditor& ws) { ws._refreshBrowseFrame(); }, false);
}
BENCHMARK(BM_CtrlBrowseRedrawCallOnly)->UseManualTime()->Iterations(300)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return runQtBenchmarks(argc, argv, [] { theWorkspace.reset(); });
}
