#pragma once

// The structure walk of v4 .mat files: every variable whole and described
// as scipy reads it, before matio reads any (MatV4Walk.cpp).
#include "host/utils/FileIOInternal.h"

namespace varnel::fileio {

// Refuses a v4 file whose variables do not fill it exactly, one after the
// other: a header or data cut short, bytes after the last variable, a header
// no writer writes (an unknown number format, byte order, matrix type or
// imaginary flag). matio reads a file cut inside its first variable as
// holding none, one cut inside a later one without it, and a variable whose
// imaginary flag is neither 0 nor 1 as complex, misreading every later one.
// Runs before matio opens a file without a v5 or v7.3 header; one whose
// first word is no v4 type is not a MAT file.
void requireWholeV4Variables(const Path& path);

}  // namespace varnel::fileio
