#include "varnel_ext_scan_studio/utils/ModelInput.h"

#include <algorithm>
#include <cstring>

#include "host/utils/Parallel.h"

namespace scan_studio {

namespace {

// Pixels one thread packs at a time.
constexpr std::int64_t kChunkPixels = 64 * 1024;

// Interleaves three frames into the model's [H, W, 3] layout: channel 0 the
// frame before, 1 the frame itself, 2 the frame after.
void interleave3(const float* __restrict before, const float* __restrict frame, const float* __restrict after,
                 float* __restrict dst, std::int64_t count) {
  for (std::int64_t p = 0; p < count; ++p) {
    dst[3 * p] = before[p];
    dst[3 * p + 1] = frame[p];
    dst[3 * p + 2] = after[p];
  }
}

}  // namespace

void packModelInput(const float* volume, std::int64_t frames, std::int64_t pixels, std::int64_t channels,
                    std::int64_t first, std::int64_t n, float* dst) {
  const std::int64_t chunks = (pixels + kChunkPixels - 1) / kChunkPixels;
  // Each work item packs one chunk of pixels of one frame.
  varnel::parallelFor(n * chunks, [&](std::int64_t item) {
    const std::int64_t b = item / chunks, p0 = item % chunks * kChunkPixels;
    const std::int64_t count = std::min(pixels, p0 + kChunkPixels) - p0;
    const std::int64_t f = first + b;
    float* out = dst + (b * pixels + p0) * channels;
    if (channels == 1) {
      std::memcpy(out, volume + f * pixels + p0, static_cast<std::size_t>(count) * sizeof(float));
      return;
    }
    interleave3(volume + std::max<std::int64_t>(f - 1, 0) * pixels + p0, volume + f * pixels + p0,
                volume + std::min(f + 1, frames - 1) * pixels + p0, out, count);
  });
}

}  // namespace scan_studio
