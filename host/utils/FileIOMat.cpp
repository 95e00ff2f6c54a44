// The .mat readers of FileIO, through libmatio.
#include <isa-l/igzip_lib.h>
#include <matio.h>

#include <QLoggingCategory>
#include <QString>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <utility>

#include "host/utils/DataProcessing.h"
#include "host/utils/FileIO.h"
#include "host/utils/FileIOInternal.h"
#include "host/core/Parallel.h"
#include "host/utils/ReaderProcess.h"

namespace varnel {

namespace fileio {

namespace {

// dst (columns x rows) = transpose of src (rows x columns), tile by tile so
// both sides stay in cache.
template <std::size_t N>
void transposeTiles(const std::byte* src, std::byte* dst, std::int64_t rows, std::int64_t columns,
                    std::int64_t srcStride, std::int64_t dstStride) {
  struct Element {
    std::byte b[N];
  };
  constexpr std::int64_t tile = 32;
  const auto* s = reinterpret_cast<const Element*>(src);
  auto* d = reinterpret_cast<Element*>(dst);
  for (std::int64_t r0 = 0; r0 < rows; r0 += tile)
    for (std::int64_t c0 = 0; c0 < columns; c0 += tile) {
      const std::int64_t r1 = std::min(rows, r0 + tile), c1 = std::min(columns, c0 + tile);
      for (std::int64_t c = c0; c < c1; ++c)
        for (std::int64_t r = r0; r < r1; ++r) d[c * dstStride + r] = s[r * srcStride + c];
    }
}

}  // namespace

void transpose(std::size_t elementSize, const std::byte* src, std::byte* dst, std::int64_t rows,
               std::int64_t columns, std::int64_t srcStride, std::int64_t dstStride) {
  switch (elementSize) {
    case 1: return transposeTiles<1>(src, dst, rows, columns, srcStride, dstStride);
    case 2: return transposeTiles<2>(src, dst, rows, columns, srcStride, dstStride);
    case 4: return transposeTiles<4>(src, dst, rows, columns, srcStride, dstStride);
    default: return transposeTiles<8>(src, dst, rows, columns, srcStride, dstStride);
  }
}

}  // namespace fileio

namespace {

using fileio::fail;
using Path = std::filesystem::path;

// Deeper nesting is refused: each level takes some hundreds of bytes of
// stack in matio and here, so that 512 levels fit well within the 2 MiB a
// thread may be given; real files nest a few levels.
constexpr int kMaxMatDepth = 512;
const std::string kTooDeep = "holds structs or cells nested deeper than " + std::to_string(kMaxMatDepth) +
                             " levels, more than this reader reads";
// Deflate's largest ratio: one compressed byte inflates to at most 1032.
constexpr std::uint64_t kMostDeflateRatio = 1032;

// matio reports problems through a log function; keep the last one so the
// error a caller sees says what matio found.
thread_local std::string lastMatMessage;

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

[[noreturn]] void failMat(const Path& path, const std::string& reason) {
  // matio tells a failed allocation as its own error: the file is not damaged.
  if (lastMatMessage.find("allocate memory") != std::string::npos) fileio::failOutOfMemory(path);
  std::string text = reason;
  if (!lastMatMessage.empty()) text += " (" + lastMatMessage + ")";
  fail(path, text);
}

constexpr char32_t kReplacement = 0xfffd;

// UTF-8 bytes as characters, each ill-formed part (the longest start of a
// sequence that could still have been whole, or one byte) as U+FFFD, as
// Unicode advises and Python decodes with "replace".
std::u32string decodeUtf8(std::string_view bytes, bool* wellFormed = nullptr) {
  std::u32string out;
  for (std::size_t i = 0; i < bytes.size();) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x80) {
      out.push_back(b);
      ++i;
      continue;
    }
    // Continuation bytes lie in 0x80..0xbf, the second one narrower after
    // leads whose sequences would be overlong, surrogates or past U+10FFFF.
    int need = 0;
    char32_t c = 0;
    unsigned char low = 0x80, high = 0xbf;
    if (b >= 0xc2 && b <= 0xdf) {
      need = 1, c = b & 0x1f;
    } else if (b >= 0xe0 && b <= 0xef) {
      need = 2, c = b & 0x0f;
      low = b == 0xe0 ? 0xa0 : 0x80, high = b == 0xed ? 0x9f : 0xbf;
    } else if (b >= 0xf0 && b <= 0xf4) {
      need = 3, c = b & 0x07;
      low = b == 0xf0 ? 0x90 : 0x80, high = b == 0xf4 ? 0x8f : 0xbf;
    }
    std::size_t j = i + 1;
    bool whole = need > 0;
    for (int k = 0; k < need; ++k, ++j, low = 0x80, high = 0xbf) {
      const auto next = j < bytes.size() ? static_cast<unsigned char>(bytes[j]) : 0;
      if (j >= bytes.size() || next < low || next > high) {
        whole = false;
        break;
      }
      c = c << 6 | (next & 0x3f);
    }
    out.push_back(whole ? c : kReplacement);
    if (!whole && wellFormed) *wellFormed = false;
    i = need > 0 ? j : i + 1;
  }
  return out;
}

bool isUtf8(std::string_view bytes) {
  bool wellFormed = true;
  decodeUtf8(bytes, &wellFormed);
  return wellFormed;
}

// A name as a message shows it: kind and the name quoted when it is
// printable text, else kind "with an unreadable name" (a damaged name's
// bytes would print as control characters or broken text).
std::string described(const std::string& kind, std::string_view name) {
  bool wellFormed = true;
  const std::u32string chars = decodeUtf8(name, &wellFormed);
  const bool printable = wellFormed && std::none_of(chars.begin(), chars.end(), [](char32_t c) {
    return c < 0x20 || (c >= 0x7f && c < 0xa0);
  });
  return printable ? kind + " \"" + std::string(name) + "\"" : kind + " with an unreadable name";
}
std::string described(const std::string& kind, const char* name) { return described(kind, std::string_view(name ? name : "")); }

// Whether a v5 file's header says its data is of the other byte order.
bool isSwappedV5(const Path& path) {
  CFile file(std::fopen(path.c_str(), "rb"));
  char header[128];
  if (!file || std::fread(header, 1, sizeof header, file.get()) != sizeof header) fail(path, "is truncated");
  return header[126] == 'M' && header[127] == 'I';
}

// Calls visit(file, type, offset, bytes) for every top-level element of a v5
// file (offset and bytes of its data), refusing the file when one runs past
// its end: matio reads an uncompressed variable cut short by a truncated file
// without complaint.
template <class Visit>
void walkV5Elements(const Path& path, Visit&& visit) {
  CFile file(std::fopen(path.c_str(), "rb"));
  if (!file) fail(path, "cannot be opened");
  char header[128];
  if (std::fread(header, 1, sizeof header, file.get()) != sizeof header) fail(path, "is truncated");
  const bool swapped = header[126] == 'M' && header[127] == 'I';
  std::error_code ec;
  const std::uint64_t size = std::filesystem::file_size(path, ec);
  if (ec) fail(path, "cannot be opened");
  std::uint64_t position = sizeof header;
  while (position + 8 <= size) {
    std::uint32_t words[2];
    if (fseeko(file.get(), static_cast<off_t>(position), SEEK_SET) != 0 ||
        std::fread(words, 1, sizeof words, file.get()) != sizeof words)
      fail(path, "is truncated");
    if (swapped) words[0] = __builtin_bswap32(words[0]), words[1] = __builtin_bswap32(words[1]);
    const std::uint64_t next = position + sizeof words + words[1];
    if (next > size) fail(path, "is truncated: an element runs past the end of the file");
    visit(file.get(), words[0], position + sizeof words, words[1]);
    position = next;
  }
  // Fewer bytes than a tag after the last element: a file cut inside one.
  if (position < size) fail(path, "is truncated: it ends inside an element's tag");
}

void requireNestedCompressedHeaders(const Path& path);

MatFile openMat(const Path& path) {
  static std::once_flag logInstalled;
  std::call_once(logInstalled, [] { Mat_LogInitFunc("varnel", matLog); });
  fileio::requireFile(path);
  lastMatMessage.clear();
  MatFile mat(Mat_Open(path.c_str(), MAT_ACC_RDONLY));
  if (!mat) failMat(path, "not a MAT file or damaged");
  if (Mat_GetVersion(mat.get()) == MAT_FT_MAT5) {
    walkV5Elements(path, [](auto&&...) {});  // whole elements only
    requireNestedCompressedHeaders(path);
  }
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

using fileio::transpose;

// Planes [k0, k1) of column-major data of shape (d0, d1, d2), held at src,
// into their place in the row-major array at dst. For each j, dst[:, j, k0:k1]
// is the transpose of src[:, j, :]. The slices are independent: large slabs
// share them out among threads (onEveryCore), since the reordering is
// memory-bound.
void transposePlanes(std::size_t elem, const std::byte* src, std::byte* dst, const Shape& shape, std::int64_t k0,
                     std::int64_t k1, bool onEveryCore = true) {
  const std::int64_t d0 = shape[0], d1 = shape[1], d2 = shape[2];
  const auto slice = [&](std::int64_t j) {
    transpose(elem, src + static_cast<std::size_t>(j * d0) * elem, dst + static_cast<std::size_t>(j * d2 + k0) * elem,
              k1 - k0, d0, d1 * d0, d1 * d2);
  };
  if (!onEveryCore || d0 * d1 * (k1 - k0) < (std::int64_t{1} << 20)) {
    for (std::int64_t j = 0; j < d1; ++j) slice(j);
  } else {
    parallelFor(d1, slice);
  }
}

// Column-major data of shape (d0, d1, ...) as a row-major array of the same
// shape: element (i, j, k) = data[i + j*d0 + k*d0*d1].
NdArray fromColumnMajor(DType type, const Shape& shape, const void* data) {
  NdArray out(type, shape);
  if (out.empty()) return out;
  const auto* src = static_cast<const std::byte*>(data);
  const std::size_t elem = dtypeSize(type);
  if (shape.size() <= 1) {
    std::memcpy(out.bytes(), src, out.byteSize());
  } else if (shape.size() == 2) {
    // The data is a row-major (d1, d0) matrix.
    transpose(elem, src, out.bytes(), shape[1], shape[0], shape[0], shape[1]);
  } else if (shape.size() == 3) {
    transposePlanes(elem, src, out.bytes(), shape, 0, shape[2]);
  } else {
    Shape reversed(shape.rbegin(), shape.rend());
    NdArray raw(type, reversed);
    std::memcpy(raw.bytes(), src, raw.byteSize());
    std::vector<int> axes(shape.size());
    for (std::size_t i = 0; i < axes.size(); ++i) axes[i] = static_cast<int>(axes.size() - 1 - i);
    out = raw.permuted(axes);
  }
  return out;
}

// Elements of a variable, refused when the file is too small to hold them:
// at least one byte each as stored, or 1/1032 of one compressed (deflate's
// largest ratio). matio itself would fill such a variable from nothing.
std::int64_t checkedCount(const Path& path, const matvar_t& v, bool compressedFile) {
  const std::string name = v.name ? v.name : "";
  std::int64_t count = 0;
  try {
    count = elementCount(shapeOf(v));
  } catch (const std::exception&) {
    fail(path, described("variable", name) + " has an impossible shape");
  }
  std::error_code ec;
  const auto fileBytes = static_cast<std::uint64_t>(std::filesystem::file_size(path, ec));
  const std::uint64_t ratio = compressedFile || v.compression != MAT_COMPRESSION_NONE ? 1032 : 1;
  if (!ec && static_cast<std::uint64_t>(count) / ratio > fileBytes)
    fail(path, described("variable", name) + " declares " + shapeText(shapeOf(v)) + " elements, more than the file holds");
  return count;
}

// The array of a numeric or logical variable read with its data.
NdArray arrayOf(const Path& path, const matvar_t& v, DType type) {
  const Shape shape = shapeOf(v);
  const std::int64_t count = checkedCount(path, v, true);
  const std::size_t bytes = static_cast<std::size_t>(count) * dtypeSize(type);
  if (count > 0 && (!v.data || v.nbytes < bytes || static_cast<std::size_t>(v.data_size) != dtypeSize(type)))
    failMat(path, described("variable", v.name) + " holds less data than its shape " +
                      shapeText(shape));
  if (type == DType::Bool) {
    // Logical data arrives as bytes; any non-zero byte is true.
    NdArray bytesArray = fromColumnMajor(DType::UInt8, shape, v.data);
    NdArray out(DType::Bool, shape);
    const auto* b = bytesArray.data<std::uint8_t>();
    bool* o = out.data<bool>();
    for (std::int64_t i = 0; i < count; ++i) o[i] = b[i] != 0;
    return out;
  }
  return fromColumnMajor(type, shape, v.data);
}

// The characters of a char array's data, as they are stored: UTF-16 code
// units (MATLAB's own), UTF-8 (what other tools write), or bytes of ASCII,
// any byte outside it U+FFFD, as scipy reads them.
std::u32string charactersOf(const matvar_t& v) {
  if (!v.data) return {};
  if (v.data_type == MAT_T_UINT16 || v.data_type == MAT_T_UTF16) {
    const auto* units = static_cast<const char16_t*>(v.data);
    return std::u32string(units, units + v.nbytes / 2);
  }
  const std::string_view bytes(static_cast<const char*>(v.data), v.nbytes);
  if (v.data_type == MAT_T_UTF8) return decodeUtf8(bytes);
  std::u32string text;
  for (const char b : bytes) text.push_back(static_cast<unsigned char>(b) < 0x80 ? static_cast<char32_t>(b) : kReplacement);
  return text;
}

// count characters from offset on, stride apart, as UTF-8 without its
// trailing NULs; a lone UTF-16 surrogate becomes U+FFFD.
std::string utf8Of(const std::u32string& chars, std::size_t offset, std::size_t stride, std::size_t count) {
  std::u16string units;
  for (std::size_t i = 0; i < count; ++i) {
    const char32_t c = chars[offset + i * stride];
    if (c < 0x10000) {
      units.push_back(static_cast<char16_t>(c));
    } else {
      units.push_back(static_cast<char16_t>(0xd800 + ((c - 0x10000) >> 10)));
      units.push_back(static_cast<char16_t>(0xdc00 + ((c - 0x10000) & 0x3ff)));
    }
  }
  // scipy's texts, numpy strings, end at their last character that is not NUL.
  while (!units.empty() && units.back() == 0) units.pop_back();
  return QString::fromStdU16String(units).toStdString();
}

Value toValue(const Path& path, matvar_t* v, int depth);

// A char array as text (one per row of a character matrix). UTF-8 data
// holds at least as many bytes as characters; it must decode to at least
// as many as the dimensions declare.
Value charsOf(const Path& path, const matvar_t& v) {
  const bool known = v.data_type == MAT_T_UINT16 || v.data_type == MAT_T_UTF16 || v.data_type == MAT_T_UINT8 ||
                     v.data_type == MAT_T_UTF8 || v.data_type == MAT_T_INT8;
  if (v.rank != 2 || !known) return {};
  const std::size_t rows = v.dims[0], columns = v.dims[1];
  if (rows * columns == 0) return std::string();
  // matio leaves int8 text as zeros: refused rather than read as NULs.
  if (v.data_type == MAT_T_INT8)
    fail(path, described("text", v.name) + " is stored as int8, which cannot be read");
  const std::u32string chars = charactersOf(v);
  if (chars.size() < rows * columns)
    fail(path, "damaged: " + described("text", v.name) + " " + shapeText(shapeOf(v)) + " holds " +
                   std::to_string(chars.size()) + " characters");
  if (rows == 1) return utf8Of(chars, 0, 1, columns);
  List lines;  // a character matrix: one text per row
  for (std::size_t r = 0; r < rows; ++r) lines.push_back(utf8Of(chars, r, rows, columns));
  return lines;
}

// Elements of a struct or cell variable, each `per` pointers long, checked
// against the pointers matio holds.
std::size_t elementsOf(const Path& path, const matvar_t& v, std::size_t per, const char* kind) {
  std::int64_t count = 0;
  try {
    count = elementCount(shapeOf(v));
  } catch (const std::exception&) {
    fail(path, described(kind, v.name) + " has an impossible shape");
  }
  const auto n = static_cast<std::size_t>(count);
  if (per > 0 && n > 0 && (!v.data || v.nbytes / sizeof(matvar_t*) / per < n))
    failMat(path, described(kind, v.name) + " is damaged");
  return n;
}

Value structOf(const Path& path, matvar_t* v, int depth) {
  const unsigned fields = Mat_VarGetNumberOfFields(v);
  if (fields == 0) return Dict{};
  char* const* names = Mat_VarGetStructFieldnames(v);
  const std::size_t count = elementsOf(path, *v, fields, "struct");
  if (!names)
    failMat(path, described("struct", v->name) + " is damaged");
  auto* const* items = static_cast<matvar_t* const*>(v->data);
  // Names that repeat keep the last field, as set() does; set() looks each
  // name up, too slow for a struct of a hundred thousand fields.
  std::unordered_set<std::string_view> seen;
  for (unsigned f = 0; f < fields; ++f) seen.insert(names[f] ? names[f] : "");
  const bool unique = seen.size() == fields;
  List elements(count, Value(Dict{}));
  for (std::size_t e = 0; e < count; ++e) {
    Dict& d = elements[e].asDict();
    for (unsigned f = 0; f < fields; ++f) {
      Value field = toValue(path, items[e * fields + f], depth + 1);
      if (unique)
        d.appendNew(names[f] ? names[f] : "", std::move(field));
      else
        d.set(names[f] ? names[f] : "", std::move(field));
    }
  }
  if (count == 1) return std::move(elements.front());
  return elements;
}

// Items of a cell at axis and beyond, as nested lists in row-major order:
// item (i0, i1, ...) sits at i0 + d0 * (i1 + d1 * ...) among the column-major cells.
Value cellItems(const Path& path, matvar_t* const* cells, const Shape& shape, std::size_t axis, std::int64_t offset,
                std::int64_t stride, int depth) {
  List items;
  for (std::int64_t i = 0; i < shape[axis]; ++i) {
    const std::int64_t at = offset + i * stride;
    items.push_back(axis + 1 == shape.size()
                        ? toValue(path, cells[at], depth + 1)
                        : cellItems(path, cells, shape, axis + 1, at, stride * shape[axis], depth));
  }
  return items;
}

// A cell vector (at most one dimension longer than 1) is a flat list; any
// other cell nested lists over its whole shape, so that c{i,j} is [i][j].
Value cellOf(const Path& path, matvar_t* v, int depth) {
  const std::size_t count = elementsOf(path, *v, 1, "cell");
  auto* const* cells = static_cast<matvar_t* const*>(v->data);
  Shape shape = shapeOf(*v);
  if (std::count_if(shape.begin(), shape.end(), [](std::int64_t d) { return d > 1; }) <= 1 || count == 0)
    shape = {static_cast<std::int64_t>(count)};
  return cellItems(path, cells, shape, 0, 0, 1, depth);
}

// A variable's value: a 1x1 numeric or logical array becomes a number or a bool.
Value toValue(const Path& path, matvar_t* v, int depth) {
  ReadStop::check(path);
  if (!v) return {};
  if (depth > kMaxMatDepth) fail(path, kTooDeep);
  if (v->class_type == MAT_C_STRUCT) return structOf(path, v, depth);
  if (v->class_type == MAT_C_CELL) return cellOf(path, v, depth);
  if (v->class_type == MAT_C_CHAR) return charsOf(path, *v);
  std::optional<DType> type = numericType(*v);
  if (v->isLogical && !v->isComplex) type = DType::Bool;
  if (!type) return {};
  NdArray a = arrayOf(path, *v, *type);
  if (a.size() == 1) {
    if (*type == DType::Bool) return a.get(0) != 0;
    if (*type == DType::Float32 || *type == DType::Float64) return a.get(0);
    return static_cast<std::int64_t>(a.get(0));
  }
  return a;
}

// checkedCount over a variable's header and those of its fields and cells.
void checkSizes(const Path& path, const matvar_t* v, bool hdf5, int depth) {
  ReadStop::check(path);
  if (!v) return;
  if (depth > kMaxMatDepth) fail(path, kTooDeep);
  checkedCount(path, *v, hdf5);
  if ((v->class_type != MAT_C_STRUCT && v->class_type != MAT_C_CELL) || !v->data) return;
  const std::size_t per = v->class_type == MAT_C_STRUCT ? Mat_VarGetNumberOfFields(const_cast<matvar_t*>(v)) : 1;
  const std::size_t children = v->nbytes / sizeof(matvar_t*);
  if (per == 0) return;
  auto* const* items = static_cast<matvar_t* const*>(v->data);
  for (std::size_t i = 0; i < children; ++i) checkSizes(path, items[i], hdf5, depth + 1);
}

// An image has two dimensions longer than 1, a volume three.
bool isImageOrVolume(const Shape& shape) {
  return (shape.size() == 2 || shape.size() == 3) &&
         std::count_if(shape.begin(), shape.end(), [](std::int64_t d) { return d > 1; }) >= 2;
}

bool isImageOrVolume(const matvar_t& v) { return numericType(v).has_value() && isImageOrVolume(shapeOf(v)); }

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
  Mat_Rewind(mat);
  while (MatVar info{Mat_VarReadNextInfo(mat)}) {
    ReadStop::check(path);
    if (!info->name) continue;
    const bool candidate = isImageOrVolume(*info);
    if (!named.empty() && named == info->name) {
      if (!candidate)
        fail(path, described("variable", named) + " " + shapeText(shapeOf(*info)) + " is not a numeric image or volume");
      checkedCount(path, *info, false);  // before matio allocates for it
      return named;
    }
    if (candidate) checkedCount(path, *info, false);
    if (candidate) numeric.push_back({info->name, static_cast<std::size_t>(info->rank)});
  }
  if (!named.empty()) fail(path, "no " + described("variable", named));
  const Candidate* c = preferredVolume(numeric, octa);
  // matio ends the walk quietly at a damaged variable, after logging it.
  if (!c && !lastMatMessage.empty()) failMat(path, "damaged");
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

// Planes of a 3-D variable read at a time: the file's column-major copy
// never exists whole beside the array it becomes.
constexpr std::size_t kSlabBytes = std::size_t{8} << 20;
// Slabs read ahead of their turning over.
constexpr std::int64_t kRingSlabs = 4;

using fileio::SlabReader;

// Slabs of about kSlabBytes, whole multiples of planesPerChunk, read on the
// calling thread into a ring while another thread turns over those already
// read: reading a slab (inflating it, mostly) is one core's work, which the
// turning over need not wait for.
NdArray readInSlabs(DType type, const Shape& shape, const SlabReader& read, std::int64_t planesPerChunk = 1) {
  NdArray out = ReaderProcess::allocate(type, shape);
  if (out.empty()) return out;
  const std::size_t elem = dtypeSize(type);
  const std::size_t planeBytes = static_cast<std::size_t>(shape[0] * shape[1]) * elem;
  std::int64_t perSlab = std::max<std::int64_t>(static_cast<std::int64_t>(kSlabBytes / planeBytes), 1);
  perSlab = std::min(shape[2], (perSlab + planesPerChunk - 1) / planesPerChunk * planesPerChunk);
  const std::int64_t slabs = (shape[2] + perSlab - 1) / perSlab, ringSize = std::min(slabs, kRingSlabs);
  std::vector<std::unique_ptr<std::byte[]>> ring;
  for (std::int64_t i = 0; i < ringSize; ++i) ring.emplace_back(new std::byte[static_cast<std::size_t>(perSlab) * planeBytes]);
  const auto slab = [&](std::int64_t i) { return std::pair{i * perSlab, std::min(shape[2], (i + 1) * perSlab)}; };
  // Alongside the read, one thread turns the slabs over with the pool's
  // help: turning a slab over (and first touching its part of out) costs
  // about twice inflating it, more than one core keeps pace with.
  const auto turnOver = [&](std::int64_t i) {
    const auto [k0, k1] = slab(i);
    transposePlanes(elem, ring[static_cast<std::size_t>(i % ringSize)].get(), out.bytes(), shape, k0, k1);
  };
  if (slabs == 1) {
    read(0, shape[2], ring.front().get());
    turnOver(0);
    return out;
  }
  std::mutex mutex;
  std::condition_variable changed;
  std::int64_t slabsRead = 0, slabsTurned = 0;
  bool stopped = false;
  std::exception_ptr turnFailure;
  std::thread turner([&] {
    try {
      for (std::int64_t i = 0; i < slabs; ++i) {
        {
          std::unique_lock lock(mutex);
          changed.wait(lock, [&] { return slabsRead > i || stopped; });
          if (slabsRead <= i) return;
        }
        turnOver(i);
        std::lock_guard lock(mutex);
        slabsTurned = i + 1;
        changed.notify_all();
      }
    } catch (...) {
      std::lock_guard lock(mutex);
      turnFailure = std::current_exception();
      stopped = true;
      changed.notify_all();
    }
  });
  const auto stopTurner = [&] {
    {
      std::lock_guard lock(mutex);
      stopped = true;
    }
    changed.notify_all();
    turner.join();
  };
  try {
    for (std::int64_t i = 0; i < slabs; ++i) {
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return i - slabsTurned < ringSize || stopped; });
        if (stopped) break;
      }
      const auto [k0, k1] = slab(i);
      read(k0, k1, ring[static_cast<std::size_t>(i % ringSize)].get());
      std::lock_guard lock(mutex);
      slabsRead = i + 1;
      changed.notify_all();
    }
  } catch (...) {
    stopTurner();
    throw;
  }
  turner.join();
  if (turnFailure) std::rethrow_exception(turnFailure);
  return out;
}

// The zlib stream of a compressed v5 element, inflated on demand (by ISA-L,
// which streams at about twice zlib's pace). Damaged deflate data often
// inflates without complaint: only the stream's Adler-32, checked when the
// stream ends, tells, so every element read is inflated to its end (finish)
// before its data is trusted.
class ElementInflater {
 public:
  ElementInflater(std::FILE* file, std::uint64_t offset, std::uint64_t length)
      : file_(file), offset_(offset), remaining_(length), input_(256 * 1024), state_(new inflate_state) {
    isal_inflate_init(state_.get());
    state_->crc_flag = ISAL_ZLIB;
  }
  ElementInflater(const ElementInflater&) = delete;
  ElementInflater& operator=(const ElementInflater&) = delete;

  // False when the stream ends or breaks before n bytes.
  bool read(void* dst, std::size_t n) {
    auto* out = static_cast<std::uint8_t*>(dst);
    while (n > 0) {
      const auto piece = static_cast<std::uint32_t>(std::min<std::size_t>(n, std::size_t{1} << 30));
      state_->next_out = out;
      state_->avail_out = piece;
      while (state_->avail_out > 0) {
        if (ended() || !step()) return false;
      }
      out += piece;
      n -= piece;
      inflated_ += piece;
    }
    return true;
  }

  // Bytes the stream has inflated to so far (all of them after finish()).
  std::uint64_t inflated() const { return inflated_; }

  // Inflates the rest of the stream; nothing when it ends whole with its
  // checksum matching, else what is wrong with it.
  std::optional<std::string> finish() {
    std::uint8_t sink[16384];
    while (!ended()) {
      state_->next_out = sink;
      state_->avail_out = sizeof sink;
      const bool moved = step();
      inflated_ += sizeof sink - state_->avail_out;
      if (!moved) break;
    }
    if (ended()) return std::nullopt;
    switch (status_) {
      case ISAL_DECOMP_OK: return "damaged: compressed data ends before its stream does";
      case ISAL_INCORRECT_CHECKSUM: return "damaged: compressed data fails its checksum";
      case ISAL_INVALID_WRAPPER:
      case ISAL_UNSUPPORTED_METHOD: return "damaged: compressed data cannot be inflated (bad zlib header)";
      case ISAL_NEED_DICT: return "damaged: compressed data cannot be inflated (needs a dictionary)";
      default: return "damaged: compressed data cannot be inflated (invalid deflate data)";
    }
  }

 private:
  bool ended() const { return status_ == ISAL_DECOMP_OK && state_->block_state == ISAL_BLOCK_FINISH; }

  // One inflate call; false when the stream broke or ran out of input. ISA-L
  // holds back some of what it inflated, so a call with no input left can
  // still give output: only a call that moves nothing has run dry.
  bool step() {
    if (state_->avail_in == 0) refill();
    const std::uint32_t in = state_->avail_in, out = state_->avail_out;
    status_ = isal_inflate(state_.get());
    if (status_ != ISAL_DECOMP_OK) return false;
    return ended() || state_->avail_in != in || state_->avail_out != out;
  }

  bool refill() {
    if (remaining_ == 0) return false;
    if (fseeko(file_, static_cast<off_t>(offset_), SEEK_SET) != 0) return false;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, input_.size()));
    const std::size_t got = std::fread(input_.data(), 1, want, file_);
    if (got == 0) return false;
    offset_ += got;
    remaining_ -= got;
    state_->next_in = input_.data();
    state_->avail_in = static_cast<std::uint32_t>(got);
    return true;
  }

  std::FILE* file_;
  std::uint64_t offset_, remaining_;
  std::vector<std::uint8_t> input_;
  // Some 80 KB of tables and history: kept off the stack.
  std::unique_ptr<inflate_state> state_;
  int status_ = ISAL_DECOMP_OK;
  std::uint64_t inflated_ = 0;
};

// A compressed variable's stream holds its array element and nothing more,
// as scipy reads it: matio reads a stream cut short, deflated again with a
// checksum that holds, as if the rest were there (uninitialised memory).
// The stream has been inflated to its end; tagBytes: the element's byte count.
std::optional<std::string> streamEndsWithItsArray(const ElementInflater& element, std::uint64_t tagBytes) {
  if (element.inflated() == 8 + tagBytes) return std::nullopt;
  return "damaged: a compressed variable's stream holds " + std::to_string(element.inflated()) + " bytes, its array " +
         std::to_string(8 + tagBytes);
}

// Inflates every compressed top-level element of a v5 file to its end,
// refusing the file when one fails its checksum: matio stops inflating once
// it has a variable's bytes and so never looks at the check.
void requireIntactCompressedElements(const Path& path) {
  const bool swapped = isSwappedV5(path);
  walkV5Elements(path, [&](std::FILE* file, std::uint32_t type, std::uint64_t offset, std::uint64_t bytes) {
    if (type != MAT_T_COMPRESSED) return;
    ElementInflater element(file, offset, bytes);
    std::uint32_t words[2] = {};
    const bool tagRead = element.read(words, sizeof words);
    if (const auto problem = element.finish()) fail(path, *problem);
    if (!tagRead) fail(path, "damaged: a compressed variable's stream holds no array");
    if (const auto problem = streamEndsWithItsArray(element, swapped ? __builtin_bswap32(words[1]) : words[1]))
      fail(path, *problem);
  });
}

// The data type a v5 file stores a numeric class in when it keeps it as it is.
int storedTypeOf(matio_classes c) {
  switch (c) {
    case MAT_C_DOUBLE: return MAT_T_DOUBLE;
    case MAT_C_SINGLE: return MAT_T_SINGLE;
    case MAT_C_INT8: return MAT_T_INT8;
    case MAT_C_UINT8: return MAT_T_UINT8;
    case MAT_C_INT16: return MAT_T_INT16;
    case MAT_C_UINT16: return MAT_T_UINT16;
    case MAT_C_INT32: return MAT_T_INT32;
    case MAT_C_UINT32: return MAT_T_UINT32;
    case MAT_C_INT64: return MAT_T_INT64;
    case MAT_C_UINT64: return MAT_T_UINT64;
    default: return -1;
  }
}

// One data element tag of a v5 file; a small element keeps up to 4 bytes of
// data inside its tag.
struct Tag {
  std::uint32_t type = 0, bytes = 0;
  bool small = false;
  std::uint32_t smallData = 0;
};

template <class Read>
std::optional<Tag> readTag(Read& read) {
  std::uint32_t words[2];
  if (!read(words, sizeof words)) return std::nullopt;
  if (words[0] >> 16) return Tag{words[0] & 0xffff, words[0] >> 16, true, words[1]};
  return Tag{words[0], words[1], false, 0};
}

// Bytes of one element of a v5 data type; 0 for a type that holds no array data.
std::uint64_t elementBytes(std::uint32_t type) {
  switch (type) {
    case MAT_T_INT8: case MAT_T_UINT8: case MAT_T_UTF8: return 1;
    case MAT_T_INT16: case MAT_T_UINT16: case MAT_T_UTF16: return 2;
    case MAT_T_INT32: case MAT_T_UINT32: case MAT_T_SINGLE: case MAT_T_UTF32: return 4;
    case MAT_T_DOUBLE: case MAT_T_INT64: case MAT_T_UINT64: return 8;
    default: return 0;
  }
}

// What matio's header read of a compressed v5 variable allocates, bounded
// before it reads it: matio takes the sizes inside the element's stream as
// they come (a struct's field names, its fields, a cell's items, the
// dimensions) before the stream's checksum is ever looked at, so one damaged
// byte can make it ask for gigabytes. Each part must lie inside the part
// that holds it, and the variable inside what its compressed bytes can
// inflate to; a struct, cell or object, which matio's header read inflates
// whole, must also end with its checksum matching. The data of numeric
// arrays is not inflated here: its readers check it as they read it. The
// data element of a numeric or char array must hold just the elements its
// dimensions declare (UTF-8 text at least as many bytes): matio reads what
// the dimensions say, past the data into what follows or into zeros.
// Uncompressed variables are walked alike, straight from the file.
template <class In>
class NestedHeaders {
 public:
  // compressed: the element is a compressed variable's stream, which scipy
  // reads to its end: its array, too, must end right after its data.
  NestedHeaders(In& in, bool swapped, bool compressed) : in_(in), swapped_(swapped), compressed_(compressed) {}

  // Set when an array's data does not match its dimensions.
  std::string problem;
  // Set when a variable is of a class this reader does not read (the whole
  // message).
  std::string unsupported;
  // Arrays met inside structs and cells so far.
  std::uint64_t nestedArrays = 0;

  // The contents of a top-level array element of that many bytes; false
  // when its parts do not nest or its stream ends first. whole: the
  // element was walked to its end.
  bool top(std::uint64_t bytes, bool& whole) { return array(bytes, 0, &whole); }

 private:
  static constexpr std::uint32_t kMatrix = 14, kInt8 = 1, kInt32 = 5, kUInt32 = 6;

  bool read(void* dst, std::size_t n) {
    if (!in_.read(dst, n)) return false;
    used_ += n;
    return true;
  }
  bool skip(std::uint64_t n) {
    std::uint8_t sink[4096];
    while (n > 0) {
      const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(n, sizeof sink));
      if (!read(sink, piece)) return false;
      n -= piece;
    }
    return true;
  }
  std::uint32_t word(std::uint32_t w) const { return swapped_ ? __builtin_bswap32(w) : w; }
  std::optional<Tag> tag() {
    std::uint32_t words[2];
    if (!read(words, sizeof words)) return std::nullopt;
    words[0] = word(words[0]);
    if (words[0] >> 16 > 4) {
      problem = "a small data element declares " + std::to_string(words[0] >> 16) + " bytes, more than its 4";
      return std::nullopt;
    }
    if (words[0] >> 16) return Tag{words[0] & 0xffff, words[0] >> 16, true, words[1]};
    return Tag{words[0], word(words[1]), false, 0};
  }
  // The bytes of a text element (a name) that tag t opens, within limit.
  std::optional<std::string> text(const Tag& t, std::uint64_t limit) {
    if (t.small) return std::string(reinterpret_cast<const char*>(&t.smallData), t.bytes);
    if (padded(t.bytes) > limit) return std::nullopt;
    std::string bytes(padded(t.bytes), '\0');
    if (!read(bytes.data(), bytes.size())) return std::nullopt;
    bytes.resize(t.bytes);
    return bytes;
  }
  // Field names: whole slots of length bytes, each a name ended by NUL,
  // UTF-8, none twice (scipy refuses names that are not UTF-8 and renames
  // repeated ones; matio would read them under other names).
  bool fieldNames(const std::string& names, std::uint32_t length) {
    if (length == 0 ? !names.empty() : names.size() % length != 0) {
      problem = "a struct's field names (" + std::to_string(names.size()) + " bytes) are not whole slots of " +
                std::to_string(length);
      return false;
    }
    std::set<std::string, std::less<>> seen;
    for (std::size_t at = 0; at < names.size(); at += length) {
      const std::string_view slot(names.data() + at, length);
      const std::size_t end = slot.find('\0');
      const std::string_view name = slot.substr(0, end);
      if (end == std::string_view::npos || !isUtf8(name) || !seen.emplace(name).second) {
        problem = end == std::string_view::npos ? "a struct's field name does not end within its slot"
                  : !isUtf8(name)              ? "a struct's field name is not UTF-8 text"
                                               : "a struct names " + described("its field", name) + " twice";
        return false;
      }
    }
    return true;
  }
  static std::uint64_t padded(std::uint64_t n) { return (n + 7) / 8 * 8; }

  // The data element a numeric or char array's tag t opens holds just the
  // elements its dimensions declare (UTF-8 text at least as many bytes).
  // A number array's data stored as text is refused: matio leaves such an
  // array as it allocated it, uninitialised.
  bool dataFits(const std::optional<Tag>& t, std::uint64_t items, bool text) {
    const bool textType = t && (t->type == MAT_T_UTF8 || t->type == MAT_T_UTF16 || t->type == MAT_T_UTF32);
    if (textType && !text) {
      problem = "a number array's data is stored as text";
      return false;
    }
    const std::uint64_t size = t ? elementBytes(t->type) : 0;
    const bool fits = t && size != 0 && t->bytes % size == 0 &&
                      (t->type == MAT_T_UTF8 ? t->bytes >= items : t->bytes / size == items);
    if (fits || (items == 0 && !t)) return true;
    if (problem.empty())
      problem = "an array declares " + std::to_string(items) + " elements, its data holds " +
                (t && size ? std::to_string(t->bytes / size) : std::string("none readable"));
    return false;
  }

  // A sparse array is a matrix of row indices, column starts and values (and
  // imaginary parts); matio drops one that lacks them, scipy refuses it.
  template <class Left>
  bool sparseParts(std::uint32_t dims, bool complex, const Left& left) {
    if (dims != 2) {
      problem = "a sparse array has " + std::to_string(dims) + " dimensions";
      return false;
    }
    for (int i = 0; i < (complex ? 4 : 3); ++i) {
      const auto part = left() >= 8 ? tag() : std::nullopt;
      if (!part || (!part->small && (padded(part->bytes) > left() || !skip(padded(part->bytes))))) {
        if (problem.empty()) problem = "a sparse array lacks its indices or values";
        return false;
      }
    }
    return true;
  }

  // An array element's contents, which end `bytes` after used_ now.
  bool array(std::uint64_t bytes, int depth, bool* whole) {
    if (depth > kMaxMatDepth) {
      unsupported = kTooDeep;
      return false;
    }
    const std::uint64_t end = used_ + bytes;
    const auto left = [&] { return used_ <= end ? end - used_ : 0; };
    const auto flagTag = tag();
    std::uint32_t flags[2];
    if (!flagTag || flagTag->small || flagTag->type != kUInt32 || flagTag->bytes != sizeof flags || !read(flags, sizeof flags))
      return false;
    const std::uint32_t cls = word(flags[0]) & 0xff;
    if (cls == 0 || cls > MAT_C_OPAQUE) {
      problem = "an array has an unknown class (" + std::to_string(cls) + ")";
      return false;
    }
    // Function handles and MATLAB's opaque objects (strings, tables, ...)
    // are laid out in ways matio does not read: it skips some, misreads
    // others, drops the variable or the rest of the file.
    if (cls == MAT_C_FUNCTION || cls == MAT_C_OPAQUE) {
      unsupported = std::string("holds a MATLAB ") + (cls == MAT_C_FUNCTION ? "function handle" : "object (string, table or class)") +
                    ", which this reader does not support";
      return false;
    }
    // Dimensions: their product, saturated; the element holds at least a tag per item.
    const auto dimTag = tag();
    if (!dimTag || dimTag->small || dimTag->type != kInt32 || dimTag->bytes % 4 != 0 || padded(dimTag->bytes) > left())
      return false;
    std::uint64_t items = 1;
    for (std::uint32_t i = 0; i < dimTag->bytes / 4; ++i) {
      std::uint32_t d = 0;
      if (!read(&d, sizeof d)) return false;
      d = word(d);
      items = d != 0 && items > std::numeric_limits<std::uint64_t>::max() / d ? std::numeric_limits<std::uint64_t>::max()
                                                                              : items * d;
    }
    if (!skip(padded(dimTag->bytes) - dimTag->bytes)) return false;
    const auto nameTag = tag();
    const auto name = nameTag && nameTag->type == kInt8 ? text(*nameTag, left()) : std::nullopt;
    if (!name) return false;
    if (!isUtf8(*name)) {
      problem = "a variable's name is not UTF-8 text";
      return false;
    }
    std::uint64_t fields = 1;
    if (cls == MAT_C_OBJECT) {  // its class name, then as a struct
      const auto classTag = tag();
      if (!classTag || classTag->type != kInt8 || (!classTag->small && (padded(classTag->bytes) > left() || !skip(padded(classTag->bytes)))))
        return false;
    }
    if (cls == MAT_C_STRUCT || cls == MAT_C_OBJECT) {
      const auto lengthTag = tag();
      if (!lengthTag || !lengthTag->small || lengthTag->type != kInt32 || lengthTag->bytes != 4) return false;
      const std::uint32_t length = word(lengthTag->smallData);
      const auto namesTag = tag();
      const auto names = namesTag && namesTag->type == kInt8 ? text(*namesTag, left()) : std::nullopt;
      if (!names || !fieldNames(*names, length)) return false;
      fields = length == 0 ? 0 : names->size() / length;
    } else if (cls != MAT_C_CELL) {
      // Numeric, char, sparse: matio's header read stops at the data, whose
      // tag tells how many elements it holds.
      const bool complex = (word(flags[0]) & 0x800) != 0;
      const bool dataArray = cls == MAT_C_CHAR || storedTypeOf(static_cast<matio_classes>(cls)) >= 0;
      // Whether the array must end right after its parts: inside a struct
      // or cell scipy reads the parts one after another, and it reads a
      // compressed variable's stream to its end; matio would skip whatever
      // follows.
      const bool endsAtData = depth > 0 || compressed_;
      if (dataArray) {
        const auto dataTag = left() >= 8 ? tag() : std::nullopt;
        if (!dataFits(dataTag, items, cls == MAT_C_CHAR)) return false;
        // The data lies inside its array, as scipy reads it: matio allocates
        // what a text's data tag declares, gigabytes for one damaged word.
        if (dataTag && !dataTag->small && dataTag->bytes > left()) {
          problem = "an array's data (" + std::to_string(dataTag->bytes) + " bytes) runs past the end of its array";
          return false;
        }
        // A complex array's imaginary part is read wherever it is (matio
        // reads the variable as none without it); the data of another
        // array at the top of its file is not inflated here, its end
        // being known from its tag.
        const bool imaginary = complex && cls != MAT_C_CHAR;
        if (depth == 0 && !imaginary && dataTag && endsAtData) {
          if (left() == (dataTag->small ? 0 : padded(dataTag->bytes))) return *whole = false, true;
          if (problem.empty()) problem = "a compressed variable holds bytes after its data";
          return false;
        }
        if ((depth > 0 || imaginary) && dataTag) {
          if (!dataTag->small && (padded(dataTag->bytes) > left() || !skip(padded(dataTag->bytes)))) return false;
          if (imaginary) {
            const auto imaginaryTag = left() >= 8 ? tag() : std::nullopt;
            if (!imaginaryTag) {
              if (problem.empty()) problem = "a complex array lacks its imaginary part";
              return false;
            }
            if (!dataFits(imaginaryTag, items, false)) return false;
            if (!imaginaryTag->small && (padded(imaginaryTag->bytes) > left() || !skip(padded(imaginaryTag->bytes))))
              return false;
          }
        }
      }
      if (cls == MAT_C_SPARSE && !sparseParts(dimTag->bytes / 4, complex, left)) return false;
      if (endsAtData) {
        if (used_ == end) return depth > 0 || (*whole = false, true);
        if (problem.empty())
          problem = depth > 0 ? "an array inside a struct or cell holds bytes after its data"
                              : "a compressed variable holds bytes after its data";
        return false;
      }
      *whole = false;
      return true;
    }
    const std::uint64_t children = fields == 0 ? 0 : items > left() / 8 / fields ? left() / 8 + 1 : items * fields;
    if (children > left() / 8) return false;
    for (std::uint64_t i = 0; i < children; ++i) {
      const auto child = tag();
      if (!child || child->small || child->type != kMatrix || child->bytes > left()) return false;
      ++nestedArrays;
      if (child->bytes > 0 && !array(child->bytes, depth + 1, nullptr)) return false;
    }
    // scipy reads the next part where the items end (see endsAtData).
    if ((depth > 0 || compressed_) && used_ < end) {
      problem = "a struct or cell holds bytes after its items";
      return false;
    }
    if (used_ > end || !skip(left())) return false;
    if (whole) *whole = true;
    return true;
  }

  In& in_;
  bool swapped_, compressed_;
  std::uint64_t used_ = 0;
};

// An uncompressed element's bytes, read in place.
class ElementBytes {
 public:
  ElementBytes(std::FILE* file, std::uint64_t offset, std::uint64_t length)
      : file_(file), offset_(offset), remaining_(length) {}
  bool read(void* dst, std::size_t n) {
    if (n > remaining_ || fseeko(file_, static_cast<off_t>(offset_), SEEK_SET) != 0 ||
        std::fread(dst, 1, n, file_) != n)
      return false;
    offset_ += n;
    remaining_ -= n;
    return true;
  }

 private:
  std::FILE* file_;
  std::uint64_t offset_, remaining_;
};

// The uncompressed variables of a v5 file, walked as the compressed ones
// are; how many arrays their structs and cells hold.
std::uint64_t requireNestedPlainHeaders(const Path& path, bool swapped) {
  std::uint64_t nestedArrays = 0;
  walkV5Elements(path, [&](std::FILE* file, std::uint32_t type, std::uint64_t offset, std::uint64_t bytes) {
    if (type != MAT_T_MATRIX || bytes == 0) return;
    ElementBytes element(file, offset, bytes);
    NestedHeaders<ElementBytes> walk(element, swapped, false);
    bool whole = false;
    const bool nested = walk.top(bytes, whole);
    nestedArrays += walk.nestedArrays;
    if (nested) return;
    if (!walk.unsupported.empty()) fail(path, walk.unsupported);
    fail(path, "damaged: " + (walk.problem.empty() ? std::string("a variable declares parts larger than itself") : walk.problem));
  });
  return nestedArrays;
}

// What each array inside a struct or cell takes, whatever its size: matio's
// description of it (some 250 bytes, measured) and its value here.
constexpr std::uint64_t kBytesPerNestedArray = 512;

void requireNestedCompressedHeaders(const Path& path) {
  const bool swapped = isSwappedV5(path);
  std::uint64_t nestedArrays = requireNestedPlainHeaders(path, swapped);
  walkV5Elements(path, [&](std::FILE* file, std::uint32_t type, std::uint64_t offset, std::uint64_t bytes) {
    if (type != MAT_T_COMPRESSED) return;
    ElementInflater element(file, offset, bytes);
    NestedHeaders<ElementInflater> walk(element, swapped, true);
    std::uint32_t words[2];
    bool whole = false;
    const bool nested = element.read(words, sizeof words) &&
                        (swapped ? __builtin_bswap32(words[0]) : words[0]) == MAT_T_MATRIX &&
                        (swapped ? __builtin_bswap32(words[1]) : words[1]) / kMostDeflateRatio <= bytes &&
                        walk.top(swapped ? __builtin_bswap32(words[1]) : words[1], whole);
    nestedArrays += walk.nestedArrays;
    if (nested && !whole) return;
    // A stream that breaks or fails its checksum says so; otherwise its
    // parts did not nest.
    if (const auto problem = element.finish()) fail(path, *problem);
    if (!walk.unsupported.empty()) fail(path, walk.unsupported);
    if (!walk.problem.empty()) fail(path, "damaged: " + walk.problem);
    if (!nested) fail(path, "damaged: a compressed variable declares parts larger than itself");
    if (const auto problem = streamEndsWithItsArray(element, swapped ? __builtin_bswap32(words[1]) : words[1]))
      fail(path, *problem);
  });
  // Millions of small arrays fit in a small file (an empty cell item is 8
  // bytes before deflate): matio would take minutes to fail allocating them.
  if (const std::uint64_t most = fileio::memoryForArrays(); nestedArrays > most / kBytesPerNestedArray)
    fail(path, "holds " + std::to_string(nestedArrays) + " arrays in its structs and cells, which take about " +
                   fileio::bytesText(nestedArrays * kBytesPerNestedArray) + ", more memory than this process may use (" +
                   fileio::bytesText(most) + ")");
}

// The compressed v5 element of the variable matio described in info, inflated
// up to the first byte of its data. Empty when the file is byte-swapped, the
// element does not match info or stores its data in another type (matio
// converts those), or no compressed element of that name is found.
// arrayBytes: the byte count of the array element the stream holds.
std::unique_ptr<ElementInflater> compressedDataOf(std::FILE* file, const matvar_t& info, std::uint64_t& arrayBytes) {
  char header[128];
  if (std::fread(header, 1, sizeof header, file) != sizeof header || header[126] != 'I' || header[127] != 'M')
    return nullptr;
  const int wanted = storedTypeOf(info.class_type);
  std::uint64_t position = sizeof header;
  for (;;) {
    std::uint32_t words[2];
    if (fseeko(file, static_cast<off_t>(position), SEEK_SET) != 0 || std::fread(words, 1, sizeof words, file) != sizeof words)
      return nullptr;
    const std::uint64_t next = position + sizeof words + words[1];
    if (words[0] == MAT_T_COMPRESSED) {
      auto inflater = std::make_unique<ElementInflater>(file, position + sizeof words, words[1]);
      auto read = [&](void* dst, std::size_t n) { return inflater->read(dst, n); };
      std::uint32_t flags[2];
      std::int32_t dims[64];
      char name[64] = {};
      const auto matrix = readTag(read);
      const auto flagTag = matrix && matrix->type == MAT_T_MATRIX ? readTag(read) : std::nullopt;
      if (!flagTag || flagTag->small || flagTag->bytes != sizeof flags || !read(flags, sizeof flags)) return nullptr;
      const auto dimTag = readTag(read);
      if (!dimTag || dimTag->small || (dimTag->bytes + 7) / 8 * 8 > sizeof dims ||
          !read(dims, (dimTag->bytes + 7) / 8 * 8))
        return nullptr;
      const auto nameTag = readTag(read);
      if (!nameTag || nameTag->bytes >= sizeof name) return nullptr;
      if (nameTag->small)
        std::memcpy(name, &nameTag->smallData, sizeof nameTag->smallData);
      else if (!read(name, (nameTag->bytes + 7) / 8 * 8))
        return nullptr;
      if (std::string(name, nameTag->bytes) == info.name) {
        const auto data = readTag(read);
        const bool asDescribed = (flags[0] & 0xff) == static_cast<std::uint32_t>(info.class_type) &&
                                 !(flags[0] & 0x0800) && dimTag->bytes / 4 == static_cast<std::uint32_t>(info.rank) &&
                                 std::equal(info.dims, info.dims + info.rank, dims,
                                            [](std::size_t a, std::int32_t b) { return std::cmp_equal(a, b); });
        const std::uint64_t bytes =
            static_cast<std::uint64_t>(elementCount(shapeOf(info))) * dtypeSize(*numericType(info));
        if (!asDescribed || !data || data->small || static_cast<int>(data->type) != wanted || data->bytes != bytes)
          return nullptr;
        arrayBytes = matrix->bytes;
        return inflater;
      }
    }
    position = next;
  }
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
    std::unique_ptr<ElementInflater> data = compressedDataOf(file.get(), info, arrayBytes);
    if (!data) return {};
    NdArray volume = readInSlabs(type, shape, [&](std::int64_t k0, std::int64_t k1, std::byte* buffer) {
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

// The chosen variable as the volume readers give it: {"variable": name,
// "array": volume}, or {"variable": name, "chunks": table} for a v7.3
// variable whose chunks the host reads itself.
Value readMatVolume(const Path& path, const std::string& named, bool octa) {
  MatFile mat = openMat(path);
  std::int64_t candidates = 1;
  std::string name;
  fileio::Hdf5Volume stored;
  if (Mat_GetVersion(mat.get()) == MAT_FT_MAT73) {
    const std::vector<fileio::Hdf5Variable> variables = fileio::hdf5Variables(path);
    const fileio::Hdf5Variable& chosen = chooseHdf5Volume(path, variables, named, octa, candidates);
    name = chosen.name;
    stored = readHdf5Variable(path, chosen);
  } else {
    name = chooseVolume(path, mat.get(), named, octa, candidates);
    stored = readVariable(path, mat.get(), name);
  }
  Dict result;
  result.set("variable", name);
  result.set("candidates", candidates);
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
  // declares before it finds the data missing.
  const bool hdf5 = Mat_GetVersion(mat) == MAT_FT_MAT73;
  while (MatVar info{Mat_VarReadNextInfo(mat)}) checkSizes(path, info.get(), hdf5, 0);
  if (Mat_GetVersion(mat) == MAT_FT_MAT5) requireIntactCompressedElements(path);
  Mat_Rewind(mat);
  Dict variables;
  std::unordered_set<std::string> seen;  // set() looks each name up: slow for many variables
  while (MatVar v{Mat_VarReadNext(mat)}) {
    if (!v->name) continue;
    if (seen.insert(v->name).second)
      variables.appendNew(v->name, toValue(path, v.get(), 0));
    else
      variables.set(v->name, toValue(path, v.get(), 0));
  }
  // matio ends the walk quietly at a damaged variable, after logging it.
  if (!lastMatMessage.empty()) failMat(path, "damaged");
  return variables;
}

// What the headers of a .mat file's variables say, their data left unread:
// name -> {"struct": bool, "image": bool}, in file order.
Value readMatInfo(const Path& path) {
  MatFile mat = openMat(path);
  Dict variables;
  if (Mat_GetVersion(mat.get()) == MAT_FT_MAT73) {
    // From the file's own classes, as the volume road chooses (matio
    // misreads classes other tools write, and stops at a damaged variable);
    // a file the tree road refuses for its field lists is refused here too.
    fileio::requireFieldListsMatioReads(path);
    for (const fileio::Hdf5Variable& v : fileio::hdf5Variables(path)) {
      Dict entry;
      entry.set("struct", v.isStruct);
      entry.set("image", v.dataset && v.dataset->type && isImageOrVolume(v.dataset->shape));
      variables.set(v.name, std::move(entry));
    }
    return variables;
  }
  std::unordered_set<std::string> seen;
  while (MatVar info{Mat_VarReadNextInfo(mat.get())}) {
    ReadStop::check(path);
    if (!info->name) continue;
    Dict entry;
    entry.set("struct", info->class_type == MAT_C_STRUCT);
    entry.set("image", isImageOrVolume(*info));
    if (seen.insert(info->name).second)
      variables.appendNew(info->name, std::move(entry));
    else
      variables.set(info->name, std::move(entry));
  }
  // matio ends the walk quietly at a damaged variable, after logging it.
  if (!lastMatMessage.empty()) failMat(path, "damaged");
  return variables;
}

Value readMatTree(const Path& path) {
  MatFile mat = openMat(path);
  if (Mat_GetVersion(mat.get()) != MAT_FT_MAT73) return readVariablesWithMatio(path, mat.get());
  // HDF5 under matio gives a chunk its index cannot find as zeros: the
  // arrays are read, checked, as the volume road reads them, before matio
  // reads the rest.
  return fileio::readCheckedHdf5Tree(path, slabReaderOf, [&] { return readVariablesWithMatio(path, mat.get()); });
}

// A v7.3 file is HDF5, decoded by a library that crashes on some damaged
// files: those are read in the reader process. The header's version word
// decides, as it does for matio.
bool isHdf5Mat(const Path& path) {
  fileio::requireFile(path);
  CFile file(std::fopen(path.c_str(), "rb"));
  if (!file) fail(path, "cannot be opened");
  unsigned char header[128];
  if (std::fread(header, 1, sizeof header, file.get()) != sizeof header) return false;
  const bool swapped = header[126] == 'M' && header[127] == 'I';
  const unsigned version = swapped ? (header[124] << 8 | header[125]) : (header[125] << 8 | header[124]);
  return version == 0x0200;
}

Value readIsolatedIfHdf5(const Path& path, const char* reader, const std::string& argument,
                         const std::function<Value()>& readHere) {
  if (!isHdf5Mat(path)) return readHere();
  ReaderProcessOptions options;
  options.decoder = "the HDF5 reader";
  return ReaderProcess::read(reader, path, argument, options);
}

NdArray volumeOf(const Path& path, const std::string& named, bool octa, MatVolumeChoice* choice = nullptr) {
  return fileio::guardingMemory(path, [&] {
  const Value result = readIsolatedIfHdf5(path, octa ? "mat-octa" : "mat-oct", named,
                                          [&] { return readMatVolume(path, named, octa); });
  const std::string& name = result.asDict().at("variable").asText();
  if (choice) *choice = {name, result.asDict().at("candidates").asInt()};
  const NdArray array = fileio::volumeOfAnswer(path, result.asDict());
  if (named.empty()) {
    qCInfo(fileio::lcFileIO, "%s: read variable '%s' (%s) as %lld frame%s", path.c_str(), name.c_str(),
           dimsText(array.dim(0) == 1 ? Shape{array.dim(1), array.dim(2)} : array.shape()).c_str(),
           static_cast<long long>(array.dim(0)), array.dim(0) == 1 ? "" : "s");
  }
  return array;
  });
}

}  // namespace

namespace fileio {

NdArray volumeOfAnswer(const Path& path, const Dict& answer) {
  if (const Value* chunks = answer.find("chunks")) return readChunkTable(path, ChunkTable::fromValue(path, *chunks));
  return answer.at("array").asArray();
}

std::map<std::string, IsolatedReader> isolatedReaders() {
  quietHdf5();
  // An allocation that fails is told as a read error naming the file, as in the host.
  return {
      {"mat-oct", [](const Path& p, const std::string& named) { return guardingMemory(p, [&] { return readMatVolume(p, named, false); }); }},
      {"mat-octa", [](const Path& p, const std::string& named) { return guardingMemory(p, [&] { return readMatVolume(p, named, true); }); }},
      {"mat", [](const Path& p, const std::string&) { return guardingMemory(p, [&] { return readMatTree(p); }); }},
      {"mat-info", [](const Path& p, const std::string&) { return guardingMemory(p, [&] { return readMatInfo(p); }); }},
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
  return fileio::guardingMemory(path, [&] { return readIsolatedIfHdf5(path, "mat", {}, [&] { return readMatTree(path); }); });
}

std::vector<MatVariableInfo> FileIO::read_mat_variable_info(const Path& path) {
  const Value answer =
      fileio::guardingMemory(path, [&] { return readIsolatedIfHdf5(path, "mat-info", {}, [&] { return readMatInfo(path); }); });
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
