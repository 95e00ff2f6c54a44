#pragma once

// A chunked v7.3 dataset's layout as HDF5 keeps it: its filters, where its
// chunks lie in the grid, and the index found to hold every one of them.
#include <hdf5.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "host/utils/FileIOInternal.h"
#include "host/utils/Mat73Chunks.h"

namespace varnel::fileio {

// How a chunked dataset's filters are applied: by this reader (none, or
// deflate alone, as MATLAB and matio write), by HDF5, or not at all (one
// this HDF5 lacks). A filter that could not shrink a chunk is marked skipped
// in the chunk's mask, so the masks are honoured.
enum class Filters { None, Deflate, Other, Unusable };

// How a dataset's filters (create: its creation properties) are applied.
Filters filtersOf(hid_t create);

// The first filter of a dataset that this HDF5 lacks, as a message names it.
std::string missingFilter(hid_t create);

// Where chunk i of a table lies in the array, in HDF5's axes: the chunks
// along the first axis in turn, for each chunk of the other two.
std::array<hsize_t, 3> chunkOrigin(const ChunkGrid& g, std::int64_t i);

// A dataset's filters in the order they apply, of which a chunk's filter
// mask skips those whose bits are set.
class FilterPipeline {
 public:
  explicit FilterPipeline(hid_t create);
  // The bytes a chunk of chunkBytes may take in the file under the filters
  // its mask leaves applied: shuffle keeps its size, a Fletcher-32 checksum
  // adds 4 bytes, deflate may take from 1/1032 of it to its compressBound;
  // any other filter, whose ratio is not known here, at least 1 byte.
  // exact: no filter left that changes sizes by an unknown amount.
  struct Sizes {
    std::uint64_t least, most;
    bool exact;
  };
  Sizes storedSizes(unsigned mask, std::size_t chunkBytes) const;

  // Whether a chunk's stored bytes unfilter to exactly chunkBytes under
  // mask, when the filters it leaves applied are ones this reader knows
  // (shuffle, Fletcher-32, one deflate): HDF5 copies the chunk's nominal
  // size out of whatever its filters make, so a whole deflate stream that
  // inflates short would be topped up from past its buffer. Under other
  // filters only their sizes (storedSizes) can be checked: true.
  // The stored bytes are read from file at offset.
  bool unfiltersWhole(const ReadOnlyFile& file, std::uint64_t offset, std::size_t bytes, unsigned mask,
                      std::size_t chunkBytes) const;

 private:
  std::vector<H5Z_filter_t> filters_;
};

// The bytes the chunk index states for the chunk at origin (in the
// dataset's own axes), with the chunk's filter mask, as it states them: a
// chunk the index does not find, among its entries or by a read's search
// of its keys, is unstored (HDF5 would read it as the fill value). HDF5
// reads a chunk into a buffer of the size the index states and then copies
// the chunk's nominal size (chunkBytes) out of what its filters make of it,
// so a chunk whose stored size cannot unfilter to that size is refused here
// (no more than the most its filters allow, exactly its size when none
// compresses; one stated empty would be read past its buffer). The least a
// compressed chunk may take is left to the caller.
struct IndexedChunk {
  hsize_t bytes;
  unsigned mask;
  haddr_t address;  // where it lies in the file
  FilterPipeline::Sizes sizes;
};
IndexedChunk indexedChunk(hid_t data, const hsize_t* origin, std::size_t chunkBytes, const FilterPipeline& filters,
                          const std::function<void(const std::string&)>& damaged, const std::function<void()>& unstored);

// Every chunk of a chunked dataset of any rank found where HDF5 looks for
// it, by its place in the grid (indexedChunk), each at its own bytes, of a
// stored size its filters allow, inside the file and unfiltering whole,
// for a read through HDF5 of the whole array. A chunk not found is refused
// by failUnstored, the same at every rank.
void requireEveryChunkStored(const Path& path, const std::string& name, hid_t data,
                             const std::function<void(const std::string&)>& damaged);

// Every located chunk of a table (its entries hold where each lies in the
// file) unfiltering whole through the filters its mask leaves, before HDF5
// reads them; checked on every core.
void requireChunksUnfilterWhole(const Path& path, const ChunkTable& table, const FilterPipeline& filters,
                                const std::function<void(const std::string&)>& damaged);

// Whatever HDF5 reads of a chunk, it inflates the whole chunk first: the
// memory a read takes must follow the array, not what its chunks declare.
// A chunk larger than its whole array (and than a bound that no layout
// chosen for an array of that size comes near) is refused.
void requireChunksWithinArray(const Path& path, const std::string& name, hid_t data);

}  // namespace varnel::fileio
