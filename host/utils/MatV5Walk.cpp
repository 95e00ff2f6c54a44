// The structure walk of v5 .mat files (see MatV5Walk.h).
#include "host/utils/MatV5Walk.h"

#include <cstring>
#include <unistd.h>
#include <limits>
#include <set>
#include <string_view>
#include <utility>

#include "host/utils/MatText.h"

namespace varnel::fileio {

namespace {

// Deflate's largest ratio: one compressed byte inflates to at most 1032.
constexpr std::uint64_t kMostDeflateRatio = 1032;

// Whether a v5 file's header says its data is of the other byte order.
bool isSwappedV5(const Path& path) {
  CFile file(std::fopen(path.c_str(), "rb"));
  char header[128];
  if (!file || std::fread(header, 1, sizeof header, file.get()) != sizeof header) fail(path, "is truncated");
  return header[126] == 'M' && header[127] == 'I';
}

}  // namespace

std::optional<std::string> streamEndsWithItsArray(const ElementInflater& element, std::uint64_t tagBytes) {
  if (element.inflated() == 8 + tagBytes) return std::nullopt;
  return "damaged: a compressed variable's stream holds " + std::to_string(element.inflated()) + " bytes, its array " +
         std::to_string(8 + tagBytes);
}

void requireIntactCompressedElements(const Path& path) {
  const bool swapped = isSwappedV5(path);
  walkV5Elements(path, [&](std::FILE* file, std::uint32_t type, std::uint64_t offset, std::uint64_t bytes) {
    if (type != MAT_T_COMPRESSED) return;
    ElementInflater element(path, file, offset, bytes);
    std::uint32_t words[2] = {};
    const bool tagRead = element.read(words, sizeof words);
    if (const auto problem = element.finish()) fail(path, *problem);
    if (!tagRead) fail(path, "damaged: a compressed variable's stream holds no array");
    if (const auto problem = streamEndsWithItsArray(element, swapped ? __builtin_bswap32(words[1]) : words[1]))
      fail(path, *problem);
  });
}

namespace {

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
  NestedHeaders(const Path& path, In& in, bool swapped, bool compressed)
      : path_(path), in_(in), swapped_(swapped), compressed_(compressed) {}

  // Set when an array's data does not match its dimensions.
  std::string problem;
  // Set when a variable is of a class this reader does not read (the whole
  // message).
  std::string unsupported;
  // Arrays met inside structs and cells so far.
  std::uint64_t nestedArrays = 0;

  // Keeps the code points of every text stored as UTF-32 in into, in the
  // file's order: matio reads such text as zeros.
  void collectUtf32Texts(std::vector<std::u32string>& into) { texts_ = &into; }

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
  // not empty, UTF-8, none twice (scipy refuses names that are empty or not
  // UTF-8 and renames repeated ones; matio would read them under other names).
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
      if (end == std::string_view::npos || name.empty() || !isUtf8(name) || !seen.emplace(name).second) {
        problem = end == std::string_view::npos ? "a struct's field name does not end within its slot"
                  : name.empty()               ? "a struct has a field of no name"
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
    // Every array has two dimensions at least: with fewer, the extents that
    // follow would pass for the name's tag (a text read as none).
    if (dimTag->bytes < 8) {
      problem = "an array has fewer than two dimensions";
      return false;
    }
    std::uint64_t items = 1;
    for (std::uint32_t i = 0; i < dimTag->bytes / 4; ++i) {
      std::uint32_t d = 0;
      if (!read(&d, sizeof d)) return false;
      d = word(d);
      // Dimensions are int32: matio reads one past 2^31 - 1 as that many.
      if (d > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) {
        problem = "an array has a negative dimension (" + std::to_string(static_cast<std::int32_t>(d)) + ")";
        return false;
      }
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
    // No name MATLAB writes holds a NUL: matio would end the name there and
    // read the variable under another name, or none ("\0g" as "").
    if (depth == 0 && name->find('\0') != std::string::npos) {
      problem = "a variable's name holds a NUL byte";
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
        const bool utf32 = texts_ && cls == MAT_C_CHAR && dataTag && dataTag->type == MAT_T_UTF32;
        if (utf32 && !utf32Text(*dataTag)) return false;
        if (!utf32 && depth == 0 && !imaginary && dataTag && endsAtData) {
          if (left() == (dataTag->small ? 0 : padded(dataTag->bytes))) return *whole = false, true;
          if (problem.empty()) problem = "a compressed variable holds bytes after its data";
          return false;
        }
        if (!utf32 && (depth > 0 || imaginary) && dataTag) {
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
      ReadStop::check(path_);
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

  // The code points of a UTF-32 text's data element, to texts_.
  bool utf32Text(const Tag& data) {
    std::u32string points(data.bytes / 4, U'\0');
    if (data.small)
      std::memcpy(points.data(), &data.smallData, data.bytes);
    else if (!read(points.data(), data.bytes) || !skip(padded(data.bytes) - data.bytes))
      return false;
    for (char32_t& c : points) c = word(c);
    texts_->push_back(std::move(points));
    return true;
  }

  const Path& path_;  // whose read a stop ends
  In& in_;
  bool swapped_, compressed_;
  std::uint64_t used_ = 0;
  std::vector<std::u32string>* texts_ = nullptr;
};

// An uncompressed element's bytes, read in place through a buffer: the
// walk reads the tags and headers of millions of cell items a few bytes at
// a time, which a seek and a read each would make cost seconds.
class ElementBytes {
 public:
  ElementBytes(std::FILE* file, std::uint64_t offset, std::uint64_t length)
      : fd_(::fileno(file)),
        next_(offset),
        unbuffered_(length),
        buffer_(static_cast<std::size_t>(std::min<std::uint64_t>(length, 64 * 1024))) {}
  bool read(void* dst, std::size_t n) {
    if (n > end_ - at_ + unbuffered_) return false;
    auto* out = static_cast<char*>(dst);
    while (n > 0) {
      if (at_ == end_ && !fill()) return false;
      const std::size_t piece = std::min(n, end_ - at_);
      std::memcpy(out, buffer_.data() + at_, piece);
      at_ += piece, out += piece, n -= piece;
    }
    return true;
  }

 private:
  bool fill() {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(unbuffered_, buffer_.size()));
    const ssize_t got = ::pread(fd_, buffer_.data(), want, static_cast<off_t>(next_));
    if (got <= 0) return false;
    next_ += static_cast<std::uint64_t>(got), unbuffered_ -= static_cast<std::uint64_t>(got);
    at_ = 0, end_ = static_cast<std::size_t>(got);
    return true;
  }

  int fd_;
  std::uint64_t next_, unbuffered_;  // where the bytes not yet buffered start, and how many
  std::vector<char> buffer_;  // no larger than the element: a file may hold tens of thousands
  std::size_t at_ = 0, end_ = 0;
};

// The uncompressed variables of a v5 file, walked as the compressed ones
// are, counted into extent.
void requireNestedPlainHeaders(const Path& path, bool swapped, V5Extent& extent) {
  walkV5Elements(path, [&](std::FILE* file, std::uint32_t type, std::uint64_t offset, std::uint64_t bytes) {
    if (type != MAT_T_MATRIX || bytes == 0) return;
    extent.largestVariableBytes = std::max(extent.largestVariableBytes, bytes);
    ElementBytes element(file, offset, bytes);
    NestedHeaders<ElementBytes> walk(path, element, swapped, false);
    bool whole = false;
    const bool nested = walk.top(bytes, whole);
    extent.nestedArrays += walk.nestedArrays;
    if (nested) return;
    if (!walk.unsupported.empty()) fail(path, walk.unsupported);
    fail(path, "damaged: " + (walk.problem.empty() ? std::string("a variable declares parts larger than itself") : walk.problem));
  });
}

// What each array inside a struct or cell takes, whatever its size: matio's
// description of it (some 250 bytes, measured) and its value here.
constexpr std::uint64_t kBytesPerNestedArray = 512;

}  // namespace

V5Extent requireNestedCompressedHeaders(const Path& path) {
  const bool swapped = isSwappedV5(path);
  V5Extent extent;
  requireNestedPlainHeaders(path, swapped, extent);
  std::uint64_t& nestedArrays = extent.nestedArrays;
  walkV5Elements(path, [&](std::FILE* file, std::uint32_t type, std::uint64_t offset, std::uint64_t bytes) {
    if (type != MAT_T_COMPRESSED) return;
    ElementInflater element(path, file, offset, bytes);
    NestedHeaders<ElementInflater> walk(path, element, swapped, true);
    std::uint32_t words[2];
    bool whole = false;
    const bool nested = element.read(words, sizeof words) &&
                        (swapped ? __builtin_bswap32(words[0]) : words[0]) == MAT_T_MATRIX &&
                        (swapped ? __builtin_bswap32(words[1]) : words[1]) / kMostDeflateRatio <= bytes &&
                        walk.top(swapped ? __builtin_bswap32(words[1]) : words[1], whole);
    nestedArrays += walk.nestedArrays;
    if (nested) {
      const std::uint64_t arrayBytes = swapped ? __builtin_bswap32(words[1]) : words[1];
      extent.largestVariableBytes = std::max(extent.largestVariableBytes, arrayBytes);
    }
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
  return extent;
}

namespace {

// The parts of an array element up to its name, or nothing when they are not there.
template <class In>
std::optional<V5Variable> headerOf(In& in, bool swapped) {
  const auto word = [&](std::uint32_t w) { return swapped ? __builtin_bswap32(w) : w; };
  auto read = [&](void* dst, std::size_t n) { return in.read(dst, n); };
  const auto swappedTag = [&]() -> std::optional<Tag> {
    std::uint32_t w[2];
    if (!read(w, sizeof w)) return std::nullopt;
    w[0] = word(w[0]);
    if (w[0] >> 16) return Tag{w[0] & 0xffff, w[0] >> 16, true, w[1]};
    return Tag{w[0], word(w[1]), false, 0};
  };
  const auto padded = [](std::uint64_t n) { return static_cast<std::size_t>((n + 7) / 8 * 8); };
  std::uint32_t flags[2];
  const auto flagTag = swappedTag();
  if (!flagTag || flagTag->small || flagTag->bytes != sizeof flags || !read(flags, sizeof flags)) return std::nullopt;
  const auto dimTag = swappedTag();
  if (!dimTag || dimTag->small || dimTag->bytes % 4 != 0 || dimTag->bytes > 4096) return std::nullopt;
  std::vector<std::uint32_t> dims(padded(dimTag->bytes) / 4);
  if (!read(dims.data(), dims.size() * 4)) return std::nullopt;
  const auto nameTag = swappedTag();
  if (!nameTag) return std::nullopt;
  std::string name;
  if (nameTag->small) {
    name.assign(reinterpret_cast<const char*>(&nameTag->smallData), nameTag->bytes);
  } else {
    if (nameTag->bytes > 4096) return std::nullopt;
    name.resize(padded(nameTag->bytes));
    if (!read(name.data(), name.size())) return std::nullopt;
    name.resize(nameTag->bytes);
  }
  const std::uint32_t f = word(flags[0]);
  V5Variable v{std::move(name), static_cast<matio_classes>(f & 0xff), (f & 0x800) != 0, (f & 0x200) != 0, {}};
  for (std::size_t i = 0; i < dimTag->bytes / 4; ++i) v.shape.push_back(word(dims[i]));
  return v;
}

}  // namespace

std::vector<V5Variable> v5VariablesOf(const Path& path) {
  const bool swapped = isSwappedV5(path);
  std::vector<V5Variable> variables;
  walkV5Elements(path, [&](std::FILE* file, std::uint32_t type, std::uint64_t offset, std::uint64_t bytes) {
    ReadStop::check(path);
    std::optional<V5Variable> v;
    if (type == MAT_T_MATRIX && bytes > 0) {
      ElementBytes element(file, offset, bytes);
      v = headerOf(element, swapped);
    } else if (type == MAT_T_COMPRESSED) {
      ElementInflater element(path, file, offset, bytes);
      std::uint32_t words[2];
      if (element.read(words, sizeof words)) v = headerOf(element, swapped);
    } else {
      return;
    }
    if (!v) fail(path, "damaged: a variable's header cannot be read");
    v->offset = offset - 8, v->bytes = bytes + 8;
    variables.push_back(std::move(*v));
  });
  return variables;
}

namespace {

// A file in the temporary folder, nameless from the start: a reader killed
// midway (a Cancel) leaves nothing behind. Nothing when none can be made.
CFile temporaryFile() {
  std::error_code ec;
  std::string copy = (std::filesystem::temp_directory_path(ec) / "varnel-mat-XXXXXX").string();
  const int fd = ec ? -1 : ::mkstemp(copy.data());
  if (fd < 0) return nullptr;
  std::filesystem::remove(copy, ec);
  CFile out(::fdopen(fd, "w+b"));
  if (!out) ::close(fd);
  return out;
}

// Copies bytes of a file to another, a stop looked at between pieces.
class Copier {
 public:
  Copier(const Path& path, std::FILE* out) : path_(path), out_(out) {}
  void put(std::FILE* from, std::uint64_t offset, std::uint64_t bytes) {
    for (std::uint64_t done = 0; written_ && done < bytes;) {
      ReadStop::check(path_);
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size(), bytes - done));
      written_ = fseeko(from, static_cast<off_t>(offset + done), SEEK_SET) == 0 &&
                 std::fread(buffer_.data(), 1, n, from) == n && std::fwrite(buffer_.data(), 1, n, out_) == n;
      done += n;
    }
  }
  void write(const char* data, std::size_t n) { written_ = written_ && std::fwrite(data, 1, n, out_) == n; }
  bool ok() const { return written_; }
  // Whether all was written and flushed.
  bool finish() { return written_ && std::fflush(out_) == 0; }

 private:
  const Path& path_;
  std::FILE* out_;
  std::vector<char> buffer_ = std::vector<char>(1 << 20);
  bool written_ = true;
};

}  // namespace

CFile copyHoldingOnly(const Path& path, const std::string& name) {
  const std::vector<V5Variable> variables = v5VariablesOf(path);
  const auto it = std::find_if(variables.begin(), variables.end(), [&](const V5Variable& v) { return v.name == name; });
  if (it == variables.end()) return nullptr;
  CFile out = temporaryFile();
  if (!out) return nullptr;
  CFile in(std::fopen(path.c_str(), "rb"));
  if (!in) fail(path, "cannot be opened");
  Copier copier(path, out.get());
  copier.put(in.get(), 0, 128);
  copier.put(in.get(), it->offset, it->bytes);
  if (!copier.finish()) return nullptr;
  return out;
}

CFile inflatedCopyOf(const Path& path) {
  CFile out = temporaryFile();
  if (!out) return nullptr;
  const bool swapped = isSwappedV5(path);
  Copier copier(path, out.get());
  std::vector<char> buffer(1 << 20);
  CFile in(std::fopen(path.c_str(), "rb"));
  if (!in) fail(path, "cannot be opened");
  copier.put(in.get(), 0, 128);
  walkV5Elements(path, [&](std::FILE* file, std::uint32_t type, std::uint64_t offset, std::uint64_t bytes) {
    ReadStop::check(path);
    const auto word = [&](std::uint32_t w) { return swapped ? __builtin_bswap32(w) : w; };
    std::uint32_t head[4] = {};  // the array's tag, its flags' tag
    std::uint32_t flags = 0;
    if (type == MAT_T_COMPRESSED) {
      ElementInflater probe(path, file, offset, bytes);
      if (!probe.read(head, sizeof head) || !probe.read(&flags, sizeof flags)) fail(path, "damaged: a compressed variable holds no array");
    }
    const std::uint32_t cls = word(flags) & 0xff;
    if (type != MAT_T_COMPRESSED || (cls != MAT_C_CELL && cls != MAT_C_STRUCT && cls != MAT_C_OBJECT)) {
      copier.put(file, offset - 8, bytes + 8);
      return;
    }
    ElementInflater element(path, file, offset, bytes);
    for (std::uint64_t left = 8 + std::uint64_t{word(head[1])}; copier.ok() && left > 0;) {
      ReadStop::check(path);
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), left));
      if (!element.read(buffer.data(), n)) fail(path, "damaged: a compressed variable holds less than its array");
      copier.write(buffer.data(), n);
      left -= n;
    }
  });
  if (!copier.finish()) return nullptr;
  return out;
}

std::vector<std::u32string> utf32TextsOf(const Path& path) {
  const bool swapped = isSwappedV5(path);
  std::vector<std::u32string> texts;
  walkV5Elements(path, [&](std::FILE* file, std::uint32_t type, std::uint64_t offset, std::uint64_t bytes) {
    bool whole = false;
    bool read = true;
    if (type == MAT_T_MATRIX && bytes > 0) {
      ElementBytes element(file, offset, bytes);
      NestedHeaders<ElementBytes> walk(path, element, swapped, false);
      walk.collectUtf32Texts(texts);
      read = walk.top(bytes, whole);
    } else if (type == MAT_T_COMPRESSED) {
      ElementInflater element(path, file, offset, bytes);
      NestedHeaders<ElementInflater> walk(path, element, swapped, true);
      walk.collectUtf32Texts(texts);
      std::uint32_t words[2];
      read = element.read(words, sizeof words) && walk.top(swapped ? __builtin_bswap32(words[1]) : words[1], whole);
    }
    if (!read) fail(path, "damaged: its texts cannot be read");
  });
  return texts;
}

std::unique_ptr<ElementInflater> compressedDataOf(const Path& path, std::FILE* file, const matvar_t& info,
                                                  std::uint64_t& arrayBytes) {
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
      auto inflater = std::make_unique<ElementInflater>(path, file, position + sizeof words, words[1]);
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

}  // namespace varnel::fileio
