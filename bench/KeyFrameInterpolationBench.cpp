// Key-frame interpolation after one edit of 200 columns, on a layer of
// 1024 frames x 1024 columns whose key marks are scattered over 5 % of the
// cells; flattened (offset map) and not, at the default step and the largest.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

#include "varnel_ext_scan_studio/StrataEditor/KeyFrameInterpolation.h"

namespace {

constexpr std::int64_t kFrames = 1024, kColumns = 1024;

// Builds one random ILM layer, an offset map and the key marks once, outside the timing; each
// timed iteration then interpolates after the edit {"ILM", frame, 400, 600} on a new frame.
void BM_InterpolateAfterOneEdit(benchmark::State& state) {
  const std::int64_t step = state.range(0);
  const bool flattened = state.range(1) != 0;
  varnel::CurveRecord record;
  varnel::NdArray curve(varnel::DType::Float32, {kFrames, kColumns});
  std::mt19937 random(7);
  std::uniform_real_distribution<float> rows(100, 400);
  for (std::int64_t i = 0; i < curve.size(); ++i) curve.data<float>()[i] = rows(random);
  record.curves.emplace_back("ILM", curve);
  varnel::NdArray offset(varnel::DType::Int32, {kFrames, kColumns});
  // Offsets cycle 0 to 36 along the flat index, so neighbouring cells differ; cell 38, for
  // example, gets 1.
  for (std::int64_t i = 0; i < offset.size(); ++i) offset.data<std::int32_t>()[i] = static_cast<std::int32_t>(i % 37);
  record.flatten_offset = offset;

  // The marks continue drawing from the same seeded generator after the curve, so the keyed layout
  // is the same on every run.
  scan_studio::KeyMarks marks = scan_studio::zeroKeyMarks(record);
  std::bernoulli_distribution keyed(0.05);
  std::uint8_t* m = marks.at("ILM").data<std::uint8_t>();
  for (std::int64_t i = 0; i < kFrames * kColumns; ++i) m[i] = keyed(random) ? 1 : 0;

  std::int64_t frame = 0;
  for (auto _ : state) {
    // 97 is coprime with 1024, so the frame steps 97, 194, … visit every frame before any repeats.
    frame = (frame + 97) % kFrames;
    benchmark::DoNotOptimize(
        scan_studio::interpolateKeyFrames(record, marks, {"ILM", frame, 400, 600}, step, flattened));
  }
}

}  // namespace

// Four cases (step 10 or 99, each flattened or not), with min and max reported beside the default
// statistics.
BENCHMARK(BM_InterpolateAfterOneEdit)
    ->ArgsProduct({{10, 99}, {0, 1}})
    ->ArgNames({"step", "flattened"})
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); })
    ->ComputeStatistics("max", [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); });

BENCHMARK_MAIN();
