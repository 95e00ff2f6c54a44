#include "host/core/VrnBlocks.h"

#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "host/core/ReadStop.h"
#include "host/core/ReplacingFile.h"
#include "host/core/VrnCodec.h"
#include "host/core/Parallel.h"

namespace varnel::vrn {

static_assert(std::endian::native == std::endian::little, "the .vrn byte order is the machine's");

namespace {

constexpr std::array<std::byte, 4> kMagic{std::byte{'V'}, std::byte{'R'}, std::byte{'N'}, std::byte{'F'}};
constexpr std::uint8_t kTagArray = 7;

// A member header as RFC 1952 lays it out: magic, deflate, the flags, then
// MTIME, XFL and OS (whatever they hold), the extra field, and the name,
// comment and header CRC when flagged. This format writes FEXTRA alone and
// no time; other tools rewrite members with any of the rest. Among the extra
// field's subfields is the one "VB", of 24 bytes (16 in files written before
// blocks recorded their place).
constexpr std::size_t kFixedHeaderBytes = 12;  // up to and with XLEN
constexpr std::uint8_t kFlagHeaderCrc = 2, kFlagExtra = 4, kFlagName = 8, kFlagComment = 16, kFlagsReserved = 0xe0;
constexpr std::uint16_t kPlacedFieldBytes = 24, kUnplacedFieldBytes = 16;
constexpr std::size_t kHeaderBytes = kFixedHeaderBytes + 4 + kPlacedFieldBytes;  // as written
constexpr std::array<std::uint8_t, 16> kHeaderStart{0x1f, 0x8b, 8, 4, 0, 0, 0, 0, 0, 255, 28, 0, 'V', 'B', 24, 0};
constexpr std::size_t kTrailerBytes = 8;  // CRC-32 and ISIZE
// Deflate expands at most 1032:1; a declared size beyond that is a lie.
constexpr std::uint64_t kMaxRatio = 1032;
// The array header member: magic, version, tag, type, ndim and extents.
constexpr std::size_t kMaxArrayHeader = 4 + 4 + 3 + 8 * kMaxDims;

struct Member {
  std::uint64_t offset = 0;  // in the file
  std::uint64_t size = 0;    // in the file, header to trailer
  std::uint64_t headerBytes = 0;
  std::uint64_t rawOffset = 0;
  std::uint64_t rawSize = 0;
  bool placed = false;  // the header records the member's place
  std::uint64_t statedOffset = 0;  // where the header says its data belongs
};

template <class T> T load(const std::byte* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <class T> void append(std::vector<std::byte>& out, T v) {
  const auto* p = reinterpret_cast<const std::byte*>(&v);
  out.insert(out.end(), p, p + sizeof v);
}

std::string errnoText() { return std::generic_category().message(errno); }

void preadAll(int fd, std::byte* out, std::size_t size, std::uint64_t offset) {
  while (size > 0) {
    const ssize_t n = ::pread(fd, out, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw VrnError("read error: " + errnoText());
    if (n == 0) throw VrnError("truncated: a block runs past the end of the file");
    out += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
}

// Whether the bytes begin a gzip member header whose flags this reader knows
// and which has an extra field: its length, else nothing.
std::optional<std::uint16_t> extraLengthOf(const std::byte* head, std::size_t size) {
  if (size < kFixedHeaderBytes || head[0] != std::byte{0x1f} || head[1] != std::byte{0x8b} || head[2] != std::byte{8})
    return std::nullopt;
  const auto flags = static_cast<std::uint8_t>(head[3]);
  if ((flags & kFlagsReserved) != 0 || (flags & kFlagExtra) == 0) return std::nullopt;
  return load<std::uint16_t>(head + 10);
}

// The data of the "VB" subfield among an extra field's subfields, or nothing.
std::optional<std::span<const std::byte>> blockFieldOf(const std::byte* extra, std::size_t size) {
  for (std::size_t at = 0; size - at >= 4;) {
    const auto length = load<std::uint16_t>(extra + at + 2);
    if (length > size - at - 4) return std::nullopt;
    if (extra[at] == std::byte{'V'} && extra[at + 1] == std::byte{'B'}) {
      if (length != kPlacedFieldBytes && length != kUnplacedFieldBytes) return std::nullopt;
      return std::span(extra + at + 4, length);
    }
    at += 4 + std::size_t{length};
  }
  return std::nullopt;
}

// The member whose header starts at offset, checked against the file.
Member readMemberHeader(int fd, std::uint64_t offset, std::uint64_t fileSize) {
  const auto notOurs = [] { return VrnError("damaged: a block header is not one this format writes"); };
  if (fileSize - offset < kFixedHeaderBytes + kTrailerBytes) throw VrnError("truncated: a block header is cut short");
  std::vector<std::byte> head(kFixedHeaderBytes);
  preadAll(fd, head.data(), kFixedHeaderBytes, offset);
  const auto extraBytes = extraLengthOf(head.data(), head.size());
  if (!extraBytes) throw notOurs();
  if (fileSize - offset < kFixedHeaderBytes + *extraBytes + kTrailerBytes)
    throw VrnError("truncated: a block header is cut short");
  head.resize(kFixedHeaderBytes + *extraBytes);
  preadAll(fd, head.data() + kFixedHeaderBytes, *extraBytes, offset + kFixedHeaderBytes);
  const auto field = blockFieldOf(head.data() + kFixedHeaderBytes, *extraBytes);
  if (!field) throw notOurs();
  Member m{.offset = offset, .size = load<std::uint64_t>(field->data()), .rawSize = load<std::uint64_t>(field->data() + 8)};
  if (field->size() == kPlacedFieldBytes) m.placed = true, m.statedOffset = load<std::uint64_t>(field->data() + 16);
  if (m.size < head.size() + kTrailerBytes || m.size > fileSize - offset)
    throw VrnError("damaged: a block's size points outside the file");
  // The name and comment end at a NUL, within the member.
  const auto flags = static_cast<std::uint8_t>(head[3]);
  const std::uint64_t headerRoom = m.size - kTrailerBytes;
  for (const std::uint8_t zeroEnded : {kFlagName, kFlagComment}) {
    if ((flags & zeroEnded) == 0) continue;
    for (bool ended = false; !ended;) {
      const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(256, headerRoom - head.size()));
      if (piece == 0) throw VrnError("damaged: a block header runs past its block");
      const std::size_t at = head.size();
      head.resize(at + piece);
      preadAll(fd, head.data() + at, piece, offset + at);
      const auto nul = std::find(head.begin() + static_cast<std::ptrdiff_t>(at), head.end(), std::byte{0});
      ended = nul != head.end();
      if (ended) head.erase(nul + 1, head.end());
    }
  }
  if (flags & kFlagHeaderCrc) {
    if (headerRoom - head.size() < 2) throw VrnError("damaged: a block header runs past its block");
    std::array<std::byte, 2> stored{};
    preadAll(fd, stored.data(), stored.size(), offset + head.size());
    const auto crc = static_cast<std::uint16_t>(libdeflate_crc32(0, head.data(), head.size()));
    if (load<std::uint16_t>(stored.data()) != crc) throw VrnError("damaged: a block header fails its checksum");
    head.insert(head.end(), stored.begin(), stored.end());
  }
  m.headerBytes = head.size();
  if (m.rawSize == 0 || m.rawSize > (m.size - m.headerBytes) * kMaxRatio)
    throw VrnError("damaged: a block declares more data than its compressed bytes can hold");
  return m;
}

struct CompressorDeleter {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

// What inflating a member takes besides its output: a buffer for the
// compressed bytes (grown as needed, never zero-filled) and ISA-L's state
// (some 80 KB of tables and history). Blocks pass them on, so each thread at
// work allocates them once.
struct Inflating {
  std::unique_ptr<std::byte[]> in;
  std::size_t capacity = 0;
  std::unique_ptr<inflate_state> state;
};

// Inflates one whole member into out[0, rawSize): its CRC-32 and size
// checked. ISA-L inflates these blocks about a fifth faster than libdeflate;
// it checks the trailer itself, the header having been read.
void inflateMember(int fd, const Member& m, std::byte* out, Inflating& with) {
  // ISA-L counts in 32 bits; the writer's members are a few MB.
  constexpr std::uint64_t kMaxCount = std::numeric_limits<std::uint32_t>::max();
  if (m.size > kMaxCount || m.rawSize > kMaxCount) throw VrnError("damaged: a block is too large");
  if (with.capacity < m.size) {
    with.in.reset(new std::byte[m.size]);
    with.capacity = m.size;
  }
  if (!with.state) with.state = std::make_unique<inflate_state>();
  preadAll(fd, with.in.get(), m.size, m.offset);
  inflate_state& s = *with.state;
  isal_inflate_init(&s);
  s.crc_flag = ISAL_GZIP_NO_HDR_VER;
  s.next_in = reinterpret_cast<std::uint8_t*>(with.in.get()) + m.headerBytes;
  s.avail_in = static_cast<std::uint32_t>(m.size - m.headerBytes);
  s.next_out = reinterpret_cast<std::uint8_t*>(out);
  s.avail_out = static_cast<std::uint32_t>(m.rawSize);
  const int rc = isal_inflate_stateless(&s);
  if (rc == ISAL_OUT_OVERFLOW || (rc == ISAL_DECOMP_OK && s.total_out != m.rawSize))
    throw VrnError("damaged: a block's data does not have its declared size");
  if (rc != ISAL_DECOMP_OK) throw VrnError("damaged: compressed data fails its checksum");
  if (s.avail_in != 0) throw VrnError("damaged: a block's data does not fill its declared size");
}

struct ArrayHeader {
  DType type;
  Shape shape;
  std::uint64_t bytes;
};

// The element type and shape from the first member's bytes.
ArrayHeader parseArrayHeader(const std::byte* p, std::size_t size) {
  std::size_t at = 0;
  auto need = [&](std::size_t n) {
    if (size - at < n) throw VrnError("damaged: the array header is cut short");
  };
  need(11);
  if (!std::equal(kMagic.begin(), kMagic.end(), p)) throw VrnError("not a .vrn file (bad magic)");
  const auto version = load<std::uint32_t>(p + 4);
  if (version == 0 || version > kVersion) throw VrnError("unsupported .vrn version " + std::to_string(version));
  if (static_cast<std::uint8_t>(p[8]) != kTagArray) throw VrnError("damaged: a blocked file holds an array only");
  const auto type = static_cast<std::uint8_t>(p[9]);
  if (type > static_cast<std::uint8_t>(DType::Float64) || type == static_cast<std::uint8_t>(DType::Bool))
    throw VrnError("damaged: unknown element type " + std::to_string(type));
  const int ndim = static_cast<std::uint8_t>(p[10]);
  if (ndim > kMaxDims) throw VrnError("damaged: an array of " + std::to_string(ndim) + " dimensions");
  at = 11;
  need(8 * static_cast<std::size_t>(ndim));
  Shape shape(static_cast<std::size_t>(ndim));
  for (auto& extent : shape) {
    extent = load<std::int64_t>(p + at);
    at += 8;
  }
  if (at != size) throw VrnError("damaged: bytes after the array header");
  const auto dtype = static_cast<DType>(type);
  std::uint64_t count = 0;
  try {
    count = static_cast<std::uint64_t>(elementCount(shape));
  } catch (const std::overflow_error&) {
    throw VrnError("damaged: an array of " + shapeText(shape) + " is too large");
  } catch (const std::invalid_argument&) {
    throw VrnError("damaged: an array of shape " + shapeText(shape));
  }
  if (count > kMaxDecodedBytes / dtypeSize(dtype)) throw VrnError("damaged: an array of " + shapeText(shape) + " is too large");
  return {dtype, std::move(shape), count * dtypeSize(dtype)};
}

// One gzip member holding data: our header, raw deflate, CRC-32 and size;
// rawOffset is where the data lies among the array's bytes (0 for the
// array header).
std::vector<std::byte> compressMember(libdeflate_compressor* c, const std::byte* data, std::size_t size,
                                      std::uint64_t rawOffset) {
  std::vector<std::byte> out(kHeaderBytes + libdeflate_deflate_compress_bound(c, size) + kTrailerBytes);
  const std::size_t packed = libdeflate_deflate_compress(c, data, size, out.data() + kHeaderBytes, out.size() - kHeaderBytes);
  if (packed == 0) throw VrnError("compression failed");
  out.resize(kHeaderBytes + packed + kTrailerBytes);
  std::memcpy(out.data(), kHeaderStart.data(), kHeaderStart.size());
  const std::uint64_t memberSize = out.size(), rawSize = size;
  std::memcpy(out.data() + 16, &memberSize, 8);
  std::memcpy(out.data() + 24, &rawSize, 8);
  std::memcpy(out.data() + 32, &rawOffset, 8);
  const auto crc = static_cast<std::uint32_t>(libdeflate_crc32(0, data, size));
  const auto isize = static_cast<std::uint32_t>(size);
  std::memcpy(out.data() + kHeaderBytes + packed, &crc, 4);
  std::memcpy(out.data() + kHeaderBytes + packed + 4, &isize, 4);
  return out;
}

std::unique_ptr<libdeflate_compressor, CompressorDeleter> makeCompressor(int level) {
  std::unique_ptr<libdeflate_compressor, CompressorDeleter> c(libdeflate_alloc_compressor(level));
  if (!c) throw std::bad_alloc();
  return c;
}

}  // namespace

bool startsBlocked(const std::byte* head, std::size_t size) {
  const auto extraBytes = extraLengthOf(head, size);
  return extraBytes && blockFieldOf(head + kFixedHeaderBytes, std::min<std::size_t>(*extraBytes, size - kFixedHeaderBytes));
}

NdArray readBlocked(int fd, std::uint64_t fileSize, const std::filesystem::path& path) {
  const Member first = readMemberHeader(fd, 0, fileSize);
  if (first.statedOffset != 0) throw VrnError("damaged: a block is out of its place");
  if (first.rawSize > kMaxArrayHeader) throw VrnError("damaged: the array header is too long");
  std::vector<std::byte> header(first.rawSize);
  Inflating forHeader;
  inflateMember(fd, first, header.data(), forHeader);
  ArrayHeader info = parseArrayHeader(header.data(), header.size());

  // The index: every block's place in the file and in the array, checked
  // before the array is allocated.
  std::vector<Member> blocks;
  std::uint64_t offset = first.size, raw = 0;
  const std::uint64_t total = info.bytes;
  while (raw < total) {
    Member m = readMemberHeader(fd, offset, fileSize);
    // Each block's CRC-32 covers only itself: its recorded place catches
    // blocks swapped or repeated.
    if (m.placed != first.placed || (m.placed && m.statedOffset != raw))
      throw VrnError("damaged: a block is out of its place");
    if (m.rawSize > total - raw) throw VrnError("damaged: the blocks hold more data than the array");
    m.rawOffset = raw;
    raw += m.rawSize;
    offset += m.size;
    blocks.push_back(m);
  }
  if (offset != fileSize) throw VrnError("unexpected data after the last block");

  // Every byte is written by the block that holds it: no zero-fill pass.
  NdArray array;
  try {
    array = NdArray::uninitialized(info.type, info.shape);
  } catch (const std::bad_alloc&) {
    throw VrnError("not enough memory for an array of shape " + shapeText(info.shape));
  }
  std::byte* out = array.bytes();
  std::mutex shelfMutex;
  std::vector<Inflating> shelf{};
  // The blocks are inflated on other threads: they take the caller's stop along.
  const ReadStop stop = ReadStop::current();
  shelf.push_back(std::move(forHeader));
  // Of several damaged blocks the first in the file is told, whichever
  // thread comes upon its damage first: the same file always reads alike.
  const auto count = static_cast<std::int64_t>(blocks.size());
  std::atomic<std::int64_t> firstDamaged = count;
  std::optional<VrnError> damage;
  varnel::parallelFor(count, [&](std::int64_t i) {
    if (i > firstDamaged.load()) return;  // cannot change what is told
    Inflating with;
    {
      const std::lock_guard lock(shelfMutex);
      if (!shelf.empty()) {
        with = std::move(shelf.back());
        shelf.pop_back();
      }
    }
    const Member& m = blocks[static_cast<std::size_t>(i)];
    stop.throwIfRequested(path);
    try {
      inflateMember(fd, m, out + m.rawOffset, with);
    } catch (const VrnError& e) {
      const std::lock_guard lock(shelfMutex);
      if (i < firstDamaged.load()) {
        firstDamaged = i;
        damage.emplace(std::string(e.what()) + " (block " + std::to_string(i + 1) + " of " + std::to_string(count) + ")");
      }
      return;
    }
    const std::lock_guard lock(shelfMutex);
    shelf.push_back(std::move(with));
  });
  if (damage) throw *damage;
  return array;
}

void writeBlockedFile(const std::filesystem::path& path, const NdArray& array, int gzipLevel) {
  if (gzipLevel < -1 || gzipLevel > 9 || gzipLevel == 0)
    throw std::invalid_argument("block compression level " + std::to_string(gzipLevel) + " is not within 1..9 (or -1)");
  if (array.dtype() == DType::Bool) throw VrnError("bool arrays are not written in blocks");
  if (array.ndim() > kMaxDims)
    throw VrnError("arrays of more than " + std::to_string(kMaxDims) + " dimensions cannot be written");
  const int level = gzipLevel < 0 ? 6 : gzipLevel;

  std::vector<std::byte> header;
  header.reserve(kMaxArrayHeader);
  header.insert(header.end(), kMagic.begin(), kMagic.end());
  append<std::uint32_t>(header, kVersion);
  append<std::uint8_t>(header, kTagArray);
  append<std::uint8_t>(header, static_cast<std::uint8_t>(array.dtype()));
  append<std::uint8_t>(header, static_cast<std::uint8_t>(array.ndim()));
  for (auto extent : array.shape()) append<std::int64_t>(header, extent);

  writeReplacing(path, [&](ReplacingFile& file) {
    {
      auto c = makeCompressor(level);
      const auto member = compressMember(c.get(), header.data(), header.size(), 0);
      file.write(member.data(), member.size());
    }
    // Blocks are compressed a wave at a time, so the compressed copy held in
    // memory stays a few blocks per core whatever the volume's size.
    const std::size_t total = array.byteSize();
    const std::size_t blockCount = (total + kBlockBytes - 1) / kBlockBytes;
    const std::size_t wave = 2 * std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::vector<std::byte>> members(wave);
    for (std::size_t first = 0; first < blockCount; first += wave) {
      const std::size_t n = std::min(wave, blockCount - first);
      varnel::parallelFor(static_cast<std::int64_t>(n), [&](std::int64_t i) {
        const std::size_t b = first + static_cast<std::size_t>(i);
        const std::size_t begin = b * kBlockBytes, size = std::min(kBlockBytes, total - begin);
        auto c = makeCompressor(level);
        members[static_cast<std::size_t>(i)] = compressMember(c.get(), array.bytes() + begin, size, begin);
      });
      for (std::size_t i = 0; i < n; ++i) file.write(members[i].data(), members[i].size());
    }
  });
}

}  // namespace varnel::vrn
