// Column-major .mat data as row-major arrays (see MatColumnMajor.h).
#include "host/utils/MatColumnMajor.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "host/core/Parallel.h"
#include "host/utils/ReaderProcess.h"

namespace varnel::fileio {

namespace {

// dst (columns x rows) = transpose of src (rows x columns), tile by tile so
// both sides stay in cache.
template <std::size_t N>
void transposeTiles(const std::byte* src, std::byte* dst, std::int64_t rows, std::int64_t columns,
                    std::int64_t srcStride, std::int64_t dstStride) {
  struct Element {
    std::byte b[N];
  };
  constexpr std::int64_t tile = 32;
  const auto* s = reinterpret_cast<const Element*>(src);
  auto* d = reinterpret_cast<Element*>(dst);
  for (std::int64_t r0 = 0; r0 < rows; r0 += tile)
    for (std::int64_t c0 = 0; c0 < columns; c0 += tile) {
      const std::int64_t r1 = std::min(rows, r0 + tile), c1 = std::min(columns, c0 + tile);
      for (std::int64_t c = c0; c < c1; ++c)
        for (std::int64_t r = r0; r < r1; ++r) d[c * dstStride + r] = s[r * srcStride + c];
    }
}

}  // namespace

void transpose(std::size_t elementSize, const std::byte* src, std::byte* dst, std::int64_t rows,
               std::int64_t columns, std::int64_t srcStride, std::int64_t dstStride) {
  switch (elementSize) {
    case 1: return transposeTiles<1>(src, dst, rows, columns, srcStride, dstStride);
    case 2: return transposeTiles<2>(src, dst, rows, columns, srcStride, dstStride);
    case 4: return transposeTiles<4>(src, dst, rows, columns, srcStride, dstStride);
    default: return transposeTiles<8>(src, dst, rows, columns, srcStride, dstStride);
  }
}

namespace {

// Planes [k0, k1) of column-major data of shape (d0, d1, d2), held at src,
// into their place in the row-major array at dst. For each j, dst[:, j, k0:k1]
// is the transpose of src[:, j, :]. The slices are independent: large slabs
// share them out among threads (onEveryCore), since the reordering is
// memory-bound.
void transposePlanes(std::size_t elem, const std::byte* src, std::byte* dst, const Shape& shape, std::int64_t k0,
                     std::int64_t k1, bool onEveryCore = true) {
  const std::int64_t d0 = shape[0], d1 = shape[1], d2 = shape[2];
  const auto slice = [&](std::int64_t j) {
    transpose(elem, src + static_cast<std::size_t>(j * d0) * elem, dst + static_cast<std::size_t>(j * d2 + k0) * elem,
              k1 - k0, d0, d1 * d0, d1 * d2);
  };
  if (!onEveryCore || d0 * d1 * (k1 - k0) < (std::int64_t{1} << 20)) {
    for (std::int64_t j = 0; j < d1; ++j) slice(j);
  } else {
    parallelFor(d1, slice);
  }
}

// Planes of a 3-D variable read at a time: the file's column-major copy
// never exists whole beside the array it becomes.
constexpr std::size_t kSlabBytes = std::size_t{8} << 20;
// Slabs read ahead of their turning over.
constexpr std::int64_t kRingSlabs = 4;

}  // namespace

NdArray fromColumnMajor(DType type, const Shape& shape, const void* data) {
  NdArray out(type, shape);
  if (out.empty()) return out;
  const auto* src = static_cast<const std::byte*>(data);
  const std::size_t elem = dtypeSize(type);
  if (shape.size() <= 1) {
    std::memcpy(out.bytes(), src, out.byteSize());
  } else if (shape.size() == 2) {
    // The data is a row-major (d1, d0) matrix.
    transpose(elem, src, out.bytes(), shape[1], shape[0], shape[0], shape[1]);
  } else if (shape.size() == 3) {
    transposePlanes(elem, src, out.bytes(), shape, 0, shape[2]);
  } else {
    Shape reversed(shape.rbegin(), shape.rend());
    NdArray raw(type, reversed);
    std::memcpy(raw.bytes(), src, raw.byteSize());
    std::vector<int> axes(shape.size());
    for (std::size_t i = 0; i < axes.size(); ++i) axes[i] = static_cast<int>(axes.size() - 1 - i);
    out = raw.permuted(axes);
  }
  return out;
}

NdArray readInSlabs(DType type, const Shape& shape, const SlabReader& read, std::int64_t planesPerChunk) {
  NdArray out = ReaderProcess::allocate(type, shape);
  if (out.empty()) return out;
  const std::size_t elem = dtypeSize(type);
  const std::size_t planeBytes = static_cast<std::size_t>(shape[0] * shape[1]) * elem;
  std::int64_t perSlab = std::max<std::int64_t>(static_cast<std::int64_t>(kSlabBytes / planeBytes), 1);
  perSlab = std::min(shape[2], (perSlab + planesPerChunk - 1) / planesPerChunk * planesPerChunk);
  const std::int64_t slabs = (shape[2] + perSlab - 1) / perSlab, ringSize = std::min(slabs, kRingSlabs);
  std::vector<std::unique_ptr<std::byte[]>> ring;
  for (std::int64_t i = 0; i < ringSize; ++i) ring.emplace_back(new std::byte[static_cast<std::size_t>(perSlab) * planeBytes]);
  const auto slab = [&](std::int64_t i) { return std::pair{i * perSlab, std::min(shape[2], (i + 1) * perSlab)}; };
  // Alongside the read, one thread turns the slabs over with the pool's
  // help: turning a slab over (and first touching its part of out) costs
  // about twice inflating it, more than one core keeps pace with.
  const auto turnOver = [&](std::int64_t i) {
    const auto [k0, k1] = slab(i);
    transposePlanes(elem, ring[static_cast<std::size_t>(i % ringSize)].get(), out.bytes(), shape, k0, k1);
  };
  if (slabs == 1) {
    read(0, shape[2], ring.front().get());
    turnOver(0);
    return out;
  }
  std::mutex mutex;
  std::condition_variable changed;
  std::int64_t slabsRead = 0, slabsTurned = 0;
  bool stopped = false;
  std::exception_ptr turnFailure;
  std::thread turner([&] {
    try {
      for (std::int64_t i = 0; i < slabs; ++i) {
        {
          std::unique_lock lock(mutex);
          changed.wait(lock, [&] { return slabsRead > i || stopped; });
          if (slabsRead <= i) return;
        }
        turnOver(i);
        std::lock_guard lock(mutex);
        slabsTurned = i + 1;
        changed.notify_all();
      }
    } catch (...) {
      std::lock_guard lock(mutex);
      turnFailure = std::current_exception();
      stopped = true;
      changed.notify_all();
    }
  });
  const auto stopTurner = [&] {
    {
      std::lock_guard lock(mutex);
      stopped = true;
    }
    changed.notify_all();
    turner.join();
  };
  try {
    for (std::int64_t i = 0; i < slabs; ++i) {
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return i - slabsTurned < ringSize || stopped; });
        if (stopped) break;
      }
      const auto [k0, k1] = slab(i);
      read(k0, k1, ring[static_cast<std::size_t>(i % ringSize)].get());
      std::lock_guard lock(mutex);
      slabsRead = i + 1;
      changed.notify_all();
    }
  } catch (...) {
    stopTurner();
    throw;
  }
  turner.join();
  if (turnFailure) std::rethrow_exception(turnFailure);
  return out;
}

}  // namespace varnel::fileio
