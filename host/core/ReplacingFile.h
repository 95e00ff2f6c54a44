#pragma once

// Small POSIX file helpers shared by the host and the extension (header only,
// so that libraries which do not link the host core can use them too).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <random>
#include <system_error>
#include <utility>

namespace varnel {

// Owns a file descriptor and closes it when it goes out of scope.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports a failed close (a late write error).
  void close() {
    const int fd = std::exchange(fd_, -1);
    if (fd >= 0 && ::close(fd) != 0) throw std::system_error(errno, std::generic_category(), "close failed");
  }

 private:
  int fd_;
};

// Writes all of data, through short writes and interruptions. Throws std::system_error.
inline void writeAll(int fd, const void* data, std::size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "write failed");
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
}

// A new file written beside `target` that takes its place only on commit(),
// so that the target is either the old file or the complete new one. The
// temporary file is removed whenever it is not committed. Throws
// std::system_error (std::filesystem::filesystem_error from commit) on failure.
class ReplacingFile {
 public:
  // mode as open(2) takes it (the umask applies).
  explicit ReplacingFile(std::filesystem::path target, mode_t mode = 0666) : target_(std::move(target)) {
    static thread_local std::mt19937_64 random{std::random_device{}()};
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, ".%016llx.tmp", static_cast<unsigned long long>(random()));
    tmp_ = target_;
    tmp_.replace_filename("." + target_.filename().string() + suffix);
    fd_ = UniqueFd(::open(tmp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (fd_.get() < 0) {
      const int error = errno;
      tmp_.clear();
      throw std::system_error(error, std::generic_category(), "cannot create a file beside " + target_.string());
    }
  }
  ReplacingFile(const ReplacingFile&) = delete;
  ReplacingFile& operator=(const ReplacingFile&) = delete;
  ~ReplacingFile() {
    if (!tmp_.empty()) {
      std::error_code ignored;
      std::filesystem::remove(tmp_, ignored);
    }
  }

  int fd() const { return fd_.get(); }
  // The temporary file.
  const std::filesystem::path& path() const { return tmp_; }
  void write(const void* data, std::size_t size) { writeAll(fd_.get(), data, size); }

  // Puts the data on disk and closes the file; it can still be read through path().
  void close() {
    if (fd_.get() < 0) return;
    if (::fsync(fd_.get()) != 0) throw std::system_error(errno, std::generic_category(), "write failed");
    fd_.close();
  }

  // close(), then the rename onto the target.
  void commit() {
    close();
    std::filesystem::rename(tmp_, target_);
    tmp_.clear();
  }

 private:
  std::filesystem::path target_;
  std::filesystem::path tmp_;
  UniqueFd fd_;
};

}  // namespace varnel
