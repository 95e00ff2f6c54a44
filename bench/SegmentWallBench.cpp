// `scan-studio segment` of a 640 x 496 x 640 phantom with the 3-channel (or
// 1-channel) model, from the volume file to the written curves, against the
// ONNX Runtime Run calls alone on the same model input, taking turns in one run.
//
//   bench_segment_wall [CHANNELS]     (1 or 3, default 3)
//
// The Run-only time comes from the same session and the same model input as
// run_scan_studio prepares it: a wrapping runner keeps that input packed in
// batches, and each timing runs the model over all of them, with the same
// buffers and the session warmed up beforehand. The CLI's CPU time is its
// rusage. Prints min / median / max of each and of the per-pair ratio.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/MinMedianMax.h"
#include "host/utils/FileIO.h"
#include "bench/ForwardingRunner.h"
#include "tools/scan-studio/Phantom.h"
#include "varnel_ext_scan_studio/InferenceServices.h"
#include "varnel_ext_scan_studio/utils/ModelCipher.h"
#include "varnel_ext_scan_studio/utils/ModelInput.h"

extern char** environ;

using scan_studio::bench::minMedianMax;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr int kPairs = 9;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Runs the real runner and keeps what it was given; timeRunCalls then times
// the model's Run calls alone on that input.
class RunOnlyRunner : public scan_studio::bench::ForwardingRunner {
 public:
  using ForwardingRunner::ForwardingRunner;
  mutable std::vector<double> runModelTimes;

  // The road run_scan_studio takes: curves made while the model runs.
  std::pair<varnel::NdArray, scan_studio::CurveResult> runModelToCurves(
      Ort::Session* session, const varnel::NdArray& volume, const scan_studio::InputShape& shape,
      const std::string& permute, const std::string& flip, const varnel::FlattenOffset& offset, double baseline,
      bool is_flatten, std::int64_t crop_top) const override {
    const auto start = Clock::now();
    auto result =
        ForwardingRunner::runModelToCurves(session, volume, shape, permute, flip, offset, baseline, is_flatten, crop_top);
    runModelTimes.push_back(seconds(Clock::now() - start));
    if (inputs_.empty()) packBatches(volume, shape[2].value_or(3));
    return result;
  }

  // The Run calls over every batch of the kept input: the same buffers and
  // a session the runner has used, each time.
  double timeRunCalls(Ort::Session* session) const {
    Ort::AllocatorWithDefaultOptions allocator;
    const auto inputName = session->GetInputNameAllocated(0, allocator);
    const auto outputName = session->GetOutputNameAllocated(0, allocator);
    const char* inputNames[] = {inputName.get()};
    const char* outputNames[] = {outputName.get()};
    const auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    Clock::duration total{};
    for (auto& in : inputs_) {
      const std::array<std::int64_t, 4> dims{static_cast<std::int64_t>(in.size()) / (pixels_ * channels_), rows_, columns_,
                                             channels_};
      Ort::Value tensor = Ort::Value::CreateTensor<float>(memory, in.data(), in.size(), dims.data(), dims.size());
      const auto start = Clock::now();
      auto out = session->Run(Ort::RunOptions{nullptr}, inputNames, &tensor, 1, outputNames, 1);
      total += Clock::now() - start;
    }
    return seconds(total);
  }

 private:
  // The model's batches (the stand-in models give one-byte labels), packed
  // with the runner's own packing.
  void packBatches(const varnel::NdArray& volume, std::int64_t channels) const {
    const std::int64_t frames = volume.dim(0);
    channels_ = channels;
    rows_ = volume.dim(1);
    columns_ = volume.dim(2);
    pixels_ = rows_ * columns_;
    const std::int64_t batch = scan_studio::modelBatchFrames(frames, pixels_, channels_, 1);
    for (std::int64_t first = 0; first < frames; first += batch) {
      const std::int64_t n = std::min(batch, frames - first);
      std::vector<float>& in = inputs_.emplace_back(static_cast<std::size_t>(n * pixels_ * channels_));
      scan_studio::packModelInput(volume.data<float>(), frames, pixels_, channels_, first, n, in.data());
    }
  }

  mutable std::vector<std::vector<float>> inputs_;
  mutable std::int64_t rows_ = 0, columns_ = 0, pixels_ = 0, channels_ = 3;
};

struct CliRun {
  double wall = 0, cpu = 0;
};

CliRun runCli(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) return {-1, -1};
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  const double wall = seconds(Clock::now() - start);
  posix_spawn_file_actions_destroy(&actions);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {-1, -1};
  auto tv = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
  return {wall, tv(usage.ru_utime) + tv(usage.ru_stime)};
}

}  // namespace

int main(int argc, char** argv) {
  const std::int64_t channels = argc > 1 ? std::atoi(argv[1]) : 3;
  if (channels != 1 && channels != 3) {
    std::fprintf(stderr, "usage: bench_segment_wall [1|3]\n");
    return 2;
  }
  const fs::path folder = fs::temp_directory_path() / ("scanstudio-segment-bench-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  const auto phantom = std::make_shared<const varnel::NdArray>(
      scan_studio::makePhantom({.frames = 640, .rows = 496, .columns = 640}).oct);
  const fs::path volumeFile = folder / "phantom.foct";
  varnel::FileIO::write_volume_file(volumeFile, *phantom);

  const fs::path package = SCANSTUDIO_PACKAGE_DIR;
  auto runner = std::make_shared<RunOnlyRunner>(
      scan_studio::loadModelRunner(QStringLiteral(SCANSTUDIO_LIB_DIR "/libscan_studio_utils.so")));
  const scan_studio::InferenceServices services({
      .get_available_devices = &varnel::get_available_devices,
      .create_onnx_session = &varnel::create_onnx_session,
      .get_model_file_path = [] { return std::optional(fs::path(SCANSTUDIO_MODEL_WORK_DIR) / "stratamodel.enc"); },
      .utils = runner,
      .package_root = package,
      .model_key = [package] { return scan_studio::resolveModelKey(package / "extension.json"); },
  });
  auto session = services.get_model_session({.prefer_gpu = false, .input_channels = channels});
  // Two whole runs in this process keep the model input and warm the session
  // up; every Run-only timing after them starts from the same state.
  for (int i = 0; i < 2; ++i) services.run_scan_studio(session.get(), phantom, {.input_channels = channels, .fluid_mask = false});
  runner->timeRunCalls(session.get());

  // The CLI and the Run calls take turns, in alternating order, so both see
  // the same load on a shared machine and a drift in it evens out; each CLI
  // run is compared with the Run calls timed next to it.
  std::vector<double> walls, cpus, runs, ratios, busy;
  const double cores = std::max(1u, std::thread::hardware_concurrency());
  for (int i = 0; i < kPairs; ++i) {
    double runOnly = i % 2 ? runner->timeRunCalls(session.get()) : 0;
    const CliRun run = runCli({SCANSTUDIO_BIN_DIR "/scan-studio", "segment", volumeFile.string(), "-o",
                               (folder / "curves.vrn").string(), "--channels", std::to_string(channels)});
    if (run.wall < 0) {
      std::fprintf(stderr, "scan-studio segment failed\n");
      return 1;
    }
    if (i % 2 == 0) runOnly = runner->timeRunCalls(session.get());
    walls.push_back(run.wall);
    cpus.push_back(run.cpu);
    runs.push_back(runOnly);
    ratios.push_back(run.wall / runOnly);
    busy.push_back(run.cpu / (run.wall * cores));
  }

  const auto wall = minMedianMax(walls), cpu = minMedianMax(cpus), run = minMedianMax(runs);
  const auto ratio = minMedianMax(ratios), load = minMedianMax(busy);
  const auto whole = minMedianMax(runner->runModelTimes);
  std::printf("%lld-channel model, %d pairs. segment wall %.0f/%.0f/%.0f ms, CPU %.0f/%.0f/%.0f ms; Run calls alone %.0f/%.0f/%.0f ms "
              "(min/median/max)\n",
              static_cast<long long>(channels), kPairs, wall[0] * 1e3, wall[1] * 1e3, wall[2] * 1e3, cpu[0] * 1e3, cpu[1] * 1e3, cpu[2] * 1e3,
              run[0] * 1e3, run[1] * 1e3, run[2] * 1e3);
  std::printf("wall / Run alone (each run against the Run calls timed next to it): min %.2f, median %.2f, max %.2f\n",
              ratio[0], ratio[1], ratio[2]);
  std::printf("CPU / (wall x %.0f cores): min %.2f, median %.2f, max %.2f\n", cores, load[0], load[1], load[2]);
  std::printf("runModelToCurves in this process (packing, Run, labels and curves), warm-up runs: %.0f/%.0f/%.0f ms\n",
              whole[0] * 1e3, whole[1] * 1e3, whole[2] * 1e3);
  std::error_code ec;
  fs::remove_all(folder, ec);
  return 0;
}
