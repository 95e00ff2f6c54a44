#pragma once

#include <QLoggingCategory>

#include <array>
#include <cctype>
#include <filesystem>
#include <functional>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "host/core/CurveRecord.h"
#include "host/core/NdArray.h"
#include "host/core/ReadStop.h"
#include "host/core/Value.h"
#include "host/utils/ReaderProcess.h"

// matio's handle of an open file (matio.h).
typedef struct _mat_t mat_t;

// Helpers the FileIO readers share; not part of the public interface.
namespace varnel::fileio {

using Path = std::filesystem::path;

Q_DECLARE_LOGGING_CATEGORY(lcFileIO)

// s with ASCII letters in lower case (extensions and variable names compare case-insensitively).
inline std::string asciiLower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Throws FileReadError "<path>: <reason>".
[[noreturn]] void fail(const Path& path, const std::string& reason);

// FileNotFound when nothing is at path, FileReadError when it is no regular file.
void requireFile(const Path& path);

// Bytes an array may take in this process: the least of the machine's
// memory, the memory limit of its control group and the address space left
// under its limit (ulimit -v).
std::uint64_t memoryForArrays();

// "64 GiB", "1.5 MiB", "300 bytes".
std::string bytesText(std::uint64_t bytes);

// Refuses, naming path, an array of that type and shape that does not fit
// in memoryForArrays(); who declares it: "it", "variable \"vol\"".
void requireMemoryFor(const Path& path, const std::string& who, DType type, const Shape& shape);

// An allocation that failed during a read of path, as a FileReadError.
[[noreturn]] void failOutOfMemory(const Path& path);

// read(), as every reader of FileIO ends: an allocation failure in it a
// FileReadError naming path; a stop of the calling thread requested before
// it ended a ReadCancelled, however near its end the request came, so that
// a read asked to stop never gives a value.
template <class Read>
auto guardedRead(const Path& path, Read&& read) -> decltype(read()) {
  const ReadStop stop = ReadStop::current();
  try {
    auto value = read();
    if (stop.requested()) stop.throwIfRequested(path);
    return value;
  } catch (const std::bad_alloc&) {
    failOutOfMemory(path);
  }
}

// A volume as the readers give it: a numeric array of 3 axes (2 axes become one frame).
NdArray volumeFrom(const Path& path, NdArray array);

// The one element of a numeric or logical array, as the tree roads give a
// 1x1 array: a bool, a double of a float, an int64 of an integer, exactly.
// A uint64 beyond int64's range stays the array: a number of the tree
// cannot hold it, and a double would round it.
Value scalarOf(NdArray one);

// The record of a value holding it at its root or under "curve".
CurveRecordPtr recordFrom(const Path& path, const Value& value);

// The value of a JSON document (FileIOJson.cpp): objects become dictionaries
// (keys in byte order), rectangular nested lists of numbers and nulls
// float64 arrays (null = NaN), other lists lists; Python's NaN, Infinity and
// -Infinity are numbers. Throws FileReadError naming path for malformed JSON.
Value jsonToValue(const Path& path, std::string_view json);

// dst (columns x rows) = transpose of src (rows x columns), of elements of
// elementSize bytes, rows strided by srcStride and dstStride elements.
void transpose(std::size_t elementSize, const std::byte* src, std::byte* dst, std::int64_t rows, std::int64_t columns,
               std::int64_t srcStride, std::int64_t dstStride);

// Reads planes [k0, k1) (the last axis) of a 3-D variable's column-major
// data into a buffer.
using SlabReader = std::function<void(std::int64_t k0, std::int64_t k1, std::byte* buffer)>;
// Builds a volume of that (MATLAB) shape from slabs that are whole multiples
// of planesPerChunk.
using VolumeReader = std::function<NdArray(const Shape& shape, std::int64_t planesPerChunk, const SlabReader& read)>;

// HDF5 prints no error stacks: a failure is told in one line by the reader.
void quietHdf5();

// Where the chunks of a v7.3 variable lie in its file, when they are deflated
// or plain, as MATLAB and matio write them; a contiguous variable is one
// plain chunk the size of the array. The reader process hands this
// back instead of the array: the host reads and inflates the chunks itself,
// on every core and with every checksum checked, so HDF5 (which a damaged
// file can crash) decodes only the file's index, and no array crosses
// between the processes.
struct ChunkTable {
  DType type = DType::UInt8;
  Shape shape;  // of the array read
  std::array<std::int64_t, 3> dims{}, chunk{};  // HDF5's axes; a 2-D dataset's first is 1
  bool deflate = false;
  // int64 (chunks, 3): offset in the file, bytes stored, filter mask; the
  // chunks along HDF5's first axis in turn, for each chunk of the other two.
  NdArray entries;

  Value toValue() const;
  // Throws FileReadError naming path when the table does not fit together.
  static ChunkTable fromValue(const Path& path, const Value& value);
};

// The array of a table, read from path; a table that does not fit together,
// a chunk outside the file or one that fails its checksum is a FileReadError
// naming path.
NdArray readChunkTable(const Path& path, const ChunkTable& table);

// A 2-D or 3-D numeric v7.3 variable of that element type and shape read
// straight through HDF5, checked against its class and its extent: the
// array, or the table of its chunks; an empty array when the dataset is not
// a plain one of that shape (matio then reads it).
using Hdf5Volume = std::variant<NdArray, ChunkTable>;
Hdf5Volume readHdf5Volume(const Path& path, const std::string& name, DType type, const Shape& shape,
                          const VolumeReader& readInSlabs);

// What a v7.3 dataset holds, as its MATLAB_class (in any padding) and its
// stored type say: the element type of a numeric array, or of a logical
// one, with its MATLAB shape.
struct Hdf5Dataset {
  std::optional<DType> type;  // numeric, not complex, not empty
  bool logical = false;       // stored as uint8
  std::optional<DType> text;  // a char array: its code units, stored as this type
  bool hdf5Text = false;      // one HDF5 string (as h5py writes a str), of class char or none
  bool cell = false;          // references to its items
  // Marked empty (MATLAB_empty), of this numeric or logical class (or of
  // none): its data is its shape.
  std::optional<DType> empty;
  // Marked empty, of class char or cell: an empty text or cell, as the v5
  // road reads them.
  bool emptyText = false, emptyCell = false;
  Shape shape;
};

// The variables of a v7.3 file in matio's order (by name), each described
// when it is a dataset. A class that cannot be read, is unknown or does not
// fit the type stored is a FileReadError naming path and the variable.
struct Hdf5Variable {
  std::string name;
  std::optional<Hdf5Dataset> dataset;
  bool isStruct = false;  // a group of class struct, or of none
};
std::vector<Hdf5Variable> hdf5Variables(const Path& path);

// The variables of a v7.3 file, checked against the file itself as the
// volume road reads a variable: every numeric or logical array read chunk
// by chunk with every check (readerFor gives the slab reader for an element
// type), structs and cells of them built here; matio (mat, open on the
// file) reads only what is not read here (complex and sparse arrays,
// objects), each struct it reads holding all its members. Throws
// FileReadError naming path.
Dict readCheckedHdf5Tree(const Path& path, const std::function<VolumeReader(DType)>& readerFor, mat_t* mat);

// What HDF5 meets in a file that makes it fail for a format newer than it
// reads: "written by a newer HDF5 (layout version 5); not readable here".
// Nothing when the file holds no superblock or object header of a newer
// version (it is then damaged, or no HDF5 file).
std::optional<std::string> newerHdf5Format(const Path& path);

// The array of a volume reader's answer ("array", or "chunks" read here).
NdArray volumeOfAnswer(const Path& path, const Dict& answer);

// The readers the reader process (varnel-reader) offers the host.
std::map<std::string, IsolatedReader> isolatedReaders();

}  // namespace varnel::fileio
