/*
 * Reorders and flips the axes of a 3-D volume in one pass. Each output axis is mapped to a source
 * stride, and a flipped axis gets a negative stride plus a start offset. The copy is split into
 * bands of output rows that a parallel loop spreads over threads. Each band takes a contiguous
 * copy, a reversed copy, an SSE2 transpose for 16-bit words, or a tiled gather. Volumes made ahead
 * are looked up by source pointer and orientation so later calls reuse them, and orientsAnew tells
 * whether any source still needs work.
 */
#include "varnel_ext_scan_studio/VolumeOrientation.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "host/core/DTypeVisit.h"
#include "host/utils/DataProcessing.h"
#include "host/core/Parallel.h"

namespace scan_studio {

// The library's std::string overload decides what text is accepted.
AxisOrder parseAxisOrder(const QString& text) { return varnel::parseAxisOrder(text.toStdString()); }

// Only these two exact strings map to an axis; any other text gives -1, which orientVolume reads
// as no flip.
int flipAxisOf(const QString& flipText) {
  if (flipText == QLatin1String("Left-Right")) return 2;
  if (flipText == QLatin1String("Up-Down")) return 1;
  return -1;
}

namespace {

// Empty by default; orientVolume calls it only when it is about to build a new volume.
std::function<void()> beforeOrientHook;

// A linear search that matches by the identity of the shared array, not by content, so an equal
// copy of a volume is not found; a null source never matches.
const OrientedVolume* madeAhead(const varnel::NdArrayPtr& source, const AxisOrder& order, int flipAxis,
                                const std::vector<OrientedVolume>& ahead) {
  for (const OrientedVolume& made : ahead)
    if (source && made.source == source && made.order == order && made.flipAxis == flipAxis) return &made;
  return nullptr;
}

// Side of the square tiles in which a transposing copy walks the source, so
// that both the reads and the writes of one tile stay in cache.
constexpr std::int64_t kTile = 64;

#if defined(__SSE2__)
// Output rows [j0, j1) of one output frame of 16-bit elements where element
// (j, k) is frame[j + k * step]: 8 x 8 blocks transposed in registers, the
// ragged right and bottom edges element by element.
void transposeRows16(const std::uint16_t* frame, std::uint16_t* out, std::int64_t n2, std::int64_t step,
                     std::int64_t j0, std::int64_t j1) {
  // kFull is n2 rounded down to a multiple of 8, and jFull is j0 plus the band length rounded down
  // to 8. For example, n2 = 100, j0 = 64, j1 = 100 give kFull = 96 and jFull = 96: blocks cover
  // rows 64..95 and columns 0..95.
  const std::int64_t kFull = n2 - n2 % 8, jFull = j0 + (j1 - j0) / 8 * 8;
  // Strips of kTile source columns keep the eight source rows loaded per block in cache across j.
  for (std::int64_t k0 = 0; k0 < kFull; k0 += kTile)
    for (std::int64_t j = j0; j < jFull; j += 8)
      for (std::int64_t k = k0; k < std::min(k0 + kTile, kFull); k += 8) {
        __m128i v[8];
        for (int t = 0; t < 8; ++t)
          v[t] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(frame + j + (k + t) * step));
        __m128i a[8], b[8];
        for (int t = 0; t < 4; ++t) {
          // Stage one: a[2t] interleaves output rows j..j+3 of columns k+2t and k+2t+1, and
          // a[2t+1] holds rows j+4..j+7 of the same columns.
          a[2 * t] = _mm_unpacklo_epi16(v[2 * t], v[2 * t + 1]);
          a[2 * t + 1] = _mm_unpackhi_epi16(v[2 * t], v[2 * t + 1]);
        }
        for (int h = 0; h < 2; ++h)
          for (int t = 0; t < 2; ++t) {
            // Stage two joins column pairs two apart. b[4h+2t] holds rows j+4t and j+4t+1, and
            // b[4h+2t+1] holds rows j+4t+2 and j+4t+3, over columns k..k+3 for h = 0 and k+4..k+7
            // for h = 1.
            b[4 * h + 2 * t] = _mm_unpacklo_epi32(a[4 * h + t], a[4 * h + t + 2]);
            b[4 * h + 2 * t + 1] = _mm_unpackhi_epi32(a[4 * h + t], a[4 * h + t + 2]);
          }
        // b[0..3] hold columns 0-1, 2-3, 4-5, 6-7 of rows 0..3; b[4..7] of rows 4..7.
        for (int t = 0; t < 4; ++t) {
          // The low halves of b[t] and b[t+4] make all eight columns of output row j+2t; the high
          // halves make row j+2t+1.
          _mm_storeu_si128(reinterpret_cast<__m128i*>(out + (j + 2 * t) * n2 + k), _mm_unpacklo_epi64(b[t], b[t + 4]));
          _mm_storeu_si128(reinterpret_cast<__m128i*>(out + (j + 2 * t + 1) * n2 + k),
                           _mm_unpackhi_epi64(b[t], b[t + 4]));
        }
      }
  // Block rows get columns kFull.. here, and rows from jFull get every column, so each output
  // element is written exactly once.
  for (std::int64_t j = j0; j < j1; ++j)
    for (std::int64_t k = j < jFull ? kFull : 0; k < n2; ++k) out[j * n2 + k] = frame[j + k * step];
}
#endif

// Fills output rows [j0, j1) of output frame i for element type Word: the
// innermost output axis walks the source with one (possibly negative) stride.
template <class Word>
void orientRows(const Word* src, Word* dst, const std::array<std::int64_t, 3>& outShape,
                const std::array<std::int64_t, 3>& stride, std::int64_t base, std::int64_t i, std::int64_t j0,
                std::int64_t j1) {
  const std::int64_t n1 = outShape[1], n2 = outShape[2];
  // base already points at the last element along a flipped axis, so strides from here on may be
  // negative.
  const Word* frame = src + base + i * stride[0];
  // The innermost output axis is the source's last axis, so each output row is one source run,
  // read forward or backward.
  if (stride[2] == 1 || stride[2] == -1) {
    for (std::int64_t j = j0; j < j1; ++j) {
      const Word* s = frame + j * stride[1];
      Word* d = dst + (i * n1 + j) * n2;
      if (stride[2] == 1)
        std::memcpy(d, s, static_cast<std::size_t>(n2) * sizeof(Word));
      else
        std::reverse_copy(s - (n2 - 1), s + 1, d);
    }
    return;
  }
#if defined(__SSE2__)
  // if constexpr keeps the 16-bit path out of the other word sizes' instantiations.
  if constexpr (sizeof(Word) == 2) {
    // transposeRows16 loads eight output rows at once, which needs the row axis contiguous in the
    // source.
    if (stride[1] == 1) {
      transposeRows16(reinterpret_cast<const std::uint16_t*>(frame), reinterpret_cast<std::uint16_t*>(dst) + i * n1 * n2,
                      n2, stride[2], j0, j1);
      return;
    }
  }
#endif
  // A transpose within the frame: square tiles.
  for (std::int64_t k0 = 0; k0 < n2; k0 += kTile) {
    const std::int64_t k1 = std::min(n2, k0 + kTile);
    for (std::int64_t j = j0; j < j1; ++j) {
      const Word* s = frame + j * stride[1];
      Word* d = dst + (i * n1 + j) * n2;
      for (std::int64_t k = k0; k < k1; ++k) d[k] = s[k * stride[2]];
    }
  }
}

}  // namespace

varnel::NdArrayPtr orientVolume(const varnel::NdArrayPtr& source, const AxisOrder& order, int flipAxis) {
  // Null returns null before any shape check.
  if (!source) return nullptr;
  const bool identity = order == AxisOrder{0, 1, 2};
  // The identity returns the same shared pointer without a copy or the hook, and its rank is not
  // checked.
  if (identity && flipAxis < 0) return source;
  if (source->ndim() != 3) throw std::invalid_argument("orientVolume: expected a 3-D volume, got " + varnel::shapeText(source->shape()));
  if (beforeOrientHook) beforeOrientHook();

  const auto& shape = source->shape();
  // Row-major source strides in elements: shape {10, 20, 30} gives {600, 30, 1}.
  const std::array<std::int64_t, 3> srcStride{shape[1] * shape[2], shape[2], 1};
  std::array<std::int64_t, 3> outShape{}, stride{};
  for (std::size_t i = 0; i < 3; ++i) {
    // For example, order {2, 0, 1} on that shape gives outShape {30, 10, 20} and stride {1, 600,
    // 30}.
    outShape[i] = shape[static_cast<std::size_t>(order[i])];
    stride[i] = srcStride[static_cast<std::size_t>(order[i])];
  }
  std::int64_t base = 0;
  if (flipAxis >= 0) {
    const auto a = static_cast<std::size_t>(flipAxis);
    // Starts at the last index along the axis and walks back. Flipping axis 2 above gives base 19
    // * 30 = 570 and stride[2] = -30.
    base = (outShape[a] - 1) * stride[a];
    stride[a] = -stride[a];
  }
  // Every element is written below, by the thread that will have it in cache.
  varnel::NdArray out = varnel::NdArray::uninitialized(source->dtype(), varnel::Shape(outShape.begin(), outShape.end()));
  // Any zero extent returns the empty array before bands is computed and divided by.
  if (out.empty()) return std::make_shared<const varnel::NdArray>(std::move(out));
  const void* s = source->bytes();
  void* d = out.bytes();
  // Work items: one band of kTile output rows of one output frame each.
  const std::int64_t bands = (outShape[1] + kTile - 1) / kTile;
  // visitWord hands over a value of the element type of that byte size, so the copy works on raw
  // words whatever the dtype.
  varnel::visitWord(varnel::dtypeSize(source->dtype()), [&](auto word) {
    using Word = decltype(word);
    varnel::parallelFor(outShape[0] * bands, [&](std::int64_t item) {
      // With 3 bands, item 7 is frame 2, rows 64..127.
      const std::int64_t i = item / bands, j0 = item % bands * kTile;
      orientRows(static_cast<const Word*>(s), static_cast<Word*>(d), outShape, stride, base, i,
                 j0, std::min(outShape[1], j0 + kTile));
    });
  });
  return std::make_shared<const varnel::NdArray>(std::move(out));
}

varnel::NdArrayPtr orientVolume(const varnel::NdArrayPtr& source, const AxisOrder& order, int flipAxis,
                                const std::vector<OrientedVolume>& ahead) {
  // A reused volume is returned as stored, without the hook.
  if (const OrientedVolume* made = madeAhead(source, order, flipAxis, ahead)) return made->volume;
  return orientVolume(source, order, flipAxis);
}

std::vector<OrientedVolume> orientVolumes(const std::vector<varnel::NdArrayPtr>& sources, const AxisOrder& order,
                                          int flipAxis, const std::vector<OrientedVolume>& ahead,
                                          const std::function<void(int)>& report) {
  std::vector<OrientedVolume> shown;
  shown.reserve(sources.size());
  for (const varnel::NdArrayPtr& source : sources) {
    // One entry per source in order, null included, each recording the requested orientation.
    shown.push_back({source, order, flipAxis, orientVolume(source, order, flipAxis, ahead)});
    // Integer percent: 1 of 3 gives 33 and the last gives 100. With no sources the loop never
    // runs, so there is no division by zero.
    if (report) report(static_cast<int>(100 * shown.size() / sources.size()));
  }
  return shown;
}

bool orientsAnew(const std::vector<varnel::NdArrayPtr>& sources, const AxisOrder& order, int flipAxis,
                 const std::vector<OrientedVolume>& ahead) {
  // The identity never makes a volume.
  if (order == AxisOrder{0, 1, 2} && flipAxis < 0) return false;
  return std::any_of(sources.begin(), sources.end(), [&](const varnel::NdArrayPtr& source) {
    // A null source needs nothing, since orientVolume keeps it null.
    return source && !madeAhead(source, order, flipAxis, ahead);
  });
}

// Replaces any earlier hook; an empty function clears it.
void setBeforeOrient(std::function<void()> hook) { beforeOrientHook = std::move(hook); }

}  // namespace scan_studio
