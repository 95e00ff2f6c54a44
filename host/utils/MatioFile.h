#pragma once

// libmatio's side of the .mat readers: opening a file, its handles, the last
// error matio logged, and what a variable's header says.
#include <matio.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "host/utils/FileIOInternal.h"

namespace varnel::fileio {

// Deeper nesting is refused: each level takes some hundreds of bytes of
// stack in matio and here, so that 512 levels fit well within the 2 MiB a
// thread may be given; real files nest a few levels.
constexpr int kMaxMatDepth = 512;
const std::string kTooDeep = "holds structs or cells nested deeper than " + std::to_string(kMaxMatDepth) +
                             " levels, more than this reader reads";

// matio reports problems through a log function; keep the last one so the
// error a caller sees says what matio found.
extern thread_local std::string lastMatMessage;

struct MatCloser {
  void operator()(mat_t* m) const { Mat_Close(m); }
};
struct VarFreer {
  void operator()(matvar_t* v) const { Mat_VarFree(v); }
};
using MatFile = std::unique_ptr<mat_t, MatCloser>;
using MatVar = std::unique_ptr<matvar_t, VarFreer>;
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using CFile = std::unique_ptr<std::FILE, FileCloser>;

// Throws FileReadError "<path>: <reason> (<what matio logged>)"; an
// allocation matio failed is told as one.
[[noreturn]] void failMat(const Path& path, const std::string& reason);

// The version word of a .mat file's 128-byte header (0x0200 for v7.3,
// 0x0100 for v5), as matio reads it; 0 for a file without one (v4).
unsigned matHeaderVersion(const Path& path);

// The file at path opened with matio; a v5 file's elements and the parts of
// its variables are checked first (MatV5Walk.h), a v4 file's variables too
// (MatV4Walk.h).
// nestedArrays: set to how many arrays a v5 file's structs and cells hold.
MatFile openMat(const Path& path, std::uint64_t* nestedArrays = nullptr);

// A copy of path's file that path's walk has vouched for (MatV5Walk.h),
// opened with matio.
MatFile openMatCopy(const Path& path, std::FILE* copy);

// The element type of a real, non-logical numeric variable.
std::optional<DType> numericType(const matvar_t& v);

// A variable's dimensions, as matio gives them (column-major).
Shape shapeOf(const matvar_t& v);

}  // namespace varnel::fileio
