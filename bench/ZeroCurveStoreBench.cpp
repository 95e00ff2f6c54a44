// The zero record store that every load makes, for a 400 x 1024 x 400 volume:
// time to make it and the heap it holds, against the store of fully allocated
// zero curves that loads used to make (the reference, built here the old way).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <vector>

#include "host/utils/DataProcessing.h"

namespace {

using varnel::DataProcessing;

constexpr std::int64_t kFrames = 400, kRows = 1024, kColumns = 400;

// Bytes the allocator has handed out and not taken back.
double heapInUseMB() {
  const struct mallinfo2 info = mallinfo2();
  return static_cast<double>(info.uordblks + info.hblkhd) / 1e6;
}

// The store as loads made it before the curves shared their zeros.
varnel::CurveDict referenceStore(std::int64_t frames, std::int64_t rows, std::int64_t columns) {
  const std::array<std::int64_t, 3> shape{frames, rows, columns};
  varnel::CurveDict store;
  store.volume_size = shape;
  for (const char* permute : varnel::kPermuteOrders) {
    const std::int64_t shownFrames = shape[static_cast<std::size_t>(permute[0] - '0')];
    const std::int64_t shownColumns = shape[static_cast<std::size_t>(permute[4] - '0')];
    for (const char* flip : varnel::kFlipModes) {
      auto record = std::make_shared<varnel::CurveRecord>();
      for (const char* key : varnel::kLayerKeys)
        record->curves.emplace_back(key, varnel::NdArray(varnel::DType::Float32, {shownFrames, shownColumns}));
      record->volume_size = shape;
      record->permute = permute;
      record->flip = flip;
      store.emplace(DataProcessing::generate_curve_dict_key(permute, flip), std::move(record));
    }
  }
  return store;
}

template <varnel::CurveDict (*Make)(std::int64_t, std::int64_t, std::int64_t)>
void BM_ZeroStore(benchmark::State& state) {
  double held = 0;
  for (auto _ : state) {
    const double before = heapInUseMB();
    varnel::CurveDict store = Make(kFrames, kRows, kColumns);
    benchmark::DoNotOptimize(store);
    state.PauseTiming();
    held = heapInUseMB() - before;
    store.clear();
    state.ResumeTiming();
  }
  state.counters["heap_MB"] = held;
}

double minimum(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
double maximum(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

void configure(benchmark::internal::Benchmark* b) {
  b->Unit(benchmark::kMillisecond)
      ->Repetitions(15)
      ->ReportAggregatesOnly(true)
      ->ComputeStatistics("min", minimum)
      ->ComputeStatistics("max", maximum);
}

BENCHMARK_TEMPLATE(BM_ZeroStore, referenceStore)->Name("ZeroStore/reference")->Apply(configure);
BENCHMARK_TEMPLATE(BM_ZeroStore, DataProcessing::create_zero_curve_dict)->Name("ZeroStore/shared_zeros")->Apply(configure);

}  // namespace

BENCHMARK_MAIN();
