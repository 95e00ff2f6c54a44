#pragma once

// Column-major .mat data as row-major arrays: whole, or slab by slab as it
// is read.
#include "host/core/NdArray.h"
#include "host/utils/FileIOInternal.h"

namespace varnel::fileio {

// Column-major data of shape (d0, d1, ...) as a row-major array of the same
// shape: element (i, j, k) = data[i + j*d0 + k*d0*d1].
NdArray fromColumnMajor(DType type, const Shape& shape, const void* data);

// Slabs of about 8 MiB (kSlabBytes), whole multiples of planesPerChunk, read on the
// calling thread into a ring while another thread turns over those already
// read: reading a slab (inflating it, mostly) is one core's work, which the
// turning over need not wait for.
NdArray readInSlabs(DType type, const Shape& shape, const SlabReader& read, std::int64_t planesPerChunk = 1);

}  // namespace varnel::fileio
