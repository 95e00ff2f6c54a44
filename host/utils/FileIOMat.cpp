// The .mat readers of FileIO: which variable a volume reader takes, the
// reading through matio (v4 and v5 files) or the reader process (v7.3), and
// the public entry points. matio's side is in MatioFile.h, the v5 structure
// walk in MatV5Walk.h, values and texts in MatValues.h and MatText.h, the
// column-major turn in MatColumnMajor.h; v7.3 files through HDF5 in the
// Mat73*.h files and FileIOMat73.cpp.
#include <matio.h>

#include <QLoggingCategory>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "host/utils/DataProcessing.h"
#include "host/utils/FileIO.h"
#include "host/utils/FileIOInternal.h"
#include "host/utils/MatColumnMajor.h"
#include "host/utils/MatText.h"
#include "host/utils/MatV5Walk.h"
#include "host/utils/MatValues.h"
#include "host/utils/MatioFile.h"
#include "host/utils/ReaderProcess.h"

namespace varnel {

namespace {

using fileio::fail;
using Path = std::filesystem::path;

using fileio::arrayOf;
using fileio::CFile;
using fileio::checkedCount;
using fileio::checkSizes;
using fileio::compressedDataOf;
using fileio::described;
using fileio::ElementInflater;
using fileio::failMat;
using fileio::lastMatMessage;
using fileio::MatFile;
using fileio::MatVar;
using fileio::numericType;
using fileio::openMat;
using fileio::readInSlabs;
using fileio::requireIntactCompressedElements;
using fileio::shapeOf;
using fileio::SlabReader;
using fileio::streamEndsWithItsArray;
using fileio::toValue;

// An image has two dimensions longer than 1, a volume three.
bool isImageOrVolume(const Shape& shape) {
  return (shape.size() == 2 || shape.size() == 3) &&
         std::count_if(shape.begin(), shape.end(), [](std::int64_t d) { return d > 1; }) >= 2;
}

// A variable of no name (MATLAB stores a function's workspace so) is read
// and listed under the name scipy lists it by; matio cannot find it by a
// name, so it is never a volume to choose.
constexpr char kNameless[] = "__function_workspace__";

// A variable as its header describes it, its data unread.
struct VariableHeader {
  std::string name;
  bool isStruct = false;
  bool numeric = false;  // real, not logical
  Shape shape;
  bool nameless = false;  // listed as kNameless
};

// The variables of a v4 or v5 file, in file order. A v5 file's come from
// its walked structure (a cell of millions of items costs what a number
// does; matio would read every item's header), a v4 file's from matio.
std::vector<VariableHeader> headersOf(const Path& path, mat_t* mat) {
  std::vector<VariableHeader> headers;
  if (Mat_GetVersion(mat) == MAT_FT_MAT5) {
    for (fileio::V5Variable& v : fileio::v5VariablesOf(path)) {
      const bool numeric = !v.complex && !v.logical && v.cls >= MAT_C_DOUBLE && v.cls <= MAT_C_UINT64;
      const bool nameless = v.name.empty();
      headers.push_back({nameless ? kNameless : std::move(v.name), v.cls == MAT_C_STRUCT, numeric, std::move(v.shape), nameless});
    }
    return headers;
  }
  Mat_Rewind(mat);
  while (MatVar info{Mat_VarReadNextInfo(mat)}) {
    ReadStop::check(path);
    const bool nameless = !info->name || !*info->name;
    headers.push_back({nameless ? kNameless : info->name, info->class_type == MAT_C_STRUCT, numericType(*info).has_value(),
                       shapeOf(*info), nameless});
  }
  // matio ends the walk quietly at a damaged variable, after logging it.
  if (!lastMatMessage.empty()) failMat(path, "damaged");
  return headers;
}

struct Candidate {
  std::string name;
  std::size_t rank;
};

// Which of a file's numeric images and volumes a volume reader takes (see
// FileIO.h); none when there is none.
const Candidate* preferredVolume(const std::vector<Candidate>& numeric, bool octa) {
  auto pick = [&](auto&& accept) -> const Candidate* {
    for (const auto& c : numeric)
      if (accept(c)) return &c;
    return nullptr;
  };
  const auto isOcta = [](const Candidate& c) { return fileio::asciiLower(c.name).find("octa") != std::string::npos; };
  const Candidate* c = pick([&](const Candidate& c) { return c.rank == 3 && isOcta(c) == octa; });
  if (!c) c = pick([](const Candidate& c) { return c.rank == 3; });
  if (!c) c = pick([](const Candidate&) { return true; });
  return c;
}

constexpr const char* kNoVolume =
    "holds no numeric image or volume (a variable of 2 or 3 dimensions, 2 of them longer than 1)";

// Which variable a volume reader takes (see FileIO.h).
// candidates: how many variables were images or volumes to choose from.
std::string chooseVolume(const Path& path, mat_t* mat, const std::string& named, bool octa, std::int64_t& candidates) {
  std::vector<Candidate> numeric;
  for (const VariableHeader& v : headersOf(path, mat)) {
    if (v.nameless) continue;
    const bool candidate = v.numeric && isImageOrVolume(v.shape);
    if (!named.empty() && named == v.name) {
      if (!candidate)
        fail(path, described("variable", named) + " " + shapeText(v.shape) + " is not a numeric image or volume");
      return named;
    }
    if (candidate) numeric.push_back({v.name, v.shape.size()});
  }
  if (!named.empty()) fail(path, "no " + described("variable", named));
  const Candidate* c = preferredVolume(numeric, octa);
  if (!c) fail(path, kNoVolume);
  candidates = static_cast<std::int64_t>(numeric.size());
  return c->name;
}

// The same choice among a v7.3 file's variables, by their classes as HDF5
// stores them (matio misreads a null-padded class, as h5py writes it); a
// variable whose class is damaged has refused the file already, so the
// choice never falls through to another variable.
const fileio::Hdf5Variable& chooseHdf5Volume(const Path& path, const std::vector<fileio::Hdf5Variable>& variables,
                                             const std::string& named, bool octa, std::int64_t& candidates) {
  const auto candidate = [](const fileio::Hdf5Variable& v) {
    return v.dataset && v.dataset->type && isImageOrVolume(v.dataset->shape);
  };
  std::vector<Candidate> numeric;
  for (const fileio::Hdf5Variable& v : variables) {
    if (!named.empty() && named == v.name) {
      if (!candidate(v))
        fail(path, described("variable", named) + " " + (v.dataset ? shapeText(v.dataset->shape) + " " : std::string()) +
                       "is not a numeric image or volume");
      return v;
    }
    if (candidate(v)) numeric.push_back({v.name, v.dataset->shape.size()});
  }
  if (!named.empty()) fail(path, "no " + described("variable", named));
  const Candidate* c = preferredVolume(numeric, octa);
  if (!c) fail(path, kNoVolume);
  candidates = static_cast<std::int64_t>(numeric.size());
  return *std::find_if(variables.begin(), variables.end(), [&](const auto& v) { return v.name == c->name; });
}

// The slab reader of a 3-D numeric variable: our own inflation for
// compressed v5 data (matio would inflate from the start for every slab),
// matio's hyperslab reads otherwise.
NdArray read3d(const Path& path, mat_t* mat, matvar_t& info, DType type) {
  const Shape shape = shapeOf(info);
  const std::string name = info.name;
  const std::size_t planeBytes = static_cast<std::size_t>(shape[0] * shape[1]) * dtypeSize(type);
  if (Mat_GetVersion(mat) == MAT_FT_MAT5 && info.compression == MAT_COMPRESSION_ZLIB) {
    CFile file(std::fopen(path.c_str(), "rb"));
    if (!file) fail(path, "cannot be opened");
    std::uint64_t arrayBytes = 0;
    std::unique_ptr<ElementInflater> data = compressedDataOf(path, file.get(), info, arrayBytes);
    if (!data) return {};
    NdArray volume = readInSlabs(type, shape, [&](std::int64_t k0, std::int64_t k1, std::byte* buffer) {
      ReadStop::check(path);
      if (!data->read(buffer, static_cast<std::size_t>(k1 - k0) * planeBytes)) {
        if (auto problem = data->finish(); problem && problem->starts_with("damaged")) fail(path, *problem);
        fail(path, described("variable", name) + " holds less data than its shape " + shapeText(shape));
      }
    });
    if (const auto problem = data->finish()) fail(path, *problem);
    if (const auto problem = streamEndsWithItsArray(*data, arrayBytes)) fail(path, *problem);
    return volume;
  }
  if (std::any_of(shape.begin(), shape.end(), [](std::int64_t d) { return d > std::numeric_limits<int>::max(); }))
    return {};
  return readInSlabs(type, shape, [&](std::int64_t k0, std::int64_t k1, std::byte* buffer) {
    ReadStop::check(path);
    int start[3] = {0, 0, static_cast<int>(k0)}, stride[3] = {1, 1, 1};
    int edge[3] = {static_cast<int>(shape[0]), static_cast<int>(shape[1]), static_cast<int>(k1 - k0)};
    if (Mat_VarReadData(mat, &info, buffer, start, stride, edge) != 0)
      failMat(path, described("variable", name) + " cannot be read");
  });
}

// The dimensions of a variable as a log shows them: "650 × 512".
std::string dimsText(const Shape& shape) {
  std::string text;
  for (const std::int64_t d : shape) text += (text.empty() ? "" : " × ") + std::to_string(d);
  return text;
}

// The variable's array (of a v4 or v5 file).
NdArray readVariable(const Path& path, mat_t* mat, const std::string& name) {
  MatVar info{Mat_VarReadInfo(mat, name.c_str())};
  if (!info) failMat(path, described("variable", name) + " cannot be read");
  checkedCount(path, *info, false);  // before anything is allocated for it
  const auto type = numericType(*info);
  if (!type) fail(path, described("variable", name) + " is not numeric");
  if (info->rank == 3) {
    if (NdArray volume = read3d(path, mat, *info, *type); volume.ndim() == 3) return volume;
  }
  if (Mat_GetVersion(mat) == MAT_FT_MAT5 && info->compression == MAT_COMPRESSION_ZLIB)
    requireIntactCompressedElements(path);
  MatVar v{Mat_VarRead(mat, name.c_str())};
  if (!v) failMat(path, described("variable", name) + " cannot be read");
  return arrayOf(path, *v, *type);
}

// Slabs of a v7.3 variable go to readInSlabs.
fileio::VolumeReader slabReaderOf(DType type) {
  return [type](const Shape& shape, std::int64_t planes, const SlabReader& read) {
    return readInSlabs(type, shape, read, planes);
  };
}

// A v7.3 variable straight through HDF5: its array, or the table of its
// chunks for the host to read. Every check is HDF5-side; what cannot be
// checked is not read.
fileio::Hdf5Volume readHdf5Variable(const Path& path, const fileio::Hdf5Variable& v) {
  const DType type = *v.dataset->type;
  fileio::Hdf5Volume stored = fileio::readHdf5Volume(path, v.name, type, v.dataset->shape, slabReaderOf(type));
  if (const auto* array = std::get_if<NdArray>(&stored); array && array->shape() != v.dataset->shape)
    fail(path, described("variable", v.name) + " cannot be read");
  return stored;
}

// matio reads a variable whole, some microseconds an item of its structs
// and cells (tens on a slow machine), with no look at the stop in between:
// it reads no more items than this in the host, well within the second a
// stop must be heard in. Beyond it the roads that need matio run in the
// reader process, which a stop kills (readIsolatedIfNeeded), and the
// volume road reads its variable from a copy holding it alone, as matio
// finds a variable by reading each one before it.
constexpr std::uint64_t kMostNestedArraysForMatio = 10000;

// The chosen variable as the volume readers give it: {"variable": name,
// "array": volume}, or {"variable": name, "chunks": table} for a v7.3
// variable whose chunks the host reads itself; "fromCopy" tells whether it
// was read from a copy holding it alone.

Value readMatVolume(const Path& path, const std::string& named, bool octa) {
  std::uint64_t nestedArrays = 0;
  MatFile mat = openMat(path, &nestedArrays);
  std::int64_t candidates = 1;
  std::string name;
  fileio::Hdf5Volume stored;
  bool fromCopy = false;
  if (Mat_GetVersion(mat.get()) == MAT_FT_MAT73) {
    const std::vector<fileio::Hdf5Variable> variables = fileio::hdf5Variables(path);
    const fileio::Hdf5Variable& chosen = chooseHdf5Volume(path, variables, named, octa, candidates);
    name = chosen.name;
    stored = readHdf5Variable(path, chosen);
  } else {
    name = chooseVolume(path, mat.get(), named, octa, candidates);
    MatFile alone;
    if (nestedArrays > kMostNestedArraysForMatio)
      if (const CFile copy = fileio::copyHoldingOnly(path, name)) alone = fileio::openMatCopy(path, copy.get());
    stored = readVariable(path, alone ? alone.get() : mat.get(), name);
    fromCopy = alone != nullptr;
  }
  Dict result;
  result.set("variable", name);
  result.set("candidates", candidates);
  result.set("fromCopy", fromCopy);
  if (auto* table = std::get_if<fileio::ChunkTable>(&stored)) {
    if (table->shape.size() == 2) table->shape = {1, table->shape[0], table->shape[1]};  // one frame
    result.set("chunks", table->toValue());
    return result;
  }
  NdArray array = std::move(std::get<NdArray>(stored));
  if (array.ndim() == 2) array = array.reshaped({1, array.dim(0), array.dim(1)});  // one frame
  result.set("array", std::move(array));
  return result;
}

// Every variable as matio reads it.
Dict readVariablesWithMatio(const Path& path, mat_t* mat) {
  // Sizes first, from the headers alone: matio allocates what a variable
  // declares before it finds the data missing. A v5 file's walk has matched
  // every array's data with its dimensions already.
  const bool hdf5 = Mat_GetVersion(mat) == MAT_FT_MAT73;
  if (Mat_GetVersion(mat) != MAT_FT_MAT5)
    while (MatVar info{Mat_VarReadNextInfo(mat)}) checkSizes(path, info.get(), hdf5, 0);
  if (Mat_GetVersion(mat) == MAT_FT_MAT5) requireIntactCompressedElements(path);
  Mat_Rewind(mat);
  DictBuilder variables;
  std::optional<std::vector<std::u32string>> utf32;  // walked for only when a text needs it
  std::size_t nextUtf32 = 0;
  const auto nextUtf32Text = [&] {
    if (!utf32) utf32 = fileio::utf32TextsOf(path);
    if (nextUtf32 == utf32->size()) fail(path, "damaged: its texts cannot be read");
    return (*utf32)[nextUtf32++];
  };
  while (MatVar v{Mat_VarReadNext(mat)}) {
    fileio::fillUtf32Texts(path, v.get(), nextUtf32Text);
    variables.set(v->name && *v->name ? v->name : kNameless, toValue(path, v.get(), 0));
  }
  // matio ends the walk quietly at a damaged variable, after logging it.
  if (!lastMatMessage.empty()) failMat(path, "damaged");
  return variables.take();
}

// What the headers of a .mat file's variables say, their data left unread:
// name -> {"struct": bool, "image": bool}, in file order.
Value readMatInfo(const Path& path) {
  MatFile mat = openMat(path);
  DictBuilder variables;
  const auto list = [&](std::string name, bool isStruct, bool image) {
    Dict entry;
    entry.set("struct", isStruct);
    entry.set("image", image);
    variables.set(std::move(name), std::move(entry));
  };
  if (Mat_GetVersion(mat.get()) == MAT_FT_MAT73) {
    // From the file's own classes, as the volume road chooses (matio
    // misreads classes other tools write, and stops at a damaged variable).
    // The variables alone: the items of a struct or cell (which may number
    // hundreds of thousands) are looked at by the roads that read them.
    for (const fileio::Hdf5Variable& v : fileio::hdf5Variables(path))
      list(v.name, v.isStruct, v.dataset && v.dataset->type && isImageOrVolume(v.dataset->shape));
  } else {
    // Damaged deflate data inflates to other names as readily as to other
    // values: the names are shown only from streams whose checksums hold,
    // as the data roads read them.
    if (Mat_GetVersion(mat.get()) == MAT_FT_MAT5) requireIntactCompressedElements(path);
    for (VariableHeader& v : headersOf(path, mat.get()))
      list(std::move(v.name), v.isStruct, v.numeric && isImageOrVolume(v.shape));
  }
  return variables.take();
}

Value readMatTree(const Path& path) {
  std::uint64_t nestedArrays = 0;
  MatFile mat = openMat(path, &nestedArrays);
  if (Mat_GetVersion(mat.get()) == MAT_FT_MAT5 && nestedArrays > kMostNestedArraysForMatio) {
    // matio reads the items of a compressed cell at a fraction of the pace
    // it reads them stored plainly: it reads a copy holding them so.
    if (const CFile copy = fileio::inflatedCopyOf(path)) return readVariablesWithMatio(path, fileio::openMatCopy(path, copy.get()).get());
  }
  if (Mat_GetVersion(mat.get()) != MAT_FT_MAT73) return readVariablesWithMatio(path, mat.get());
  // HDF5 under matio gives a chunk its index cannot find as zeros: the
  // arrays are read, checked, as the volume road reads them, before matio
  // reads the rest.
  return fileio::readCheckedHdf5Tree(path, slabReaderOf, mat.get());
}

// matio inflates a variable at some hundreds of MB a second (a hundred on
// a slow machine), looking at no stop: the tree road has it read no larger
// variable in the host. The volume road reads a 3-D variable in slabs
// itself, looking at the stop between them.
constexpr std::uint64_t kMostBytesForMatio = 64 << 20;

// What a road has matio read of a v5 file.
enum class MatioReads {
  Headers,     // nothing: the walk's headers give the variable list
  Variable,    // the variables before the volume (from the file, or a copy holding it alone), then it
  Everything,  // every variable whole: the tree, and the record from it
};

// Whether matio would read for long, with no look at the stop, what a road
// has it read of a v5 file of that extent.
bool matioReadsForLong(const fileio::V5Extent& extent, MatioReads reads) {
  if (reads == MatioReads::Headers) return false;
  return extent.nestedArrays > kMostNestedArraysForMatio ||
         (reads == MatioReads::Everything && extent.largestVariableBytes > kMostBytesForMatio);
}

// A v7.3 file is HDF5, decoded by a library that crashes on some damaged
// files: those are read in the reader process, and so are v5 files that
// matio would read for long.
Value readIsolatedIfNeeded(const Path& path, const char* reader, const std::string& argument,
                           const std::function<Value()>& readHere, MatioReads reads) {
  ReaderProcessOptions options;
  const unsigned version = fileio::matHeaderVersion(path);
  if (version == 0x0200)
    options.decoder = "the HDF5 reader";
  else if (version == 0x0100 && matioReadsForLong(fileio::requireNestedCompressedHeaders(path), reads))
    // matio does not hang on a walked file: a Cancel, not a time limit,
    // ends a long read of millions of items.
    options.decoder = "the MAT reader", options.timeLimit = std::chrono::hours(1);
  else
    return readHere();
  return ReaderProcess::read(reader, path, argument, options);
}

NdArray volumeOf(const Path& path, const std::string& named, bool octa, MatVolumeChoice* choice = nullptr) {
  MatVolumeChoice chosen;
  const NdArray array = fileio::guardedRead(path, [&] {
    const Value result = readIsolatedIfNeeded(path, octa ? "mat-octa" : "mat-oct", named,
                                              [&] { return readMatVolume(path, named, octa); }, MatioReads::Variable);
    chosen = {result.asDict().at("variable").asText(), result.asDict().at("candidates").asInt()};
    return fileio::volumeOfAnswer(path, result.asDict());
  });
  // Told once the read is done: a stopped one read nothing.
  if (named.empty()) {
    qCInfo(fileio::lcFileIO, "%s: read variable '%s' (%s) as %lld frame%s", path.c_str(), chosen.variable.c_str(),
           dimsText(array.dim(0) == 1 ? Shape{array.dim(1), array.dim(2)} : array.shape()).c_str(),
           static_cast<long long>(array.dim(0)), array.dim(0) == 1 ? "" : "s");
  }
  if (choice) *choice = std::move(chosen);
  return array;
}

}  // namespace

namespace fileio {

NdArray volumeOfAnswer(const Path& path, const Dict& answer) {
  if (const Value* chunks = answer.find("chunks")) return readChunkTable(path, ChunkTable::fromValue(path, *chunks));
  return answer.at("array").asArray();
}

namespace {

// read(), an allocation failure in it told as a read error naming the file,
// as in the host; a v7.3 file HDF5 fails on for being of a format newer than
// it reads is told so, not as damage.
Value readChecked(const Path& path, const std::function<Value()>& read) {
  try {
    return guardedRead(path, read);
  } catch (const FileReadError&) {
    if (fileio::matHeaderVersion(path) == 0x0200)
      if (const std::optional<std::string> newer = newerHdf5Format(path)) fail(path, *newer);
    throw;
  }
}

}  // namespace

std::map<std::string, IsolatedReader> isolatedReaders() {
  quietHdf5();
  return {
      {"mat-oct", [](const Path& p, const std::string& named) { return readChecked(p, [&] { return readMatVolume(p, named, false); }); }},
      {"mat-octa", [](const Path& p, const std::string& named) { return readChecked(p, [&] { return readMatVolume(p, named, true); }); }},
      {"mat", [](const Path& p, const std::string&) { return readChecked(p, [&] { return readMatTree(p); }); }},
      {"mat-info", [](const Path& p, const std::string&) { return readChecked(p, [&] { return readMatInfo(p); }); }},
  };
}

}  // namespace fileio

NdArray FileIO::read_mat_oct_file(const Path& path, const std::string& variable) {
  return volumeOf(path, variable, false);
}

NdArray FileIO::read_mat_octa_file(const Path& path, const std::string& variable) {
  return volumeOf(path, variable, true);
}

NdArray FileIO::read_mat_oct_file(const Path& path, MatVolumeChoice& choice) {
  return volumeOf(path, {}, false, &choice);
}

NdArray FileIO::read_mat_octa_file(const Path& path, MatVolumeChoice& choice) {
  return volumeOf(path, {}, true, &choice);
}

Value FileIO::read_mat_file(const Path& path) {
  return fileio::guardedRead(
      path, [&] { return readIsolatedIfNeeded(path, "mat", {}, [&] { return readMatTree(path); }, MatioReads::Everything); });
}

std::vector<MatVariableInfo> FileIO::read_mat_variable_info(const Path& path) {
  const Value answer = fileio::guardedRead(
      path, [&] { return readIsolatedIfNeeded(path, "mat-info", {}, [&] { return readMatInfo(path); }, MatioReads::Headers); });
  std::vector<MatVariableInfo> variables;
  for (const auto& [name, entry] : answer.asDict())
    variables.push_back({name, entry.asDict().at("struct").asBool(), entry.asDict().at("image").asBool()});
  return variables;
}

namespace {

// The record a .mat file's variables hold, at their root or in a struct.
CurveRecordPtr recordOfVariables(const Path& path, const Value& tree) {
  const Dict& variables = tree.asDict();
  if (variables.contains("curves") || variables.contains("curve")) return fileio::recordFrom(path, tree);
  // Otherwise the first struct variable that holds a record.
  for (const auto& [name, value] : variables)
    if (value.isDict() && value.asDict().contains("curves")) return fileio::recordFrom(path, value);
  fail(path, "holds no curve record");
}

}  // namespace

CurveRecordPtr FileIO::read_curve_mat_file(const Path& path) {
  return recordOfVariables(path, read_mat_file(path));
}

}  // namespace varnel
