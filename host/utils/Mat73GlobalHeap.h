#pragma once

// Variable-length data in a v7.3 file's global heap, checked in the file
// before HDF5 reads it. This HDF5 trusts what a heap collection declares:
// an object whose size is damaged is copied past the collection (the
// reader dies of it), an object of size 0 makes its loader loop, an index
// the collection lacks is read from whatever memory follows, and the
// length a reference declares is allocated before the object is found.
#include <hdf5.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>

#include "host/utils/FileIOInternal.h"
#include "host/utils/Mat73Chunks.h"

namespace varnel::fileio {

// An unsigned little-endian number of width bytes at of bytes.
inline std::uint64_t littleEndian(const std::string& bytes, std::size_t at, std::size_t width) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v |= std::uint64_t{static_cast<std::uint8_t>(bytes[at + i])} << (8 * i);
  return v;
}

// Where a heap object's bytes lie in the file.
struct HeapObject {
  std::uint64_t offset, size;
};

// The objects of the global heap collection at offset of file, by index,
// when the collection is whole as the format lays it out: "GCOL", version
// 1, a size of at least 4 KiB (a multiple of 8) within the file; then
// objects (an index, a reference count, reserved bytes and a size of
// lengthBytes), each padded to 8 bytes, the free space (index 0) counting
// its own header, every index once, the last ending at the collection's
// end. Otherwise damage says why.
struct HeapCollection {
  std::map<std::uint32_t, HeapObject> objects;
  std::string damage;
};
HeapCollection heapCollection(const ReadOnlyFile& file, std::uint64_t offset, std::size_t lengthBytes);

// Why the variable-length lists of one-byte elements held by an object's
// attribute (count of them) cannot be read through HDF5, as a message ends
// it ("lies in a damaged heap (…)"): every reference the attribute stores
// (a length, a collection's address, an index) is read from the object's
// header and must name an object of exactly that length in a whole
// collection. Nothing when they can be read, or when the attribute's stored
// form is not found here (a shared or densely stored attribute, which
// MATLAB and matio do not write).
std::optional<std::string> damagedHeapOf(const Path& path, hid_t object, const char* attribute, std::uint64_t count);

}  // namespace varnel::fileio
