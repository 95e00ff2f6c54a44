// The host's side of a v7.3 variable's chunks (see Mat73Chunks.h): each
// chunk read where the table says, inflated once, on every core, with its
// checksum checked, and turned over into the row-major volume.
#include "host/utils/Mat73Chunks.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

#include "host/core/Parallel.h"

namespace varnel::fileio {

namespace {

constexpr const char* kUnusableTable = "damaged: the HDF5 reader gave an unusable chunk table";

}  // namespace

ChunkGrid gridOf(const ChunkTable& t) {
  ChunkGrid g{};
  for (int a = 0; a < 3; ++a) {
    g.dims[a] = t.dims[a];
    g.chunk[a] = t.chunk[a];
    g.counts[a] = (t.dims[a] + t.chunk[a] - 1) / t.chunk[a];
    g.held[a] = std::min(t.dims[a], t.chunk[a]);
  }
  g.elem = dtypeSize(t.type);
  return g;
}

std::size_t storedBound(std::size_t chunkBytes) {
  return std::max<std::size_t>(compressBound(static_cast<uLong>(chunkBytes)), chunkBytes);
}

namespace {

// Chunk bytes as stored: inflated (its stream whole, checksum matching) or plain.
bool decodeChunk(const std::byte* raw, std::size_t size, bool deflated, std::byte* out, std::size_t bytes) {
  if (!deflated) {
    if (size != bytes) return false;
    std::memcpy(out, raw, bytes);
    return true;
  }
  // One decompressor per thread: small chunks are many. A chunk is one whole
  // stream, which libdeflate inflates faster than zlib, checking its Adler-32.
  struct Free {
    void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
  };
  thread_local std::unique_ptr<libdeflate_decompressor, Free> decompressor(libdeflate_alloc_decompressor());
  if (!decompressor) throw std::bad_alloc();
  return libdeflate_zlib_decompress(decompressor.get(), raw, size, out, bytes, nullptr) == LIBDEFLATE_SUCCESS;
}

// The part of a stored chunk that the array holds, packed (a chunk of the
// grid's held shape): the runs along z of the rows and planes it holds.
// Streamed when deflated, so that a chunk declared far larger than the
// array never takes its declared size in memory; the stream must still be
// whole, of exactly the chunk's size, its checksum matching.
bool decodeHeldPart(const std::byte* raw, std::size_t size, bool deflated, const ChunkGrid& g, std::byte* out) {
  const std::size_t chunkBytes = g.chunkBytes(), run = static_cast<std::size_t>(g.held[2]) * g.elem;
  const auto runAt = [&](std::int64_t x, std::int64_t y) {
    return static_cast<std::size_t>((x * g.chunk[1] + y) * g.chunk[2]) * g.elem;
  };
  if (!deflated) {
    if (size != chunkBytes) return false;
    for (std::int64_t x = 0; x < g.held[0]; ++x)
      for (std::int64_t y = 0; y < g.held[1]; ++y)
        std::memcpy(out + static_cast<std::size_t>(x * g.held[1] + y) * run, raw + runAt(x, y), run);
    return true;
  }
  z_stream z{};
  if (inflateInit(&z) != Z_OK) throw std::bad_alloc();
  const std::shared_ptr<void> end(nullptr, [&z](void*) { inflateEnd(&z); });
  std::size_t fed = 0, made = 0;
  bool ended = false;
  // zlib takes at most 4 GB of input a call.
  const auto feed = [&] {
    if (z.avail_in > 0 || fed == size) return;
    const std::size_t piece = std::min<std::size_t>(size - fed, std::size_t{1} << 30);
    z.next_in = const_cast<Bytef*>(reinterpret_cast<const Bytef*>(raw + fed));
    z.avail_in = static_cast<uInt>(piece);
    fed += piece;
  };
  // Inflates the next n bytes of the chunk into dst; false when the stream
  // ends before them or breaks.
  const auto pull = [&](std::byte* dst, std::size_t n) {
    for (std::size_t done = 0; done < n;) {
      if (ended) return false;
      feed();
      const std::size_t want = std::min(n - done, std::size_t{1} << 30);
      z.next_out = reinterpret_cast<Bytef*>(dst + done);
      z.avail_out = static_cast<uInt>(want);
      const int status = inflate(&z, Z_NO_FLUSH);
      const std::size_t got = want - z.avail_out;
      if (status == Z_STREAM_END)
        ended = true;
      else if (status != Z_OK || (got == 0 && z.avail_in == 0 && fed == size))
        return false;
      done += got, made += got;
    }
    return true;
  };
  std::byte sink[1 << 14];
  const auto skipTo = [&](std::size_t at) {
    while (made < at)
      if (!pull(sink, std::min(at - made, sizeof sink))) return false;
    return true;
  };
  for (std::int64_t x = 0; x < g.held[0]; ++x)
    for (std::int64_t y = 0; y < g.held[1]; ++y)
      if (!skipTo(runAt(x, y)) || !pull(out + static_cast<std::size_t>(x * g.held[1] + y) * run, run)) return false;
  if (!skipTo(chunkBytes)) return false;
  // Nothing more: the stream ends here, its checksum matching.
  while (!ended) {
    feed();
    z.next_out = reinterpret_cast<Bytef*>(sink);
    z.avail_out = 1;
    const int status = inflate(&z, Z_NO_FLUSH);
    if (z.avail_out == 0) return false;
    if (status == Z_STREAM_END)
      ended = true;
    else if (status != Z_OK || (z.avail_in == 0 && fed == size))
      return false;
  }
  return true;
}

}  // namespace

bool storedSizeFits(std::uint64_t stored, std::size_t chunkBytes, bool deflated) {
  if (!deflated) return stored == chunkBytes;
  return stored > 0 && stored <= storedBound(chunkBytes) && chunkBytes <= stored * kMostDeflateRatio;
}

[[noreturn]] void failBeyondChunks(const Path& path, const ChunkTable& table) {
  fail(path, "damaged: it declares " + dtypeName(table.type) + " " + shapeText(table.shape) + " (" +
                 std::to_string(static_cast<std::uint64_t>(elementCount(table.shape)) * dtypeSize(table.type)) +
                 " bytes), more than its chunks can hold");
}

void requireSeparateChunks(const Path& path, const NdArray& entries, std::vector<Extent> reserved) {
  const auto* e = entries.data<std::int64_t>();
  std::vector<Extent> chunks;
  chunks.reserve(static_cast<std::size_t>(entries.dim(0)));
  for (std::int64_t i = 0; i < entries.dim(0); ++i)
    chunks.push_back({static_cast<std::uint64_t>(e[3 * i]), static_cast<std::uint64_t>(e[3 * i + 1])});
  const auto byOffset = [](const Extent& a, const Extent& b) { return a.offset < b.offset; };
  std::sort(chunks.begin(), chunks.end(), byOffset);
  for (std::size_t i = 1; i < chunks.size(); ++i)
    if (chunks[i].offset - chunks[i - 1].offset < chunks[i - 1].bytes)
      fail(path, "damaged: two chunks of its data share bytes of the file");
  std::sort(reserved.begin(), reserved.end(), byOffset);
  for (const Extent& r : reserved) {
    // The first chunk ending after r starts: it must start at r's end or later.
    const auto after = std::upper_bound(chunks.begin(), chunks.end(), r.offset,
                                        [](std::uint64_t at, const Extent& c) { return at < c.offset + c.bytes; });
    if (after != chunks.end() && after->offset - r.offset < r.bytes)
      fail(path, "damaged: a chunk of its data lies in the file's index or headers");
  }
}

namespace {

// HDF5 element (x, y, z) is MATLAB's (z, y, x), element (z, y, x) of the
// row-major volume: the volume is written in runs along x, each gathered
// from the chunks one after another along HDF5's first axis.

// Rows along y of a chunk turned over by one work unit, at the least: its
// runs along x stay in cache while the chunks of a slab add to them.
constexpr std::int64_t kBandRows = 8;

// Buffers of one size handed out to the threads of a read, kept for the
// read only (the pool's threads outlive it).
class BufferPool {
 public:
  explicit BufferPool(std::size_t bytes) : bytes_(bytes) {}
  std::unique_ptr<std::byte[]> take() {
    {
      std::lock_guard lock(mutex_);
      if (!free_.empty()) {
        auto buffer = std::move(free_.back());
        free_.pop_back();
        return buffer;
      }
    }
    return std::unique_ptr<std::byte[]>(new std::byte[bytes_]);
  }
  void give(std::unique_ptr<std::byte[]> buffer) {
    std::lock_guard lock(mutex_);
    free_.push_back(std::move(buffer));
  }

 private:
  std::size_t bytes_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<std::byte[]>> free_;
};

// Deflated chunks (and any stored plain in their table) are inflated a slab
// at a time into a staging area all threads share, and turned over into the
// volume in bands of rows while the next slab is inflated into a second
// area. A slab holds whole layers of chunks along x, or part of one layer
// when a layer is larger, and about a twentieth of the volume: the read
// needs little more memory than the volume, every core has chunks to
// inflate whatever their shape, and a thread held back by the machine holds
// up one step in a slab, not two.
void readDeflatedChunks(const Path& path, const ReadOnlyFile& file, const ChunkTable& table, const ChunkGrid& g,
                        const ReadStop& stop, std::byte* out) {
  // Chunks are staged as the part the array holds of each.
  const std::size_t chunkBytes = g.heldBytes();
  const std::int64_t stacks = g.stacks();
  const std::size_t target = static_cast<std::size_t>(g.dims[0] * g.dims[1] * g.dims[2]) * g.elem / 20;
  const auto layerBytes = static_cast<std::size_t>(stacks) * chunkBytes;
  const std::int64_t layers = std::clamp<std::int64_t>(static_cast<std::int64_t>(target / layerBytes), 1, g.counts[0]);
  const std::int64_t stacksPerSlab =
      layers > 1 ? stacks : std::clamp<std::int64_t>(static_cast<std::int64_t>(target / chunkBytes), 1, stacks);
  struct Slab {
    std::int64_t n0, n1, s0, s1;
    std::byte* staging;
  };
  const auto slabBytes = static_cast<std::size_t>(layers * stacksPerSlab) * chunkBytes;
  std::vector<Slab> slabs;
  for (std::int64_t n0 = 0; n0 < g.counts[0]; n0 += layers)
    for (std::int64_t s0 = 0; s0 < stacks; s0 += stacksPerSlab)
      slabs.push_back({n0, std::min(g.counts[0], n0 + layers), s0, std::min(stacks, s0 + stacksPerSlab), nullptr});
  const std::size_t areaCount = std::min<std::size_t>(2, slabs.size());
  const std::unique_ptr<std::byte[]> areas(new std::byte[areaCount * slabBytes]);
  for (std::size_t k = 0; k < slabs.size(); ++k) slabs[k].staging = areas.get() + k % areaCount * slabBytes;
  const auto staged = [&](const Slab& slab, std::int64_t n, std::int64_t s) {
    return slab.staging + static_cast<std::size_t>((n - slab.n0) * (slab.s1 - slab.s0) + s - slab.s0) * chunkBytes;
  };
  const auto* entries = table.entries.data<std::int64_t>();
  std::int64_t mostStored = 0;
  for (std::int64_t i = 0; i < table.entries.dim(0); ++i) mostStored = std::max(mostStored, entries[3 * i + 1]);
  BufferPool raws(static_cast<std::size_t>(mostStored));
  const auto inflateChunk = [&](const Slab& slab, std::int64_t i) {
    stop.throwIfRequested(path);
    const std::int64_t width = slab.s1 - slab.s0, n = slab.n0 + i / width, s = slab.s0 + i % width;
    const std::int64_t* e = entries + 3 * (s * g.counts[0] + n);
    const auto size = static_cast<std::size_t>(e[1]);
    std::unique_ptr<std::byte[]> raw = raws.take();
    if (!file.read(static_cast<std::uint64_t>(e[0]), size, raw.get()))
      fail(path, "damaged: a chunk of its data cannot be read");
    const bool decoded = chunkBytes == g.chunkBytes()
                             ? decodeChunk(raw.get(), size, (e[2] & 1) == 0, staged(slab, n, s), chunkBytes)
                             : decodeHeldPart(raw.get(), size, (e[2] & 1) == 0, g, staged(slab, n, s));
    if (!decoded)
      fail(path, "damaged: a chunk of its data fails its checksum or ends early");
    raws.give(std::move(raw));
  };
  // A band's rows go out through a tile of kTileColumns runs along x,
  // gathered from the slab's chunks first: runs written one after another,
  // whatever the chunk shape. Written straight from a chunk of one plane,
  // the run of each column would be a single element, hundreds of them
  // live at once at a stride that maps them onto a few cache sets.
  constexpr std::int64_t kTileColumns = 32;
  // Thin chunks along z are read across their rows: a band then spans the
  // rows that share a cache line, so that each line is read once.
  const std::int64_t bandRows =
      std::min(g.held[1], std::max(kBandRows, 128 / (g.held[2] * static_cast<std::int64_t>(g.elem))));
  const std::int64_t bands = (g.held[1] + bandRows - 1) / bandRows;
  const auto turnBand = [&](const Slab& slab, std::int64_t i) {
    stop.throwIfRequested(path);
    const std::int64_t s = slab.s0 + i / bands, y0 = s / g.counts[2] * g.chunk[1], z0 = s % g.counts[2] * g.chunk[2];
    const std::int64_t ys = std::min(g.chunk[1], g.dims[1] - y0), zs = std::min(g.chunk[2], g.dims[2] - z0);
    const std::int64_t ya = i % bands * bandRows, yb = std::min(ys, ya + bandRows);
    const std::int64_t xa = slab.n0 * g.chunk[0], run = std::min(g.dims[0], slab.n1 * g.chunk[0]) - xa;
    const std::unique_ptr<std::byte[]> tile(new std::byte[static_cast<std::size_t>(kTileColumns * run) * g.elem]);
    for (std::int64_t y = ya; y < yb; ++y)
      for (std::int64_t za = 0; za < zs; za += kTileColumns) {
        const std::int64_t columns = std::min(kTileColumns, zs - za);
        for (std::int64_t n = slab.n0; n < slab.n1; ++n) {
          const std::int64_t x0 = n * g.chunk[0], xs = std::min(g.chunk[0], g.dims[0] - x0);
          transpose(g.elem, staged(slab, n, s) + static_cast<std::size_t>(y * g.held[2] + za) * g.elem,
                    tile.get() + static_cast<std::size_t>(x0 - xa) * g.elem, xs, columns, g.held[1] * g.held[2], run);
        }
        for (std::int64_t z = 0; z < columns; ++z)
          std::memcpy(out + static_cast<std::size_t>(((z0 + za + z) * g.dims[1] + y0 + y) * g.dims[0] + xa) * g.elem,
                      tile.get() + static_cast<std::size_t>(z * run) * g.elem, static_cast<std::size_t>(run) * g.elem);
      }
  };
  const auto chunksOf = [](const Slab& slab) { return (slab.n1 - slab.n0) * (slab.s1 - slab.s0); };
  parallelFor(chunksOf(slabs.front()), [&](std::int64_t i) { inflateChunk(slabs.front(), i); });
  for (std::size_t k = 0; k < slabs.size(); ++k) {
    const Slab& turned = slabs[k];
    const Slab* next = k + 1 < slabs.size() ? &slabs[k + 1] : nullptr;
    const std::int64_t turns = (turned.s1 - turned.s0) * bands;
    parallelFor(turns + (next ? chunksOf(*next) : 0), [&](std::int64_t i) {
      if (i < turns)
        turnBand(turned, i);
      else
        inflateChunk(*next, i - turns);
    });
  }
}

// Plain chunks (a contiguous array is one) need no staging: each work unit
// reads the rows of a band for a run of planes along x straight from the
// file and turns them over.
void readPlainChunks(const Path& path, const ReadOnlyFile& file, const ChunkTable& table, const ChunkGrid& g,
                     const ReadStop& stop, std::byte* out) {
  // Each chunk's stored size is its plain size (checked with the table).
  const auto* entries = table.entries.data<std::int64_t>();
  // Runs of 128 bytes along x (fewer for very long rows); bands of rows of
  // about 512 KB a unit.
  constexpr std::int64_t kUnitBytes = std::int64_t{512} << 10;
  const auto elem = static_cast<std::int64_t>(g.elem);
  const std::int64_t planes = std::clamp<std::int64_t>(kUnitBytes / (g.chunk[2] * elem), 1, 128 / elem);
  const std::int64_t rowBytes = planes * g.chunk[2] * elem;
  const std::int64_t band = std::clamp<std::int64_t>(kUnitBytes / rowBytes, 1, g.chunk[1]);
  const std::int64_t runs = (g.dims[0] + planes - 1) / planes, bands = (g.chunk[1] + band - 1) / band;
  BufferPool buffers(static_cast<std::size_t>(band * rowBytes));
  parallelFor(g.stacks() * runs * bands, [&](std::int64_t i) {
    const std::int64_t s = i / (runs * bands), xa = i / bands % runs * planes, xb = std::min(g.dims[0], xa + planes);
    const std::int64_t y0 = s / g.counts[2] * g.chunk[1], z0 = s % g.counts[2] * g.chunk[2];
    const std::int64_t ys = std::min(g.chunk[1], g.dims[1] - y0), zs = std::min(g.chunk[2], g.dims[2] - z0);
    const std::int64_t ya = i % bands * band, yb = std::min(ys, ya + band);
    if (ya >= yb) return;
    stop.throwIfRequested(path);
    const std::size_t rows = static_cast<std::size_t>((yb - ya) * g.chunk[2]) * g.elem;
    std::unique_ptr<std::byte[]> buffer = buffers.take();
    for (std::int64_t x = xa; x < xb; ++x) {
      const std::int64_t* e = entries + 3 * (s * g.counts[0] + x / g.chunk[0]);
      const auto offset = static_cast<std::uint64_t>(e[0]) +
                          static_cast<std::uint64_t>((x % g.chunk[0] * g.chunk[1] + ya) * g.chunk[2]) * g.elem;
      if (!file.read(offset, rows, buffer.get() + static_cast<std::size_t>(x - xa) * rows))
        fail(path, "damaged: a chunk of its data cannot be read");
    }
    for (std::int64_t y = ya; y < yb; ++y)
      transpose(g.elem, buffer.get() + static_cast<std::size_t>((y - ya) * g.chunk[2]) * g.elem,
                out + static_cast<std::size_t>((z0 * g.dims[1] + y0 + y) * g.dims[0] + xa) * g.elem, xb - xa, zs,
                (yb - ya) * g.chunk[2], g.dims[1] * g.dims[0]);
    buffers.give(std::move(buffer));
  });
}

}  // namespace

Value ChunkTable::toValue() const {
  Dict d;
  d.set("type", dtypeName(type));
  NdArray shapeArray(DType::Int64, {static_cast<std::int64_t>(shape.size())});
  std::copy(shape.begin(), shape.end(), shapeArray.data<std::int64_t>());
  d.set("shape", std::move(shapeArray));
  NdArray grid(DType::Int64, {2, 3});
  std::copy(dims.begin(), dims.end(), grid.data<std::int64_t>());
  std::copy(chunk.begin(), chunk.end(), grid.data<std::int64_t>() + 3);
  d.set("grid", std::move(grid));
  d.set("deflate", deflate);
  d.set("chunks", entries);
  return d;
}

ChunkTable ChunkTable::fromValue(const Path& path, const Value& value) {
  const auto bad = [&] { fail(path, kUnusableTable); };
  if (!value.isDict()) bad();
  const Dict& d = value.asDict();
  const Value *type = d.find("type"), *shape = d.find("shape"), *grid = d.find("grid"), *deflate = d.find("deflate"),
              *chunks = d.find("chunks");
  if (!type || !type->isText() || !shape || !shape->isArray() || !grid || !grid->isArray() || !deflate ||
      !deflate->isBool() || !chunks || !chunks->isArray())
    bad();
  ChunkTable t;
  const auto parsed = dtypeFromName(type->asText());
  const NdArray &s = shape->asArray(), &g = grid->asArray();
  if (!parsed || *parsed == DType::Bool || s.dtype() != DType::Int64 || s.ndim() != 1 || g.dtype() != DType::Int64 ||
      g.shape() != Shape{2, 3} || chunks->asArray().dtype() != DType::Int64 || chunks->asArray().ndim() != 2 ||
      chunks->asArray().dim(1) != 3)
    bad();
  t.type = *parsed;
  t.shape.assign(s.data<std::int64_t>(), s.data<std::int64_t>() + s.size());
  std::copy_n(g.data<std::int64_t>(), 3, t.dims.begin());
  std::copy_n(g.data<std::int64_t>() + 3, 3, t.chunk.begin());
  t.deflate = deflate->asBool();
  t.entries = chunks->asArray();
  // The grid must cover exactly the array, in chunks HDF5 could store.
  constexpr std::int64_t kMostElements = std::int64_t{1} << 48, kMostChunkElements = std::int64_t{1} << 32;
  std::int64_t elements = 1, count = 1, chunkElements = 1;
  for (int a = 0; a < 3; ++a) {
    if (t.dims[a] <= 0 || t.chunk[a] <= 0 || t.dims[a] > kMostElements / elements ||
        t.chunk[a] > kMostChunkElements / chunkElements)
      bad();
    elements *= t.dims[a];
    count *= (t.dims[a] + t.chunk[a] - 1) / t.chunk[a];
    chunkElements *= t.chunk[a];
  }
  std::int64_t shapeElements = 1;
  for (const std::int64_t n : t.shape) {
    if (n <= 0 || n > elements / shapeElements) bad();
    shapeElements *= n;
  }
  if (shapeElements != elements || t.entries.dim(0) != count) bad();
  return t;
}

namespace {

// Every chunk of a table inside the file, apart from the others and past the
// MAT header, with a stored size its filter allows; checked before the
// array is allocated, so that a table cannot make the host allocate more
// than its file's chunks can hold.
void requireTableFitsFile(const Path& path, const ChunkTable& table, std::uint64_t fileSize) {
  const ChunkGrid g = gridOf(table);
  const std::size_t chunkBytes = g.chunkBytes(), bound = table.deflate ? storedBound(chunkBytes) : chunkBytes;
  const auto* entries = table.entries.data<std::int64_t>();
  for (std::int64_t i = 0; i < table.entries.dim(0); ++i) {
    const std::int64_t offset = entries[3 * i], size = entries[3 * i + 1];
    if (size <= 0 || std::cmp_greater(size, bound)) fail(path, kUnusableTable);
    if (offset < 0 || std::cmp_greater(offset, fileSize) ||
        std::cmp_greater(size, fileSize - static_cast<std::uint64_t>(offset)))
      fail(path, "damaged: a chunk of its data lies outside the file");
  }
  requireSeparateChunks(path, table.entries, {{0, kMatHeaderBytes}});
  for (std::int64_t i = 0; i < table.entries.dim(0); ++i)
    if (!storedSizeFits(static_cast<std::uint64_t>(entries[3 * i + 1]), chunkBytes,
                        table.deflate && (entries[3 * i + 2] & 1) == 0))
      failBeyondChunks(path, table);
}

}  // namespace

NdArray readChunkTable(const Path& path, const ChunkTable& table) {
  const ChunkGrid g = gridOf(table);
  const ReadOnlyFile file(path);
  requireTableFitsFile(path, table, file.size());
  requireMemoryFor(path, "it", table.type, table.shape);
  NdArray out = NdArray::uninitialized(table.type, {g.dims[2], g.dims[1], g.dims[0]});
  // Every chunk, and every unit of a contiguous array, looks at the stop
  // first: the pool's threads take the reading thread's along.
  const ReadStop stop = ReadStop::current();
  if (table.deflate)
    readDeflatedChunks(path, file, table, g, stop, out.bytes());
  else
    readPlainChunks(path, file, table, g, stop, out.bytes());
  return out.reshaped(table.shape);
}
}  // namespace varnel::fileio
