#pragma once

// matio's variables as values: numeric arrays, numbers, structs, cells and
// texts, their sizes checked against the file first.
#include <matio.h>

#include "host/core/NdArray.h"
#include "host/core/Value.h"
#include "host/utils/FileIOInternal.h"

namespace varnel::fileio {

// Elements of a variable, refused when the file is too small to hold them:
// at least one byte each as stored, or 1/1032 of one compressed (deflate's
// largest ratio). matio itself would fill such a variable from nothing.
std::int64_t checkedCount(const Path& path, const matvar_t& v, bool compressedFile);

// The array of a numeric or logical variable read with its data.
NdArray arrayOf(const Path& path, const matvar_t& v, DType type);

// A variable's value: a 1x1 numeric or logical array becomes a number or a bool.
Value toValue(const Path& path, matvar_t* v, int depth);

// checkedCount over a variable's header and those of its fields and cells.
void checkSizes(const Path& path, const matvar_t* v, bool hdf5, int depth);

}  // namespace varnel::fileio
