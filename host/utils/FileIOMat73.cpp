// v7.3 .mat variables read straight through HDF5. Deflated chunks (as MATLAB
// and matio write them) are read raw and inflated here, each once, on every
// core: matio's slabs cross the chunks, and HDF5 then inflates a chunk once
// for every slab it touches. Other layouts go through HDF5 in slabs of whole
// chunks.
#include <hdf5.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include "host/utils/FileIOInternal.h"
#include "host/utils/Parallel.h"

namespace varnel::fileio {

namespace {

// An HDF5 identifier closed with its own function.
class H5Handle {
 public:
  H5Handle(hid_t id, herr_t (*close)(hid_t)) : id_(id), close_(close) {}
  ~H5Handle() {
    if (id_ >= 0) close_(id_);
  }
  H5Handle(const H5Handle&) = delete;
  H5Handle& operator=(const H5Handle&) = delete;
  hid_t get() const { return id_; }
  explicit operator bool() const { return id_ >= 0; }

 private:
  hid_t id_;
  herr_t (*close_)(hid_t);
};

// The little-endian type MATLAB stores each class as; HDF5 would convert
// any other quietly, so a damaged type message must not pass.
hid_t storedType(DType type) {
  switch (type) {
    case DType::Float64: return H5T_IEEE_F64LE;
    case DType::Float32: return H5T_IEEE_F32LE;
    case DType::Int8: return H5T_STD_I8LE;
    case DType::UInt8: return H5T_STD_U8LE;
    case DType::Int16: return H5T_STD_I16LE;
    case DType::UInt16: return H5T_STD_U16LE;
    case DType::Int32: return H5T_STD_I32LE;
    case DType::UInt32: return H5T_STD_U32LE;
    case DType::Int64: return H5T_STD_I64LE;
    case DType::UInt64: return H5T_STD_U64LE;
    case DType::Bool: break;
  }
  return -1;
}

hid_t nativeType(DType type) {
  switch (type) {
    case DType::Float64: return H5T_NATIVE_DOUBLE;
    case DType::Float32: return H5T_NATIVE_FLOAT;
    case DType::Int8: return H5T_NATIVE_INT8;
    case DType::UInt8: return H5T_NATIVE_UINT8;
    case DType::Int16: return H5T_NATIVE_INT16;
    case DType::UInt16: return H5T_NATIVE_UINT16;
    case DType::Int32: return H5T_NATIVE_INT32;
    case DType::UInt32: return H5T_NATIVE_UINT32;
    case DType::Int64: return H5T_NATIVE_INT64;
    case DType::UInt64: return H5T_NATIVE_UINT64;
    case DType::Bool: break;
  }
  return -1;
}

// The innermost message of HDF5's error stack, for a one-line error.
std::string hdf5Message() {
  std::string message;
  H5Ewalk2(
      H5E_DEFAULT, H5E_WALK_UPWARD,
      [](unsigned n, const H5E_error2_t* e, void* out) -> herr_t {
        if (n == 0 && e->desc) *static_cast<std::string*>(out) = e->desc;
        return 0;
      },
      &message);
  return message.empty() ? "HDF5 error" : message;
}

// Reads planes [k0, k1) of the first axis through HDF5 itself. The arrays
// hold three axes; a dataset of rank 2 takes their last two.
void readHyperslab(const Path& path, const std::string& name, hid_t data, int rank, hid_t memoryType,
                   const hsize_t dims[3], std::int64_t k0, std::int64_t k1, std::byte* buffer) {
  const hsize_t start[3] = {static_cast<hsize_t>(k0), 0, 0};
  const hsize_t count[3] = {static_cast<hsize_t>(k1 - k0), dims[1], dims[2]};
  H5Handle fileSpace(H5Dget_space(data), H5Sclose);
  H5Handle memory(H5Screate_simple(rank, count + 3 - rank, nullptr), H5Sclose);
  if (!fileSpace || !memory ||
      H5Sselect_hyperslab(fileSpace.get(), H5S_SELECT_SET, start + 3 - rank, nullptr, count + 3 - rank, nullptr) < 0 ||
      H5Dread(data, memoryType, memory.get(), fileSpace.get(), H5P_DEFAULT, buffer) < 0)
    fail(path, "variable \"" + name + "\" cannot be read (" + hdf5Message() + ")");
}

// How a chunked dataset's filters are applied: by this reader (none, or
// deflate alone, as MATLAB and matio write), by HDF5, or not at all (one
// this HDF5 lacks). A filter that could not shrink a chunk is marked skipped
// in the chunk's mask, so the masks are honoured.
enum class Filters { None, Deflate, Other, Unusable };

Filters filtersOf(hid_t create) {
  const int count = H5Pget_nfilters(create);
  if (count < 0) return Filters::Unusable;
  if (count == 0) return Filters::None;
  bool deflateOnly = count == 1, usable = true;
  for (int i = 0; i < count; ++i) {
    unsigned flags = 0, config = 0;
    std::size_t values = 0;
    const H5Z_filter_t id = H5Pget_filter2(create, static_cast<unsigned>(i), &flags, &values, nullptr, 0, nullptr, &config);
    if (id != H5Z_FILTER_DEFLATE) deflateOnly = false;
    if (id < 0 || H5Zfilter_avail(id) <= 0) usable = false;
  }
  if (deflateOnly) return Filters::Deflate;
  return usable ? Filters::Other : Filters::Unusable;
}

struct ChunkGrid {
  hsize_t dims[3], chunk[3], counts[3];
  std::size_t elem;
  int rank;  // of the dataset: 2 takes the last two axes
  std::size_t chunkBytes() const { return static_cast<std::size_t>(chunk[0] * chunk[1] * chunk[2]) * elem; }
};

// Chunk bytes as stored: inflated (its stream whole, checksum matching) or plain.
bool decodeChunk(const std::vector<std::byte>& raw, bool deflated, std::byte* out, std::size_t bytes) {
  if (!deflated) {
    if (raw.size() != bytes) return false;
    std::memcpy(out, raw.data(), bytes);
    return true;
  }
  // One stream per thread, reset for each chunk: small chunks are many.
  struct Stream {
    z_stream zs{};
    Stream() {
      if (inflateInit(&zs) != Z_OK) throw std::bad_alloc();
    }
    ~Stream() { inflateEnd(&zs); }
  };
  thread_local Stream stream;
  z_stream& zs = stream.zs;
  if (inflateReset(&zs) != Z_OK) return false;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(raw.data()));
  zs.avail_in = static_cast<uInt>(raw.size());
  zs.next_out = reinterpret_cast<Bytef*>(out);
  zs.avail_out = static_cast<uInt>(bytes);
  return inflate(&zs, Z_FINISH) == Z_STREAM_END && zs.total_out == bytes;
}

// Compressed bytes read before they are inflated together: enough for many
// stacks of chunks, so that every core has work.
constexpr std::size_t kBatchBytes = std::size_t{256} << 20;

// Every chunk read raw, one index lookup each (a chunk the index cannot find
// is missing, never read as the fill value), then inflated on every core.
// HDF5 element (x, y, z) is MATLAB's (z, y, x), element (z, y, x) of the
// row-major volume: the chunks of one (y, z) block, stacked over all x, are
// gathered and turned over by tiles, so that the volume is written in runs
// along x whatever the chunk shape.
template <class Damaged>
NdArray readChunks(const ChunkGrid& g, hid_t data, bool deflate, DType type, const Shape& shape,
                   const Damaged& damaged) {
  NdArray out = ReaderProcess::allocate(type, shape);
  const std::size_t chunkBytes = g.chunkBytes();
  const hsize_t bound = std::max<hsize_t>(compressBound(static_cast<uLong>(chunkBytes)), chunkBytes);
  const hsize_t stacks = g.counts[1] * g.counts[2];
  struct Raw {
    std::vector<std::byte> bytes;
    std::uint32_t mask = 0;
  };
  std::vector<std::vector<Raw>> batch;
  for (hsize_t first = 0; first < stacks;) {
    // HDF5 is not thread-safe: the reads are serial, the inflation is not.
    batch.clear();
    std::size_t batchBytes = 0;
    while (first + batch.size() < stacks && batchBytes < kBatchBytes) {
      const hsize_t s = first + batch.size();
      auto& stack = batch.emplace_back(static_cast<std::size_t>(g.counts[0]));
      for (hsize_t n = 0; n < g.counts[0]; ++n) {
        const hsize_t origin[3] = {n * g.chunk[0], s / g.counts[2] * g.chunk[1], s % g.counts[2] * g.chunk[2]};
        hsize_t bytes = 0;
        if (H5Dget_chunk_storage_size(data, origin + 3 - g.rank, &bytes) < 0 || bytes == 0 || bytes > bound)
          damaged("lacks a chunk of its data (" + hdf5Message() + ")");
        Raw& raw = stack[static_cast<std::size_t>(n)];
        raw.bytes.resize(static_cast<std::size_t>(bytes));
        if (H5Dread_chunk(data, H5P_DEFAULT, origin + 3 - g.rank, &raw.mask, raw.bytes.data()) < 0)
          damaged("has a chunk that cannot be read (" + hdf5Message() + ")");
        batchBytes += raw.bytes.size();
      }
    }
    parallelFor(static_cast<std::int64_t>(batch.size()), [&](std::int64_t b) {
      const hsize_t s = first + static_cast<hsize_t>(b);
      const hsize_t y0 = s / g.counts[2] * g.chunk[1], z0 = s % g.counts[2] * g.chunk[2];
      const hsize_t ys = std::min(g.chunk[1], g.dims[1] - y0), zs = std::min(g.chunk[2], g.dims[2] - z0);
      // Not kept per thread: the pool's threads outlive the read.
      std::vector<std::byte> chunk(chunkBytes), stacked(static_cast<std::size_t>(g.dims[0] * ys * zs) * g.elem);
      for (hsize_t n = 0; n < g.counts[0]; ++n) {
        const Raw& raw = batch[static_cast<std::size_t>(b)][static_cast<std::size_t>(n)];
        if (!decodeChunk(raw.bytes, deflate && (raw.mask & 1) == 0, chunk.data(), chunkBytes))
          damaged("has a damaged chunk (compressed data fails its checksum or ends early)");
        const hsize_t x0 = n * g.chunk[0], xs = std::min(g.chunk[0], g.dims[0] - x0);
        for (hsize_t x = 0; x < xs; ++x)
          for (hsize_t y = 0; y < ys; ++y)
            std::memcpy(stacked.data() + ((x0 + x) * ys + y) * zs * g.elem,
                        chunk.data() + (x * g.chunk[1] + y) * g.chunk[2] * g.elem, zs * g.elem);
      }
      for (hsize_t y = 0; y < ys; ++y)
        transpose(g.elem, stacked.data() + y * zs * g.elem, out.bytes() + (z0 * g.dims[1] + y0 + y) * g.dims[0] * g.elem,
                  static_cast<std::int64_t>(g.dims[0]), static_cast<std::int64_t>(zs),
                  static_cast<std::int64_t>(ys * zs), static_cast<std::int64_t>(g.dims[1] * g.dims[0]));
    });
    first += batch.size();
  }
  return out;
}

}  // namespace

void quietHdf5() { H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr); }

NdArray readHdf5Volume(const Path& path, const std::string& name, DType type, const Shape& shape,
                       const VolumeReader& readInSlabs) {
  quietHdf5();
  const hid_t memoryType = nativeType(type);
  const int rank = static_cast<int>(shape.size());
  if (memoryType < 0 || (rank != 2 && rank != 3)) return {};
  H5Handle file(H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT), H5Fclose);
  if (!file) return {};
  const std::string dataset = "/" + name;
  H5Handle data(H5Dopen2(file.get(), dataset.c_str(), H5P_DEFAULT), H5Dclose);
  if (!data) return {};
  H5Handle space(H5Dget_space(data.get()), H5Sclose);
  // Three axes here; a 2-D variable is one plane of them.
  hsize_t dims[3] = {1, 1, 1};
  if (!space || H5Sget_simple_extent_ndims(space.get()) != rank ||
      H5Sget_simple_extent_dims(space.get(), dims + 3 - rank, nullptr) != rank)
    return {};
  // HDF5 holds MATLAB's column-major (d0, d1, d2) as row-major (d2, d1, d0).
  const Shape volume = rank == 3 ? shape : Shape{shape[0], shape[1], 1};
  if (std::cmp_not_equal(dims[0], volume[2]) || std::cmp_not_equal(dims[1], volume[1]) ||
      std::cmp_not_equal(dims[2], volume[0]))
    return {};
  const auto damaged = [&](const std::string& what) { fail(path, "damaged: variable \"" + name + "\" " + what); };
  H5Handle fileType(H5Dget_type(data.get()), H5Tclose);
  if (!fileType || H5Tequal(fileType.get(), storedType(type)) <= 0)
    damaged("is not stored as its class " + dtypeName(type) + " says");
  const std::size_t elem = dtypeSize(type);
  const std::string missing = "lacks stored data for part of its shape " + shapeText(shape);
  const auto planes = [&](hid_t source, std::int64_t planesPerChunk) {
    return readInSlabs(volume, planesPerChunk, [&](std::int64_t k0, std::int64_t k1, std::byte* buffer) {
      readHyperslab(path, name, source, rank, memoryType, dims, k0, k1, buffer);
    });
  };

  H5Handle create(H5Dget_create_plist(data.get()), H5Pclose);
  hsize_t chunk[3] = {1, 1, 1};
  NdArray result;
  if (!create || H5Pget_layout(create.get()) != H5D_CHUNKED) {
    // Contiguous or compact: every byte stored.
    if (H5Dget_storage_size(data.get()) != dims[0] * dims[1] * dims[2] * elem) damaged(missing);
    result = planes(data.get(), 1);
    return result.reshaped(shape);
  }
  // HDF5 keeps a chunk below 4 GB; a larger one is a damaged layout.
  const auto chunkFits = [&] {
    hsize_t bytes = elem;
    for (const hsize_t c : chunk) {
      if (c == 0 || c > (hsize_t{1} << 32) / bytes) return false;
      bytes *= c;
    }
    return true;
  };
  if (H5Pget_chunk(create.get(), rank, chunk + 3 - rank) != rank || !chunkFits()) damaged("has a damaged chunk layout");
  const Filters filters = filtersOf(create.get());
  if (filters == Filters::Unusable) damaged("needs a filter this reader does not apply");
  hsize_t counts[3], expected = 1;
  for (int a = 0; a < 3; ++a) expected *= counts[a] = (dims[a] + chunk[a] - 1) / chunk[a];
  hsize_t stored = 0;
  if (H5Dget_num_chunks(data.get(), space.get(), &stored) < 0 || stored != expected) damaged(missing);
  if (filters == Filters::Other) {
    // Read through HDF5, a layer of chunks (or more) at a time; the cache
    // holds one layer in case a slab ends inside a chunk.
    H5Handle access(H5Pcreate(H5P_DATASET_ACCESS), H5Pclose);
    const std::size_t chunkBytes = static_cast<std::size_t>(chunk[0] * chunk[1] * chunk[2]) * elem;
    const auto layer = static_cast<std::size_t>(counts[1] * counts[2]);
    if (access)
      H5Pset_chunk_cache(access.get(), std::max<std::size_t>(layer * 4 + 1, 521),
                         std::min<std::size_t>(layer * chunkBytes, std::size_t{512} << 20), 1.0);
    H5Handle cached(H5Dopen2(file.get(), dataset.c_str(), access ? access.get() : H5P_DEFAULT), H5Dclose);
    if (!cached) damaged("cannot be opened (" + hdf5Message() + ")");
    result = planes(cached.get(), static_cast<std::int64_t>(chunk[0]));
  } else {
    const ChunkGrid grid{{dims[0], dims[1], dims[2]}, {chunk[0], chunk[1], chunk[2]}, {counts[0], counts[1], counts[2]},
                         elem, rank};
    result = readChunks(grid, data.get(), filters == Filters::Deflate, type, volume, damaged);
  }
  return result.reshaped(shape);
}

}  // namespace varnel::fileio
