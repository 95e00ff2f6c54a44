// v7.3 .mat variables read straight through HDF5. Of deflated or plain
// chunks (as MATLAB and matio write them) HDF5 only finds where each lies; the
// host reads them itself and inflates each once, on every core: matio's slabs
// cross the chunks, and HDF5 then inflates a chunk once for every slab it
// touches. A contiguous variable is read by the host the same way, as one
// plain chunk. Other layouts go through HDF5 in slabs of whole chunks.
//
// Here, in the reader process, a variable's volume: its chunks located (or
// its slabs read through HDF5). HDF5's handles and types are in
// Mat73Hdf5.h, the host's chunk reading in Mat73Chunks.h, chunk layouts in
// Mat73Layout.h, the variables and their classes in Mat73Variables.h, texts
// in Mat73Text.h, the tree road in Mat73Tree.cpp.
#include <fcntl.h>
#include <hdf5.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host/utils/FileIOInternal.h"
#include "host/utils/Mat73Chunks.h"
#include "host/utils/Mat73Hdf5.h"
#include "host/utils/Mat73Layout.h"

namespace varnel::fileio {

namespace {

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
                     const std::function<void(const std::string&)>& damaged, const std::function<void()>& unstored) {
  const ChunkGrid g = gridOf(table);
  const int log = ::memfd_create("hdf5-reads", MFD_CLOEXEC);
  if (log < 0) return {};
  const std::shared_ptr<void> closeLog(nullptr, [log](void*) { ::close(log); });
  const ReadOnlyFile source(path);
  const std::int64_t count = g.stacks() * g.counts[0];
  NdArray entries(DType::Int64, {count, 3});
  auto* e = entries.data<std::int64_t>();
  std::vector<Extent> reserved{{0, kMatHeaderBytes}};
  std::vector<std::uint64_t> least(static_cast<std::size_t>(count));  // the least each chunk may take stored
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
    H5Handle dataCreate(H5Dget_create_plist(data.get()), H5Pclose);
    if (!dataCreate) return {};
    const FilterPipeline pipeline(dataCreate.get());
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
      const IndexedChunk chunk = indexedChunk(data.get(), origin.data() + 3 - rank, g.chunkBytes(), pipeline, damaged, unstored);
      if (chunk.bytes > bound) damaged("has a chunk whose stored size its index misstates");
      std::uint32_t mask = 0;
      if (H5Dread_chunk(data.get(), H5P_DEFAULT, origin.data() + 3 - rank, &mask, mapped) < 0)
        damaged("has a chunk that cannot be read (" + hdf5Message() + ")");
      e[1] = static_cast<std::int64_t>(chunk.bytes), e[2] = chunk.mask;
      least[static_cast<std::size_t>(i)] = chunk.sizes.least;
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
    // Each chunk's stored size was checked against its filters with the index.
    if (std::cmp_not_equal(read.bytes, e[1])) damaged("has a chunk whose stored size its index misstates");
    if (read.bytes < least[static_cast<std::size_t>(i)]) failBeyondChunks(path, table);
    e[0] = static_cast<std::int64_t>(read.offset);
  }
  requireSeparateChunks(path, entries, std::move(reserved));
  return entries;
}

}  // namespace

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
  const auto unstored = [&] { failUnstored(path, name); };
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
    if (H5Dget_storage_size(data.get()) != bytes) unstored();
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
  if (H5Dget_num_chunks(data.get(), space.get(), &stored) < 0) damaged("has a chunk index that cannot be read (" + hdf5Message() + ")");
  if (stored < expected) unstored();
  if (stored > expected) damaged("has a chunk outside its shape");
  // Every chunk of the shape is looked up, whoever reads it: HDF5 would
  // give a chunk its index cannot find as the fill value.
  ChunkTable table{type, shape, {}, {}, filters == Filters::Deflate, {}};
  for (int a = 0; a < 3; ++a) table.dims[a] = static_cast<std::int64_t>(dims[a]), table.chunk[a] = static_cast<std::int64_t>(chunk[a]);
  table.entries = locateChunks(path, dataset, table, rank, filters, damaged, unstored);
  if (table.entries.ndim() != 2)
    requireEveryChunkStored(path, name, data.get(), damaged);
  else if (filters != Filters::Other && !bigEndian)
    return table;
  else  // HDF5 reads them
    requireChunksUnfilterWhole(path, table, FilterPipeline(create.get()), damaged);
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
