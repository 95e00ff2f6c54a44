// The segmentation workspace on the 640 x 496 x 640 phantom:
// - the AI run from the click on "Run AI Segmentation" to the redrawn views,
//   against the model's own run time measured inside the same run;
// - one boundary edit in B-frame B, from the editor's report to the end of its
//   redraw, and to the views painted, with interpolation off and on (then
//   with key frames on both sides, so that every edit refills the frames between).
#include <QApplication>
#include <QPushButton>
#include <QSpinBox>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>

#include "bench/ForwardingRunner.h"
#include "bench/FullSizeScan.h"
#include "bench/QtBenchmarkMain.h"
#include "host/gui/CurveEditorPlot.h"
#include "host/sdk/AppContext.h"
#include "host/utils/DataProcessing.h"
#include "tools/scan-studio/Phantom.h"
#include "varnel_ext_scan_studio/InferenceServices.h"
#include "varnel_ext_scan_studio/ScanStudio.h"
#include "varnel_ext_scan_studio/StrataEditor/StrataEditor.h"
#include "varnel_ext_scan_studio/utils/ModelCipher.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Times the model run by wrapping the runner, on whichever road the
// workspace takes: the model, then the curves; or both in one call, the
// curves made while the model runs.
class TimedRunner : public scan_studio::bench::ForwardingRunner {
 public:
  using ForwardingRunner::ForwardingRunner;
  mutable Clock::duration modelTime{};
  mutable Clock::duration curveTime{};
  mutable varnel::Shape modelInput;

  varnel::NdArray runModel(Ort::Session* session, const varnel::NdArray& volume,
                           const scan_studio::InputShape& shape) const override {
    const auto start = Clock::now();
    modelInput = volume.shape();
    varnel::NdArray labels = ForwardingRunner::runModel(session, volume, shape);
    modelTime = Clock::now() - start;
    return labels;
  }
  scan_studio::CurveResult generateCurve(const varnel::NdArray& labels, const std::string& permute,
                                         const std::string& flip, const varnel::FlattenOffset& offset, double baseline,
                                         bool is_flatten, std::int64_t crop_top) const override {
    const auto start = Clock::now();
    scan_studio::CurveResult curves =
        ForwardingRunner::generateCurve(labels, permute, flip, offset, baseline, is_flatten, crop_top);
    curveTime = Clock::now() - start;
    return curves;
  }
  // Counted as model time: the curves are made while the model runs.
  std::pair<varnel::NdArray, scan_studio::CurveResult> runModelToCurves(
      Ort::Session* session, const varnel::NdArray& volume, const scan_studio::InputShape& shape,
      const std::string& permute, const std::string& flip, const varnel::FlattenOffset& offset, double baseline,
      bool is_flatten, std::int64_t crop_top) const override {
    const auto start = Clock::now();
    modelInput = volume.shape();
    auto result =
        ForwardingRunner::runModelToCurves(session, volume, shape, permute, flip, offset, baseline, is_flatten, crop_top);
    modelTime = Clock::now() - start;
    curveTime = {};
    return result;
  }
};

// The window with its workspace, the phantom loaded and shown, the model runner timed.
struct Workbench {
  QTemporaryDir root;
  std::unique_ptr<varnel::AppContext> context{varnel::AppContext::createDefault(root.path())};
  std::unique_ptr<scan_studio::ScanStudio> window = std::make_unique<scan_studio::ScanStudio>(nullptr, context.get());
  std::shared_ptr<TimedRunner> runner;
  scan_studio::InferenceBackend backend;

  Workbench() {
    QCoreApplication::processEvents();  // builds the workspace tab
    const std::filesystem::path package = SCANSTUDIO_PACKAGE_DIR;
    runner = std::make_shared<TimedRunner>(
        scan_studio::loadModelRunner(QStringLiteral(SCANSTUDIO_LIB_DIR "/libscan_studio_utils.so")));
    backend = {.get_available_devices = &varnel::get_available_devices,
               .create_onnx_session = &varnel::create_onnx_session,
               .get_model_file_path =
                   [] { return std::optional(std::filesystem::path(SCANSTUDIO_MODEL_WORK_DIR) / "stratamodel.enc"); },
               .utils = runner,
               .package_root = package,
               .model_key = [package] { return scan_studio::resolveModelKey(package / "extension.json"); }};
    ws().inference_backend = &backend;
    ws().ask_question = [](QWidget*, const QString&, const QString&) { return true; };

    scan_studio::ScanStudio& w = *window;
    const auto oct = std::make_shared<const varnel::NdArray>(
        scan_studio::makePhantom({.frames = 640, .rows = 496, .columns = 640}).oct);
    w.oct_data_raw = w.oct_data = oct;
    w.held_scan.store.records = varnel::DataProcessing::create_zero_curve_dict(640, 496, 640);
    w.gCurve_data = w.held_scan.store.records->at("None_012");
    w.resize(1600, 1000);
    w.show();
    w.onTransform_changed();  // shows the scan, sets the control ranges and an automatic ROI
    w.ui.spinBox_frameIdx->setValue(320);
    w.ui.spinBox_roi_bot->setValue(0);  // the run crops by itself
    QCoreApplication::processEvents();
  }
  scan_studio::StrataEditor& ws() { return *window->StrataEditor; }
};

// Built on first use, destroyed before the application object.
std::unique_ptr<Workbench> workbench;

Workbench& bench() {
  if (!workbench) workbench = std::make_unique<Workbench>();
  return *workbench;
}

void BM_AISegmentationFromTheButton(benchmark::State& state) {
  Workbench& b = bench();
  QPushButton* run = b.ws().controlPanel.pushButton_ai_seg;
  run->click();  // loads the model and opens the session: not part of a run
  double total = 0, model = 0, curves = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    run->click();
    const auto end = Clock::now();
    total += ms(end - start);
    model += ms(b.runner->modelTime);
    curves += ms(b.runner->curveTime);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["total_ms"] = total / n;
  state.counters["model_ms"] = model / n;
  state.counters["curves_ms"] = curves / n;
  state.SetLabel("model input " + varnel::shapeText(b.runner->modelInput));
  state.counters["non_model_vs_model"] = (total - model) / model;
}
BENCHMARK(BM_AISegmentationFromTheButton)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->Repetitions(3)
    ->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); })
    ->ComputeStatistics("max", [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); });

// The full redraw that ends a run.
void BM_FullRedraw(benchmark::State& state) {
  Workbench& b = bench();
  for (auto _ : state) b.ws()._refreshGUI(scan_studio::UpdateUIItems::all());
}
BENCHMARK(BM_FullRedraw)->Unit(benchmark::kMillisecond);

void BM_OneEditRedraw(benchmark::State& state) {
  Workbench& b = bench();
  scan_studio::StrataEditor& ws = b.ws();
  QSpinBox* frame = b.window->ui.spinBox_frameIdx;
  scan_studio::bench::IlmEdit edit(ws);
  if ((state.range(0) != 0) != ws.enableInterpolation) ws.controlPanel.pushButton_Switch_Interp->click();
  edit.keyFramesAround(frame, 321);
  frame->setValue(321);
  QCoreApplication::processEvents();
  double level = 100;
  for (auto _ : state) {
    level = level == 100 ? 101 : 100;
    edit(level);
    // The views paint what the redraw gave them when the event loop runs.
    if (state.range(1) != 0) QCoreApplication::processEvents();
  }
}
BENCHMARK(BM_OneEditRedraw)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"interpolation", "painted"})
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); })
    ->ComputeStatistics("max", [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); });

}  // namespace

int main(int argc, char** argv) {
  return runQtBenchmarks(argc, argv, [] { workbench.reset(); }, nullptr);
}
