#pragma once

// The structure walk of v5 .mat files: every element whole, the parts of
// every variable nested and sized as its data holds, and every compressed
// stream inflated to its end with its checksum matching, before matio
// allocates anything; and the compressed stream of a variable, found for
// the slab reads.
#include <isa-l/igzip_lib.h>
#include <matio.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/core/ReadStop.h"
#include "host/utils/FileIOInternal.h"
#include "host/utils/MatioFile.h"

namespace varnel::fileio {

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

// The zlib stream of a compressed v5 element, inflated on demand (by ISA-L,
// which streams at about twice zlib's pace). Damaged deflate data often
// inflates without complaint: only the stream's Adler-32, checked when the
// stream ends, tells, so every element read is inflated to its end (finish)
// before its data is trusted.
class ElementInflater {
 public:
  // A stop requested of the calling thread ends a read of path's stream
  // (ReadCancelled) between two inflate calls, each of which inflates at
  // most kMostBytesAtOnce.
  ElementInflater(const Path& path, std::FILE* file, std::uint64_t offset, std::uint64_t length)
      : path_(path),
        file_(file),
        offset_(offset),
        remaining_(length),
        input_(static_cast<std::size_t>(std::min<std::uint64_t>(length, 256 * 1024))),
        state_(new inflate_state) {
    isal_inflate_init(state_.get());
    state_->crc_flag = ISAL_ZLIB;
  }
  ElementInflater(const ElementInflater&) = delete;
  ElementInflater& operator=(const ElementInflater&) = delete;

  // False when the stream ends or breaks before n bytes. Small reads (the
  // tags and headers of millions of cell items) are served from a buffer:
  // one inflate call each would cost far more than the bytes.
  bool read(void* dst, std::size_t n) {
    auto* out = static_cast<std::uint8_t*>(dst);
    while (n > 0) {
      if (bufferAt_ < bufferEnd_) {
        const std::size_t piece = std::min(n, bufferEnd_ - bufferAt_);
        std::memcpy(out, buffer_.get() + bufferAt_, piece);
        bufferAt_ += piece;
        out += piece;
        n -= piece;
        inflated_ += piece;
      } else if (n >= kBufferBytes) {
        return readDirect(out, n);
      } else if (!fillBuffer()) {
        return false;
      }
    }
    return true;
  }

  // Bytes the stream has inflated to so far (all of them after finish()).
  std::uint64_t inflated() const { return inflated_; }

  // Bytes held for the compressed input: at most the stream's own.
  std::size_t inputBytes() const { return input_.size(); }

  // Inflates the rest of the stream; nothing when it ends whole with its
  // checksum matching, else what is wrong with it.
  std::optional<std::string> finish() {
    inflated_ += bufferEnd_ - bufferAt_;
    bufferAt_ = bufferEnd_ = 0;
    while (!ended()) {
      state_->next_out = buffer_.get();
      state_->avail_out = static_cast<std::uint32_t>(kBufferBytes);
      const bool moved = step();
      inflated_ += kBufferBytes - state_->avail_out;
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
    if (status_ != ISAL_DECOMP_OK) return false;  // a broken stream stays broken
    ReadStop::check(path_);
    if (state_->avail_in == 0) refill();
    const std::uint32_t in = state_->avail_in, out = state_->avail_out;
    status_ = isal_inflate(state_.get());
    if (status_ != ISAL_DECOMP_OK) return false;
    return ended() || state_->avail_in != in || state_->avail_out != out;
  }

  // n bytes inflated straight into out (the buffer being empty).
  bool readDirect(std::uint8_t* out, std::size_t n) {
    while (n > 0) {
      const auto piece = static_cast<std::uint32_t>(std::min<std::size_t>(n, kMostBytesAtOnce));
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

  // Inflates up to a buffer's worth; false when nothing more comes.
  bool fillBuffer() {
    state_->next_out = buffer_.get();
    state_->avail_out = static_cast<std::uint32_t>(kBufferBytes);
    while (state_->avail_out > 0 && !ended() && step()) {
    }
    bufferAt_ = 0;
    bufferEnd_ = kBufferBytes - state_->avail_out;
    return bufferEnd_ > 0;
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

  const Path& path_;
  std::FILE* file_;
  std::uint64_t offset_, remaining_;
  // Sized to the stream and left unset: a file of tens of thousands of
  // small variables makes as many inflaters.
  std::vector<std::uint8_t> input_;
  static constexpr std::size_t kBufferBytes = 64 * 1024;
  // One compressed byte inflates to as many as 1032: a piece of input read
  // at once could inflate for a second.
  static constexpr std::size_t kMostBytesAtOnce = 16 << 20;
  std::unique_ptr<std::uint8_t[]> buffer_ = std::make_unique_for_overwrite<std::uint8_t[]>(kBufferBytes);
  std::size_t bufferAt_ = 0, bufferEnd_ = 0;
  // Some 80 KB of tables and history: kept off the stack.
  std::unique_ptr<inflate_state> state_;
  int status_ = ISAL_DECOMP_OK;
  std::uint64_t inflated_ = 0;
};

// A compressed variable's stream holds its array element and nothing more,
// as scipy reads it: matio reads a stream cut short, deflated again with a
// checksum that holds, as if the rest were there (uninitialised memory).
// The stream has been inflated to its end; tagBytes: the element's byte count.
std::optional<std::string> streamEndsWithItsArray(const ElementInflater& element, std::uint64_t tagBytes);

// Inflates every compressed top-level element of a v5 file to its end,
// refusing the file when one fails its checksum: matio stops inflating once
// it has a variable's bytes and so never looks at the check.
void requireIntactCompressedElements(const Path& path);

// What matio would read of a v5 file: how many arrays its structs and cells
// hold, and the bytes of its largest variable (inflated).
struct V5Extent {
  std::uint64_t nestedArrays = 0;
  std::uint64_t largestVariableBytes = 0;
};

// Walks the parts of every variable of a v5 file, compressed or not
// (NestedHeaders in MatV5Walk.cpp), refusing any that matio's header read
// would misread or allocate too much for, and a file whose structs and
// cells hold more arrays than memory can take. A stop requested of the
// calling thread ends it.
V5Extent requireNestedCompressedHeaders(const Path& path);

// A top-level variable of a v5 file as its header describes it.
struct V5Variable {
  std::string name;
  matio_classes cls;
  bool complex, logical;
  Shape shape;
  std::uint64_t offset = 0, bytes = 0;  // its element in the file, the tag included
};

// The variables of a v5 file whose structure was walked, in file order,
// from their headers alone: a cell of millions of items costs no more than
// a number.
std::vector<V5Variable> v5VariablesOf(const Path& path);

// A copy of a walked v5 file, in the temporary folder without a name (open
// it as /proc/self/fd/<its descriptor>), in which every compressed struct,
// cell or object is stored inflated: matio reads the items of a compressed
// one copying its whole inflate state for each, some 40 KB an item. Nothing
// when the temporary folder cannot take it.
CFile inflatedCopyOf(const Path& path);

// A copy of a walked v5 file holding its header and the first variable of
// that name alone, in the temporary folder without a name (as
// inflatedCopyOf): matio finds a variable by reading every variable before
// it, each item of a cell of millions. Nothing when the temporary folder
// cannot take it or no variable has that name.
CFile copyHoldingOnly(const Path& path, const std::string& name);

// The code points of every text of a v5 file stored as UTF-32, in the
// file's order (which matio reads as zeros).
std::vector<std::u32string> utf32TextsOf(const Path& path);

// The compressed v5 element of the variable matio described in info, inflated
// up to the first byte of its data. Empty when the file is byte-swapped, the
// element does not match info or stores its data in another type (matio
// converts those), or no compressed element of that name is found.
// arrayBytes: the byte count of the array element the stream holds.
std::unique_ptr<ElementInflater> compressedDataOf(const Path& path, std::FILE* file, const matvar_t& info,
                                                  std::uint64_t& arrayBytes);

}  // namespace varnel::fileio
