#pragma once

// A zlib stream written a piece at a time, so that large test data is never
// held whole before it is compressed. Free of the test framework, so the
// benchmarks use it too.

#include <zlib.h>

#include <string>
#include <vector>

namespace varnel::testing {

class DeflateStream {
 public:
  explicit DeflateStream(int level) { deflateInit(&z_, level); }
  ~DeflateStream() { deflateEnd(&z_); }
  DeflateStream(const DeflateStream&) = delete;
  DeflateStream& operator=(const DeflateStream&) = delete;

  // Compresses size bytes from data; flush is Z_FINISH for the last piece.
  void feed(const void* data, std::size_t size, int flush = Z_NO_FLUSH) {
    z_.next_in = static_cast<Bytef*>(const_cast<void*>(data));
    z_.avail_in = static_cast<uInt>(size);
    do {
      z_.next_out = buffer_.data();
      z_.avail_out = static_cast<uInt>(buffer_.size());
      deflate(&z_, flush);
      out_.append(reinterpret_cast<const char*>(buffer_.data()), buffer_.size() - z_.avail_out);
    } while (z_.avail_out == 0);
  }
  void feed(const std::string& bytes, int flush = Z_NO_FLUSH) { feed(bytes.data(), bytes.size(), flush); }

  // The stream so far (whole once a piece was fed with Z_FINISH).
  const std::string& bytes() const { return out_; }

 private:
  z_stream z_{};
  std::vector<Bytef> buffer_ = std::vector<Bytef>(1 << 20);
  std::string out_;
};

}  // namespace varnel::testing
