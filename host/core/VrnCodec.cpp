/*
 * Encodes Value trees as the gzip-compressed .vrn format and decodes them, from memory or from
 * files. On reading, a Source hands compressed bytes to an Inflater, which inflates them straight
 * into whatever memory the Decoder asks to fill. The Decoder checks the magic and version, reads
 * tagged values recursively, and bounds every declared size with require before allocating; finish
 * then demands that the stream end right after the root value. On writing, an Encoder emits the
 * same layout into a Deflater, which compresses 1 MiB pieces in parallel waves into one gzip
 * member and passes each wave to its Sink in order. readFile sends blocked files to readBlocked
 * and streams all others, while writeFile commits its file only after the whole body has been
 * written.
 */
#include "host/core/VrnCodec.h"

#include "host/core/VrnBlocks.h"

#define ZLIB_CONST
#include <zlib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <span>
#include <string>
#include <thread>
#include <unordered_set>

#include "host/core/Errors.h"
#include "host/core/ReadStop.h"
#include "host/core/ReplacingFile.h"
#include "host/core/Parallel.h"

namespace varnel::vrn {

// read<T> and put<T> copy numbers as raw bytes, and the gzip trailer is written as a uint32 array,
// so the file's byte order is the host's.
static_assert(std::endian::native == std::endian::little,
              "the .vrn codec copies numbers as they lie in memory: little-endian hosts only");

namespace {

constexpr std::array<char, 4> kMagic = {'V', 'R', 'N', 'F'};

// Each encoded value starts with one of these tag bytes; their numbers are fixed by the files
// already written, so reordering them would change what existing files mean.
enum Tag : std::uint8_t { TagNone = 0, TagBool, TagInt, TagDouble, TagText, TagList, TagDict, TagArray };

// zlib moves at most this much per call (its counters are 32-bit).
constexpr std::size_t kZlibChunk = std::size_t{1} << 30;
// Deflate never expands more than 1032:1; plus what inflate may hold pending.
constexpr std::uint64_t kMaxInflateRatio = 1032;
// require uses compressedLeft * 1032 + 64 KiB as the most output possible; for example, 1000
// compressed bytes can yield at most 1,097,536 bytes.
constexpr std::uint64_t kInflateSlack = 64 * 1024;

// Reads errno when called, so it belongs right after the failing call.
std::string errnoText() { return std::strerror(errno); }

// ---------------------------------------------------------------- reading

// Where compressed bytes come from: a buffer in memory or a file.
class Source {
 public:
  virtual ~Source() = default;
  // The next compressed bytes; empty at the end.
  virtual std::span<const std::byte> next() = 0;
  // Compressed bytes not yet handed out by next().
  virtual std::uint64_t remaining() const = 0;
};

// Hands out the span in slices of at most kZlibChunk so each fits zlib's 32-bit avail_in; a 3 GiB
// span yields 1, 1 and 1 GiB, then an empty span.
class SpanSource final : public Source {
 public:
  explicit SpanSource(std::span<const std::byte> bytes) : rest_(bytes) {}
  std::span<const std::byte> next() override {
    const auto n = std::min(rest_.size(), kZlibChunk);
    auto chunk = rest_.first(n);
    rest_ = rest_.subspan(n);
    return chunk;
  }
  std::uint64_t remaining() const override { return rest_.size(); }

 private:
  std::span<const std::byte> rest_;
};

// Reads on from the descriptor's current offset; readFile only preads before this, so reading
// starts at byte 0. The end comes when read returns 0, while left_ only feeds require.
class FileSource final : public Source {
 public:
  FileSource(int fd, std::uint64_t size, const std::filesystem::path& path)
      : fd_(fd), left_(size), path_(path), buffer_(std::size_t{1} << 20) {}
  std::span<const std::byte> next() override {
    // Checked before each 1 MiB read, so a requested stop is noticed within one chunk.
    ReadStop::check(path_);
    for (;;) {
      const ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw VrnError("read error: " + errnoText());
      const auto got = static_cast<std::uint64_t>(n);
      // Saturates at 0 if the file has grown since fstat, so remaining() never wraps.
      left_ = got >= left_ ? 0 : left_ - got;
      return {buffer_.data(), static_cast<std::size_t>(n)};
    }
  }
  std::uint64_t remaining() const override { return left_; }

 private:
  int fd_;
  std::uint64_t left_;
  // A reference: the path must outlive the source; readFile passes its own argument.
  const std::filesystem::path& path_;
  std::vector<std::byte> buffer_;
};

// Inflates a gzip stream on demand, straight into the caller's memory.
class Inflater {
 public:
  explicit Inflater(Source& source) : source_(source) {
    // windowBits 15 + 16 makes zlib accept a gzip wrapper only, not zlib or raw deflate.
    if (inflateInit2(&zs_, 15 + 16) != Z_OK) throw VrnError("cannot start gzip decompression");
  }
  ~Inflater() { inflateEnd(&zs_); }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // Fills exactly count bytes or throws, asking pump for at most 1 GiB at a time; produced_ keeps
  // the running total for require's content limit.
  void read(void* destination, std::size_t count, const char* what) {
    auto* out = static_cast<Bytef*>(destination);
    while (count > 0) {
      if (ended_) throw VrnError(std::string("truncated: the content ends inside ") + what);
      const auto before = static_cast<uInt>(std::min(count, kZlibChunk));
      pump(out, before);
      const std::size_t got = before - zs_.avail_out;
      out += got;
      count -= got;
      produced_ += got;
    }
  }

  // Refuses a declared payload the rest of the stream cannot hold.
  void require(std::uint64_t bytes, const char* what) const {
    // Compressed bytes not yet consumed: what zlib still holds plus what the source has not handed
    // out.
    const std::uint64_t compressedLeft = zs_.avail_in + source_.remaining();
    // When the multiplication would overflow, the bound counts as unlimited.
    const std::uint64_t producible =
        ended_ ? 0
               : (compressedLeft > (std::numeric_limits<std::uint64_t>::max() - kInflateSlack) / kMaxInflateRatio
                      ? std::numeric_limits<std::uint64_t>::max()
                      : compressedLeft * kMaxInflateRatio + kInflateSlack);
    if (bytes > producible)
      throw VrnError(std::string(what) + " declares " + std::to_string(bytes) +
                     " bytes, more than the rest of the file can hold");
    // Caps the decoded content of the whole value, counting what has already been produced.
    if (bytes > kMaxDecodedBytes - produced_)
      throw VrnError(std::string(what) + " declares " + std::to_string(bytes) + " bytes, beyond the limit of " +
                     std::to_string(kMaxDecodedBytes) + " bytes of content");
  }

  // The value is complete: the stream must end here, checksum intact, with
  // nothing after the gzip member.
  void finish() {
    // Inflating into a one-byte probe: if a byte arrives, the content goes on past the value.
    std::byte probe{};
    while (!ended_) {
      pump(reinterpret_cast<Bytef*>(&probe), 1);
      if (zs_.avail_out == 0) throw VrnError("unexpected bytes after the value");
    }
    // Input left after Z_STREAM_END is refused, so a second gzip member fails here; multi-member
    // blocked files reach readBlocked instead.
    if (zs_.avail_in > 0 || !source_.next().empty()) throw VrnError("unexpected data after the gzip stream");
  }

 private:
  // One inflate step into out[0, size); sets avail_out to what is left.
  void pump(Bytef* out, uInt size) {
    // Loops until at least one byte is produced or the stream ends, refilling input only when zlib
    // has used it all.
    zs_.next_out = out;
    zs_.avail_out = size;
    while (zs_.avail_out == size) {
      if (zs_.avail_in == 0 && !inputDone_) {
        const auto chunk = source_.next();
        // After the first empty chunk, next() is never called again.
        inputDone_ = chunk.empty();
        zs_.next_in = reinterpret_cast<const Bytef*>(chunk.data());
        // Fits uInt because each Source hands out at most kZlibChunk bytes per call.
        zs_.avail_in = static_cast<uInt>(chunk.size());
      }
      const int rc = inflate(&zs_, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        ended_ = true;
        return;
      }
      // Z_BUF_ERROR with no input left means zlib needs more; it is an error only once the source
      // is exhausted.
      if (rc == Z_BUF_ERROR && zs_.avail_in == 0) {
        if (inputDone_) throw VrnError("truncated: the gzip stream ends early");
        continue;  // more input wanted
      }
      if (rc != Z_OK) {
        if (rc == Z_MEM_ERROR) throw VrnError("out of memory while decompressing");
        throw VrnError(std::string("damaged or not gzip data (") + (zs_.msg ? zs_.msg : "inflate error") + ")");
      }
    }
  }

  Source& source_;
  z_stream zs_{};
  bool inputDone_ = false;
  bool ended_ = false;
  std::uint64_t produced_ = 0;
};

class Decoder {
 public:
  explicit Decoder(Inflater& in) : in_(in) {}

  // Layout: 4-byte magic, u32 version (1..kVersion accepted), one value, then the end of the
  // stream.
  Value readRoot() {
    std::array<char, 4> magic{};
    in_.read(magic.data(), magic.size(), "the header");
    if (magic != kMagic) throw VrnError("not a .vrn file (bad magic)");
    const auto version = read<std::uint32_t>("the header");
    if (version == 0 || version > kVersion)
      throw VrnError("unsupported .vrn version " + std::to_string(version));
    Value value = readValue(0);
    in_.finish();
    return value;
  }

 private:
  template <class T>
  T read(const char* what) {
    T v{};
    in_.read(&v, sizeof v, what);
    return v;
  }

  // The u64 length passes require before the string is allocated, so a damaged length fails
  // instead of reserving memory the stream could never fill.
  std::string readText(const char* what) {
    const auto length = read<std::uint64_t>(what);
    in_.require(length, what);
    std::string text(static_cast<std::size_t>(length), '\0');
    in_.read(text.data(), text.size(), what);
    return text;
  }

  // A container's element count: each element takes at least one byte.
  std::uint64_t readCount(const char* what, int depth) {
    if (depth >= kMaxDepth) throw VrnError("containers nested deeper than " + std::to_string(kMaxDepth) + " levels");
    const auto count = read<std::uint64_t>(what);
    in_.require(count, what);
    return count;
  }

  Value readValue(int depth) {
    // Counts every value, scalars included, over the whole root.
    if (++nodes_ > kMaxNodes) throw VrnError("more than " + std::to_string(kMaxNodes) + " values");
    const auto tag = read<std::uint8_t>("a value tag");
    switch (tag) {
      case TagNone: return {};
      case TagBool: {
        const auto b = read<std::uint8_t>("a bool");
        if (b > 1) throw VrnError("bool value " + std::to_string(b) + " is neither 0 nor 1");
        return b == 1;
      }
      case TagInt: return read<std::int64_t>("an int");
      case TagDouble: return read<double>("a double");
      case TagText: return readText("a text");
      case TagList: {
        const auto count = readCount("a list", depth);
        List list;
        for (std::uint64_t i = 0; i < count; ++i) list.push_back(readValue(depth + 1));
        return list;
      }
      case TagDict: {
        const auto count = readCount("a dict", depth);
        Dict dict;
        std::unordered_set<std::string> keys;
        for (std::uint64_t i = 0; i < count; ++i) {
          std::string key = readText("a dict key");
          // Keys go into both the set and the dict, so a repeated key fails while insertion order
          // is kept.
          if (!keys.insert(key).second) throw VrnError("duplicate dict key \"" + key + "\"");
          dict.appendNew(std::move(key), readValue(depth + 1));
        }
        return dict;
      }
      case TagArray: return readArray();
      default: throw VrnError("unknown value tag " + std::to_string(tag));
    }
  }

  // Layout after the tag: u8 dtype, u8 ndim, ndim i64 extents, then the raw element bytes.
  Value readArray() {
    const auto typeCode = read<std::uint8_t>("an array header");
    if (typeCode > static_cast<std::uint8_t>(DType::Float64))
      throw VrnError("unknown array element type " + std::to_string(typeCode));
    const auto type = static_cast<DType>(typeCode);
    const auto ndim = read<std::uint8_t>("an array header");
    if (ndim > kMaxDims) throw VrnError("array of " + std::to_string(ndim) + " dimensions");
    Shape shape(ndim);
    for (auto& extent : shape) {
      extent = read<std::int64_t>("an array shape");
      if (extent < 0) throw VrnError("negative array extent " + std::to_string(extent));
    }
    std::int64_t count = 0;
    try {
      count = elementCount(shape);
    } catch (const std::exception&) {
      throw VrnError("array shape " + shapeText(shape) + " is too large");
    }
    const auto elementBytes = static_cast<std::int64_t>(dtypeSize(type));
    // With 8-byte elements, 2^61 elements would need 2^64 bytes, more than int64 max, so the shape
    // is refused before anything is multiplied.
    if (count > std::numeric_limits<std::int64_t>::max() / elementBytes)
      throw VrnError("array shape " + shapeText(shape) + " is too large");
    in_.require(static_cast<std::uint64_t>(count * elementBytes), "an array");

    NdArray array;
    try {
      array = NdArray(type, shape);
    } catch (const std::bad_alloc&) {
      throw VrnError("not enough memory for an array of shape " + shapeText(shape));
    }
    // Inflates straight into the array's memory with no intermediate buffer.
    in_.read(array.bytes(), array.byteSize(), "an array");
    // Every bool byte must be 0 or 1, the same form the writer copies raw from memory.
    if (type == DType::Bool) {
      const auto* p = reinterpret_cast<const std::uint8_t*>(array.bytes());
      if (std::any_of(p, p + array.size(), [](std::uint8_t b) { return b > 1; }))
        throw VrnError("bool array holds a byte other than 0 or 1");
    }
    return array;
  }

  Inflater& in_;
  std::uint64_t nodes_ = 0;
};

// The Inflater's destructor frees the zlib state even when decoding throws.
Value decodeFrom(Source& source) {
  Inflater in(source);
  return Decoder(in).readRoot();
}

// ---------------------------------------------------------------- writing

using Sink = std::function<void(const std::byte*, std::size_t)>;

// Compresses into one gzip member on every core, as pigz does: the input is
// cut into pieces, each deflated on its own with the 32 KiB before it as its
// dictionary and ended on a byte boundary by a sync flush, so the pieces join
// into one deflate stream that any gzip reader reads, at about the ratio of
// a single stream.
class Deflater {
 public:
  Deflater(int level, Sink sink) : level_(level), sink_(std::move(sink)) {
    // A gzip header with deflate, no flags (so no name or extra field), zero mtime and OS byte 3.
    static constexpr std::array<std::uint8_t, 10> kGzipHeader{0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3};
    sink_(reinterpret_cast<const std::byte*>(kGzipHeader.data()), kGzipHeader.size());
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  // The bytes are copied.
  void write(const void* data, std::size_t count) { add(static_cast<const std::byte*>(data), count, false); }
  // The bytes stay where they are, unchanged, until finish(): whole pieces
  // of them are compressed from there instead of from a copy.
  void writeLasting(const void* data, std::size_t count) { add(static_cast<const std::byte*>(data), count, true); }

  // The final piece ends with Z_FINISH; the trailer then carries the combined CRC-32 and the total
  // size mod 2^32, so no bytes may be added after this.
  void finish() {
    compressPending(true);
    std::array<std::uint32_t, 2> trailer{static_cast<std::uint32_t>(crc_), static_cast<std::uint32_t>(total_)};
    sink_(reinterpret_cast<const std::byte*>(trailer.data()), sizeof trailer);
  }

 private:
  static constexpr std::size_t kPiece = std::size_t{1} << 20;
  // Deflate looks back at most 32 KiB, so that much of the preceding data is enough as a
  // dictionary.
  static constexpr std::size_t kWindow = std::size_t{32} << 10;

  // kPiece bytes of the stream (the last one may be shorter), as the parts
  // they were written in: spans of the writer's lasting memory, or ranges of
  // the piece's own copy. A piece is joined into one buffer only when
  // compressed, on the thread that compresses it.
  struct Pending {
    struct Part {
      // Copied parts are kept by offset rather than pointer because copy may reallocate as it
      // grows.
      const std::byte* lasting;  // null: copy[offset, offset + size)
      std::size_t offset, size;
    };
    std::vector<Part> parts;
    std::vector<std::byte> copy;
    std::size_t size = 0;

    // Consecutive copied writes merge into one part. Writing 4 bytes, then 8, gives one copy part
    // of 12; a lasting write of 1000 adds a second part, and a further copied byte adds a third at
    // offset 12.
    void add(const std::byte* in, std::size_t n, bool keep) {
      if (keep) {
        parts.push_back({in, 0, n});
      } else {
        if (parts.empty() || parts.back().lasting) parts.push_back({nullptr, copy.size(), 0});
        parts.back().size += n;
        copy.insert(copy.end(), in, in + n);
      }
      size += n;
    }
    // Bytes [from, to) of the piece, into out.
    void read(std::size_t from, std::size_t to, std::byte* out) const {
      // Walks the parts with a running offset at and copies the overlap of [from, to) with each.
      std::size_t at = 0;
      for (const Part& part : parts) {
        const std::size_t begin = std::max(from, at), end = std::min(to, at + part.size);
        if (begin < end) {
          const std::byte* base = part.lasting ? part.lasting : copy.data() + part.offset;
          std::memcpy(out, base + (begin - at), end - begin);
          out += end - begin;
        }
        at += part.size;
      }
    }
    // The piece as one span: where it lies when it is a single part, else joined into buffer.
    std::span<const std::byte> whole(std::vector<std::byte>& buffer) const {
      // A single part is compressed where it lies: whole 1 MiB pieces of a lasting array need no
      // copy. Otherwise the result points into buffer, which must outlive it.
      if (parts.size() == 1) {
        const Part& part = parts.front();
        return {part.lasting ? part.lasting : copy.data() + part.offset, part.size};
      }
      buffer.resize(size);
      read(0, size, buffer.data());
      return buffer;
    }
    // Its last bytes, up to a deflate window of them.
    std::vector<std::byte> tail() const {
      // The last min(32 KiB, size) bytes; a 10-byte piece gives a 10-byte dictionary.
      std::vector<std::byte> out(std::min(kWindow, size));
      read(size - out.size(), size, out.data());
      return out;
    }
  };

  struct Piece {
    std::vector<std::byte> out;
    uLong crc = 0;
  };

  // Fills pieces up to kPiece and compresses as soon as wavePieces_ of them are full, so at most
  // one wave is held. With 8 cores, 100 MiB compress in waves of 32, 32 and 32, and the last 4 at
  // finish.
  void add(const std::byte* in, std::size_t count, bool lasting) {
    while (count > 0) {
      if (pending_.empty() || pending_.back().size == kPiece) pending_.emplace_back();
      const std::size_t n = std::min(count, kPiece - pending_.back().size);
      pending_.back().add(in, n, lasting);
      in += n;
      count -= n;
      if (pending_.size() == wavePieces_ && pending_.back().size == kPiece) compressPending(false);
    }
  }

  // Deflates the pending pieces in parallel and hands them on in order.
  void compressPending(bool last) {
    // When finish comes right after a full wave, an empty piece still carries the Z_FINISH end
    // block.
    if (pending_.empty()) pending_.emplace_back();
    const auto count = static_cast<std::int64_t>(pending_.size());
    std::vector<Piece> pieces(pending_.size());
    // Piece i takes its dictionary from pending_[i - 1], read-only, so the pieces compress
    // concurrently; piece 0 takes window_ from the previous wave.
    varnel::parallelFor(count, [&](std::int64_t i) {
      std::vector<std::byte> buffer;
      const std::span<const std::byte> in = pending_[static_cast<std::size_t>(i)].whole(buffer);
      // The window before the piece: the end of the piece before it, or of the previous wave.
      const std::vector<std::byte> dictionary = i > 0 ? pending_[static_cast<std::size_t>(i - 1)].tail() : window_;
      // All but the very last piece end with a sync flush on a byte boundary, so their outputs
      // join into one deflate stream.
      pieces[static_cast<std::size_t>(i)] = deflatePiece(in.data(), in.size(), dictionary, last && i + 1 == count);
    });
    // The output is handed on serially in piece order, and each CRC is merged with crc32_combine
    // using the piece's uncompressed length.
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      sink_(pieces[i].out.data(), pieces[i].out.size());
      crc_ = crc32_combine(crc_, pieces[i].crc, static_cast<z_off_t>(pending_[i].size));
      total_ += pending_[i].size;
    }
    // Taken before clear(), since tail() reads the pending pieces, whose lasting memory they may
    // still point into.
    window_ = pending_.back().tail();
    pending_.clear();
  }

  // Raw deflate (windowBits -15), since Deflater writes the gzip header and trailer itself.
  // deflateBound covers only Z_FINISH, so the extra 16 bytes leave room for a sync-flush marker,
  // and a single deflate call must consume all the input or it throws.
  Piece deflatePiece(const std::byte* in, std::size_t size, std::span<const std::byte> dictionary, bool final) const {
    z_stream zs{};
    if (deflateInit2(&zs, level_, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      throw VrnError("cannot start gzip compression");
    // Frees the deflate state on every exit, throws included.
    struct End {
      z_stream* zs;
      ~End() { deflateEnd(zs); }
    } end{&zs};
    if (!dictionary.empty() && deflateSetDictionary(&zs, reinterpret_cast<const Bytef*>(dictionary.data()),
                                                     static_cast<uInt>(dictionary.size())) != Z_OK)
      throw VrnError("gzip compression failed");
    Piece piece;
    piece.out.resize(deflateBound(&zs, static_cast<uLong>(size)) + 16);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(in));
    zs.avail_in = static_cast<uInt>(size);
    zs.next_out = reinterpret_cast<Bytef*>(piece.out.data());
    zs.avail_out = static_cast<uInt>(piece.out.size());
    const int rc = deflate(&zs, final ? Z_FINISH : Z_SYNC_FLUSH);
    if (rc != (final ? Z_STREAM_END : Z_OK) || zs.avail_in != 0) throw VrnError("gzip compression failed");
    piece.out.resize(piece.out.size() - zs.avail_out);
    // Each piece's CRC-32 is computed on its own and merged in order by compressPending.
    piece.crc = crc32(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(in), static_cast<uInt>(size));
    return piece;
  }

  int level_;
  Sink sink_;
  // Pieces compress at uneven speeds (runs of NaN, or of one value, go fast):
  // four a core keep every core busy to the end of a wave.
  std::size_t wavePieces_ = 4 * std::size_t{std::max(1u, std::thread::hardware_concurrency())};
  std::vector<Pending> pending_;
  // Empty before the first wave, so the first piece compresses without a dictionary.
  std::vector<std::byte> window_;
  uLong crc_ = crc32(0, nullptr, 0);
  std::uint64_t total_ = 0;
};

// Writes the same layout Decoder reads, field by field; a change to either must be matched in the
// other.
class Encoder {
 public:
  explicit Encoder(Deflater& out) : out_(out) {}

  void writeRoot(const Value& value) {
    out_.write(kMagic.data(), kMagic.size());
    put<std::uint32_t>(kVersion);
    writeValue(value, 0);
    out_.finish();
  }

 private:
  template <class T>
  void put(T v) {
    out_.write(&v, sizeof v);
  }

  void putText(const std::string& text) {
    put<std::uint64_t>(text.size());
    out_.write(text.data(), text.size());
  }

  // Applies the same depth rule as readCount, so anything written can be read back.
  void checkContainer(int depth) {
    if (depth >= kMaxDepth)
      throw VrnError("containers nested deeper than " + std::to_string(kMaxDepth) + " levels cannot be written");
  }

  void writeValue(const Value& value, int depth) {
    if (++nodes_ > kMaxNodes) throw VrnError("more than " + std::to_string(kMaxNodes) + " values cannot be written");
    switch (value.kind()) {
      case Value::Kind::None: put<std::uint8_t>(TagNone); break;
      case Value::Kind::Bool:
        put<std::uint8_t>(TagBool);
        put<std::uint8_t>(value.asBool() ? 1 : 0);
        break;
      case Value::Kind::Int:
        put<std::uint8_t>(TagInt);
        put<std::int64_t>(value.asInt());
        break;
      case Value::Kind::Double:
        put<std::uint8_t>(TagDouble);
        put<double>(value.asDouble());
        break;
      case Value::Kind::Text:
        put<std::uint8_t>(TagText);
        putText(value.asText());
        break;
      case Value::Kind::List:
        checkContainer(depth);
        put<std::uint8_t>(TagList);
        put<std::uint64_t>(value.asList().size());
        for (const auto& item : value.asList()) writeValue(item, depth + 1);
        break;
      case Value::Kind::Dict:
        checkContainer(depth);
        put<std::uint8_t>(TagDict);
        put<std::uint64_t>(value.asDict().size());
        for (const auto& [key, item] : value.asDict()) {
          putText(key);
          writeValue(item, depth + 1);
        }
        break;
      case Value::Kind::Array: writeArray(value.asArray()); break;
    }
  }

  // The element bytes go in through writeLasting, so the array must stay unchanged until
  // out_.finish(), which writeRoot calls before returning.
  void writeArray(const NdArray& array) {
    if (array.ndim() > kMaxDims)
      throw VrnError("arrays of more than " + std::to_string(kMaxDims) + " dimensions cannot be written");
    put<std::uint8_t>(TagArray);
    put<std::uint8_t>(static_cast<std::uint8_t>(array.dtype()));
    put<std::uint8_t>(static_cast<std::uint8_t>(array.ndim()));
    for (auto extent : array.shape()) put<std::int64_t>(extent);
    // One block per array; bools lie in memory as the bytes 0 and 1 already.
    out_.writeLasting(array.bytes(), array.byteSize());
  }

  Deflater& out_;
  std::uint64_t nodes_ = 0;
};

// -1 is zlib's default level. The error is std::invalid_argument, raised before any file is
// opened, so writeReplacing never wraps it.
void checkLevel(int gzipLevel) {
  if (gzipLevel < -1 || gzipLevel > 9)
    throw std::invalid_argument("gzip level " + std::to_string(gzipLevel) + " is not within -1..9");
}

}  // namespace

// The whole gzip stream is collected in memory.
std::vector<std::byte> encode(const Value& value, int gzipLevel) {
  checkLevel(gzipLevel);
  std::vector<std::byte> bytes;
  Deflater out(gzipLevel, [&bytes](const std::byte* p, std::size_t n) { bytes.insert(bytes.end(), p, p + n); });
  Encoder(out).writeRoot(value);
  return bytes;
}

Value decode(std::span<const std::byte> bytes) {
  SpanSource source(bytes);
  return decodeFrom(source);
}

// Open and stat errors are thrown before the try and already name the path; non-regular files are
// refused.
Value readFile(const std::filesystem::path& path) {
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) {
    if (errno == ENOENT) throw FileNotFound("file not found: " + path.string());
    throw VrnError("cannot open " + path.string() + ": " + errnoText());
  }
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) throw VrnError("cannot read " + path.string() + ": " + errnoText());
  if (!S_ISREG(info.st_mode)) throw VrnError(path.string() + " is not a regular file");
  try {
    std::vector<std::byte> head(std::min<std::uint64_t>(kBlockedHeadBytes, static_cast<std::uint64_t>(info.st_size)));
    // pread leaves the descriptor's offset at 0 for FileSource; a short read falls back to the
    // streaming decoder.
    if (::pread(file.get(), head.data(), head.size(), 0) == static_cast<ssize_t>(head.size()) &&
        startsBlocked(head.data(), head.size()))
      return readBlocked(file.get(), static_cast<std::uint64_t>(info.st_size), path);
    FileSource source(file.get(), static_cast<std::uint64_t>(info.st_size), path);
    return decodeFrom(source);
  } catch (const VrnError& e) {
    // Prefixes the path to any VrnError raised while decoding.
    throw VrnError(path.string() + ": " + e.what());
  }
}

void writeFile(const std::filesystem::path& path, const Value& value, int gzipLevel) {
  checkLevel(gzipLevel);
  writeReplacing(path, [&](ReplacingFile& file) {
    // Compressed waves go straight into the file as they finish, with nothing beyond one wave held
    // in memory.
    Deflater out(gzipLevel, [&file](const std::byte* p, std::size_t n) { file.write(p, n); });
    Encoder(out).writeRoot(value);
  });
}

// commit() runs only after body returns, so a throw leaves it uncalled. VrnError and system_error
// are rethrown naming the path; any other exception passes through unchanged.
void writeReplacing(const std::filesystem::path& path, const std::function<void(ReplacingFile&)>& body) {
  try {
    ReplacingFile file(path);
    body(file);
    file.commit();
  } catch (const VrnError& e) {
    throw VrnError("cannot write " + path.string() + ": " + e.what());
  } catch (const std::system_error& e) {
    throw VrnError("cannot write " + path.string() + ": " + e.what());
  }
}

}  // namespace varnel::vrn
