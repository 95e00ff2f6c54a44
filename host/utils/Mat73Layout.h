#pragma once

// A chunked v7.3 dataset's layout as HDF5 keeps it: its filters, where its
// chunks lie in the grid, and the index found to hold every one of them.
#include <hdf5.h>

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

// How a caller names what is wrong with a dataset's chunks: damaged(what)
// ("has a chunk whose stored size its index misstates"), a part of the
// array with no chunk stored, and a compressed chunk too short for the data
// it stands for.
struct ChunkFaults {
  std::function<void(const std::string&)> damaged;
  std::function<void()> unstored, beyond;
};

// Bytes of the file that hold its own structure, where a dataset's data
// cannot lie: the MAT header, the superblock (after the user block) and the
// dataset's object header, as far as HDF5 tells them.
std::vector<Extent> fileStructure(hid_t data);

// A contiguous dataset's data (of that many bytes, inside the file) apart
// from the file's structure.
void requireContiguousApart(hid_t data, std::uint64_t bytes, const std::function<void(const std::string&)>& damaged);

// Every chunk of the chunked dataset at that path of the file, of any rank,
// found as HDF5's read finds it, in the row-major order of the chunk grid
// (its last axis fastest): int64 (chunks, 3) of the offset in the file,
// the bytes stored and the filter mask that applies (every filter skipped
// for a partial edge chunk the layout keeps unfiltered). Each chunk is read
// as stored once (H5Dread_chunk, one search of the index by its keys)
// through HDF5's log driver, which notes where each read lands and which
// index nodes the searches read; the index is walked once, to count its
// entries. This HDF5 (1.10) offers no other way to learn every chunk's
// place in one pass: asking a chunk's place, by coordinate or by number,
// walks the whole index each time. Refused through faults: a chunk the
// search does not find (HDF5 would read it as the fill value), a count of
// entries other than the grid's, a stored size its filters cannot give,
// chunks sharing bytes with each other, with the chunk index or with the
// file's structure (fileStructure).
NdArray locateChunks(const Path& path, const std::string& dataset, const ChunkFaults& faults);

// Every located chunk of the dataset (rows of locateChunks) unfiltering
// whole through the filters its mask leaves, before HDF5 reads them;
// checked on every core.
void requireChunksUnfilterWhole(const Path& path, hid_t data, const NdArray& entries,
                                const std::function<void(const std::string&)>& damaged);

// Whatever HDF5 reads of a chunk, it holds the whole chunk unfiltered
// first: a chunk HDF5 would hold beside the array in more memory than this
// process may use is refused as a layout this reader does not take.
void requireChunksFitMemory(const Path& path, const std::string& name, hid_t data);

}  // namespace varnel::fileio
