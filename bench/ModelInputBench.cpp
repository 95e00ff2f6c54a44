// The 3-channel model input packing of a whole 640 x 496 x 640 run (the
// 320 x 416 x 320 float band the model sees), batch by batch into one reused
// buffer as runModel packs it, against two floors taking turns in one run:
// a plain copy of the same frames into the same buffer, and writing the same
// bytes with nothing read (the least any packing that writes these 511 MB
// batch by batch can take here). Writing them in one parallel loop for the
// whole run instead of one a batch shows what the per-batch hand-out to the
// thread pool costs. Prints each side's min / median / max and the ratios;
// the target is under 15 ms.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "bench/MinMedianMax.h"
#include "host/core/NdArray.h"
#include "host/core/Parallel.h"
#include "varnel_ext_scan_studio/utils/ModelInput.h"
#include "varnel_ext_scan_studio/utils/utils.h"

using scan_studio::bench::minMedianMax;

namespace {

constexpr std::int64_t kFrames = 320, kRows = 416, kColumns = 320, kPixels = kRows * kColumns, kChannels = 3;
constexpr int kRuns = 15;
using Clock = std::chrono::steady_clock;

// Seconds to pass every batch of the volume through step(first, n).
template <class Step>
double timeBatches(std::int64_t batch, Step&& step) {
  const auto start = Clock::now();
  for (std::int64_t first = 0; first < kFrames; first += batch) step(first, std::min(batch, kFrames - first));
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main() {
  varnel::NdArray volume = varnel::NdArray::uninitialized(varnel::DType::Float32, {kFrames, kRows, kColumns});
  float* v = volume.data<float>();
  varnel::parallelFor(kFrames, [&](std::int64_t f) {
    for (std::int64_t p = 0; p < kPixels; ++p) v[f * kPixels + p] = static_cast<float>((f * 31 + p) % 256) / 255.0f;
  });
  const std::int64_t batch = scan_studio::modelBatchFrames(kFrames, kPixels, kChannels, 1);
  std::vector<float> input(static_cast<std::size_t>(batch * kPixels * kChannels));

  const std::int64_t pieces = varnel::ThreadPool::instance().threads() * 4;
  std::vector<double> packs, copies, writes, writesAtOnce;
  // Writes floats [begin, end) of every piece's share of a batch's input.
  const auto writeShare = [&](std::int64_t n, std::int64_t piece) {
    const std::int64_t floats = n * kPixels * kChannels;
    const std::int64_t begin = floats * piece / pieces, end = floats * (piece + 1) / pieces;
    std::memset(input.data() + begin, 0, static_cast<std::size_t>(end - begin) * sizeof(float));
  };
  for (int i = 0; i < kRuns; ++i) {
    packs.push_back(timeBatches(batch, [&](std::int64_t first, std::int64_t n) {
      scan_studio::packModelInput(v, kFrames, kPixels, kChannels, first, n, input.data());
    }));
    // The floor: each frame read once and the same bytes written, on every core.
    copies.push_back(timeBatches(batch, [&](std::int64_t first, std::int64_t n) {
      varnel::parallelFor(n * kChannels, [&](std::int64_t item) {
        const std::int64_t b = item / kChannels, c = item % kChannels;
        std::memcpy(input.data() + (b * kChannels + c) * kPixels, v + std::min(first + b, kFrames - 1) * kPixels,
                    kPixels * sizeof(float));
      });
    }));
    // The write-only floor: the batch's bytes written in equal pieces on every core.
    writes.push_back(timeBatches(batch, [&](std::int64_t, std::int64_t n) {
      varnel::parallelFor(pieces, [&](std::int64_t piece) { writeShare(n, piece); });
    }));
    // The same bytes in one parallel loop: each piece writes its share of every batch in turn.
    const auto start = Clock::now();
    varnel::parallelFor(pieces, [&](std::int64_t piece) {
      for (std::int64_t first = 0; first < kFrames; first += batch) writeShare(std::min(batch, kFrames - first), piece);
    });
    writesAtOnce.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  const auto pack = minMedianMax(packs), copy = minMedianMax(copies), write = minMedianMax(writes),
             writeAtOnce = minMedianMax(writesAtOnce);
  std::printf("3-channel packing of %lld frames of %lld x %lld in batches of %lld: %.1f/%.1f/%.1f ms; "
              "plain copy of the same bytes %.1f/%.1f/%.1f ms; writing them alone %.1f/%.1f/%.1f ms, in one parallel loop "
              "%.1f/%.1f/%.1f ms (min/median/max)\n",
              static_cast<long long>(kFrames), static_cast<long long>(kRows), static_cast<long long>(kColumns),
              static_cast<long long>(batch), pack[0] * 1e3, pack[1] * 1e3, pack[2] * 1e3, copy[0] * 1e3, copy[1] * 1e3,
              copy[2] * 1e3, write[0] * 1e3, write[1] * 1e3, write[2] * 1e3, writeAtOnce[0] * 1e3, writeAtOnce[1] * 1e3,
              writeAtOnce[2] * 1e3);
  const auto ratios = [](const char* what, const std::array<double, 3>& a, const std::array<double, 3>& b) {
    std::printf("%s: min %.2f, median %.2f, max %.2f\n", what, a[0] / b[0], a[1] / b[1], a[2] / b[2]);
  };
  ratios("packing / 15 ms target", pack, {0.015, 0.015, 0.015});
  ratios("packing / plain copy", pack, copy);
  ratios("packing / writing alone", pack, write);
  ratios("writing alone / 15 ms target", write, {0.015, 0.015, 0.015});
  ratios("writing alone / in one parallel loop", write, writeAtOnce);
  return 0;
}
