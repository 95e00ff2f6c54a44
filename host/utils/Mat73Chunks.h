#pragma once

// The chunks of a v7.3 variable as a table gives them: its grid, the checks
// that the reader process and the host both make of a table, and the file
// the chunks are read from. Mat73Chunks.cpp holds the host's reading of a
// table (readChunkTable in FileIOInternal.h); no HDF5 here: the host reads
// and inflates the chunks itself.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/utils/FileIOInternal.h"

namespace varnel::fileio {

// The chunk grid of a table: HDF5's axes (x, y, z), a 2-D dataset's x being 1.
// A chunk may be larger than the array along an axis (the one chunk there):
// of it, the part the array holds (held) is all that is kept.
struct ChunkGrid {
  std::int64_t dims[3], chunk[3], counts[3], held[3];
  std::size_t elem;
  std::size_t chunkBytes() const { return static_cast<std::size_t>(chunk[0] * chunk[1] * chunk[2]) * elem; }
  std::size_t heldBytes() const { return static_cast<std::size_t>(held[0] * held[1] * held[2]) * elem; }
  std::int64_t stacks() const { return counts[1] * counts[2]; }
};

// The grid of a table.
ChunkGrid gridOf(const ChunkTable& t);

// The most a deflated chunk of that many bytes may take in the file.
std::size_t storedBound(std::size_t chunkBytes);

// A file read with pread from every thread at once.
class ReadOnlyFile {
 public:
  explicit ReadOnlyFile(const Path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    struct stat st {};
    if (fd_ < 0 || ::fstat(fd_, &st) != 0) {
      if (fd_ >= 0) ::close(fd_);
      fail(path, "cannot be opened");
    }
    size_ = static_cast<std::uint64_t>(st.st_size);
  }
  ~ReadOnlyFile() { ::close(fd_); }
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
  std::uint64_t size() const { return size_; }
  bool read(std::uint64_t offset, std::size_t bytes, std::byte* out) const {
    for (std::size_t done = 0; done < bytes;) {
      const ssize_t n = ::pread(fd_, out + done, bytes - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  // Bytes [offset, offset + n), or nothing when they lie beyond the file.
  std::optional<std::string> bytes(std::uint64_t offset, std::uint64_t n) const {
    if (offset > size_ || n > size_ - offset) return std::nullopt;
    std::string out(static_cast<std::size_t>(n), '\0');
    if (!read(offset, out.size(), reinterpret_cast<std::byte*>(out.data()))) return std::nullopt;
    return out;
  }

 private:
  int fd_;
  std::uint64_t size_ = 0;
};

// Deflate's largest ratio: one compressed byte inflates to at most 1032.
constexpr std::uint64_t kMostDeflateRatio = 1032;

// Whether a chunk of chunkBytes may take stored bytes in the file: plain
// data exactly its bytes; deflated data at most compressBound, and at least
// 1/1032 of its bytes (deflate's largest ratio).
bool storedSizeFits(std::uint64_t stored, std::size_t chunkBytes, bool deflated);

// A table whose chunks are too small for the array it declares.
[[noreturn]] void failBeyondChunks(const Path& path, const ChunkTable& table);

// Bytes of the file that chunk data must not cover.
struct Extent {
  std::uint64_t offset, bytes;
};

// Chunks that share bytes with each other or with the file's own structures
// are a damaged (or crafted) table: one stored chunk would stand for several
// parts of the array, or index bytes would be read as data.
void requireSeparateChunks(const Path& path, const NdArray& entries, std::vector<Extent> reserved);

// Chunk table bytes must not start before the MAT header ends.
constexpr std::uint64_t kMatHeaderBytes = 128;

}  // namespace varnel::fileio
