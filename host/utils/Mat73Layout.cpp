// A chunked v7.3 dataset's layout as HDF5 keeps it (see Mat73Layout.h).
#include "host/utils/Mat73Layout.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "host/core/Parallel.h"
#include "host/utils/Mat73Hdf5.h"

namespace varnel::fileio {

namespace {

constexpr const char* kChunkNotWhole = "has a chunk that fails its checksum or does not unfilter to its size";

}  // namespace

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

FilterPipeline::FilterPipeline(hid_t create) {
  const int count = H5Pget_nfilters(create);
  for (int i = 0; i < count; ++i) {
    unsigned flags = 0, config = 0;
    std::size_t values = 0;
    filters_.push_back(H5Pget_filter2(create, static_cast<unsigned>(i), &flags, &values, nullptr, 0, nullptr, &config));
  }
}

FilterPipeline::Sizes FilterPipeline::storedSizes(unsigned mask, std::size_t chunkBytes) const {
  // Forward through the filters applied, from the chunk's nominal size.
  Sizes sizes{chunkBytes, chunkBytes, true};
  for (std::size_t i = 0; i < filters_.size(); ++i) {
    if (i < 32 && (mask >> i & 1u) != 0) continue;
    switch (filters_[i]) {
      case H5Z_FILTER_SHUFFLE: break;
      case H5Z_FILTER_FLETCHER32: sizes.least += 4, sizes.most += 4; break;
      case H5Z_FILTER_DEFLATE:
        sizes.least = std::max<std::uint64_t>((sizes.least + kMostDeflateRatio - 1) / kMostDeflateRatio, 1);
        sizes.most = storedBound(static_cast<std::size_t>(sizes.most));
        sizes.exact = false;
        break;
      default: return {1, std::numeric_limits<std::uint64_t>::max(), false};
    }
  }
  return sizes;
}

bool FilterPipeline::unfiltersWhole(const ReadOnlyFile& file, std::uint64_t offset, std::size_t bytes, unsigned mask,
                                    std::size_t chunkBytes) const {
  // The size the stream must inflate to (the chunk, with the checksums
  // applied before deflate), and the checksums after it, at its end.
  std::size_t inflated = chunkBytes, trailing = 0;
  int deflates = 0;
  for (std::size_t i = 0; i < filters_.size(); ++i) {
    if (i < 32 && (mask >> i & 1u) != 0) continue;
    if (filters_[i] == H5Z_FILTER_DEFLATE)
      ++deflates;
    else if (filters_[i] == H5Z_FILTER_FLETCHER32)
      (deflates == 0 ? inflated : trailing) += 4;
    else if (filters_[i] != H5Z_FILTER_SHUFFLE)
      return true;
  }
  if (deflates != 1) return deflates == 0;  // sizes alone tell a chunk no filter compresses
  if (bytes < trailing) return false;
  // Streamed, as HDF5 inflates it (with zlib), in pieces: a chunk may be
  // hundreds of megabytes, on every core at once.
  z_stream z{};
  if (inflateInit(&z) != Z_OK) throw std::bad_alloc();
  const std::shared_ptr<void> end(nullptr, [&z](void*) { inflateEnd(&z); });
  // Buffers no larger than the chunk needs: chunks are often a few hundred bytes, and many.
  const std::size_t stream = bytes - trailing;
  std::vector<Bytef> in(std::min(std::size_t{1} << 20, std::max<std::size_t>(stream, 1))),
      sink(std::min(std::size_t{1} << 16, inflated + 1));
  std::size_t fed = 0, made = 0;
  for (int status = Z_OK; status != Z_STREAM_END;) {
    if (z.avail_in == 0) {
      if (fed == stream) return false;  // the stream ends early
      const std::size_t piece = std::min(in.size(), stream - fed);
      if (!file.read(offset + fed, piece, reinterpret_cast<std::byte*>(in.data()))) return false;
      z.next_in = in.data(), z.avail_in = static_cast<uInt>(piece);
      fed += piece;
    }
    z.next_out = sink.data(), z.avail_out = static_cast<uInt>(sink.size());
    status = inflate(&z, Z_NO_FLUSH);
    if (status != Z_OK && status != Z_STREAM_END) return false;
    made += sink.size() - z.avail_out;
    if (made > inflated) return false;
  }
  return made == inflated;
}

std::vector<Extent> fileStructure(hid_t data) {
  std::vector<Extent> reserved{{0, kMatHeaderBytes}};
  hsize_t userBlock = 0;
  H5F_info2_t fileInfo{};
  H5Handle file(H5Iget_file_id(data), H5Fclose);
  H5Handle create(file ? H5Fget_create_plist(file.get()) : -1, H5Pclose);
  if (!create || H5Pget_userblock(create.get(), &userBlock) < 0 || H5Fget_info2(file.get(), &fileInfo) < 0)
    return reserved;
  reserved.push_back({userBlock, fileInfo.super.super_size});
  // The object header's address counts from the user block's end, as HDF5's addresses do.
  H5O_info_t object{};
  if (H5Oget_info2(data, &object, H5O_INFO_BASIC | H5O_INFO_HDR) >= 0 && object.addr != HADDR_UNDEF)
    reserved.push_back({userBlock + object.addr, object.hdr.space.total});
  return reserved;
}

void requireContiguousApart(hid_t data, std::uint64_t bytes, const std::function<void(const std::string&)>& damaged) {
  const haddr_t offset = H5Dget_offset(data);
  if (offset == HADDR_UNDEF) return;
  for (const Extent& r : fileStructure(data))
    if (r.offset < offset + bytes && offset < r.offset + r.bytes) damaged("has its data in the file's headers");
}

namespace {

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

// Whether a metadata read belongs to a chunk index, read at its exact size.
// v1 and v2 B-tree nodes and extensible array super blocks are logged as
// B-tree reads; fixed and extensible array data blocks (and their pages,
// which carry no signature) as local heap reads, beside the local heaps of
// groups, whose first read is speculative (past the heap's end); array and
// v2 B-tree headers as object header reads, beside object headers, read
// speculatively too.
bool indexRead(const ReadOnlyFile& file, const LoggedRead& read) {
  if (read.kind == "H5FD_MEM_BTREE") return true;
  if (read.kind != "H5FD_MEM_LHEAP" && read.kind != "H5FD_MEM_OHDR") return false;
  const std::optional<std::string> signature = file.bytes(read.offset, 4);
  if (read.kind == "H5FD_MEM_LHEAP") return signature != "HEAP";
  return signature == "FAHD" || signature == "EAHD" || signature == "EAIB" || signature == "BTHD";
}

}  // namespace

NdArray locateChunks(const Path& path, const std::string& dataset, const ChunkFaults& faults) {
  const auto cannotCheck = [&](const std::string& why) {
    fail(path, named("variable", dataset) + " cannot be read: its chunks cannot be found (" + why + ")");
  };
  const int log = ::memfd_create("hdf5-reads", MFD_CLOEXEC);
  if (log < 0) cannotCheck("no memory file for HDF5's log");
  const std::shared_ptr<void> closeLog(nullptr, [log](void*) { ::close(log); });
  const ReadOnlyFile source(path);
  std::vector<Extent> reserved;
  NdArray entries;
  std::vector<FilterPipeline::Sizes> sizes;  // what each chunk may take stored
  {
    H5Handle access(H5Pcreate(H5P_FILE_ACCESS), H5Pclose);
    const std::string logPath = "/proc/self/fd/" + std::to_string(log);
    if (!access || H5Pset_fapl_log(access.get(), logPath.c_str(), H5FD_LOG_LOC_READ, 0) < 0) cannotCheck(hdf5Message());
    H5Handle file(H5Fopen(path.c_str(), H5F_ACC_RDONLY, access.get()), H5Fclose);
    H5Handle data(file ? H5Dopen2(file.get(), dataset.c_str(), H5P_DEFAULT) : -1, H5Dclose);
    H5Handle create(data ? H5Dget_create_plist(data.get()) : -1, H5Pclose);
    H5Handle space(data ? H5Dget_space(data.get()) : -1, H5Sclose);
    H5Handle type(data ? H5Dget_type(data.get()) : -1, H5Tclose);
    if (!create || !space || !type) faults.damaged("cannot be read (" + hdf5Message() + ")");
    const int rank = H5Sget_simple_extent_ndims(space.get());
    if (rank < 1 || rank > 32) faults.damaged("has a damaged chunk layout");
    std::vector<hsize_t> dims(static_cast<std::size_t>(rank)), chunk(static_cast<std::size_t>(rank));
    if (H5Sget_simple_extent_dims(space.get(), dims.data(), nullptr) != rank ||
        H5Pget_chunk(create.get(), rank, chunk.data()) != rank)
      faults.damaged("has a damaged chunk layout");
    // The grid's chunks, counted without overflow: no more than the file's
    // bytes can all be stored.
    hsize_t expected = 1, chunkBytes = H5Tget_size(type.get());
    for (int a = 0; a < rank; ++a) {
      if (chunk[a] == 0 || chunkBytes == 0 || chunk[a] > (hsize_t{1} << 32) / chunkBytes)
        faults.damaged("has a damaged chunk layout");
      const hsize_t count = (dims[a] + chunk[a] - 1) / chunk[a];
      expected = count != 0 && expected > source.size() / count ? source.size() + 1 : expected * count;
      chunkBytes *= chunk[a];
    }
    hsize_t stored = 0;
    if (H5Dget_num_chunks(data.get(), space.get(), &stored) < 0)
      faults.damaged("has a chunk index that cannot be read (" + hdf5Message() + ")");
    if (stored < expected) faults.unstored();
    if (stored > expected) faults.damaged("has a chunk outside its shape");
    reserved = fileStructure(data.get());
    const FilterPipeline filters(create.get());
    // Partial edge chunks may be kept unfiltered (HDF5 1.10's
    // H5D_CHUNK_DONT_FILTER_PARTIAL_CHUNKS), their masks left as stored.
    unsigned options = 0;
    const bool plainEdges = H5Pget_nfilters(create.get()) > 0 && H5Pget_chunk_opts(create.get(), &options) >= 0 &&
                            (options & H5D_CHUNK_DONT_FILTER_PARTIAL_CHUNKS) != 0;
    // HDF5 reads as many bytes as the index states, never past the end of
    // the file it opened.
    hsize_t userBlock = 0;
    H5Handle fileCreate(H5Fget_create_plist(file.get()), H5Pclose);
    if (!fileCreate || H5Pget_userblock(fileCreate.get(), &userBlock) < 0) faults.damaged("cannot be read (" + hdf5Message() + ")");
    // Never zero-filled: only the pages a read writes are ever backed.
    const auto room = static_cast<std::size_t>(source.size() + userBlock);
    void* mapped = ::mmap(nullptr, room, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapped == MAP_FAILED) cannotCheck("no memory to read them into");
    const std::shared_ptr<void> unmap(mapped, [room](void* p) { ::munmap(p, room); });
    entries = NdArray(DType::Int64, {static_cast<std::int64_t>(expected), 3});
    sizes.reserve(static_cast<std::size_t>(expected));
    auto* e = entries.data<std::int64_t>();
    std::vector<hsize_t> origin(static_cast<std::size_t>(rank), 0);
    for (hsize_t i = 0; i < expected; ++i, e += 3) {
      std::uint32_t mask = 0;
      if (H5Dread_chunk(data.get(), H5P_DEFAULT, origin.data(), &mask, mapped) < 0) {
        const std::string message = hdf5Message();
        // A chunk the search does not find (never written, or its keys
        // lost) has no storage; an index that cannot be read failed its walk.
        hsize_t size = 0;
        if (H5Dget_chunk_storage_size(data.get(), origin.data(), &size) < 0 || size == 0) faults.unstored();
        faults.damaged("has a chunk that cannot be read (" + message + ")");
      }
      bool edge = false;
      for (int a = 0; a < rank; ++a) edge = edge || origin[a] + chunk[a] > dims[a];
      if (plainEdges && edge) mask = ~0u;
      e[2] = mask;
      sizes.push_back(filters.storedSizes(mask, static_cast<std::size_t>(chunkBytes)));
      for (int a = rank - 1; a >= 0; --a) {
        origin[a] += chunk[a];
        if (origin[a] < dims[a]) break;
        origin[a] = 0;
      }
    }
  }  // closing the file writes out the log
  std::vector<LoggedRead> raw;
  for (LoggedRead& read : readsLogged(log)) {
    if (read.kind == "H5FD_MEM_DRAW")
      raw.push_back(std::move(read));
    else if (indexRead(source, read))
      reserved.push_back({read.offset, read.bytes});
  }
  // Every stored chunk takes a byte at least: one HDF5 read as nothing (and
  // logged no read of) is stated empty.
  if (std::cmp_less(raw.size(), entries.dim(0))) faults.damaged("has a chunk whose stored size its index misstates");
  if (std::cmp_greater(raw.size(), entries.dim(0))) cannotCheck("HDF5 read more than its chunks");
  auto* e = entries.data<std::int64_t>();
  for (std::size_t i = 0; i < raw.size(); ++i, e += 3) {
    // HDF5 reads a chunk into a buffer of the size the index states and
    // copies the chunk's nominal size out of what its filters make of it:
    // the size stored must be one its filters can give, exactly the
    // chunk's size when none compresses.
    const FilterPipeline::Sizes& may = sizes[i];
    if (raw[i].bytes > may.most || (may.exact && raw[i].bytes != may.least))
      faults.damaged("has a chunk whose stored size its index misstates");
    if (raw[i].bytes < may.least) faults.beyond();
    e[0] = static_cast<std::int64_t>(raw[i].offset), e[1] = static_cast<std::int64_t>(raw[i].bytes);
  }
  // One stored chunk standing for two parts of the array, or index bytes
  // read as data, is a crafted index.
  requireSeparateChunks(path, entries, std::move(reserved));
  return entries;
}

void requireChunksUnfilterWhole(const Path& path, hid_t data, const NdArray& entries,
                                const std::function<void(const std::string&)>& damaged) {
  H5Handle create(H5Dget_create_plist(data), H5Pclose);
  H5Handle type(H5Dget_type(data), H5Tclose);
  if (!create || !type) damaged("cannot be read (" + hdf5Message() + ")");
  const int rank = H5Pget_chunk(create.get(), 0, nullptr);
  std::vector<hsize_t> chunk(static_cast<std::size_t>(std::max(rank, 0)));
  if (rank < 1 || H5Pget_chunk(create.get(), rank, chunk.data()) != rank) damaged("has a damaged chunk layout");
  std::size_t chunkBytes = H5Tget_size(type.get());
  for (const hsize_t c : chunk) chunkBytes *= static_cast<std::size_t>(c);  // checked by locateChunks
  const FilterPipeline filters(create.get());
  const ReadOnlyFile file(path);
  const auto* e = entries.data<std::int64_t>();
  parallelFor(entries.dim(0), [&](std::int64_t i) {
    if (!filters.unfiltersWhole(file, static_cast<std::uint64_t>(e[3 * i]), static_cast<std::size_t>(e[3 * i + 1]),
                                static_cast<unsigned>(e[3 * i + 2]), chunkBytes))
      damaged(kChunkNotWhole);
  });
}

void requireChunksFitMemory(const Path& path, const std::string& name, hid_t data) {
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
  if (const std::uint64_t most = memoryForArrays(); arrayBytes + chunkBytes > static_cast<long double>(most))
    fail(path, named("variable", name) + " has chunks of " + bytesText(static_cast<std::uint64_t>(chunkBytes)) +
                   " each, which HDF5 would hold beside the array in more memory than this process may use (" +
                   bytesText(most) + "); this reader does not read them");
}

}  // namespace varnel::fileio
