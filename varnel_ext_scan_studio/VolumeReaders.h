#pragma once

#include <filesystem>
#include <span>
#include <string>

#include "host/core/CurveRecord.h"
#include "host/core/NdArray.h"

// The built-in readers by file extension, one table per role: the window's
// roads and the command-line tool both read through them, so that a format
// added here is read by both.
namespace scan_studio::readers {

using Path = std::filesystem::path;

enum class VolumeRole { OCT, OCTA };

// An extension (lower case, dot included) and its reader; a null reader marks
// an extension the file dialogs offer that gives no data (".img").
struct VolumeType {
  const char* extension;
  varnel::NdArray (*read)(const Path&);
};
struct CurveType {
  const char* extension;
  varnel::CurveRecordPtr (*read)(const Path&);
};

std::span<const VolumeType> volumeTypes(VolumeRole role);
std::span<const CurveType> curveTypes();

// A volume of either role: the OCT reader of the file's extension (as
// FileIO::extension gives it), else the OCTA one. Throws std::runtime_error
// naming the readable extensions for a file of no such extension.
varnel::NdArray readAnyVolume(const Path& path);

}  // namespace scan_studio::readers
