// v7.3 .mat variables read straight through HDF5. Of deflated or plain
// chunks (as MATLAB and matio write them) HDF5 only finds where each lies; the
// host reads them itself and inflates each once, on every core: matio's slabs
// cross the chunks, and HDF5 then inflates a chunk once for every slab it
// touches. A contiguous variable is read by the host the same way, as one
// plain chunk. Other layouts go through HDF5 in slabs of whole chunks.
#include <fcntl.h>
#include <hdf5.h>
#include <libdeflate.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <QString>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "host/utils/FileIOInternal.h"
#include "host/core/Parallel.h"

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

// The same class stored big-endian, as HDF5 allows: read through HDF5, which
// turns it over.
hid_t bigEndianType(DType type) {
  switch (type) {
    case DType::Float64: return H5T_IEEE_F64BE;
    case DType::Float32: return H5T_IEEE_F32BE;
    case DType::Int8: return H5T_STD_I8BE;
    case DType::UInt8: return H5T_STD_U8BE;
    case DType::Int16: return H5T_STD_I16BE;
    case DType::UInt16: return H5T_STD_U16BE;
    case DType::Int32: return H5T_STD_I32BE;
    case DType::UInt32: return H5T_STD_U32BE;
    case DType::Int64: return H5T_STD_I64BE;
    case DType::UInt64: return H5T_STD_U64BE;
    case DType::Bool: break;
  }
  return -1;
}

// Whether a stored type is exactly that class, in either byte order.
bool storedAs(hid_t stored, DType type) {
  return H5Tequal(stored, storedType(type)) > 0 || H5Tequal(stored, bigEndianType(type)) > 0;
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

// A name from the file as a message gives it: quoted when it is printable
// text, else said to be unreadable, so that no damaged bytes reach a message.
std::string named(const std::string& what, const std::string& name) {
  const QString text = QString::fromStdString(name);
  const bool printable = !name.empty() && name.size() <= 256 && text.toStdString() == name &&
                         std::all_of(text.begin(), text.end(), [](QChar c) { return c.isPrint(); });
  return printable ? what + " \"" + name + "\"" : what + " with an unreadable name";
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
    fail(path, named("variable", name) + " cannot be read (" + hdf5Message() + ")");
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

// The first filter of a dataset that this HDF5 lacks, as a message names it.
std::string missingFilter(hid_t create) {
  static const std::map<H5Z_filter_t, std::string> known = {
      {H5Z_FILTER_SZIP, "szip compression"},   {307, "bzip2 compression"},     {32000, "lzf compression"},
      {32001, "blosc compression"},            {32004, "lz4 compression"},     {32008, "the bitshuffle filter"},
      {32015, "zstd compression"},
  };
  const int count = H5Pget_nfilters(create);
  for (int i = 0; i < count; ++i) {
    unsigned flags = 0, config = 0;
    std::size_t values = 0;
    const H5Z_filter_t id = H5Pget_filter2(create, static_cast<unsigned>(i), &flags, &values, nullptr, 0, nullptr, &config);
    if (id >= 0 && H5Zfilter_avail(id) > 0) continue;
    if (const auto it = known.find(id); it != known.end()) return it->second;
    return id < 0 ? "a filter that cannot be read" : "filter " + std::to_string(id);
  }
  return "a filter that cannot be read";
}

constexpr const char* kUnusableTable = "damaged: the HDF5 reader gave an unusable chunk table";

// The chunk grid of a table: HDF5's axes (x, y, z), a 2-D dataset's x being 1.
// A chunk may be larger than the array along an axis (the one chunk there):
// of it, the part the array holds (held) is all that is kept.
struct ChunkGrid {
  std::int64_t dims[3], chunk[3], counts[3], held[3];
  std::size_t elem;
  std::size_t chunkBytes() const { return static_cast<std::size_t>(chunk[0] * chunk[1] * chunk[2]) * elem; }
  std::size_t heldBytes() const { return static_cast<std::size_t>(held[0] * held[1] * held[2]) * elem; }
  std::int64_t stacks() const { return counts[1] * counts[2]; }
};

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

// The most a deflated chunk of that many bytes may take in the file.
std::size_t storedBound(std::size_t chunkBytes) {
  return std::max<std::size_t>(compressBound(static_cast<uLong>(chunkBytes)), chunkBytes);
}

// Where chunk i of a table lies in the array, in HDF5's axes: the chunks
// along the first axis in turn, for each chunk of the other two.
std::array<hsize_t, 3> chunkOrigin(const ChunkGrid& g, std::int64_t i) {
  const std::int64_t s = i / g.counts[0], n = i % g.counts[0];
  return {static_cast<hsize_t>(n * g.chunk[0]), static_cast<hsize_t>(s / g.counts[2] * g.chunk[1]),
          static_cast<hsize_t>(s % g.counts[2] * g.chunk[2])};
}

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

// A file read with pread from every thread at once.
class ReadOnlyFile {
 public:
  explicit ReadOnlyFile(const Path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    struct stat st {};
    if (fd_ < 0 || ::fstat(fd_, &st) != 0) {
      if (fd_ >= 0) ::close(fd_);
      fail(path, "cannot be opened");
    }
    size_ = static_cast<std::uint64_t>(st.st_size);
  }
  ~ReadOnlyFile() { ::close(fd_); }
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
  std::uint64_t size() const { return size_; }
  bool read(std::uint64_t offset, std::size_t bytes, std::byte* out) const {
    for (std::size_t done = 0; done < bytes;) {
      const ssize_t n = ::pread(fd_, out + done, bytes - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

 private:
  int fd_;
  std::uint64_t size_ = 0;
};

// One read of HDF5's log driver: where it lay and what HDF5 read.
struct LoggedRead {
  std::uint64_t offset, bytes;
  std::string kind;  // "H5FD_MEM_DRAW" for raw data, "H5FD_MEM_BTREE" for an index node …
};

// The reads HDF5's log driver noted, in order, from its lines
// "<first>-<last> (<bytes> bytes) (<kind>) Read".
std::vector<LoggedRead> readsLogged(int log) {
  struct stat st {};
  std::string text;
  if (::fstat(log, &st) == 0 && st.st_size > 0) {
    text.resize(static_cast<std::size_t>(st.st_size));
    if (::pread(log, text.data(), text.size(), 0) != st.st_size) text.clear();
  }
  std::vector<LoggedRead> reads;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    unsigned long long first = 0, last = 0, bytes = 0;
    char kind[32] = {};
    if (std::sscanf(line.c_str(), " %llu- %llu ( %llu bytes) (%31[^)]) Read", &first, &last, &bytes, kind) == 4 &&
        bytes > 0 && last - first + 1 == bytes)
      reads.push_back({first, bytes, kind});
  }
  return reads;
}

// Whether a chunk of chunkBytes may take stored bytes in the file: plain
// data exactly its bytes; deflated data at most compressBound, and at least
// 1/1032 of its bytes (deflate's largest ratio).
constexpr std::uint64_t kMostDeflateRatio = 1032;
bool storedSizeFits(std::uint64_t stored, std::size_t chunkBytes, bool deflated) {
  if (!deflated) return stored == chunkBytes;
  return stored > 0 && stored <= storedBound(chunkBytes) && chunkBytes <= stored * kMostDeflateRatio;
}

// A table whose chunks are too small for the array it declares.
[[noreturn]] void failBeyondChunks(const Path& path, const ChunkTable& table) {
  fail(path, "damaged: it declares " + dtypeName(table.type) + " " + shapeText(table.shape) + " (" +
                 std::to_string(static_cast<std::uint64_t>(elementCount(table.shape)) * dtypeSize(table.type)) +
                 " bytes), more than its chunks can hold");
}

// Bytes of the file that chunk data must not cover.
struct Extent {
  std::uint64_t offset, bytes;
};

// Chunks that share bytes with each other or with the file's own structures
// are a damaged (or crafted) table: one stored chunk would stand for several
// parts of the array, or index bytes would be read as data.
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

// Chunk table bytes must not start before the MAT header ends.
constexpr std::uint64_t kMatHeaderBytes = 128;

// Bytes of the file that hold its own structure, where a dataset's data
// cannot lie: the MAT header, the superblock (after the user block) and the
// dataset's object header, as far as HDF5 tells them.
std::vector<Extent> fileStructure(hid_t file, hid_t data) {
  std::vector<Extent> reserved{{0, kMatHeaderBytes}};
  hsize_t userBlock = 0;
  H5F_info2_t fileInfo{};
  H5Handle create(H5Fget_create_plist(file), H5Pclose);
  if (!create || H5Pget_userblock(create.get(), &userBlock) < 0 || H5Fget_info2(file, &fileInfo) < 0) return reserved;
  reserved.push_back({userBlock, fileInfo.super.super_size});
  // The object header's address counts from the user block's end, as HDF5's addresses do.
  H5O_info_t object{};
  if (H5Oget_info2(data, &object, H5O_INFO_BASIC | H5O_INFO_HDR) >= 0 && object.addr != HADDR_UNDEF)
    reserved.push_back({userBlock + object.addr, object.hdr.space.total});
  return reserved;
}

// The bytes the chunk index states for the chunk at origin, as it states
// them: HDF5 reports a plain chunk's nominal size whatever the index says,
// and then reads the chunk into a buffer of the size the index states, so
// a plain chunk of any other size is refused here (one stated empty would
// be read past its buffer).
hsize_t indexedChunkBytes(hid_t data, const ChunkGrid& g, const hsize_t* origin, Filters filters,
                          const std::function<void(const std::string&)>& damaged) {
  unsigned mask = 0;
  haddr_t address = HADDR_UNDEF;
  hsize_t bytes = 0;
  if (H5Dget_chunk_info_by_coord(data, origin, &mask, &address, &bytes) < 0 || address == HADDR_UNDEF)
    damaged("lacks a chunk of its data (" + hdf5Message() + ")");
  if (bytes == 0 || (filters == Filters::None && bytes != g.chunkBytes()))
    damaged("has a chunk whose stored size its index misstates");
  return bytes;
}

// Where each chunk lies in the file: every chunk read as stored, one index
// lookup each (a chunk the index cannot find is missing, never read as the
// fill value), through HDF5's log driver, which notes where each read lands.
// That is the one way this HDF5 offers to learn every chunk's place in one
// pass: its address lookup walks the chunk index from the start for every
// chunk. HDF5 reads as many bytes as the index states, while it reports the
// nominal size for unfiltered chunks: the read buffer is as large as the
// file, so a lying index cannot write past it, and the sizes read are
// checked afterwards. Chunks that overlap each other, the chunk index or the
// superblock are refused. Empty when the log does not tell.
NdArray locateChunks(const Path& path, const std::string& dataset, const ChunkTable& table, int rank, Filters filters,
                     const std::function<void(const std::string&)>& damaged) {
  const ChunkGrid g = gridOf(table);
  const int log = ::memfd_create("hdf5-reads", MFD_CLOEXEC);
  if (log < 0) return {};
  const std::shared_ptr<void> closeLog(nullptr, [log](void*) { ::close(log); });
  const ReadOnlyFile source(path);
  const std::int64_t count = g.stacks() * g.counts[0];
  NdArray entries(DType::Int64, {count, 3});
  auto* e = entries.data<std::int64_t>();
  std::vector<Extent> reserved{{0, kMatHeaderBytes}};
  {
    H5Handle access(H5Pcreate(H5P_FILE_ACCESS), H5Pclose);
    const std::string logPath = "/proc/self/fd/" + std::to_string(log);
    if (!access || H5Pset_fapl_log(access.get(), logPath.c_str(), H5FD_LOG_LOC_READ, 0) < 0) return {};
    H5Handle file(H5Fopen(path.c_str(), H5F_ACC_RDONLY, access.get()), H5Fclose);
    if (!file) return {};
    H5Handle data(H5Dopen2(file.get(), dataset.c_str(), H5P_DEFAULT), H5Dclose);
    if (!data) return {};
    // The superblock, which follows the user block. (Object headers are
    // read speculatively, past their end, so their reads do not tell where
    // they end.)
    hsize_t userBlock = 0;
    H5F_info2_t fileInfo{};
    H5Handle create(H5Fget_create_plist(file.get()), H5Pclose);
    if (!create || H5Pget_userblock(create.get(), &userBlock) < 0 || H5Fget_info2(file.get(), &fileInfo) < 0) return {};
    reserved.push_back({userBlock, fileInfo.super.super_size});
    const bool deflate = filters == Filters::Deflate;
    const std::size_t bound = filters == Filters::Other ? source.size() : deflate ? storedBound(g.chunkBytes()) : g.chunkBytes();
    // HDF5 reads nothing past the end it stores, which it opens only when
    // that lies within the file after the user block. Never zero-filled:
    // only the pages a read writes are ever backed.
    const std::size_t room = std::max<std::size_t>(bound, static_cast<std::size_t>(source.size() + userBlock));
    void* mapped = ::mmap(nullptr, room, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapped == MAP_FAILED) return {};
    const std::shared_ptr<void> unmap(mapped, [room](void* p) { ::munmap(p, room); });
    for (std::int64_t i = 0; i < count; ++i, e += 3) {
      const auto origin = chunkOrigin(g, i);
      const hsize_t bytes = indexedChunkBytes(data.get(), g, origin.data() + 3 - rank, filters, damaged);
      if (bytes > bound) damaged("has a chunk whose stored size its index misstates");
      std::uint32_t mask = 0;
      if (H5Dread_chunk(data.get(), H5P_DEFAULT, origin.data() + 3 - rank, &mask, mapped) < 0)
        damaged("has a chunk that cannot be read (" + hdf5Message() + ")");
      e[1] = static_cast<std::int64_t>(bytes), e[2] = mask;
    }
  }  // closing the file writes out the log
  std::vector<LoggedRead> raw;
  for (LoggedRead& read : readsLogged(log)) {
    if (read.kind == "H5FD_MEM_DRAW")
      raw.push_back(std::move(read));
    else if (read.kind == "H5FD_MEM_BTREE")  // index nodes, read at their exact size
      reserved.push_back({read.offset, read.bytes});
  }
  if (std::cmp_not_equal(raw.size(), count)) return {};
  e = entries.data<std::int64_t>();
  for (std::int64_t i = 0; i < count; ++i, e += 3) {
    const LoggedRead& read = raw[static_cast<std::size_t>(i)];
    const bool deflated = filters == Filters::Deflate && (e[2] & 1) == 0;
    if (std::cmp_not_equal(read.bytes, e[1]) || (!deflated && filters != Filters::Other && read.bytes != g.chunkBytes()))
      damaged("has a chunk whose stored size its index misstates");
    if (deflated && !storedSizeFits(read.bytes, g.chunkBytes(), true)) failBeyondChunks(path, table);
    e[0] = static_cast<std::int64_t>(read.offset);
  }
  requireSeparateChunks(path, entries, std::move(reserved));
  return entries;
}

// Every chunk of the grid found by the index, for a read through HDF5 when
// the chunks could not be located.
void requireEveryChunk(hid_t data, const ChunkGrid& g, int rank, Filters filters,
                       const std::function<void(const std::string&)>& damaged) {
  for (std::int64_t i = 0; i < g.stacks() * g.counts[0]; ++i) {
    const auto origin = chunkOrigin(g, i);
    indexedChunkBytes(data, g, origin.data() + 3 - rank, filters, damaged);
  }
}

std::optional<DType> classType(const std::string& name) {
  static const std::map<std::string, DType> types = {
      {"double", DType::Float64}, {"single", DType::Float32}, {"int8", DType::Int8},     {"uint8", DType::UInt8},
      {"int16", DType::Int16},    {"uint16", DType::UInt16},  {"int32", DType::Int32},   {"uint32", DType::UInt32},
      {"int64", DType::Int64},    {"uint64", DType::UInt64},  {"logical", DType::Bool}};
  const auto it = types.find(name);
  return it == types.end() ? std::nullopt : std::optional(it->second);
}

// Stands for a variable-length class text that names no class read here.
constexpr std::string_view kHeapClass = "\x01heap";

// A MATLAB_class attribute's text, however it is stored: fixed-length with
// any padding (MATLAB writes it null-terminated, h5py null-padded) or
// variable-length. Nothing when there is none; "" when it cannot be read.
// HDF5 reads variable-length data from the file's global heap, whose
// loader loops for ever on some damaged heaps (an object of size 0): such
// a read is given a few seconds, which no real file comes near.
std::shared_ptr<void> heapReadDeadline(hid_t object) {
  char name[4096] = {};
  H5Fget_name(object, name, sizeof name);
  return ReaderProcess::deadline(std::chrono::seconds(5),
                                 std::string(name) + ": damaged: its heap of texts cannot be read (HDF5 loops on it)");
}

std::optional<std::string> matlabClassOf(hid_t object) {
  if (H5Aexists(object, "MATLAB_class") <= 0) return std::nullopt;
  H5Handle attribute(H5Aopen(object, "MATLAB_class", H5P_DEFAULT), H5Aclose);
  H5Handle type(attribute ? H5Aget_type(attribute.get()) : -1, H5Tclose);
  H5Handle space(attribute ? H5Aget_space(attribute.get()) : -1, H5Sclose);
  if (!type || !space || H5Tget_class(type.get()) != H5T_STRING || H5Sget_simple_extent_npoints(space.get()) != 1)
    return "";
  std::string text;
  if (H5Tis_variable_str(type.get()) > 0) {
    char* stored = nullptr;
    const auto deadline = heapReadDeadline(object);
    if (H5Aread(attribute.get(), type.get(), &stored) < 0 || !stored) return "";
    text = stored;
    H5free_memory(stored);
    // The text lies in the file's global heap, which this HDF5 reads at an
    // index it does not check: a damaged index gives bytes of this process's
    // memory. Only the names of classes read here are taken from there.
    const bool named = classType(text) || text == "char" || text == "cell" || text == "struct" ||
                       text == "function_handle";
    if (!named) return std::string(kHeapClass);
  } else {
    // Read in its own type: converting it to another padding would cut it.
    const std::size_t size = H5Tget_size(type.get());
    if (size == 0 || size > 256) return "";
    text.assign(size, '\0');
    if (H5Aread(attribute.get(), type.get(), text.data()) < 0) return "";
    text.resize(std::min(text.find('\0'), text.size()));
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// A class text as a message shows it: quoted when it is a plain word,
// else said to be unreadable, so that no damaged bytes reach a message.
std::string classText(const std::string& text) {
  if (text == kHeapClass) return "an unknown class, kept as a variable-length text that is not shown";
  const bool plain = !text.empty() && text.size() <= 64 && std::all_of(text.begin(), text.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.';
  });
  return plain ? "an unknown class \"" + text + "\"" : "an unreadable class";
}

// The element type of a numeric dataset stored without a class (as tools
// other than MATLAB write it).
std::optional<DType> typeStored(hid_t type) {
  for (const DType t : {DType::Float64, DType::Float32, DType::Int8, DType::UInt8, DType::Int16, DType::UInt16,
                        DType::Int32, DType::UInt32, DType::Int64, DType::UInt64})
    if (storedAs(type, t)) return t;
  return std::nullopt;
}

bool hasAttribute(hid_t object, const char* name) { return H5Aexists(object, name) > 0; }

// What a link that is no hard link names, in a message: MATLAB writes none,
// and HDF5 would follow it into another file (or another object of this
// one) that no check of this file covers.
std::string linkKind(H5L_type_t type) {
  return type == H5L_TYPE_EXTERNAL ? "a link to another file" : "a link";
}

// The variables at a file's root, in name order as matio lists them;
// "#refs#" and "#subsystem#" hold what variables refer to. A link among
// them is refused.
std::vector<std::string> variableNames(const Path& path, hid_t root) {
  struct Listed {
    std::vector<std::string> names;
    std::optional<std::pair<std::string, H5L_type_t>> link;
  } listed;
  hsize_t at = 0;
  if (H5Literate(
          root, H5_INDEX_NAME, H5_ITER_INC, &at,
          [](hid_t, const char* name, const H5L_info_t* info, void* out) -> herr_t {
            auto& l = *static_cast<Listed*>(out);
            if (info->type != H5L_TYPE_HARD && !l.link) l.link.emplace(name, info->type);
            if (name[0] != '#') l.names.push_back(name);
            return 0;
          },
          &listed) < 0)
    fail(path, "damaged: its list of variables cannot be read (" + hdf5Message() + ")");
  if (listed.link)
    fail(path, named("variable", listed.link->first) + " is " + linkKind(listed.link->second) + ", which MAT files never hold");
  return listed.names;
}

Hdf5Dataset describeHdf5Dataset(const Path& path, const std::string& name, hid_t data) {
  Hdf5Dataset d;
  const auto damaged = [&](const std::string& what) { fail(path, "damaged: " + named("variable", name) + " " + what); };
  const std::optional<std::string> className = matlabClassOf(data);
  H5Handle type(H5Dget_type(data), H5Tclose);
  H5Handle space(H5Dget_space(data), H5Sclose);
  if (!type || !space) damaged("cannot be read (" + hdf5Message() + ")");
  const int rank = H5Sget_simple_extent_ndims(space.get());
  std::vector<hsize_t> dims(static_cast<std::size_t>(std::max(rank, 0)));
  if (rank < 0 || H5Sget_simple_extent_dims(space.get(), dims.data(), nullptr) != rank)
    damaged("has a damaged extent");
  d.shape.assign(dims.rbegin(), dims.rend());  // MATLAB's column-major axes
  // Extents no array could have (their bytes beyond 64 bits) are damage, told
  // before anything multiplies them.
  bool possible = std::all_of(dims.begin(), dims.end(), [](hsize_t e) { return std::in_range<std::int64_t>(e); });
  try {
    possible = possible && elementCount(d.shape) <= std::numeric_limits<std::int64_t>::max() / 8;
  } catch (const std::exception&) {
    possible = false;
  }
  if (!possible) {
    std::string text;
    for (auto e = dims.rbegin(); e != dims.rend(); ++e) text += (text.empty() ? "" : ", ") + std::to_string(*e);
    damaged("has an impossible shape (" + text + ")");
  }
  H5Handle create(H5Dget_create_plist(data), H5Pclose);
  const int external = create ? H5Pget_external_count(create.get()) : -1;
  if (external < 0) damaged("cannot be read (" + hdf5Message() + ")");
  if (external > 0)
    fail(path, named("variable", name) + " keeps its data in other files (external storage), which MAT files never do");
  if (className && className->empty()) damaged("has a damaged class");
  // An empty array stores its extents as data, whatever its class.
  if (hasAttribute(data, "MATLAB_empty")) return d;
  const H5T_class_t stored = H5Tget_class(type.get());
  d.hdf5Text = stored == H5T_STRING && (!className || *className == "char") && elementCount(d.shape) == 1;
  if (!className) {
    d.type = typeStored(type.get());
    return d;
  }
  if (const auto t = classType(*className)) {
    if (stored == H5T_COMPOUND) return d;  // complex: real and imaginary parts
    const DType as = *t == DType::Bool ? DType::UInt8 : *t;
    if (!storedAs(type.get(), as)) damaged("is not stored as its class " + *className + " says");
    if (*t == DType::Bool)
      d.logical = true;
    else
      d.type = t;
    return d;
  }
  if (*className == "char" && stored == H5T_INTEGER) d.text = typeStored(type.get());
  const bool fits = (*className == "char" && (stored == H5T_INTEGER || d.hdf5Text)) || (*className == "cell" && stored == H5T_REFERENCE) ||
                    *className == "struct" || *className == "function_handle" ||
                    hasAttribute(data, "MATLAB_object_decode");
  if (!fits) damaged("has " + classText(*className));
  return d;
}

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
                        std::byte* out) {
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
                     std::byte* out) {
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

std::vector<Hdf5Variable> hdf5Variables(const Path& path) {
  quietHdf5();
  H5Handle file(H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT), H5Fclose);
  if (!file) fail(path, "not a MAT file or damaged (" + hdf5Message() + ")");
  std::vector<Hdf5Variable> variables;
  for (const std::string& name : variableNames(path, file.get())) {
    H5Handle object(H5Oopen(file.get(), name.c_str(), H5P_DEFAULT), H5Oclose);
    if (!object) fail(path, "damaged: " + named("variable", name) + " cannot be opened (" + hdf5Message() + ")");
    Hdf5Variable v{name, {}, false};
    if (H5Iget_type(object.get()) == H5I_DATASET) v.dataset = describeHdf5Dataset(path, name, object.get());
    if (H5Iget_type(object.get()) == H5I_GROUP) {
      const std::optional<std::string> className = matlabClassOf(object.get());
      v.isStruct = !className || *className == "struct";
    }
    variables.push_back(std::move(v));
  }
  return variables;
}

namespace {

// The members of a group, by name as h5py lists them.
std::vector<std::string> membersOf(const Path& path, const std::string& name, hid_t group) {
  std::vector<std::string> members;
  hsize_t at = 0;
  if (H5Literate(
          group, H5_INDEX_NAME, H5_ITER_INC, &at,
          [](hid_t, const char* member, const H5L_info_t*, void* out) -> herr_t {
            static_cast<std::vector<std::string>*>(out)->push_back(member);
            return 0;
          },
          &members) < 0)
    fail(path, "damaged: the members of " + named("group", name) + " cannot be listed (" + hdf5Message() + ")");
  return members;
}

// A struct's MATLAB_fields (variable-length lists of characters, as MATLAB
// writes them); nothing when it is absent or cannot be read.
std::optional<std::vector<std::string>> fieldList(hid_t group) {
  if (H5Aexists(group, "MATLAB_fields") <= 0) return std::nullopt;
  H5Handle attribute(H5Aopen(group, "MATLAB_fields", H5P_DEFAULT), H5Aclose);
  H5Handle space(attribute ? H5Aget_space(attribute.get()) : -1, H5Sclose);
  H5Handle type(attribute ? H5Aget_type(attribute.get()) : -1, H5Tclose);
  if (!space || !type || H5Tget_class(type.get()) != H5T_VLEN) return std::nullopt;
  const hssize_t count = H5Sget_simple_extent_npoints(space.get());
  if (count < 0 || count > 65536) return std::nullopt;
  // Lists of one-byte strings (as MATLAB and matio write them, null-terminated,
  // or null-padded as numpy's bytes are) or of bytes. Strings are read in
  // their own type: a null-padded character converted to a null-terminated
  // one of size 1 becomes its terminator.
  H5Handle stored(H5Tget_super(type.get()), H5Tclose);
  H5Handle character(stored && H5Tget_class(stored.get()) == H5T_STRING ? H5Tcopy(stored.get()) : H5Tcopy(H5T_NATIVE_SCHAR),
                     H5Tclose);
  if (!character || H5Tget_size(stored.get()) != 1 || H5Tset_size(character.get(), 1) < 0) return std::nullopt;
  H5Handle memory(H5Tvlen_create(character.get()), H5Tclose);
  std::vector<hvl_t> lists(static_cast<std::size_t>(count));
  const auto deadline = heapReadDeadline(group);
  if (!memory || H5Aread(attribute.get(), memory.get(), lists.data()) < 0) return std::nullopt;
  std::vector<std::string> names;
  for (const hvl_t& l : lists) names.emplace_back(static_cast<const char*>(l.p), l.p ? l.len : 0);
  H5Dvlen_reclaim(memory.get(), space.get(), H5P_DEFAULT, lists.data());
  return names;
}

// A char array's text as matio's tree gives it: a text for one row, a list
// of texts (one a row) for a matrix; code units of two bytes are UTF-16,
// of one byte are kept as they are.
Value textOfCodeUnits(const NdArray& units) {
  const std::int64_t rows = units.dim(0), columns = units.dim(1);
  const auto row = [&](std::int64_t r) {
    if (units.dtype() != DType::UInt16)
      return std::string(reinterpret_cast<const char*>(units.bytes()) + r * columns, static_cast<std::size_t>(columns));
    const auto* first = units.data<std::uint16_t>() + r * columns;
    return QString::fromStdU16String(std::u16string(first, first + columns)).toStdString();
  };
  if (rows == 1) return row(0);
  List lines;
  for (std::int64_t r = 0; r < rows; ++r) lines.push_back(row(r));
  return lines;
}

// Whatever HDF5 reads of a chunk, it inflates the whole chunk first: the
// memory a read takes must follow the array, not what its chunks declare.
// A chunk larger than its whole array (and than a bound that no layout
// chosen for an array of that size comes near) is refused.
void requireChunksWithinArray(const Path& path, const std::string& name, hid_t data) {
  constexpr hsize_t kChunkBound = hsize_t{64} << 20;
  H5Handle create(H5Dget_create_plist(data), H5Pclose);
  H5Handle space(H5Dget_space(data), H5Sclose);
  H5Handle type(H5Dget_type(data), H5Tclose);
  if (!create || !space || !type || H5Pget_layout(create.get()) != H5D_CHUNKED) return;
  const int rank = H5Sget_simple_extent_ndims(space.get());
  if (rank < 1 || rank > 32) return;
  std::vector<hsize_t> dims(static_cast<std::size_t>(rank)), chunk(static_cast<std::size_t>(rank));
  if (H5Sget_simple_extent_dims(space.get(), dims.data(), nullptr) != rank ||
      H5Pget_chunk(create.get(), rank, chunk.data()) != rank)
    return;
  const hsize_t elem = H5Tget_size(type.get());
  long double arrayBytes = static_cast<long double>(elem), chunkBytes = static_cast<long double>(elem);
  for (int a = 0; a < rank; ++a)
    arrayBytes *= static_cast<long double>(dims[a]), chunkBytes *= static_cast<long double>(chunk[a]);
  if (chunkBytes > std::max<long double>(arrayBytes, kChunkBound))
    fail(path, named("variable", name) + " has chunks larger than its whole array (" +
                   bytesText(static_cast<std::uint64_t>(chunkBytes)) + " each)");
}

// A chunked dataset the checked reader leaves to matio, which reads it
// through HDF5 (and HDF5 gives a chunk its index cannot find as the fill
// value): one of another class than numbers and text (anyClass: a cell's
// references, say) of up to three dimensions must have every chunk found;
// any other (a vector of numbers, say) cannot be checked and is refused.
void requireEveryChunkFound(const Path& path, const std::string& name, hid_t data, bool anyClass) {
  H5Handle create(H5Dget_create_plist(data), H5Pclose);
  if (create && H5Pget_layout(create.get()) != H5D_CHUNKED) return;
  requireChunksWithinArray(path, name, data);
  const auto damaged = [&](const std::string& what) { fail(path, "damaged: " + named("variable", name) + " " + what); };
  H5Handle space(H5Dget_space(data), H5Sclose);
  const int rank = space ? H5Sget_simple_extent_ndims(space.get()) : -1;
  if (!create || !anyClass || rank < 1 || rank > 3)
    fail(path, named("variable", name) + " of " + std::to_string(std::max(rank, 0)) + " dimensions cannot be checked");
  hsize_t dims[3] = {1, 1, 1}, chunk[3] = {1, 1, 1};
  if (H5Sget_simple_extent_dims(space.get(), dims + 3 - rank, nullptr) != rank ||
      H5Pget_chunk(create.get(), rank, chunk + 3 - rank) != rank)
    damaged("has a damaged chunk layout");
  ChunkGrid g{};
  hsize_t expected = 1, stored = 0;
  for (int a = 0; a < 3; ++a) {
    if (chunk[a] == 0) damaged("has a damaged chunk layout");
    g.dims[a] = static_cast<std::int64_t>(dims[a]), g.chunk[a] = static_cast<std::int64_t>(chunk[a]);
    expected *= g.counts[a] = static_cast<std::int64_t>((dims[a] + chunk[a] - 1) / chunk[a]);
  }
  if (H5Dget_num_chunks(data, space.get(), &stored) < 0 || stored != expected)
    damaged("lacks stored data for part of its shape");
  H5Handle type(H5Dget_type(data), H5Tclose);
  g.elem = type ? H5Tget_size(type.get()) : 0;
  requireEveryChunk(data, g, rank, filtersOf(create.get()), damaged);
}

// Bytes [offset, offset + n) of a file, or nothing when they lie beyond it.
std::optional<std::string> fileBytes(const Path& path, std::uint64_t offset, std::uint64_t n) {
  const ReadOnlyFile file(path);
  if (offset > file.size() || n > file.size() - offset) return std::nullopt;
  std::string bytes(static_cast<std::size_t>(n), '\0');
  if (!file.read(offset, bytes.size(), reinterpret_cast<std::byte*>(bytes.data()))) return std::nullopt;
  return bytes;
}

template <class T>
T le(const std::string& bytes, std::size_t at) {
  T v{};
  std::memcpy(&v, bytes.data() + at, sizeof v);
  return v;
}

// The text of one HDF5 string (as h5py writes a str or bytes). A
// variable-length one lies in the file's global heap, which this HDF5 reads
// at an index it does not check: its reference and its heap object are
// read from the file here, every bound checked.
Value hdf5Text(const Path& path, const std::string& name, hid_t file, hid_t data) {
  const auto damaged = [&](const std::string& what) { fail(path, "damaged: " + named("variable", name) + " " + what); };
  H5Handle type(H5Dget_type(data), H5Tclose);
  H5Handle create(H5Dget_create_plist(data), H5Pclose);
  if (!type || !create) damaged("cannot be read (" + hdf5Message() + ")");
  const bool variable = H5Tis_variable_str(type.get()) > 0;
  const std::size_t size = variable ? 16 : H5Tget_size(type.get());
  if (size == 0 || size > (std::size_t{1} << 24)) damaged("has a damaged text type");
  if (H5Dget_storage_size(data) != size) damaged("lacks stored data for its text");
  std::string text(size, '\0');
  if (!variable) {
    if (H5Dread(data, type.get(), H5S_ALL, H5S_ALL, H5P_DEFAULT, text.data()) < 0)
      damaged("cannot be read (" + hdf5Message() + ")");
    if (H5Tget_strpad(type.get()) == H5T_STR_SPACEPAD)
      text.erase(text.find_last_not_of(' ') + 1);
    else
      text.resize(std::min(text.find('\0'), text.size()));
    return text;
  }
  const haddr_t offset = H5Dget_offset(data);
  if (H5Pget_layout(create.get()) != H5D_CONTIGUOUS || offset == HADDR_UNDEF)
    fail(path, named("variable", name) + " keeps a variable-length text in its header, which this reader does not support");
  hsize_t userBlock = 0;
  H5Handle fileCreate(H5Fget_create_plist(file), H5Pclose);
  if (!fileCreate || H5Pget_userblock(fileCreate.get(), &userBlock) < 0) damaged("cannot be read (" + hdf5Message() + ")");
  // The reference: length, heap collection (an address after the user block), object index.
  const std::optional<std::string> reference = fileBytes(path, offset, 16);
  if (!reference) damaged("has its text outside the file");
  const auto length = le<std::uint32_t>(*reference, 0), index = le<std::uint32_t>(*reference, 12);
  const std::uint64_t collection = le<std::uint64_t>(*reference, 4) + userBlock;
  // The collection: "GCOL", version 1, its size; then objects of an index,
  // a reference count, reserved bytes and a size, each padded to 8 bytes.
  const std::optional<std::string> head = fileBytes(path, collection, 16);
  if (!head || head->compare(0, 5, "GCOL\1") != 0) damaged("has its text in a damaged heap");
  const auto collectionBytes = le<std::uint64_t>(*head, 8);
  const std::optional<std::string> heap = collectionBytes >= 16 ? fileBytes(path, collection, collectionBytes) : std::nullopt;
  if (!heap) damaged("has its text in a damaged heap");
  for (std::uint64_t at = 16; at + 16 <= heap->size();) {
    const auto object = le<std::uint16_t>(*heap, at);
    const auto bytes = le<std::uint64_t>(*heap, at + 8);
    if (object == 0 || bytes > heap->size() - at - 16) break;  // free space, or damage
    if (object == index) {
      if (bytes < length) break;
      return heap->substr(at + 16, length);
    }
    at += 16 + (bytes + 7) / 8 * 8;
  }
  fail(path, "damaged: " + named("variable", name) + " has its text in a damaged heap");
}

// A number stored as one element of no dimensions (as h5py writes a Python
// float): as the tree gives a 1x1 array. Its one element must be stored.
Value hdf5Scalar(const Path& path, const std::string& name, hid_t data, const Hdf5Dataset& d) {
  const auto damaged = [&](const std::string& what) { fail(path, "damaged: " + named("variable", name) + " " + what); };
  const DType type = d.logical ? DType::UInt8 : *d.type;
  if (H5Dget_storage_size(data) != dtypeSize(type)) damaged("lacks stored data for its value");
  NdArray one(type, {1});
  if (H5Dread(data, nativeType(type), H5S_ALL, H5S_ALL, H5P_DEFAULT, one.bytes()) < 0)
    damaged("cannot be read (" + hdf5Message() + ")");
  if (d.logical) return one.get(0) != 0;
  if (type == DType::Float32 || type == DType::Float64) return one.get(0);
  return static_cast<std::int64_t>(one.get(0));
}

// What the tree road learns of a v7.3 file by itself: every numeric,
// logical or char array read and checked as the volume road reads it, by
// the path of its dataset, the members of its structs, and the variables
// at its root.
struct CheckedTree {
  const Path& path;
  const std::function<VolumeReader(DType)>& readerFor;
  std::map<std::string, Value> arrays;                      // numbers, and char arrays as texts
  std::map<std::string, std::vector<std::string>> structs;  // plain structs' members
  std::vector<std::string> roots;
  // Further names of objects (hard links to one object) -> the name visited.
  std::map<std::string, std::string> aliases;
  std::exception_ptr error;  // nothing may unwind through HDF5

  void visit(hid_t file, const std::string& name) {
    H5Handle object(H5Oopen(file, name.c_str(), H5P_DEFAULT), H5Oclose);
    if (!object) fail(path, "damaged: " + named("object", name) + " cannot be opened (" + hdf5Message() + ")");
    if (H5Iget_type(object.get()) == H5I_GROUP) {
      if (name == ".")
        roots = variableNames(path, object.get());
      else
        visitGroup(name, object.get());
      return;
    }
    if (H5Iget_type(object.get()) != H5I_DATASET) return;
    const Hdf5Dataset d = describeHdf5Dataset(path, name, object.get());
    if (d.hdf5Text) {
      arrays[name] = hdf5Text(path, name, file, object.get());
      return;
    }
    if (d.shape.empty() && (d.type || d.logical)) {
      arrays[name] = hdf5Scalar(path, name, object.get(), d);
      return;
    }
    if (elementCount(d.shape) == 0) return;
    const bool chars = d.text && (*d.text == DType::UInt16 || *d.text == DType::UInt8 || *d.text == DType::Int8);
    if ((!d.type && !d.logical && !chars) || d.shape.size() < 2 || d.shape.size() > 3) {
      // MATLAB writes two dimensions at least; other tools' scalars and
      // vectors, and what matio reads of other classes (a cell's
      // references), are left to matio unless a chunk index could mislead
      // it: every chunk must then be found.
      requireEveryChunkFound(path, name, object.get(), !d.type && !d.logical && !chars);
      return;
    }
    const DType type = chars ? *d.text : d.logical ? DType::UInt8 : *d.type;
    // matio reads the array once more, through HDF5.
    requireChunksWithinArray(path, name, object.get());
    Hdf5Volume stored = readHdf5Volume(path, name, type, d.shape, readerFor(type));
    NdArray a = std::holds_alternative<ChunkTable>(stored) ? readChunkTable(path, std::get<ChunkTable>(stored))
                                                             : std::move(std::get<NdArray>(stored));
    if (a.shape() != d.shape) fail(path, "damaged: " + named("variable", name) + " cannot be read");
    if (chars) {
      // matio reads a char array of three dimensions as nothing.
      if (a.ndim() == 2) arrays[name] = textOfCodeUnits(a);
      return;
    }
    if (d.logical) {
      NdArray bits(DType::Bool, a.shape());
      for (std::int64_t i = 0; i < a.size(); ++i) bits.data<bool>()[i] = a.data<std::uint8_t>()[i] != 0;
      a = std::move(bits);
    }
    // As matio's tree gives them: a 1x1 array is a number or a bool.
    if (a.size() != 1)
      arrays[name] = std::move(a);
    else if (d.logical)
      arrays[name] = a.get(0) != 0;
    else if (a.dtype() == DType::Float32 || a.dtype() == DType::Float64)
      arrays[name] = a.get(0);
    else
      arrays[name] = static_cast<std::int64_t>(a.get(0));
  }

  // A struct (a group of class struct, or of none) is its members, whatever
  // its field list says, unless that list names others: then one of the
  // two is damaged. Other classes of group (sparse arrays, objects) are
  // left to matio.
  void visitGroup(const std::string& name, hid_t group) {
    const std::optional<std::string> className = matlabClassOf(group);
    if (className && *className != "struct") {
      const bool known = classType(*className) || *className == "cell" || *className == "function_handle" ||
                         hasAttribute(group, "MATLAB_object_decode") || hasAttribute(group, "MATLAB_sparse");
      if (!known) fail(path, "damaged: " + named("variable", name) + " has " + classText(*className));
      return;
    }
    std::vector<std::string> members = membersOf(path, name, group);
    if (const auto listed = fieldList(group)) {
      std::vector<std::string> sorted = *listed;
      std::sort(sorted.begin(), sorted.end());
      if (sorted != members) fail(path, "damaged: " + named("struct", name) + " lists fields other than its members");
      members = *listed;  // in the order the struct gives them
    }
    structs[name] = std::move(members);
  }

  // The value at name read here alone, without matio: checked arrays, texts
  // and structs of them. Nothing when any part of it is left to matio.
  std::optional<Value> ownValue(const std::string& name) const {
    std::vector<std::string> within;
    return ownValue(name, within);
  }
  // within: the structs being read, one inside the next.
  std::optional<Value> ownValue(const std::string& linkName, std::vector<std::string>& within) const {
    const auto alias = aliases.find(linkName);
    const std::string& name = alias == aliases.end() ? linkName : alias->second;
    if (const auto it = arrays.find(name); it != arrays.end()) return it->second;
    const auto it = structs.find(name);
    if (it == structs.end()) return std::nullopt;
    // A hard link may make a struct its own member: a value without end.
    if (std::find(within.begin(), within.end(), name) != within.end())
      fail(path, "damaged: " + named("struct", name) + " holds itself");
    within.push_back(name);
    Dict fields;
    for (const std::string& field : it->second) {
      std::optional<Value> value = ownValue(name + "/" + field, within);
      if (!value) return std::nullopt;
      fields.set(field, std::move(*value));
    }
    within.pop_back();
    return Value(std::move(fields));
  }

  // The value matio read at name (a struct's fields within it), replaced
  // by what was read here; a struct matio read must hold all its members.
  void apply(const std::string& name, Value& value) const {
    if (std::optional<Value> own = ownValue(name)) {
      value = std::move(*own);
      return;
    }
    if (!value.isDict()) return;
    if (const auto it = structs.find(name); it != structs.end()) {
      std::vector<std::string> read;
      for (const auto& [field, item] : value.asDict()) read.push_back(field);
      std::vector<std::string> members = it->second;
      std::sort(read.begin(), read.end());
      std::sort(members.begin(), members.end());
      if (read != members) fail(path, "damaged: " + named("struct", name) + " cannot be read whole");
    }
    for (auto& [field, item] : value.asDict()) apply(name + "/" + field, item);
  }
};

}  // namespace

void requireFieldListsMatioReads(const Path& path) {
  quietHdf5();
  H5Handle file(H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT), H5Fclose);
  if (!file) fail(path, "not a MAT file or damaged (" + hdf5Message() + ")");
  struct Walk {
    hid_t file;
    std::optional<std::string> misread;
  } walk{file.get(), {}};
  const herr_t walked = H5Ovisit2(
      file.get(), H5_INDEX_NAME, H5_ITER_INC,
      [](hid_t, const char* name, const H5O_info_t*, void* data) -> herr_t {
        auto& w = *static_cast<Walk*>(data);
        H5Handle object(H5Oopen(w.file, name, H5P_DEFAULT), H5Oclose);
        if (object && (!hasAttribute(object.get(), "MATLAB_fields") || fieldList(object.get()))) return 0;
        w.misread = name;
        return 1;
      },
      &walk, H5O_INFO_BASIC);
  // matio reads any field list as variable-length lists, into records of a
  // length and a pointer each: one stored otherwise (fixed-length strings,
  // say) gives it lengths and addresses made of the names' bytes.
  if (walk.misread)
    fail(path, named("struct", *walk.misread) + " keeps its field names in a form MAT files never hold");
  if (walked < 0) fail(path, "damaged: its objects cannot be listed (" + hdf5Message() + ")");
}

Dict readCheckedHdf5Tree(const Path& path, const std::function<VolumeReader(DType)>& readerFor,
                         const std::function<Dict()>& readMatio) {
  quietHdf5();
  CheckedTree tree{path, readerFor, {}, {}, {}, {}, {}};
  {
    H5Handle file(H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT), H5Fclose);
    if (!file) fail(path, "not a MAT file or damaged (" + hdf5Message() + ")");
    // Links anywhere, not only among the variables: a struct's field may be one.
    struct Links {
      std::optional<std::pair<std::string, H5L_type_t>> other;
      std::vector<std::pair<std::string, haddr_t>> hard;
    } links;
    const herr_t linksListed = H5Lvisit(
        file.get(), H5_INDEX_NAME, H5_ITER_INC,
        [](hid_t, const char* name, const H5L_info_t* info, void* out) -> herr_t {
          auto& l = *static_cast<Links*>(out);
          if (info->type == H5L_TYPE_HARD) {
            l.hard.emplace_back(name, info->u.address);
            return 0;
          }
          l.other.emplace(name, info->type);
          return 1;
        },
        &links);
    if (links.other)
      fail(path, named("variable", links.other->first) + " is " + linkKind(links.other->second) + ", which MAT files never hold");
    if (linksListed < 0) fail(path, "damaged: its objects cannot be listed (" + hdf5Message() + ")");
    struct Walk {
      CheckedTree& tree;
      hid_t file;
      std::map<haddr_t, std::string> visited;
    } walk{tree, file.get(), {}};
    const herr_t walked = H5Ovisit2(
        file.get(), H5_INDEX_NAME, H5_ITER_INC,
        [](hid_t, const char* name, const H5O_info_t* info, void* data) -> herr_t {
          auto& w = *static_cast<Walk*>(data);
          w.visited.emplace(info->addr, name);
          // What MATLAB keeps for objects has classes of its own.
          if (std::string_view(name).starts_with("#subsystem#")) return 0;
          try {
            w.tree.visit(w.file, name);
            return 0;
          } catch (...) {
            w.tree.error = std::current_exception();
            return -1;
          }
        },
        &walk, H5O_INFO_BASIC);
    if (tree.error) std::rethrow_exception(tree.error);
    if (walked < 0) fail(path, "damaged: its objects cannot be listed (" + hdf5Message() + ")");
    // HDF5 visits an object once, under the first of its names.
    for (const auto& [name, address] : links.hard)
      if (const auto it = walk.visited.find(address); it != walk.visited.end() && it->second != name)
        tree.aliases.emplace(name, it->second);
  }
  // Variables of checked arrays, texts and structs need no matio, which
  // misreads classes stored as other tools write them.
  Dict own;
  for (const std::string& name : tree.roots)
    if (std::optional<Value> value = tree.ownValue(name)) own.set(name, std::move(*value));
  if (std::cmp_equal(own.size(), tree.roots.size())) return own;
  requireFieldListsMatioReads(path);
  Dict variables = readMatio();
  // matio ends its walk quietly at a variable it cannot read.
  for (const std::string& name : tree.roots)
    if (!variables.contains(name)) fail(path, "damaged: " + named("variable", name) + " cannot be read");
  for (auto& [name, value] : variables) tree.apply(name, value);
  return variables;
}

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
  if (table.deflate)
    readDeflatedChunks(path, file, table, g, out.bytes());
  else
    readPlainChunks(path, file, table, g, out.bytes());
  return out.reshaped(table.shape);
}

void quietHdf5() { H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr); }

Hdf5Volume readHdf5Volume(const Path& path, const std::string& name, DType type, const Shape& shape,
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
  const auto damaged = [&](const std::string& what) { fail(path, "damaged: " + named("variable", name) + " " + what); };
  H5Handle fileType(H5Dget_type(data.get()), H5Tclose);
  if (!fileType || !storedAs(fileType.get(), type)) damaged("is not stored as its class " + dtypeName(type) + " says");
  // The host reads chunks as they lie, little-endian; HDF5 turns others over.
  const bool bigEndian = H5Tequal(fileType.get(), storedType(type)) <= 0;
  const std::size_t elem = dtypeSize(type);
  // Nothing is allocated for more than the file could hold, compressed as
  // far as deflate goes; a lying extent is named, not an allocation failure.
  const ReadOnlyFile source(path);
  const std::uint64_t bytes = dims[0] * dims[1] * dims[2] * elem;
  const std::string declared = dtypeName(type) + " " + shapeText(shape) + " (" + std::to_string(bytes) + " bytes)";
  if (bytes / kMostDeflateRatio > source.size())
    damaged("declares " + declared + ", more than the file's " + std::to_string(source.size()) + " bytes can hold");
  requireMemoryFor(path, named("variable", name), type, shape);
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
    // Contiguous or compact: every byte stored, inside the file.
    if (H5Dget_storage_size(data.get()) != bytes) damaged(missing);
    const haddr_t offset = H5Dget_offset(data.get());
    if (offset != HADDR_UNDEF && (offset > source.size() || bytes > source.size() - offset))
      damaged("declares " + declared + ", more than the file holds");
    if (offset != HADDR_UNDEF)
      for (const Extent& r : fileStructure(file.get(), data.get()))
        if (r.offset < offset + bytes && offset < r.offset + r.bytes) damaged("has its data in the file's headers");
    // A contiguous array lies in one run of the file: the host reads and
    // turns it over itself, on every core, as it does a table of chunks.
    const hsize_t elements = dims[0] * dims[1] * dims[2];
    if (!bigEndian && create && H5Pget_layout(create.get()) == H5D_CONTIGUOUS && offset != HADDR_UNDEF &&
        elements <= (hsize_t{1} << 32)) {
      ChunkTable table{type, shape, {}, {}, false, NdArray(DType::Int64, {1, 3})};
      for (int a = 0; a < 3; ++a) table.dims[a] = table.chunk[a] = static_cast<std::int64_t>(dims[a]);
      auto* entry = table.entries.data<std::int64_t>();
      entry[0] = static_cast<std::int64_t>(offset), entry[1] = static_cast<std::int64_t>(bytes), entry[2] = 0;
      return table;
    }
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
  if (filters == Filters::Unusable)
    fail(path, named("variable", name) + " uses " + missingFilter(create.get()) + ", which this reader does not support");
  // Deflated chunks are read here keeping only the part the array holds;
  // HDF5 holds each whole.
  if (filters == Filters::Other || bigEndian) requireChunksWithinArray(path, name, data.get());
  hsize_t counts[3], expected = 1;
  for (int a = 0; a < 3; ++a) expected *= counts[a] = (dims[a] + chunk[a] - 1) / chunk[a];
  hsize_t stored = 0;
  if (H5Dget_num_chunks(data.get(), space.get(), &stored) < 0 || stored != expected) damaged(missing);
  // Every chunk of the shape is looked up, whoever reads it: HDF5 would
  // give a chunk its index cannot find as the fill value.
  ChunkTable table{type, shape, {}, {}, filters == Filters::Deflate, {}};
  for (int a = 0; a < 3; ++a) table.dims[a] = static_cast<std::int64_t>(dims[a]), table.chunk[a] = static_cast<std::int64_t>(chunk[a]);
  table.entries = locateChunks(path, dataset, table, rank, filters, damaged);
  if (table.entries.ndim() != 2)
    requireEveryChunk(data.get(), gridOf(table), rank, filters, damaged);
  else if (filters != Filters::Other && !bigEndian)
    return table;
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
  return result.reshaped(shape);
}

}  // namespace varnel::fileio
