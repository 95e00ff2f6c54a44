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
#include <hdf5.h>

#include <algorithm>
#include <string>
#include <utility>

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

// The chunks located (locateChunks, in the grid's row-major order) as a
// table's entries: the chunks along HDF5's first axis in turn, for each
// chunk of the other two.
NdArray tableEntries(const ChunkGrid& g, const NdArray& located) {
  NdArray entries(DType::Int64, located.shape());
  const std::int64_t stacks = g.stacks();
  const auto* from = located.data<std::int64_t>();
  auto* to = entries.data<std::int64_t>();
  for (std::int64_t n = 0; n < g.counts[0]; ++n)
    for (std::int64_t s = 0; s < stacks; ++s) std::copy_n(from + 3 * (n * stacks + s), 3, to + 3 * (s * g.counts[0] + n));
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
  H5Handle create(H5Dget_create_plist(data.get()), H5Pclose);
  if (!fileType || !storedAs(fileType.get(), type, packsBits(create.get()))) damaged("is not stored as its class " + dtypeName(type) + " says");
  // The host reads chunks as they lie, little-endian and of every bit;
  // HDF5 converts others (big-endian, or n-bit packed).
  const bool converted = H5Tequal(fileType.get(), storedType(type)) <= 0;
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

  hsize_t chunk[3] = {1, 1, 1};
  NdArray result;
  if (!create || H5Pget_layout(create.get()) != H5D_CHUNKED) {
    // Contiguous or compact: every byte stored, inside the file.
    if (H5Dget_storage_size(data.get()) != bytes) unstored();
    const haddr_t offset = H5Dget_offset(data.get());
    if (offset != HADDR_UNDEF && (offset > source.size() || bytes > source.size() - offset))
      damaged("declares " + declared + ", more than the file holds");
    requireContiguousApart(data.get(), bytes, damaged);
    // A contiguous array lies in one run of the file: the host reads and
    // turns it over itself, on every core, as it does a table of chunks.
    const hsize_t elements = dims[0] * dims[1] * dims[2];
    if (!converted && create && H5Pget_layout(create.get()) == H5D_CONTIGUOUS && offset != HADDR_UNDEF &&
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
  if (filters == Filters::Other || converted) requireChunksFitMemory(path, name, data.get());
  hsize_t counts[3];
  for (int a = 0; a < 3; ++a) counts[a] = (dims[a] + chunk[a] - 1) / chunk[a];
  // Every chunk of the shape is located, whoever reads it: HDF5 would give
  // a chunk its index cannot find as the fill value.
  ChunkTable table{type, shape, {}, {}, filters == Filters::Deflate, {}};
  for (int a = 0; a < 3; ++a) table.dims[a] = static_cast<std::int64_t>(dims[a]), table.chunk[a] = static_cast<std::int64_t>(chunk[a]);
  const NdArray located = locateChunks(path, name, {damaged, unstored, [&] { failBeyondChunks(path, table); }});
  if (filters != Filters::Other && !converted) {
    table.entries = tableEntries(gridOf(table), located);
    return table;
  }
  // HDF5 reads them
  requireChunksUnfilterWhole(path, data.get(), located, damaged);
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
