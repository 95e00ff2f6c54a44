#pragma once

#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

// Hand-made .vrn content for tests of the reader: raw (decompressed) bytes
// built field by field, and gzip around them.
namespace vrntest {

using Bytes = std::vector<std::byte>;

class Content {
 public:
  Content& raw(const std::string& text) {
    for (char c : text) bytes_.push_back(static_cast<std::byte>(c));
    return *this;
  }
  template <class T>
  Content& put(T v) {
    const auto* p = reinterpret_cast<const std::byte*>(&v);
    bytes_.insert(bytes_.end(), p, p + sizeof v);
    return *this;
  }
  Content& u8(int v) { return put<std::uint8_t>(static_cast<std::uint8_t>(v)); }
  Content& u32(std::uint32_t v) { return put(v); }
  Content& u64(std::uint64_t v) { return put(v); }
  Content& i64(std::int64_t v) { return put(v); }
  Content& zeros(std::size_t count) {
    bytes_.resize(bytes_.size() + count);
    return *this;
  }
  Content& header() { return raw("VRNF").u32(1); }
  Content& text(const std::string& s) { return u64(s.size()).raw(s); }
  const Bytes& bytes() const { return bytes_; }

 private:
  Bytes bytes_;
};

// gzip of bytes; Z_FINISH ends the member, Z_SYNC_FLUSH leaves it open.
inline Bytes gzip(const Bytes& bytes, int flush = Z_FINISH, int level = 6) {
  z_stream zs{};
  if (deflateInit2(&zs, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflateInit2");
  Bytes out(deflateBound(&zs, bytes.size()) + 64);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(bytes.data()));
  zs.avail_in = static_cast<uInt>(bytes.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, flush);
  const auto produced = static_cast<std::size_t>(zs.total_out);
  deflateEnd(&zs);
  return Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(produced));
}

inline Bytes gzip(const Content& content, int flush = Z_FINISH, int level = 6) {
  return gzip(content.bytes(), flush, level);
}

// One member of a blocked file (VrnBlocks.h) holding raw, the data found
// at rawOffset among the array's bytes (0 for the array header).
inline Bytes blockMember(const Bytes& raw, std::uint64_t rawOffset) {
  const Bytes plain = gzip(raw);  // zlib's 10-byte header, deflate, CRC-32 and size
  constexpr std::uint8_t start[16] = {0x1f, 0x8b, 8, 4, 0, 0, 0, 0, 0, 255, 28, 0, 'V', 'B', 24, 0};
  Content member;
  for (const std::uint8_t b : start) member.u8(b);
  member.u64(40 + plain.size() - 10).u64(raw.size()).u64(rawOffset);
  Bytes out = member.bytes();
  out.insert(out.end(), plain.begin() + 10, plain.end());
  return out;
}

}  // namespace vrntest
