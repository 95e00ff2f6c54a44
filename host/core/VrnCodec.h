#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <stdexcept>
#include <vector>

#include "host/core/Value.h"

// The .vrn format: one Value (curve records, group files, volumes) in a file.
//
// A .vrn file is a single gzip member (RFC 1952). Decompressed, it holds
//
//   magic    4 bytes  "VRNF"
//   version  u32      1
//   value             one tagged value, then nothing more
//
// All numbers are little-endian. A tagged value is a u8 tag and its payload:
//
//   0 none    -
//   1 bool    u8 (0 or 1)
//   2 int     i64
//   3 double  f64 (IEEE 754, NaN kept bit for bit)
//   4 text    u64 byte count, UTF-8 bytes
//   5 list    u64 count, that many tagged values
//   6 dict    u64 count, that many entries: key (u64 byte count, UTF-8 bytes)
//             then a tagged value; keys are unique, order is kept
//   7 array   u8 element type (the numbering of varnel::DType), u8 ndim,
//             ndim x i64 extents, then the elements in row-major order
//             (bool elements are one byte each, 0 or 1)
//
// The reader refuses, with a VrnError, anything it cannot vouch for: damaged
// gzip data or checksum, a wrong magic, a newer version, unknown tags or
// element types, truncation, sizes larger than the remaining compressed
// bytes could ever inflate to, shapes whose byte size overflows, containers
// nested deeper than kMaxDepth, more than kMaxNodes values, more than
// kMaxDecodedBytes of content, and bytes after the value.
namespace varnel {
class ReplacingFile;
}

namespace varnel::vrn {

class VrnError : public std::runtime_error {
 public:
  using runtime_error::runtime_error;
};

inline constexpr std::uint32_t kVersion = 1;
// Containers nested deeper than this are refused (and never written).
inline constexpr int kMaxDepth = 64;
// Array dimensions at most.
inline constexpr int kMaxDims = 32;
// Values in one file at most; bounds the memory a tiny file of many small
// values could make the reader allocate.
inline constexpr std::uint64_t kMaxNodes = std::uint64_t{1} << 22;
// Decompressed content at most (16 GiB): room for multi-GB volumes, while a
// damaged or hostile file cannot make the reader allocate without end.
inline constexpr std::uint64_t kMaxDecodedBytes = std::uint64_t{16} << 30;

// The gzip-compressed .vrn bytes of value. gzipLevel is zlib's 0..9 (or -1
// for zlib's default); throws std::invalid_argument outside that range and
// VrnError for a value the format cannot hold (see the limits above).
std::vector<std::byte> encode(const Value& value, int gzipLevel = 6);

// The value held by .vrn bytes; throws VrnError for damaged input.
Value decode(std::span<const std::byte> bytes);

// Reads a .vrn file, streaming it from disk. Throws varnel::FileNotFound when
// the file does not exist and VrnError (naming the file) for anything else.
Value readFile(const std::filesystem::path& path);

// Writes a .vrn file through a temporary file beside it and a rename, so the
// destination is either the old file or the complete new one; on failure no
// partial file is left behind. Throws VrnError.
void writeFile(const std::filesystem::path& path, const Value& value, int gzipLevel = 6);

// Runs body on a new file that takes the place of path once body returns;
// any failure removes the new file and becomes a VrnError naming path. The
// shared road of the .vrn writers.
void writeReplacing(const std::filesystem::path& path, const std::function<void(ReplacingFile&)>& body);

}  // namespace varnel::vrn
