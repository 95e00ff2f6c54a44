#pragma once

#include <cctype>
#include <filesystem>
#include <string>
#include <string_view>

#include "host/core/CurveRecord.h"
#include "host/core/NdArray.h"
#include "host/core/Value.h"

// Helpers the FileIO readers share; not part of the public interface.
namespace varnel::fileio {

using Path = std::filesystem::path;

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

}  // namespace varnel::fileio
