#include "varnel_ext_scan_studio/utils/ModelInput.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "host/core/Parallel.h"

namespace scan_studio {

namespace {

// Piece boundaries fall on multiples of this many pixels: 16 pixels of one or
// three floats are whole cache lines, so threads seldom write the same line.
constexpr std::int64_t kPieceAlign = 16;
// Fewer pixels a piece than this cost more to hand out than to pack.
constexpr std::int64_t kMinPiecePixels = 16 * 1024;
// Pieces a thread: a batch is a fraction of a millisecond, so a thread that
// starts late still finds work and none idles at the end.
constexpr std::int64_t kPiecesPerThread = 4;

// Interleaves three frames into the model's [H, W, 3] layout: channel 0 the
// frame before, 1 the frame itself, 2 the frame after.
void interleave3(const float* __restrict before, const float* __restrict frame, const float* __restrict after,
                 float* __restrict dst, std::int64_t count) {
  std::int64_t p = 0;
#if defined(__SSE2__)
  // The compiler leaves the plain loop scalar; four pixels a step in shuffles
  // make it bound by memory instead.
  for (; p + 4 <= count; p += 4, dst += 12) {
    const __m128 a = _mm_loadu_ps(before + p), b = _mm_loadu_ps(frame + p), c = _mm_loadu_ps(after + p);
    const __m128 ab01 = _mm_unpacklo_ps(a, b);                           // a0 b0 a1 b1
    const __m128 ab23 = _mm_unpackhi_ps(a, b);                           // a2 b2 a3 b3
    const __m128 c0a1 = _mm_shuffle_ps(c, a, _MM_SHUFFLE(1, 1, 0, 0));  // c0 c0 a1 a1
    const __m128 b1c1 = _mm_shuffle_ps(b, c, _MM_SHUFFLE(1, 1, 1, 1));  // b1 b1 c1 c1
    const __m128 c2a3 = _mm_shuffle_ps(c, a, _MM_SHUFFLE(3, 3, 2, 2));  // c2 c2 a3 a3
    const __m128 b3c3 = _mm_shuffle_ps(b, c, _MM_SHUFFLE(3, 3, 3, 3));  // b3 b3 c3 c3
    _mm_storeu_ps(dst, _mm_shuffle_ps(ab01, c0a1, _MM_SHUFFLE(2, 0, 1, 0)));      // a0 b0 c0 a1
    _mm_storeu_ps(dst + 4, _mm_shuffle_ps(b1c1, ab23, _MM_SHUFFLE(1, 0, 2, 0)));  // b1 c1 a2 b2
    _mm_storeu_ps(dst + 8, _mm_shuffle_ps(c2a3, b3c3, _MM_SHUFFLE(2, 0, 2, 0)));  // c2 a3 b3 c3
  }
#endif
  for (; p < count; ++p, dst += 3) {
    dst[0] = before[p];
    dst[1] = frame[p];
    dst[2] = after[p];
  }
}

}  // namespace

void packModelInput(const float* volume, std::int64_t frames, std::int64_t pixels, std::int64_t channels,
                    std::int64_t first, std::int64_t n, float* dst) {
  // Each piece packs one run of pixels of every frame of the batch, so a
  // thread reads the frame it packs next (this one's neighbour) from its own
  // cache. Equal pieces, a few a thread, keep every thread busy to the end.
  const std::int64_t pieces = std::clamp<std::int64_t>(
      std::min(n * pixels / kMinPiecePixels, pixels / kPieceAlign), 1,
      varnel::ThreadPool::instance().threads() * kPiecesPerThread);
  varnel::parallelFor(pieces, [&](std::int64_t piece) {
    const std::int64_t p0 = pixels * piece / pieces / kPieceAlign * kPieceAlign;
    const std::int64_t p1 = piece + 1 == pieces ? pixels : pixels * (piece + 1) / pieces / kPieceAlign * kPieceAlign;
    for (std::int64_t b = 0; b < n; ++b) {
      const std::int64_t f = first + b;
      float* out = dst + (b * pixels + p0) * channels;
      if (channels == 1) {
        std::memcpy(out, volume + f * pixels + p0, static_cast<std::size_t>(p1 - p0) * sizeof(float));
        continue;
      }
      interleave3(volume + std::max<std::int64_t>(f - 1, 0) * pixels + p0, volume + f * pixels + p0,
                  volume + std::min(f + 1, frames - 1) * pixels + p0, out, p1 - p0);
    }
  });
}

}  // namespace scan_studio
