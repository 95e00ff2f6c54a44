// libmatio's side of the .mat readers (see MatioFile.h).
#include "host/utils/MatioFile.h"

#include <cctype>
#include <mutex>
#include <string>

#include "host/utils/MatV4Walk.h"
#include "host/utils/MatV5Walk.h"

namespace varnel::fileio {

thread_local std::string lastMatMessage;

namespace {

// matio passes HDF5's error entries on as several lines, whose "minor" line
// says what was wrong; an error reads as one line.
std::string oneLine(const std::string& message) {
  std::string text = message;
  if (const auto at = message.rfind("minor:"); at != std::string::npos)
    text = message.substr(at + 6, message.find('\n', at) - (at + 6));
  std::string out;
  for (const char c : text) {
    const bool space = std::isspace(static_cast<unsigned char>(c)) != 0;
    const bool printable = static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7f;
    if (!space || (!out.empty() && out.back() != ' ')) out.push_back(space ? ' ' : printable ? c : '?');
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

void matLog(int level, char* message) {
  if (level & (MATIO_LOG_LEVEL_ERROR | MATIO_LOG_LEVEL_CRITICAL)) lastMatMessage = oneLine(message ? message : "");
}

}  // namespace

[[noreturn]] void failMat(const Path& path, const std::string& reason) {
  // matio tells a failed allocation as its own error: the file is not damaged.
  if (lastMatMessage.find("allocate memory") != std::string::npos) fileio::failOutOfMemory(path);
  std::string text = reason;
  if (!lastMatMessage.empty()) text += " (" + lastMatMessage + ")";
  fail(path, text);
}

unsigned matHeaderVersion(const Path& path) {
  fileio::requireFile(path);
  CFile file(std::fopen(path.c_str(), "rb"));
  if (!file) fail(path, "cannot be opened");
  unsigned char header[128];
  if (std::fread(header, 1, sizeof header, file.get()) != sizeof header) return 0;
  const bool swapped = header[126] == 'M' && header[127] == 'I';
  if (!swapped && !(header[126] == 'I' && header[127] == 'M')) return 0;
  return swapped ? (header[124] << 8 | header[125]) : (header[125] << 8 | header[124]);
}

MatFile openMat(const Path& path, std::uint64_t* nestedArrays) {
  static std::once_flag logInstalled;
  std::call_once(logInstalled, [] { Mat_LogInitFunc("varnel", matLog); });
  // matio takes any other file for v4 and allocates the first variable's
  // name as long as its header says (gigabytes for one damaged word) before
  // it looks for the bytes: the v4 walk checks every size first.
  if (const unsigned version = matHeaderVersion(path); version != 0x0100 && version != 0x0200)
    requireWholeV4Variables(path);
  lastMatMessage.clear();
  MatFile mat(Mat_Open(path.c_str(), MAT_ACC_RDONLY));
  if (!mat) failMat(path, "not a MAT file or damaged");
  if (Mat_GetVersion(mat.get()) == MAT_FT_MAT5) {
    // Whole elements, each an array or a compressed one (as scipy reads
    // them): matio skips another as if it were not there.
    walkV5Elements(path, [&](std::FILE*, std::uint32_t type, std::uint64_t, std::uint64_t) {
      if (type != MAT_T_MATRIX && type != MAT_T_COMPRESSED)
        fail(path, "damaged: an element of the file has an unknown type (" + std::to_string(type) + ")");
    });
    const V5Extent extent = requireNestedCompressedHeaders(path);
    if (nestedArrays) *nestedArrays = extent.nestedArrays;
  }
  return mat;
}

MatFile openMatCopy(const Path& path, std::FILE* copy) {
  MatFile mat(Mat_Open(("/proc/self/fd/" + std::to_string(::fileno(copy))).c_str(), MAT_ACC_RDONLY));
  if (!mat) failMat(path, "cannot be read");
  return mat;
}

std::optional<DType> numericType(const matvar_t& v) {
  if (v.isComplex || v.isLogical) return std::nullopt;
  switch (v.class_type) {
    case MAT_C_DOUBLE: return DType::Float64;
    case MAT_C_SINGLE: return DType::Float32;
    case MAT_C_INT8: return DType::Int8;
    case MAT_C_UINT8: return DType::UInt8;
    case MAT_C_INT16: return DType::Int16;
    case MAT_C_UINT16: return DType::UInt16;
    case MAT_C_INT32: return DType::Int32;
    case MAT_C_UINT32: return DType::UInt32;
    case MAT_C_INT64: return DType::Int64;
    case MAT_C_UINT64: return DType::UInt64;
    default: return std::nullopt;
  }
}

Shape shapeOf(const matvar_t& v) {
  Shape shape;
  for (int i = 0; i < v.rank; ++i) shape.push_back(static_cast<std::int64_t>(v.dims[i]));
  return shape;
}
}  // namespace varnel::fileio
