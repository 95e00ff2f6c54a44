// A chunked v7.3 dataset's layout as HDF5 keeps it (see Mat73Layout.h).
#include "host/utils/Mat73Layout.h"

#include <zlib.h>

#include <algorithm>
#include <limits>
#include <map>
#include <memory>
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

std::array<hsize_t, 3> chunkOrigin(const ChunkGrid& g, std::int64_t i) {
  const std::int64_t s = i / g.counts[0], n = i % g.counts[0];
  return {static_cast<hsize_t>(n * g.chunk[0]), static_cast<hsize_t>(s / g.counts[2] * g.chunk[1]),
          static_cast<hsize_t>(s % g.counts[2] * g.chunk[2])};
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
  std::vector<Bytef> in(std::size_t{1} << 20), sink(std::size_t{1} << 16);
  std::size_t fed = 0, made = 0;
  const std::size_t stream = bytes - trailing;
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

IndexedChunk indexedChunk(hid_t data, const hsize_t* origin, std::size_t chunkBytes, const FilterPipeline& filters,
                          const std::function<void(const std::string&)>& damaged, const std::function<void()>& unstored) {
  IndexedChunk c{0, 0, HADDR_UNDEF, {}};
  // This HDF5 tells a chunk's address by going through the index's entries,
  // while a read finds the chunk by searching the index by its keys: a chunk
  // must be found both ways, alike.
  if (H5Dget_chunk_info_by_coord(data, origin, &c.mask, &c.address, &c.bytes) < 0)
    damaged("has a chunk index that cannot be read (" + hdf5Message() + ")");
  if (c.address == HADDR_UNDEF) unstored();
  c.sizes = filters.storedSizes(c.mask, chunkBytes);
  if (c.bytes == 0 || c.bytes > c.sizes.most || (c.sizes.exact && c.bytes != c.sizes.least))
    damaged("has a chunk whose stored size its index misstates");
  // An entry the search does not reach (its keys lost) is a chunk the read
  // does not find: HDF5 says its storage is not allocated.
  hsize_t searched = 0;
  if (H5Dget_chunk_storage_size(data, origin, &searched) < 0 || searched == 0) unstored();
  if (searched != c.bytes) damaged("has a chunk index that disagrees with itself");
  return c;
}

void requireEveryChunkStored(const Path& path, const std::string& name, hid_t data,
                             const std::function<void(const std::string&)>& damaged) {
  const auto unstored = [&] { failUnstored(path, name); };
  H5Handle create(H5Dget_create_plist(data), H5Pclose);
  H5Handle space(H5Dget_space(data), H5Sclose);
  H5Handle type(H5Dget_type(data), H5Tclose);
  if (!create || !space || !type) damaged("cannot be read (" + hdf5Message() + ")");
  const int rank = H5Sget_simple_extent_ndims(space.get());
  if (rank < 1 || rank > 32) damaged("has a damaged chunk layout");
  std::vector<hsize_t> dims(static_cast<std::size_t>(rank)), chunk(static_cast<std::size_t>(rank));
  if (H5Sget_simple_extent_dims(space.get(), dims.data(), nullptr) != rank ||
      H5Pget_chunk(create.get(), rank, chunk.data()) != rank)
    damaged("has a damaged chunk layout");
  hsize_t expected = 1, chunkBytes = H5Tget_size(type.get());
  for (int a = 0; a < rank; ++a) {
    if (chunk[a] == 0) damaged("has a damaged chunk layout");
    expected *= (dims[a] + chunk[a] - 1) / chunk[a];
    chunkBytes *= chunk[a];
  }
  hsize_t stored = 0;
  if (H5Dget_num_chunks(data, space.get(), &stored) < 0) damaged("has a chunk index that cannot be read (" + hdf5Message() + ")");
  if (stored < expected) unstored();
  if (stored > expected) damaged("has a chunk outside its shape");
  // The index's addresses count from the end of the user block (the MAT header).
  hsize_t userBlock = 0;
  H5Handle file(H5Iget_file_id(data), H5Fclose);
  H5Handle fileCreate(file ? H5Fget_create_plist(file.get()) : -1, H5Pclose);
  if (!fileCreate || H5Pget_userblock(fileCreate.get(), &userBlock) < 0) damaged("cannot be read (" + hdf5Message() + ")");
  const FilterPipeline filters(create.get());
  const ReadOnlyFile source(path);
  // Each chunk looked up by its place, as HDF5's read looks it up; the grid
  // in row-major order of the dataset's axes.
  NdArray entries(DType::Int64, {static_cast<std::int64_t>(expected), 3});
  auto* e = entries.data<std::int64_t>();
  std::vector<hsize_t> origin(static_cast<std::size_t>(rank), 0);
  for (hsize_t i = 0; i < expected; ++i, e += 3) {
    const IndexedChunk c = indexedChunk(data, origin.data(), static_cast<std::size_t>(chunkBytes), filters, damaged, unstored);
    if (c.bytes < c.sizes.least || userBlock + c.address > source.size() || c.bytes > source.size() - userBlock - c.address)
      damaged("has a chunk whose stored size its index misstates");
    if (!filters.unfiltersWhole(source, userBlock + c.address, c.bytes, c.mask, static_cast<std::size_t>(chunkBytes)))
      damaged(kChunkNotWhole);
    e[0] = static_cast<std::int64_t>(userBlock + c.address), e[1] = static_cast<std::int64_t>(c.bytes), e[2] = c.mask;
    for (int a = rank - 1; a >= 0; --a) {
      origin[a] += chunk[a];
      if (origin[a] < dims[a]) break;
      origin[a] = 0;
    }
  }
  // One stored chunk standing for two parts of the array is a crafted index.
  requireSeparateChunks(path, entries, {{0, kMatHeaderBytes}});
}

void requireChunksUnfilterWhole(const Path& path, const ChunkTable& table, const FilterPipeline& filters,
                                const std::function<void(const std::string&)>& damaged) {
  const ChunkGrid g = gridOf(table);
  const ReadOnlyFile file(path);
  const auto* entries = table.entries.data<std::int64_t>();
  parallelFor(table.entries.dim(0), [&](std::int64_t i) {
    const std::int64_t* e = entries + 3 * i;
    if (!filters.unfiltersWhole(file, static_cast<std::uint64_t>(e[0]), static_cast<std::size_t>(e[1]),
                                static_cast<unsigned>(e[2]), g.chunkBytes()))
      damaged(kChunkNotWhole);
  });
}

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

}  // namespace varnel::fileio
