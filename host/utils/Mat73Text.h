#pragma once

// Text in v7.3 files read without trusting HDF5's heap: one HDF5 string,
// and a char array's code units as text.
#include <hdf5.h>

#include <string>

#include "host/core/NdArray.h"
#include "host/core/Value.h"
#include "host/utils/FileIOInternal.h"

namespace varnel::fileio {

// A char array's text as matio's tree gives it: a text for one row, a list
// of texts (one a row) for a matrix. Code units of two bytes are UTF-16; of
// one byte, as MATLAB's char holds them, the characters of those codes
// (U+0000 to U+00FF), one stored below 0 a FileReadError naming path and
// the variable.
Value textOfCodeUnits(const Path& path, const std::string& name, const NdArray& units);

// The text of one HDF5 string (as h5py writes a str or bytes), refused
// when it is not UTF-8, which its type cannot say otherwise. A
// variable-length one lies in the file's global heap, which this HDF5 reads
// at an index it does not check: its reference and its heap object are
// read from the file here, every bound checked.
Value hdf5Text(const Path& path, const std::string& name, hid_t file, hid_t data);

}  // namespace varnel::fileio
