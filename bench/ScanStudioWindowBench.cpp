// The main window's view transforms and Ctrl-held frame browsing on a full-size scan.
// Prints time per run and the process's peak resident memory.
#include <QApplication>
#include <QTemporaryDir>
#include <QTest>

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <memory>

#include "bench/QtBenchmarkMain.h"
#include "host/sdk/AppContext.h"
#include "host/utils/DataProcessing.h"
#include "varnel_ext_scan_studio/ScanStudio.h"
#include "varnel_ext_scan_studio/StrataEditor/StrataEditor.h"
#include "varnel_ext_scan_studio/VolumeOrientation.h"

namespace {

constexpr std::int64_t kFrames = 640, kRows = 496, kColumns = 640;

// ru_maxrss is in kilobytes on Linux, so this gives MiB; it is the peak of the whole process so
// far, so it never falls from one benchmark to the next.
double peakRssMiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Built on the first call and shared by every benchmark: 640 x 496 x 640 uint16 values,
// 406,323,200 bytes, filled from each value's index so no file is read.
const varnel::NdArrayPtr& scan() {
  static const varnel::NdArrayPtr volume = [] {
    varnel::NdArray v(varnel::DType::UInt16, {kFrames, kRows, kColumns});
    auto* p = v.data<std::uint16_t>();
    for (std::int64_t i = 0; i < v.size(); ++i) p[i] = static_cast<std::uint16_t>(i * 2654435761u >> 20);
    return std::make_shared<const varnel::NdArray>(std::move(v));
  }();
  return volume;
}

void BM_OrientPermuteFlip(benchmark::State& state) {
  const scan_studio::AxisOrder order = state.range(0) == 0 ? scan_studio::AxisOrder{1, 0, 2} : scan_studio::AxisOrder{0, 2, 1};
  for (auto _ : state) benchmark::DoNotOptimize(scan_studio::orientVolume(scan(), order, 2));
  // Counts the input volume once per iteration, whatever the orientation produces.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(scan()->byteSize()));
  state.counters["peak_rss_MiB"] = peakRssMiB();
  state.SetLabel(state.range(0) == 0 ? "1,0,2 + Left-Right" : "0,2,1 + Left-Right");
}
BENCHMARK(BM_OrientPermuteFlip)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_OrientIdentity(benchmark::State& state) {
  bool shared = true;
  for (auto _ : state) {
    auto out = scan_studio::orientVolume(scan(), {0, 1, 2}, -1);
    // same_volume stays 1 only if every iteration got back the very pointer it passed in.
    shared = shared && out == scan();
    benchmark::DoNotOptimize(out);
  }
  state.counters["same_volume"] = shared ? 1 : 0;
  state.counters["peak_rss_MiB"] = peakRssMiB();
}
BENCHMARK(BM_OrientIdentity);

// The workspace as the window drives it, counting the redraws it is asked for.
class CountingStrataEditor : public scan_studio::StrataEditor {
 public:
  using StrataEditor::StrataEditor;
  // Counted before forwarding, so every redraw the window asks for is counted, whichever mode it
  // is in.
  void _refreshGUI(const scan_studio::UpdateUIItems& items, bool browse_mode) override {
    ++(browse_mode ? browseRedraws : fullRedraws);
    StrataEditor::_refreshGUI(items, browse_mode);
  }
  int browseRedraws = 0;
  int fullRedraws = 0;
};

class CountingWindow : public scan_studio::ScanStudio {
 public:
  using ScanStudio::ScanStudio;
  // The cast holds because the override below is what builds the workspace.
  CountingStrataEditor* workspace() const { return static_cast<CountingStrataEditor*>(StrataEditor.data()); }

 protected:
  scan_studio::StrataEditor* createStrataEditor() override { return new CountingStrataEditor(this, app_context, theme); }
};

// A window with a host context and its workspace built, the scan loaded.
struct LoadedWindow {
  // Members are built in this order: the context needs the directory's path and the window needs
  // the context. They are destroyed in reverse, so the window goes before the context.
  QTemporaryDir root;
  std::unique_ptr<varnel::AppContext> context{varnel::AppContext::createDefault(root.path())};
  std::unique_ptr<CountingWindow> window = std::make_unique<CountingWindow>(nullptr, context.get());
  LoadedWindow() {
    QCoreApplication::processEvents();
    auto& w = *window;
    w.oct_data_raw = w.oct_data = scan();
    // at() throws if the dictionary has no "None_012" entry.
    w.held_scan.store.records = varnel::DataProcessing::create_zero_curve_dict(kFrames, kRows, kColumns);
    w.gCurve_data = w.held_scan.store.records->at("None_012");
  }
};

void BM_WindowPermuteFlip(benchmark::State& state) {
  LoadedWindow loaded;
  auto& w = *loaded.window;
  for (auto _ : state) {
    // The blockers stop the combo boxes from calling the handler themselves, so each direction
    // runs onTransform_changed exactly once; they last through the untimed reset too.
    const QSignalBlocker a(w.ui.comboBox_permute), b(w.ui.comboBox_flip);
    w.ui.comboBox_permute->setCurrentText("1,0,2");
    w.ui.comboBox_flip->setCurrentText("Left-Right");
    w.onTransform_changed();  // orientation, frame and ROI limits, automatic ROI, one redraw
    // The untimed reset to 0,1,2 and None makes every timed change start from the same
    // orientation.
    state.PauseTiming();
    w.ui.comboBox_permute->setCurrentText("0,1,2");
    w.ui.comboBox_flip->setCurrentText("None");
    w.onTransform_changed();
    state.ResumeTiming();
  }
  state.counters["peak_rss_MiB"] = peakRssMiB();
}
BENCHMARK(BM_WindowPermuteFlip)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_BrowseHundredFramesWithCtrl(benchmark::State& state) {
  LoadedWindow loaded;
  auto& w = *loaded.window;
  w.onTransform_changed();
  // Ctrl is held before the baselines are taken, so setup redraws are left out of the counts
  // below.
  QTest::keyPress(w.ui.centralwidget, Qt::Key_Control, Qt::ControlModifier);
  const int browseBefore = w.workspace()->browseRedraws, fullBefore = w.workspace()->fullRedraws;
  for (auto _ : state) {
    for (int frame = 1; frame <= 100; ++frame) {
      // Frames 2 to 101: 100 changes from frame 1.
      w.ui.spinBox_frameIdx->setValue(frame + 1);
      // A positive argument waits that many milliseconds with events running; 0 only drains the
      // queue once per change.
      if (state.range(0) > 0)
        QTest::qWait(static_cast<int>(state.range(0)));
      else
        QCoreApplication::processEvents();
    }
    // Releasing Ctrl is timed, so any redraw it triggers counts in both the time and the redraw
    // counts.
    QTest::keyRelease(w.ui.centralwidget, Qt::Key_Control, Qt::NoModifier);
    state.PauseTiming();
    {
      const QSignalBlocker quiet(w.ui.spinBox_frameIdx);
      // Signals are blocked so the jump back to frame 1 triggers no redraw.
      w.ui.spinBox_frameIdx->setValue(1);
    }
    QTest::keyPress(w.ui.centralwidget, Qt::Key_Control, Qt::ControlModifier);
    state.ResumeTiming();
  }
  QTest::keyRelease(w.ui.centralwidget, Qt::Key_Control, Qt::NoModifier);
  const double runs = static_cast<double>(state.iterations());
  // Redraws per 100-frame pass, averaged over the iterations.
  state.counters["browse_redraws_per_100"] = (w.workspace()->browseRedraws - browseBefore) / runs;
  state.counters["full_redraws_per_100"] = (w.workspace()->fullRedraws - fullBefore) / runs;
  state.counters["peak_rss_MiB"] = peakRssMiB();
}
// Arg: milliseconds between frame changes (0: one burst; 5: a fast scrub by hand).
BENCHMARK(BM_BrowseHundredFramesWithCtrl)->Arg(0)->Unit(benchmark::kMicrosecond);
// Three iterations only: each waits at least 500 ms across its 100 changes.
BENCHMARK(BM_BrowseHundredFramesWithCtrl)->Arg(5)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) { return runQtBenchmarks(argc, argv); }
