// run_scan_studio on a 640 x 496 x 640 uint8 phantom: time of pre-processing
// (halving, grey scaling, crop), model run with the curves made alongside,
// and post-processing (fluid mask back to full size, curves to full size),
// and the peak memory of the call.

#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <string>

#include "bench/ForwardingRunner.h"
#include "tools/scan-studio/Phantom.h"
#include "varnel_ext_scan_studio/InferenceServices.h"
#include "varnel_ext_scan_studio/utils/ModelCipher.h"

namespace {

using Clock = std::chrono::steady_clock;

// Times the model run inside run_scan_studio by wrapping the runner, on the
// road run_scan_studio takes: the model run with the curves made from each
// batch while it runs the next.
class TimedRunner : public scan_studio::bench::ForwardingRunner {
 public:
  using ForwardingRunner::ForwardingRunner;
  mutable Clock::time_point modelStart, modelEnd;

  std::pair<varnel::NdArray, scan_studio::CurveResult> runModelToCurves(
      Ort::Session* session, const varnel::NdArray& volume, const scan_studio::InputShape& shape,
      const std::string& permute, const std::string& flip, const varnel::FlattenOffset& offset, double baseline,
      bool is_flatten, std::int64_t crop_top) const override {
    modelStart = Clock::now();
    auto result =
        ForwardingRunner::runModelToCurves(session, volume, shape, permute, flip, offset, baseline, is_flatten, crop_top);
    modelEnd = Clock::now();
    return result;
  }
};

// Resident set size and its peak, in bytes (Linux).
std::int64_t statusBytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1)) * 1024;
  return 0;
}

void resetPeakMemory() { std::ofstream("/proc/self/clear_refs") << "5"; }

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void BM_RunScanStudio(benchmark::State& state) {
  const auto channels = state.range(0);
  const std::filesystem::path package = SCANSTUDIO_PACKAGE_DIR;
  auto timed = std::make_shared<TimedRunner>(
      scan_studio::loadModelRunner(QStringLiteral(SCANSTUDIO_LIB_DIR "/libscan_studio_utils.so")));
  const scan_studio::InferenceServices services({
      .get_available_devices = &varnel::get_available_devices,
      .create_onnx_session = &varnel::create_onnx_session,
      .get_model_file_path = [] { return std::optional(std::filesystem::path(SCANSTUDIO_MODEL_WORK_DIR) / "stratamodel.enc"); },
      .utils = timed,
      .package_root = package,
      .model_key = [package] { return scan_studio::resolveModelKey(package / "extension.json"); },
  });
  const auto volume = std::make_shared<const varnel::NdArray>(
      scan_studio::makePhantom({.frames = 640, .rows = 496, .columns = 640}).oct);
  auto session = services.get_model_session({.prefer_gpu = false, .input_channels = channels});

  double pre = 0, model = 0, post = 0, peak = 0;
  for (auto _ : state) {
    const std::int64_t before = statusBytes("VmRSS");
    resetPeakMemory();
    const auto start = Clock::now();
    auto result = services.run_scan_studio(session.get(), volume, {.input_channels = channels});
    const auto end = Clock::now();
    benchmark::DoNotOptimize(result);
    pre += ms(timed->modelStart - start);
    model += ms(timed->modelEnd - timed->modelStart);
    post += ms(end - timed->modelEnd);
    peak = std::max(peak, static_cast<double>(statusBytes("VmHWM") - before));
  }
  const double n = static_cast<double>(state.iterations());
  const double float32Volume = static_cast<double>(volume->size()) * 4;
  state.counters["pre_ms"] = pre / n;
  state.counters["model_and_curves_ms"] = model / n;
  state.counters["post_ms"] = post / n;
  state.counters["pre_post_share"] = (pre + post) / (pre + model + post);
  state.counters["peak_extra_MB"] = peak / 1e6;
  state.counters["peak_vs_f32_volume"] = peak / float32Volume;
}

}  // namespace

BENCHMARK(BM_RunScanStudio)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_MAIN();
