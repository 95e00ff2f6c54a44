/*
 * Maps file extensions to reader functions in fixed tables: one of volume readers per role and one
 * of curve readers. readAnyVolume searches the OCT table before the OCTA table and calls the first
 * matching reader.
 */
#include "varnel_ext_scan_studio/VolumeReaders.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "host/utils/FileIO.h"

namespace scan_studio::readers {

using varnel::FileIO;

namespace {

// DICOM volumes are read as 8-bit in both roles.
varnel::NdArray readDicomVolume(const Path& p) { return FileIO::read_dicom_file(p, {.as_uint8 = true}); }
varnel::NdArray readMatOct(const Path& p) { return FileIO::read_mat_oct_file(p); }
varnel::NdArray readMatOcta(const Path& p) { return FileIO::read_mat_octa_file(p); }

// ".dcm" has the same reader in both tables, but ".mat" does not: readAnyVolume reaches readMatOct
// first.
constexpr VolumeType kOctTypes[] = {
    {".foct", FileIO::read_foct_file}, {".oct", FileIO::read_foct_file}, {".dcm", readDicomVolume},
    {".ioct", FileIO::read_ioct_file}, {".img", nullptr},                {".mat", readMatOct},
};
constexpr VolumeType kOctaTypes[] = {
    {".ssada", FileIO::read_ssada_file}, {".dcm", readDicomVolume}, {".octa", FileIO::read_octa_file},
    {".img", nullptr},                   {".mat", readMatOcta},     {".vrn", nullptr},
};
const CurveType kCurveTypes[] = {
    {".json", FileIO::read_curve_json_file},
    {".dcm", FileIO::read_curve_dicom_file},
    {".mat", FileIO::read_curve_mat_file},
    {".vrn", FileIO::read_curve_vrn_file},
};

}  // namespace

// Any role but OCTA gets the OCT table.
std::span<const VolumeType> volumeTypes(VolumeRole role) {
  if (role == VolumeRole::OCTA) return kOctaTypes;
  return kOctTypes;
}

std::span<const CurveType> curveTypes() { return kCurveTypes; }

varnel::NdArray readAnyVolume(const Path& path) {
  const std::string extension = FileIO::extension(path);
  std::vector<std::string> readable;
  for (const VolumeRole role : {VolumeRole::OCT, VolumeRole::OCTA})
    for (const VolumeType& type : volumeTypes(role)) {
      // Extensions with a null reader, such as ".img" and ".vrn", are neither read nor listed.
      if (!type.read) continue;
      if (extension == type.extension) return type.read(path);
      // Keeps first-seen order and drops repeats such as ".dcm".
      if (std::find(readable.begin(), readable.end(), type.extension) == readable.end()) readable.emplace_back(type.extension);
    }
  std::string list;
  // Joins the extensions with ", ".
  for (const std::string& type : readable) list += (list.empty() ? "" : ", ") + type;
  throw std::runtime_error(path.string() + ": unsupported file type " +
                           (extension.empty() ? std::string("(no extension)") : extension) + "; readable: " + list);
}

}  // namespace scan_studio::readers
