#pragma once

// Small POSIX file helpers shared by the host and the extension (header only,
// so that libraries which do not link the host core can use them too).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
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
// temporary file is removed whenever it is not committed. A symbolic link at
// the target is written through: the file it names is replaced, the link
// stays. Temporary files that an interrupted replacement of the same file
// left behind are removed. Throws std::system_error
// (std::filesystem::filesystem_error from commit) on failure.
class ReplacingFile {
 public:
  // mode as open(2) takes it (the umask applies); without one, the new file
  // takes the mode and, where allowed, the owner of the file it replaces
  // (0666 less the umask when there is none).
  explicit ReplacingFile(std::filesystem::path target, std::optional<mode_t> mode = std::nullopt)
      : target_(resolved(std::move(target))) {
    static thread_local std::mt19937_64 random{std::random_device{}()};
    removeLeftovers();
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, ".%016llx.tmp", static_cast<unsigned long long>(random()));
    tmp_ = target_;
    tmp_.replace_filename("." + target_.filename().string() + suffix);
    fd_ = UniqueFd(::open(tmp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode.value_or(0666)));
    if (fd_.get() < 0) {
      const int error = errno;
      tmp_.clear();
      throw std::system_error(error, std::generic_category(), "cannot create a file beside " + target_.string());
    }
    struct stat old {};
    if (!mode && ::stat(target_.c_str(), &old) == 0) {
      // The owner first: changing it may clear set-id bits that the mode
      // restores. Where that is not allowed the group alone, else neither.
      if (::fchown(fd_.get(), old.st_uid, old.st_gid) != 0) {
        const bool groupKept = ::fchown(fd_.get(), static_cast<uid_t>(-1), old.st_gid) == 0;
        static_cast<void>(groupKept);
      }
      if (::fchmod(fd_.get(), old.st_mode & 07777) != 0)
        throw std::system_error(errno, std::generic_category(), "cannot keep the mode of " + target_.string());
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
  // The file a link at target names (following every link on the way).
  static std::filesystem::path resolved(std::filesystem::path target) {
    std::error_code ec;
    if (!std::filesystem::is_symlink(target, ec)) return target;
    std::filesystem::path real = std::filesystem::weakly_canonical(target, ec);
    return ec ? target : real;
  }

  // ".NAME.<16 hex digits>.tmp" beside the target: what an earlier
  // replacement that never finished left.
  void removeLeftovers() const {
    const std::string prefix = "." + target_.filename().string() + ".";
    std::error_code ec;
    const std::filesystem::path folder = target_.has_parent_path() ? target_.parent_path() : ".";
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.size() != prefix.size() + 16 + 4 || !name.starts_with(prefix) || !name.ends_with(".tmp")) continue;
      if (!std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end() - 4,
                       [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }))
        continue;
      std::error_code ignored;
      std::filesystem::remove(it->path(), ignored);
    }
  }

  std::filesystem::path target_;
  std::filesystem::path tmp_;
  UniqueFd fd_;
};

}  // namespace varnel
