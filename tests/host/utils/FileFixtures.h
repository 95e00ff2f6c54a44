#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "host/core/NdArray.h"

// Writers of test fixtures in the formats FileIO reads, through the same
// libraries (matio, GDCM), so the readers meet files made elsewhere.
namespace fixtures {

using Path = std::filesystem::path;

// One .mat variable: an array (row-major here, written column-major), a text,
// or a struct of further variables.
struct MatVar {
  std::string name;
  enum class Kind { Array, Text, Struct, Cell } kind = Kind::Array;
  varnel::NdArray array;
  std::string text;
  std::vector<MatVar> fields;  // of a struct; the items of a cell in row-major order
  varnel::Shape cellShape;

  static MatVar of(std::string name, varnel::NdArray a) { return {std::move(name), Kind::Array, std::move(a), {}, {}, {}}; }
  static MatVar textOf(std::string name, std::string t) { return {std::move(name), Kind::Text, {}, std::move(t), {}, {}}; }
  static MatVar structOf(std::string name, std::vector<MatVar> f) {
    return {std::move(name), Kind::Struct, {}, {}, std::move(f), {}};
  }
  static MatVar cellOf(std::string name, varnel::Shape shape, std::vector<MatVar> items) {
    return {std::move(name), Kind::Cell, {}, {}, std::move(items), std::move(shape)};
  }
};

enum class MatFlavour { V5, V5Compressed, V73 };
void writeMat(const Path& path, const std::vector<MatVar>& variables, MatFlavour flavour = MatFlavour::V5Compressed);

// A v7.3 .mat file holding one numeric variable laid out as MATLAB writes
// it, through HDF5 itself: chunk is the chunk shape in MATLAB's axis order
// (empty: contiguous, uncompressed), with deflate alone (as MATLAB writes),
// with HDF5's shuffle filter before deflate, or with no filter.
enum class ChunkFilters { Deflate, ShuffleDeflate, None };
void writeMat73Chunked(const Path& path, const std::string& name, const varnel::NdArray& array,
                       const varnel::Shape& chunk, ChunkFilters filters = ChunkFilters::Deflate);

// Several such variables in one file; nullPaddedClass stores the class
// attribute null-padded, as h5py writes a bytes value.
struct Mat73Dataset {
  std::string name;
  varnel::NdArray array;
  varnel::Shape chunk;
  ChunkFilters filters = ChunkFilters::Deflate;
  bool nullPaddedClass = false;
};
void writeMat73Datasets(const Path& path, const std::vector<Mat73Dataset>& datasets);

// A v7.3 .mat file whose HDF5 content build makes, given the file (an
// hid_t) open for writing; the MAT header goes in its 512-byte user block.
// latestFormat: in the newest format this HDF5 writes (h5py's libver='latest').
void writeMat73File(const Path& path, const std::function<void(std::int64_t file)>& build, bool latestFormat = false);

// The MATLAB_class attribute of an HDF5 object (an hid_t), fixed-length and
// null-terminated as MATLAB writes it, or null-padded as h5py writes bytes.
void setMatlabClass(std::int64_t object, const std::string& className, bool nullPadded = false);

// A v7.3 file rewritten as tools other than MATLAB write one: every
// MATLAB_class attribute stored as a variable-length string (h5py's Python
// str) or null-padded (h5py's numpy bytes, the structs' field lists too), and the structs' MATLAB_fields
// attributes left out when dropFieldLists.
enum class ClassStrings { AsWritten, VariableLength, NullPadded };
void restyleMat73(const Path& path, ClassStrings classes, bool dropFieldLists = false);

// A v7.3 file whose structs' MATLAB_fields attributes are rewritten as
// numpy's bytes arrays are written: null-padded fixed-length strings, each
// as long as the longest name, or width bytes when that is longer.
void storeFieldListsFixedLength(const Path& path, std::size_t width = 0);

// A monochrome DICOM image of a (frames, rows, columns) uint8 or uint16
// array; rle compresses it (RLE Lossless).
void writeDicomImage(const Path& path, const varnel::NdArray& pixels, bool rle = false);

// A DICOM encapsulated document holding the bytes with that MIME type.
void writeDicomDocument(const Path& path, const std::string& bytes, const std::string& mime = "application/json");

// The bytes of a file; a file written from bytes.
std::string readBytes(const Path& path);
void writeBytes(const Path& path, const std::string& bytes);

}  // namespace fixtures
