// The workspace window as the user sees it, on a real display (run it under
// Xvfb: its software OpenGL is what a remote desktop, a VM or a machine
// without a GPU driver gives). A 640 x 496 x 640 scan with OCTA and 14
// boundaries, the window 1600 x 1000 with the 3-D view shown. Each input is
// sent to the window as the user's would be and timed, min/p50/p95/max over
// the iterations:
// - BrowseStep: Ctrl held, Down released on the workspace (a Ctrl-browse
//   step), to the end of the window's paint and flush;
// - OneEdit/interpolation:0|1: the curve editor's report of an edited boundary
//   (sent on mouse release) to the end of the window's paint and flush;
//   "3d_*" to the 3-D frame swapped; "handler_*" the handlers alone;
// - AllCurvesToggle, SlabChangeAllCurves, TransposeAllCurves: "blocked_*" is
//   the longest the event loop stayed away (the wait an input would see),
//   "full3d_*" the time until the complete 3-D picture was swapped (the
//   surfaces made and every one drawn at the level of detail aimed at),
//   "frames3d_max" the most 3-D frames that took, "stride" that level of detail;
//   then, the window left alone, "rest1_*" the time from the input until the
//   picture was drawn in full (stride 1) and "restframe_*" how long that
//   frame held up the event loop;
// - ShrinkWindow: the window made smaller by the program, with All Curves
//   on, to the first 3-D frame swapped after it; "stale_pct" the share of
//   the 3-D view on the screen 500 ms later that differs from a fresh render;
// - FirstAllCurvesToggle: the first switch of a fresh window, the longest
//   event-loop block until the 3-D view has drawn it, then until at rest;
// - AllCurvesRest: with All Curves on, the camera turned, then the window
//   left alone, quiet and beside six busy loops: the time until the picture
//   is as fine as the screen shows, the longest event-loop block meanwhile,
//   the pieces it was drawn in, and that picture against one with every
//   grid square drawn;
// - Session: a user's session of edits, frame steps and camera drags with
//   random pauses of 0.2-2 s, All Curves on and off pair by pair: the
//   longest event-loop block of each, their ratio, and the picture at rest
//   against one with every grid square drawn; each pair also printed as it
//   ends, with the load average then.
//
// Run: xvfb-run -a -s "-screen 0 1920x1200x24" build/bin/bench_strata_editor_window
// (with a window manager: xvfb-run ... sh -c 'openbox & sleep 1; build/bin/bench_strata_editor_window')
// With SCANSTUDIO_BENCH_SHOTS=DIR, the window as the display shows it after
// each case goes to DIR/<case>.png, to see that nothing stopped drawing.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFile>
#include <QPushButton>
#include <QScreen>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <vtkCamera.h>
#include <vtkRenderer.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/FullSizeScan.h"
#include "bench/MinMedianMax.h"
#include "bench/QtBenchmarkMain.h"
#include "host/gui/CurveEditorPlot.h"
#include "host/gui/GraphicsLayoutWidget.h"
#include "host/gui/VtkOpenGLWidget.h"
#include "host/gui/VtkRenderSurface.h"
#include "host/sdk/AppContext.h"
#include "host/utils/DataProcessing.h"
#include "varnel_ext_scan_studio/ScanStudio.h"
#include "varnel_ext_scan_studio/StrataEditor/BoundarySurfaceScene.h"
#include "varnel_ext_scan_studio/StrataEditor/StrataEditor.h"

namespace {

using namespace scan_studio::bench;

double msSince(const QElapsedTimer& t) { return static_cast<double>(t.nsecsElapsed()) / 1e6; }

// The 3-D view's swapped frames, and the longest stretch the event loop was away.
class Watch : public QObject {
 public:
  Watch() {
    heartbeat_.setInterval(0);
    connect(&heartbeat_, &QTimer::timeout, this, [this] {
      maxGapMs_ = std::max(maxGapMs_, msSince(sinceBeat_));
      sinceBeat_.start();
    });
  }
  // The first paint of `view` after reset() is timed as it ends: for a
  // top-level window, every widget that changed, then the flush to the display.
  void watchPaint(QWidget* view) {
    view_ = view;
    view_->installEventFilter(this);
  }
  bool painted() const { return painted_; }
  std::chrono::steady_clock::time_point paintedAt() const { return paintedAt_; }
  void watch3D(varnel::VtkRenderSurface* surface) {
    connect(surface, &QOpenGLWindow::frameSwapped, this, [this] { ++swaps_; });
  }
  void reset() {
    painted_ = false;
    swaps_ = 0;
    maxGapMs_ = 0;
    sinceBeat_.start();
  }
  void startHeartbeat() {
    sinceBeat_.start();
    heartbeat_.start();
  }
  void stopHeartbeat() { heartbeat_.stop(); }
  int swaps() const { return swaps_; }
  double maxGapMs() const { return maxGapMs_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched != view_ || event->type() != QEvent::UpdateRequest || delivering_) return false;
    delivering_ = true;
    QCoreApplication::sendEvent(view_, event);
    delivering_ = false;
    if (!painted_) paintedAt_ = std::chrono::steady_clock::now();
    painted_ = true;
    return true;
  }

 private:
  QWidget* view_ = nullptr;
  bool delivering_ = false;
  bool painted_ = false;
  std::chrono::steady_clock::time_point paintedAt_;
  QTimer heartbeat_;
  QElapsedTimer sinceBeat_;
  int swaps_ = 0;
  double maxGapMs_ = 0;
};

struct Workspace {
  QTemporaryDir root;
  std::unique_ptr<varnel::AppContext> context{varnel::AppContext::createDefault(root.path())};
  std::unique_ptr<scan_studio::ScanStudio> window = std::make_unique<scan_studio::ScanStudio>(nullptr, context.get());
  std::unique_ptr<Watch> watch;

  Workspace() {
    QCoreApplication::processEvents();  // builds the workspace tab
    scan_studio::ScanStudio& w = *window;
    w.resize(1600, 1000);
    w.show();
    if (!QTest::qWaitForWindowExposed(&w)) qFatal("the window was not shown");
    loadFullSizeScan(w);
    {
      const QSignalBlocker quiet(w.ui.spinBox_frameIdx);
      w.ui.spinBox_frameIdx->setValue(320);
    }
    w.ui.checkBox_OCTA->setChecked(true);
    w.onTabChanged(true);
    watch = std::make_unique<Watch>();
    watch->watchPaint(window.get());
    if (ws().glView) watch->watch3D(ws().glView->surface());
    settle();
    QElapsedTimer t;
    t.start();
    untilRest(t);
  }
  scan_studio::StrataEditor& ws() { return *window->StrataEditor; }
  bool has3D() { return ws().glView != nullptr; }
  bool render3DOwed() { return has3D() && ws().glView->renderRequested(); }

  // Runs the event loop until nothing is owed and `quietMs` passed.
  void settle(int quietMs = 40) {
    QElapsedTimer t;
    t.start();
    while (render3DOwed() || msSince(t) < quietMs) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  // After an input handled: until the window has painted and flushed what changed.
  double untilPainted(const QElapsedTimer& since) {
    while (!watch->painted() && msSince(since) < 5000) QCoreApplication::processEvents();
    if (!watch->painted()) return msSince(since);
    const double sincePaint =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - watch->paintedAt()).count();
    return msSince(since) - sincePaint;
  }
  // Until the 3-D view has nothing more owed: no surfaces being made, no
  // frame asked for (an input that left the picture as it was owes none).
  double until3D(const QElapsedTimer& since) {
    if (!has3D()) return 0;
    while ((ws().surfacesBeingMade() || render3DOwed()) && msSince(since) < 30000)
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QGuiApplication::sync();
    return msSince(since);
  }
  // Until the 3-D view, left alone, has drawn its picture in full.
  double untilRest(const QElapsedTimer& since) {
    if (!has3D()) return 0;
    while ((ws().surfacesBeingMade() || render3DOwed() || !ws().scene3d->drewFullDetail()) && msSince(since) < 30000)
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QGuiApplication::sync();
    return msSince(since);
  }
};

std::unique_ptr<Workspace> theWorkspace;
Workspace& workspace() {
  if (!theWorkspace) theWorkspace = std::make_unique<Workspace>();
  return *theWorkspace;
}

void screenshot(Workspace& w, const char* name) {
  const QString dir = qEnvironmentVariable("SCANSTUDIO_BENCH_SHOTS");
  if (dir.isEmpty()) return;
  w.settle();
  w.window->screen()->grabWindow(w.window->winId()).save(dir + QLatin1Char('/') + QLatin1String(name) + ".png");
}

void report(benchmark::State& state, const std::string& name, std::vector<double> ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  const auto at = [&](double q) { return ms[static_cast<std::size_t>(q * static_cast<double>(ms.size() - 1))]; };
  state.counters[name + "min_ms"] = ms.front();
  state.counters[name + "p50_ms"] = at(0.50);
  state.counters[name + "p95_ms"] = at(0.95);
  state.counters[name + "max_ms"] = ms.back();
}

void label(benchmark::State& state, Workspace& w) {
  state.SetLabel(QGuiApplication::platformName().toStdString() + (w.has3D() ? ", 3-D view shown" : ", no 3-D view"));
}

void BM_BrowseStep(benchmark::State& state) {
  Workspace& w = workspace();
  scan_studio::StrataEditor& ws = w.ws();
  QTest::keyPress(&ws, Qt::Key_Control, Qt::ControlModifier);
  std::vector<double> ms;
  int step = 0;
  for (auto _ : state) {
    w.settle(25);  // the 16 ms browse tick ran out: the next step draws at once
    const Qt::Key key = (step++ / 50) % 2 == 0 ? Qt::Key_Down : Qt::Key_Up;
    w.watch->reset();
    QElapsedTimer t;
    t.start();
    QTest::keyRelease(&ws, key, Qt::ControlModifier);
    const double elapsed = w.untilPainted(t);
    ms.push_back(elapsed);
    state.SetIterationTime(elapsed / 1e3);
  }
  QTest::keyRelease(&ws, Qt::Key_Control, Qt::NoModifier);
  w.settle();
  screenshot(w, "browse");
  report(state, "", ms);
  label(state, w);
}
BENCHMARK(BM_BrowseStep)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);

void BM_OneEdit(benchmark::State& state) {
  Workspace& w = workspace();
  scan_studio::StrataEditor& ws = w.ws();
  QSpinBox* frame = w.window->ui.spinBox_frameIdx;
  IlmEdit edit(ws);
  if ((state.range(0) != 0) != ws.enableInterpolation) ws.controlPanel.pushButton_Switch_Interp->click();
  edit.keyFramesAround(frame, 321);
  frame->setValue(321);
  w.settle();
  std::vector<double> handler, painted, shown3D;
  double level = 100;
  for (auto _ : state) {
    level = level == 100 ? 101 : 100;
    w.watch->reset();
    QElapsedTimer t;
    t.start();
    edit(level);
    handler.push_back(msSince(t));
    const double elapsed = w.untilPainted(t);
    painted.push_back(elapsed);
    state.SetIterationTime(elapsed / 1e3);
    shown3D.push_back(w.until3D(t));
    w.settle();
  }
  if (ws.enableInterpolation) ws.controlPanel.pushButton_Switch_Interp->click();
  w.settle();
  report(state, "", painted);
  report(state, "3d_", shown3D);
  report(state, "handler_", handler);
  label(state, w);
}
BENCHMARK(BM_OneEdit)->ArgName("interpolation")->Arg(0)->Arg(1)->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);

// One input with All Curves on (or switching it), timed as the wait an input
// would see and the time to the complete 3-D picture.
void timeAllCurves(benchmark::State& state, const char* name, const std::function<void(Workspace&)>& input) {
  Workspace& w = workspace();
  std::vector<double> handler, blocked, full, frames, rest, restBlocked;
  for (auto _ : state) {
    w.settle();
    w.watch->reset();
    w.watch->startHeartbeat();
    QElapsedTimer t;
    t.start();
    input(w);
    const double gapOfInput = msSince(t);
    const double done = w.until3D(t);
    handler.push_back(gapOfInput);
    blocked.push_back(std::max(gapOfInput, w.watch->maxGapMs()));
    full.push_back(done);
    frames.push_back(w.watch->swaps());
    state.SetIterationTime(done / 1e3);
    // Then, nothing more happening: the picture in full.
    w.watch->reset();
    rest.push_back(w.untilRest(t));
    restBlocked.push_back(w.watch->maxGapMs());
    w.watch->stopHeartbeat();
  }
  screenshot(w, name);
  report(state, "handler_", handler);
  report(state, "blocked_", blocked);
  if (w.has3D()) state.counters["stride"] = w.ws().scene3d->drawStride();
  report(state, "full3d_", full);
  state.counters["frames3d_max"] = *std::max_element(frames.begin(), frames.end());
  report(state, "rest1_", rest);
  report(state, "restframe_", restBlocked);
  label(state, w);
}

void setAllCurves(Workspace& w, bool on) {
  if (w.ws().ui.checkBox_all_curves_3d->isChecked() != on) w.ws().ui.checkBox_all_curves_3d->click();
  w.settle();
}

void BM_AllCurvesToggle(benchmark::State& state) {
  setAllCurves(workspace(), false);
  timeAllCurves(state, "all-curves-toggle", [](Workspace& w) { w.ws().ui.checkBox_all_curves_3d->click(); });
  setAllCurves(workspace(), false);
}
BENCHMARK(BM_AllCurvesToggle)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_SlabChangeAllCurves(benchmark::State& state) {
  setAllCurves(workspace(), true);
  timeAllCurves(state, "slab-change", [](Workspace& w) {
    QComboBox* slab = w.ws().ui.comboBox_enfaceA_Slab;
    slab->setCurrentIndex((slab->currentIndex() + 1) % slab->count());
  });
  setAllCurves(workspace(), false);
}
BENCHMARK(BM_SlabChangeAllCurves)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_TransposeAllCurves(benchmark::State& state) {
  setAllCurves(workspace(), true);
  timeAllCurves(state, "transpose", [](Workspace& w) { w.ws().ui.pushButton_transp->click(); });
  setAllCurves(workspace(), false);
}
BENCHMARK(BM_TransposeAllCurves)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

// Percent of the pixels of two pictures of one size whose colours differ by
// more than a slight shading step.
double differingPercent(const QImage& a, const QImage& b) {
  if (a.size() != b.size() || a.isNull()) return 100.0;
  int differ = 0;
  for (int y = 0; y < a.height(); ++y)
    for (int x = 0; x < a.width(); ++x) {
      const QColor p = a.pixelColor(x, y), q = b.pixelColor(x, y);
      differ += std::abs(p.red() - q.red()) + std::abs(p.green() - q.green()) + std::abs(p.blue() - q.blue()) > 24;
    }
  return 100.0 * differ / (a.width() * a.height());
}

// Percent of the 3-D view's pixels on the screen that differ from a fresh render.
double staleShare(Workspace& w) {
  varnel::VtkOpenGLWidget* view = w.ws().glView;
  const QRect area(view->mapTo(w.window.get(), QPoint(0, 0)), view->size());
  const QImage screen =
      w.window->screen()->grabWindow(w.window->winId(), area.x(), area.y(), area.width(), area.height()).toImage();
  view->renderWindow()->Render();
  return differingPercent(screen, view->grabFramebuffer());
}

// The window made smaller by the program, with All Curves on: the time until
// the 3-D view has swapped a frame of its new size.
void BM_ShrinkWindow(benchmark::State& state) {
  Workspace& w = workspace();
  setAllCurves(w, true);
  std::vector<double> ms, stale;
  for (auto _ : state) {
    w.window->resize(1600, 1000);
    QElapsedTimer rest;
    rest.start();
    w.untilRest(rest);
    w.watch->reset();
    QElapsedTimer t;
    t.start();
    w.window->resize(1100, 700);
    while (w.watch->swaps() == 0 && msSince(t) < 5000) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    ms.push_back(msSince(t));
    QTest::qWait(500);
    stale.push_back(staleShare(w));
    state.SetIterationTime(ms.back() / 1e3);
  }
  QElapsedTimer rest;
  rest.start();
  w.untilRest(rest);
  screenshot(w, "shrunk");
  w.window->resize(1600, 1000);
  setAllCurves(w, false);
  report(state, "swapped_", ms);
  report(state, "stale_pct_", stale);
  label(state, w);
}
BENCHMARK(BM_ShrinkWindow)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// The first All Curves switch of a fresh window (new context, nothing built
// yet): "blocked_" the longest the event loop stayed away until the 3-D view
// had drawn what was owed, "rest_blocked_" the longest after that until the
// picture was as fine as the screen shows, "first_toggle_" the longer of the two.
void BM_FirstAllCurvesToggle(benchmark::State& state) {
  std::vector<double> blocked, restBlocked, first;
  for (auto _ : state) {
    state.PauseTiming();
    theWorkspace.reset();
    Workspace& w = workspace();
    w.settle(500);
    state.ResumeTiming();
    w.watch->reset();
    w.watch->startHeartbeat();
    QElapsedTimer t;
    t.start();
    w.ws().ui.checkBox_all_curves_3d->click();
    const double gapOfInput = msSince(t);
    const double done = w.until3D(t);
    blocked.push_back(std::max(gapOfInput, w.watch->maxGapMs()));
    w.watch->reset();
    w.untilRest(t);
    restBlocked.push_back(w.watch->maxGapMs());
    w.watch->stopHeartbeat();
    first.push_back(std::max(blocked.back(), restBlocked.back()));
    state.SetIterationTime(done / 1e3);
  }
  setAllCurves(workspace(), false);
  report(state, "blocked_", blocked);
  report(state, "rest_blocked_", restBlocked);
  report(state, "first_toggle_", first);
  label(state, workspace());
}
BENCHMARK(BM_FirstAllCurvesToggle)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// The picture at rest against one of every surface drawn at stride 1.
double restAgainstFullDetail(Workspace& w) {
  scan_studio::BoundarySurfaceScene& scene = *w.ws().scene3d;
  const QImage rest = w.ws().glView->grabFramebuffer();
  scene.setScreenBound(false);
  scene.setRestStepMs(std::numeric_limits<double>::infinity());
  scene.drawFullDetailNext();
  w.ws().glView->renderWindow()->Render();
  const QImage full = w.ws().glView->grabFramebuffer();
  scene.setScreenBound(true);
  scene.setRestStepMs(scan_studio::BoundarySurfaceScene::kRestStepMs);
  // Back to the screen-bound picture, so the next session starts as a user's would.
  w.ws().glView->requestRender();
  QElapsedTimer t;
  t.start();
  w.untilRest(t);
  return differingPercent(rest, full);
}

// A user's session with the window: edits of a boundary, frame steps and
// camera drags in the 3-D view, in a random order with random pauses of
// 0.2-2 s, All Curves on or off. Returns the longest the event loop stayed
// away, from the first input until the view was at rest after the last.
double session(Workspace& w, bool allCurves, std::uint32_t seed, int inputs) {
  setAllCurves(w, allCurves);
  QElapsedTimer settle;
  settle.start();
  w.untilRest(settle);
  scan_studio::StrataEditor& ws = w.ws();
  QSpinBox* frame = w.window->ui.spinBox_frameIdx;
  IlmEdit edit(ws);
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> pauseMs(200, 2000), kind(0, 2);
  QWindow* view = ws.glView->surface();
  const QPoint centre(view->width() / 2, view->height() / 2);
  w.watch->reset();
  w.watch->startHeartbeat();
  double level = 100;
  for (int input = 0; input < inputs; ++input) {
    switch (kind(random)) {
      case 0:
        level = level == 100 ? 104 : 100;
        edit(level);
        break;
      case 1:
        QTest::keyClick(frame, random() % 2 ? Qt::Key_Up : Qt::Key_Down);
        break;
      default: {
        // A drag of about a quarter second, a move per frame.
        QTest::mousePress(view, Qt::LeftButton, {}, centre);
        for (int step = 1; step <= 15; ++step) {
          QTest::mouseMove(view, centre + QPoint(4 * step, 2 * step));
          QElapsedTimer t;
          t.start();
          while (msSince(t) < 16) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        }
        QTest::mouseRelease(view, Qt::LeftButton, {}, centre + QPoint(60, 30));
        break;
      }
    }
    QElapsedTimer pause;
    pause.start();
    const int ms = pauseMs(random);
    while (msSince(pause) < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  QElapsedTimer rest;
  rest.start();
  w.untilRest(rest);
  w.watch->stopHeartbeat();
  return w.watch->maxGapMs();
}

// The machine's load averages (1, 5, 15 minutes); empty where the system does not tell.
std::string loadAverage() {
  QFile file(QStringLiteral("/proc/loadavg"));
  if (!file.open(QIODevice::ReadOnly)) return {};
  const QList<QByteArray> fields = file.readLine().split(' ');
  return fields.size() < 3 ? std::string() : (fields[0] + " " + fields[1] + " " + fields[2]).toStdString();
}

// Sessions with All Curves on and off, pair by pair (the order alternating,
// so the machine's load falls on both alike): the longest event-loop block
// of each, their ratio per pair, and how far the picture at rest is from one
// drawn at stride 1 (percent of the 3-D view's pixels).
void BM_Session(benchmark::State& state) {
  Workspace& w = workspace();
  // The first switch settled, as a user's session would have it.
  setAllCurves(w, true);
  setAllCurves(w, false);
  std::vector<double> on, off, ratio, restDiffer;
  std::uint32_t seed = 1;
  for (auto _ : state) {
    const bool onFirst = seed % 2 == 1;
    double blockOn = 0, blockOff = 0;
    double differOn = 0, differOff = 0;
    for (bool allCurves : {onFirst, !onFirst}) {
      const double block = session(w, allCurves, seed, 12);
      (allCurves ? blockOn : blockOff) = block;
      if (w.has3D()) {
        restDiffer.push_back(restAgainstFullDetail(w));
        (allCurves ? differOn : differOff) = restDiffer.back();
      }
    }
    on.push_back(blockOn);
    off.push_back(blockOff);
    ratio.push_back(blockOn / std::max(blockOff, 1.0));
    std::printf("session pair %u: longest block on %.1f ms, off %.1f ms, ratio %.2f; rest vs stride 1 on %.2f %%, "
                "off %.2f %%; load %s\n",
                seed, blockOn, blockOff, ratio.back(), differOn, differOff, loadAverage().c_str());
    std::fflush(stdout);
    state.SetIterationTime(std::max(blockOn, blockOff) / 1e3);
    ++seed;
  }
  setAllCurves(w, false);
  const auto minMedianMax = [&](const std::string& name, std::vector<double> values) {
    std::sort(values.begin(), values.end());
    state.counters[name + "min"] = values.front();
    state.counters[name + "median"] = values[values.size() / 2];
    state.counters[name + "max"] = values.back();
  };
  minMedianMax("on_block_ms_", on);
  minMedianMax("off_block_ms_", off);
  minMedianMax("on_off_ratio_", ratio);
  if (!restDiffer.empty()) minMedianMax("rest_vs_stride1_pct_", restDiffer);
  label(state, w);
}
BENCHMARK(BM_Session)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// Loops that keep `count` cores busy while they live, as other programs
// compiling or computing beside the window would.
class BusyLoops {
 public:
  explicit BusyLoops(int count) {
    for (int k = 0; k < count; ++k)
      threads_.emplace_back([this] {
        volatile std::uint64_t spin = 0;
        while (!stop_.load(std::memory_order_relaxed)) spin = spin + 1;
      });
  }
  ~BusyLoops() {
    stop_ = true;
    for (std::thread& thread : threads_) thread.join();
  }
  BusyLoops(const BusyLoops&) = delete;
  BusyLoops& operator=(const BusyLoops&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// With All Curves on, the camera turned (a frame drawn coarse, as while it
// moves), then the window left alone, quiet and beside six busy loops
// iteration by iteration (the two sides interleaved, so a load from outside
// falls on both alike), min / median / max of each side:
// - "*_full_ms": the time from the turn until the picture is as fine as the screen shows
//   (no rest capped); beside the loops, those are stopped once a rest picture
//   is drawn (capped or not), and "busy_calm_ms" is the time from then on;
// - "*_block_ms": the longest the event loop stayed away after the turned
//   camera's frame (the
//   longest an input would have waited; beside the loops, while they run);
// - "*_pieces": the frames the pictures at rest took;
// - "*_vs_stride1_pct": how far that picture is from one with every grid
//   square drawn (percent of the 3-D view's pixels).
void BM_AllCurvesRest(benchmark::State& state) {
  Workspace& w = workspace();
  if (!w.has3D()) {
    state.SkipWithError("no 3-D view");
    return;
  }
  setAllCurves(w, true);
  scan_studio::BoundarySurfaceScene& scene = *w.ws().scene3d;
  std::map<std::string, std::vector<double>> figures;
  int pieces = 0;
  QObject counter;
  QObject::connect(w.ws().glView->surface(), &QOpenGLWindow::frameSwapped, &counter, [&] {
    pieces += scene.drewPiece() ? 1 : 0;
  });
  const auto atFullDetail = [&] {
    return !w.ws().surfacesBeingMade() && !w.render3DOwed() && scene.drewFullDetail() && !scene.restCapped();
  };
  bool busy = false;
  for (auto _ : state) {
    const std::string side = busy ? "busy_" : "quiet_";
    auto loops = busy ? std::make_unique<BusyLoops>(6) : nullptr;
    QElapsedTimer t;
    t.start();
    // The turned camera's frame drawn (coarse, as while it moves); the rest from then on.
    w.ws().vtkRender->GetActiveCamera()->Azimuth(3);
    w.ws().glView->requestRender();
    while (w.render3DOwed() && msSince(t) < 20000) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    w.watch->reset();
    w.watch->startHeartbeat();
    pieces = 0;
    if (loops) {
      while ((w.ws().surfacesBeingMade() || w.render3DOwed() || !scene.drewFullDetail()) && msSince(t) < 20000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
      figures[side + "block_ms_"].push_back(w.watch->maxGapMs());
      loops.reset();
      QElapsedTimer calm;
      calm.start();
      while (!atFullDetail() && msSince(calm) < 20000) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
      figures["busy_calm_ms_"].push_back(msSince(calm));
    } else {
      while (!atFullDetail() && msSince(t) < 20000) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
      figures[side + "block_ms_"].push_back(w.watch->maxGapMs());
    }
    figures[side + "full_ms_"].push_back(msSince(t));
    figures[side + "pieces_"].push_back(pieces);
    w.watch->stopHeartbeat();
    figures[side + "vs_stride1_pct_"].push_back(restAgainstFullDetail(w));
    state.SetIterationTime(figures[side + "full_ms_"].back() / 1e3);
    std::printf("%s rest: full detail after %.0f ms, longest block %.1f ms, %d pieces; load %s\n", side.c_str(),
                figures[side + "full_ms_"].back(), figures[side + "block_ms_"].back(),
                static_cast<int>(figures[side + "pieces_"].back()),
                loadAverage().c_str());
    std::fflush(stdout);
    busy = !busy;
  }
  setAllCurves(w, false);
  for (const auto& [name, values] : figures) {
    const auto [low, median, high] = minMedianMax(values);
    state.counters[name + "min"] = low;
    state.counters[name + "median"] = median;
    state.counters[name + "max"] = high;
  }
  state.counters["load_1min"] = std::stod(loadAverage().substr(0, loadAverage().find(' ')));
  label(state, w);
}
BENCHMARK(BM_AllCurvesRest)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  QSurfaceFormat::setDefaultFormat(varnel::VtkOpenGLWidget::defaultFormat());
  // A real window: the offscreen platform has no 3-D view and composites nothing.
  return runQtBenchmarks(argc, argv, [] { theWorkspace.reset(); }, "xcb");
}
