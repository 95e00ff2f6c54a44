#pragma once

// A chunked v7.3 dataset's layout as HDF5 keeps it: its filters, where its
// chunks lie in the grid, and the index found to hold every one of them.
#include <hdf5.h>

#include <array>
#include <functional>
#include <string>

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

// The bytes the chunk index states for the chunk at origin, as it states
// them: HDF5 reports a plain chunk's nominal size whatever the index says,
// and then reads the chunk into a buffer of the size the index states, so
// a plain chunk of any other size is refused here (one stated empty would
// be read past its buffer).
hsize_t indexedChunkBytes(hid_t data, const ChunkGrid& g, const hsize_t* origin, Filters filters,
                          const std::function<void(const std::string&)>& damaged);

// Every chunk of the grid found by the index, for a read through HDF5 when
// the chunks could not be located.
void requireEveryChunk(hid_t data, const ChunkGrid& g, int rank, Filters filters,
                       const std::function<void(const std::string&)>& damaged);

// Whatever HDF5 reads of a chunk, it inflates the whole chunk first: the
// memory a read takes must follow the array, not what its chunks declare.
// A chunk larger than its whole array (and than a bound that no layout
// chosen for an array of that size comes near) is refused.
void requireChunksWithinArray(const Path& path, const std::string& name, hid_t data);

}  // namespace varnel::fileio
