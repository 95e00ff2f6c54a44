#pragma once

#include <QLoggingCategory>

#include <cctype>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "host/core/CurveRecord.h"
#include "host/core/NdArray.h"
#include "host/core/Value.h"
#include "host/utils/ReaderProcess.h"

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

// A volume as the readers give it: a numeric array of 3 axes (2 axes become one frame).
NdArray volumeFrom(const Path& path, NdArray array);

// The record of a value holding it at its root or under "curve".
CurveRecordPtr recordFrom(const Path& path, const Value& value);

// The value of a JSON document: objects become dictionaries, rectangular
// nested lists of numbers and nulls float64 arrays (null = NaN), other lists
// lists. Throws FileReadError naming path for malformed JSON.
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

// A 2-D or 3-D numeric v7.3 variable of that element type and shape read
// straight through HDF5, checked against its class and its extent; empty
// when the dataset is not a plain one of that shape (matio then reads it).
NdArray readHdf5Volume(const Path& path, const std::string& name, DType type, const Shape& shape,
                       const VolumeReader& readInSlabs);

// The readers the reader process (varnel-reader) offers the host.
std::map<std::string, IsolatedReader> isolatedReaders();

}  // namespace varnel::fileio
