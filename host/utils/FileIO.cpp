/*
 * Reads volumes and curve records from VRN or JSON files, and writes volumes and records back.
 * Failures are reported as FileReadError, or FileNotFound for a missing path, each naming the
 * file. requireFile runs before every read, which goes through guardedRead. Before large data is
 * taken in, requireMemoryFor can compare a declared array size against memoryForArrays: physical
 * memory, lowered by any control-group limit and by the address space left under RLIMIT_AS. A 2-D
 * volume is read as one frame. Writers check their options or the array's shape before handing
 * over to the vrn writer.
 */
#include "host/utils/FileIO.h"

#include <QLoggingCategory>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <type_traits>
#include <utility>

#include "host/core/DTypeVisit.h"
#include "host/core/VrnBlocks.h"
#include "host/core/VrnCodec.h"
#include "host/utils/FileIOInternal.h"

namespace varnel {

namespace fileio {

Q_LOGGING_CATEGORY(lcFileIO, "varnel.utils.FileIO")

void fail(const Path& path, const std::string& reason) { throw FileReadError(path.string() + ": " + reason); }

void requireFile(const Path& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  // not_found is tested before ec because status also sets ec for a missing path; this way a
  // missing file raises FileNotFound and not a generic read error.
  if (status.type() == std::filesystem::file_type::not_found) throw FileNotFound("file not found: " + path.string());
  if (ec) fail(path, ec.message());
  if (status.type() != std::filesystem::file_type::regular) fail(path, "not a regular file");
}

namespace {

// A limit from a file holding one number ("max" or a huge number when none).
std::optional<std::uint64_t> limitIn(const Path& file) {
  std::ifstream in(file);
  unsigned long long value = 0;
  // A text such as "max" fails to parse and gives nullopt. Values of 2^62 and above also give
  // nullopt, since a very large number means there is no real limit.
  if (!(in >> value) || value >= (std::uint64_t{1} << 62)) return std::nullopt;
  return value;
}

// The memory limit of the control group this process runs in (version 2,
// else version 1), as seen from here: through the group's own path, or at
// the mount's root when the group is its own namespace.
std::optional<std::uint64_t> controlGroupLimit() {
  std::ifstream groups("/proc/self/cgroup");
  std::optional<std::uint64_t> least;
  const auto take = [&](const Path& file) {
    if (const auto limit = limitIn(file)) least = std::min(least.value_or(*limit), *limit);
  };
  for (std::string line; std::getline(groups, line);) {
    // Each line has the form "id:controllers:path"; version 2 lines have an empty controller list.
    const auto first = line.find(':'), second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    // relative_path drops the leading "/" so the group path can be appended under the mount.
    const Path group = Path(line.substr(second + 1)).relative_path();
    if (controllers.empty()) {
      take(Path("/sys/fs/cgroup") / group / "memory.max");
      // Both the group's file and the mount root's file are read, and take keeps the smallest
      // limit found.
      take("/sys/fs/cgroup/memory.max");
    } else if (("," + controllers + ",").find(",memory,") != std::string::npos) {
      take(Path("/sys/fs/cgroup/memory") / group / "memory.limit_in_bytes");
      take("/sys/fs/cgroup/memory/memory.limit_in_bytes");
    }
  }
  return least;
}

}  // namespace

std::uint64_t memoryForArrays() {
  const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  std::uint64_t most = static_cast<std::uint64_t>(::sysconf(_SC_PHYS_PAGES)) * page;
  if (const auto group = controlGroupLimit()) most = std::min(most, *group);
  // Address space left under a limit (ulimit -v): what is mapped already counts.
  rlimit space{};
  if (::getrlimit(RLIMIT_AS, &space) == 0 && space.rlim_cur != RLIM_INFINITY) {
    unsigned long long mappedPages = 0;
    if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
      // The first field of statm is the total mapped size, in pages.
      if (std::fscanf(statm, "%llu", &mappedPages) != 1) mappedPages = 0;
      std::fclose(statm);
    }
    const std::uint64_t mapped = mappedPages * page;
    // When the mapping already exceeds the limit, the result is 0.
    most = std::min<std::uint64_t>(most, space.rlim_cur > mapped ? space.rlim_cur - mapped : 0);
  }
  return most;
}

std::string bytesText(std::uint64_t bytes) {
  const char* units[] = {"bytes", "KiB", "MiB", "GiB", "TiB"};
  int unit = 0;
  double value = static_cast<double>(bytes);
  while (value >= 1024 && unit < 4) value /= 1024, ++unit;
  char text[32];
  if (unit == 0 || value == std::floor(value))
    std::snprintf(text, sizeof text, "%.0f %s", value, units[unit]);
  else
    std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
  return text;
}

void requireMemoryFor(const Path& path, const std::string& who, DType type, const Shape& shape) {
  const auto bytes = static_cast<std::uint64_t>(elementCount(shape)) * dtypeSize(type);
  if (const std::uint64_t most = memoryForArrays(); bytes > most)
    fail(path, who + " declares " + dtypeName(type) + " " + shapeText(shape) + ", " + bytesText(bytes) +
                   ", more memory than this process may use (" + bytesText(most) + ")");
}

[[noreturn]] void failOutOfMemory(const Path& path) {
  fail(path, "cannot be read: the memory for its data could not be had (" + bytesText(memoryForArrays()) +
                 " may be used)");
}

NdArray volumeFrom(const Path& path, NdArray array) {
  if (array.dtype() == DType::Bool) fail(path, "the volume holds true/false values, not numbers");
  // (rows, columns) becomes (1, rows, columns).
  if (array.ndim() == 2) return array.reshaped({1, array.dim(0), array.dim(1)});
  if (array.ndim() != 3) fail(path, "expected a 3-D volume, found an array of shape " + shapeText(array.shape()));
  return array;
}

Value scalarOf(NdArray one) {
  return visitDType(one.dtype(), [&](auto v) -> Value {
    using T = decltype(v);
    // Only the first element is read.
    const T value = one.data<T>()[0];
    if constexpr (std::is_same_v<T, bool>)
      return value;
    else if constexpr (std::is_floating_point_v<T>)
      return static_cast<double>(value);
    else if (!std::in_range<std::int64_t>(value))
      return std::move(one);
    else
      return static_cast<std::int64_t>(value);
  });
}

CurveRecordPtr recordFrom(const Path& path, const Value& value) {
  try {
    // Only std::invalid_argument from storedCurveRecord becomes a FileReadError naming the path;
    // other exceptions pass through.
    return std::make_shared<CurveRecord>(storedCurveRecord(value));
  } catch (const std::invalid_argument& e) {
    fail(path, std::string("not a curve record (") + e.what() + ")");
  }
}

namespace {

std::string readWhole(const Path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail(path, "cannot be opened");
  // The whole file is held in memory as text before it is parsed.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) fail(path, "read error");
  return text;
}

Value readVrn(const std::filesystem::path& path) {
  requireFile(path);
  try {
    return guardedRead(path, [&] { return vrn::readFile(path); });
  } catch (const vrn::VrnError& e) {
    // A VrnError is turned into FileReadError so that callers see one error type for read
    // failures.
    throw FileReadError(e.what());  // already names the file
  }
}

}  // namespace

}  // namespace fileio

using fileio::fail;

NdArray FileIO::read_volume_file(const Path& path) {
  const Value value = fileio::readVrn(path);
  if (!value.isArray()) fail(path, std::string("holds a ") + Value::kindName(value.kind()) + ", not a volume");
  return fileio::volumeFrom(path, value.asArray());
}

// All four readers are read_volume_file under other names.
NdArray FileIO::read_foct_file(const Path& path) { return read_volume_file(path); }
NdArray FileIO::read_ioct_file(const Path& path) { return read_volume_file(path); }
NdArray FileIO::read_ssada_file(const Path& path) { return read_volume_file(path); }
NdArray FileIO::read_octa_file(const Path& path) { return read_volume_file(path); }

void FileIO::write_volume_file(const Path& path, const NdArray& volume) {
  // Boolean arrays and arrays that are not 2-D or 3-D are rejected before any file is written.
  if (volume.dtype() == DType::Bool || volume.ndim() < 2 || volume.ndim() > 3)
    throw std::invalid_argument("a volume is a 2-D or 3-D numeric array, not " + dtypeName(volume.dtype()) + " " +
                                shapeText(volume.shape()));
  vrn::writeBlockedFile(path, volume);
}

Value FileIO::read_vrn_file(const Path& path) { return fileio::readVrn(path); }

CurveRecordPtr FileIO::read_curve_vrn_file(const Path& path) { return fileio::recordFrom(path, fileio::readVrn(path)); }

CurveRecordPtr FileIO::read_curve_json_file(const Path& path) {
  fileio::requireFile(path);
  return fileio::guardedRead(path, [&] { return fileio::recordFrom(path, fileio::jsonToValue(path, fileio::readWhole(path))); });
}

void FileIO::write_curve_vrn_file(const Path& path, const CurveRecord& record, const CurveWriteOptions& options) {
  if (options.compression != "gzip")
    throw std::invalid_argument("compression \"" + options.compression + "\" is not offered; use \"gzip\"");
  // Only "gzip" passes the check, and options is not handed to vrn::writeFile.
  vrn::writeFile(path, record.toValue());
}

std::string FileIO::extension(const Path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  // A name made only of leading dots before its last dot has no extension: ".bashrc" and ".." give
  // "", while "a.TXT" gives ".txt".
  if (dot == std::string::npos || name.find_first_not_of('.') > dot) return {};
  std::string ext = name.substr(dot);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

}  // namespace varnel
