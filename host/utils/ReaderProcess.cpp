#include "host/utils/ReaderProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "host/core/LibraryFolder.h"
#include "host/utils/FileIO.h"

extern char** environ;

// The helper's file name; the sanitizer test build names its own.
#ifndef VARNEL_READER_HELPER
#define VARNEL_READER_HELPER "varnel-reader"
#endif

namespace varnel {

namespace {

using Path = std::filesystem::path;

// The result a helper leaves in its memory file: a magic, a status and then
// the value or the error's message. Arrays start 64-byte aligned, so the
// host uses them where they lie in the mapping.
constexpr char kMagic[4] = {'V', 'R', 'D', 'R'};
enum class Status : std::uint8_t { Value, NotFound, ReadError, OtherError };
constexpr std::size_t kArrayAlignment = 64;
constexpr int kMaxDepth = 256;
constexpr int kResultFd = 3;

[[noreturn]] void throwErrno(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

class ResultWriter {
 public:
  explicit ResultWriter(int fd) : fd_(fd) { put(kMagic, sizeof kMagic); }

  void value(const Value& v) {
    put(static_cast<Status>(Status::Value));
    write(v, 0);
    flush();
  }

  void error(Status status, const std::string& message) {
    put(status);
    text(message);
    flush();
  }

 private:
  void write(const Value& v, int depth) {
    if (depth > kMaxDepth) throw std::runtime_error("value nested too deep to hand over");
    put(static_cast<std::uint8_t>(v.kind()));
    switch (v.kind()) {
      case Value::Kind::None: return;
      case Value::Kind::Bool: return put(static_cast<std::uint8_t>(v.asBool()));
      case Value::Kind::Int: return put(v.asInt());
      case Value::Kind::Double: return put(v.asDouble());
      case Value::Kind::Text: return text(v.asText());
      case Value::Kind::List:
        put(static_cast<std::uint64_t>(v.asList().size()));
        for (const Value& item : v.asList()) write(item, depth + 1);
        return;
      case Value::Kind::Dict:
        put(static_cast<std::uint64_t>(v.asDict().size()));
        for (const auto& [key, item] : v.asDict()) {
          text(key);
          write(item, depth + 1);
        }
        return;
      case Value::Kind::Array: {
        const NdArray& a = v.asArray();
        put(static_cast<std::uint8_t>(a.dtype()));
        put(static_cast<std::uint64_t>(a.ndim()));
        for (const std::int64_t d : a.shape()) put(d);
        buffer_.append((kArrayAlignment - (written_ + buffer_.size()) % kArrayAlignment) % kArrayAlignment, '\0');
        flush();
        writeAll(a.bytes(), a.byteSize());
        return;
      }
    }
  }

  template <class T>
  void put(T v) {
    put(&v, sizeof v);
  }
  void put(const void* p, std::size_t n) { buffer_.append(static_cast<const char*>(p), n); }
  void text(const std::string& t) {
    put(static_cast<std::uint64_t>(t.size()));
    put(t.data(), t.size());
  }

  void flush() {
    writeAll(buffer_.data(), buffer_.size());
    buffer_.clear();
  }

  void writeAll(const void* data, std::size_t n) {
    const auto* p = static_cast<const char*>(data);
    while (n > 0) {
      const ssize_t done = ::write(fd_, p, n);
      if (done < 0 && errno == EINTR) continue;
      if (done <= 0) throwErrno("cannot hand the value over");
      p += done;
      n -= static_cast<std::size_t>(done);
      written_ += static_cast<std::size_t>(done);
    }
  }

  int fd_;
  std::string buffer_;
  std::size_t written_ = 0;
};

// Reads a result from the helper's mapped memory file.
class ResultReader {
 public:
  ResultReader(std::shared_ptr<std::byte[]> mapping, std::size_t size) : mapping_(std::move(mapping)), size_(size) {}

  Value read(const Path& file) {
    char magic[sizeof kMagic];
    take(magic, sizeof magic);
    if (std::memcmp(magic, kMagic, sizeof magic) != 0) broken();
    const auto status = static_cast<Status>(get<std::uint8_t>());
    if (status == Status::Value) {
      Value v = value(0);
      if (pos_ != size_) broken();
      return v;
    }
    const std::string message = text();
    switch (status) {
      case Status::NotFound: throw FileNotFound(message);
      case Status::ReadError: throw FileReadError(message);
      case Status::OtherError: throw std::runtime_error(message);
      case Status::Value: break;
    }
    throw FileReadError(file.string() + ": the reader's answer is damaged");
  }

 private:
  [[noreturn]] static void broken() { throw std::runtime_error("the reader process gave a damaged answer"); }

  void take(void* dst, std::size_t n) {
    if (n > size_ - pos_) broken();
    std::memcpy(dst, mapping_.get() + pos_, n);
    pos_ += n;
  }
  template <class T>
  T get() {
    T v;
    take(&v, sizeof v);
    return v;
  }
  std::string text() {
    const auto n = get<std::uint64_t>();
    if (n > size_ - pos_) broken();
    std::string t(reinterpret_cast<const char*>(mapping_.get() + pos_), n);
    pos_ += n;
    return t;
  }

  Value value(int depth) {
    if (depth > kMaxDepth) broken();
    switch (static_cast<Value::Kind>(get<std::uint8_t>())) {
      case Value::Kind::None: return {};
      case Value::Kind::Bool: return get<std::uint8_t>() != 0;
      case Value::Kind::Int: return get<std::int64_t>();
      case Value::Kind::Double: return get<double>();
      case Value::Kind::Text: return text();
      case Value::Kind::List: {
        const auto n = get<std::uint64_t>();
        if (n > size_ - pos_) broken();  // every item takes a byte at least
        List list;
        list.reserve(n);
        for (std::uint64_t i = 0; i < n; ++i) list.push_back(value(depth + 1));
        return list;
      }
      case Value::Kind::Dict: {
        const auto n = get<std::uint64_t>();
        if (n > size_ - pos_) broken();
        Dict dict;
        for (std::uint64_t i = 0; i < n; ++i) {
          std::string key = text();
          dict.set(key, value(depth + 1));
        }
        return dict;
      }
      case Value::Kind::Array: return array();
    }
    broken();
  }

  Value array() {
    const auto type = static_cast<DType>(get<std::uint8_t>());
    if (type > DType::Float64) broken();
    const auto ndim = get<std::uint64_t>();
    if (ndim > 64) broken();
    Shape shape(ndim);
    for (auto& d : shape) {
      d = get<std::int64_t>();
      if (d < 0) broken();
    }
    pos_ += (kArrayAlignment - pos_ % kArrayAlignment) % kArrayAlignment;
    if (pos_ > size_) broken();
    NdArray a = NdArray::wrapping(type, shape, std::shared_ptr<std::byte[]>(mapping_, mapping_.get() + pos_));
    if (a.byteSize() > size_ - pos_) broken();
    pos_ += a.byteSize();
    return a;
  }

  std::shared_ptr<std::byte[]> mapping_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// A started helper: killed and reaped unless it was waited for.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  ~Child() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The wait status, or nothing when the time ran out (the child is then killed).
  std::optional<int> wait(std::chrono::steady_clock::time_point deadline) {
    using namespace std::chrono_literals;
    for (auto pause = 1ms;; pause = std::min<std::chrono::milliseconds>(pause * 2, 20ms)) {
      int status = 0;
      const pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        pid_ = -1;
        return status;
      }
      if (done < 0 && errno != EINTR) throwErrno("cannot wait for the reader process");
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(pause);
    }
  }

 private:
  pid_t pid_;
};

std::chrono::milliseconds defaultTimeLimit(const Path& file) {
  std::error_code ec;
  const auto bytes = std::filesystem::file_size(file, ec);
  const auto tenMegabytes = ec ? 0 : bytes / (10u << 20);
  return std::chrono::milliseconds(60'000 + 2'000 * static_cast<std::int64_t>(tenMegabytes));
}

}  // namespace

Path ReaderProcess::defaultHelper() {
  const auto folder = libraryFolderOf(reinterpret_cast<const void*>(&ReaderProcess::defaultHelper));
  if (!folder) return VARNEL_READER_HELPER;
  const Path beside = *folder / VARNEL_READER_HELPER;
  std::error_code ec;
  if (std::filesystem::is_regular_file(beside, ec)) return beside;
  return folder->parent_path() / "bin" / VARNEL_READER_HELPER;
}

Value ReaderProcess::read(const std::string& reader, const Path& file, const std::string& argument,
                          const ReaderProcessOptions& options) {
  const Path helper = options.helper.empty() ? defaultHelper() : options.helper;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(helper, ec))
    throw std::runtime_error("the reader program " + helper.string() + " is missing; cannot read " + file.string());

  // Above the standard descriptors, so that handing it over as descriptor 3
  // clears its close-on-exec flag.
  Fd result;
  {
    Fd created{::memfd_create("varnel-reader-result", MFD_CLOEXEC)};
    if (created.fd < 0) throwErrno("cannot create the reader's memory file");
    result.fd = ::fcntl(created.fd, F_DUPFD_CLOEXEC, 10);
    if (result.fd < 0) throwErrno("cannot create the reader's memory file");
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, result.fd, kResultFd);
  std::string helperText = helper.string(), readerText = reader, fileText = file.string(), argumentText = argument;
  char* argv[] = {helperText.data(), readerText.data(), fileText.data(), argumentText.data(), nullptr};
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, helperText.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    errno = spawned;
    throwErrno("cannot start " + helper.string());
  }

  Child child(pid);
  const auto limit = options.timeLimit.value_or(defaultTimeLimit(file));
  const auto status = child.wait(std::chrono::steady_clock::now() + limit);
  if (!status)
    throw FileReadError(file.string() + ": damaged or too slow to read: " + options.decoder + " did not finish within " +
                        std::to_string((limit.count() + 999) / 1000) + " s and was stopped");
  if (WIFSIGNALED(*status))
    throw FileReadError(file.string() + ": damaged: " + options.decoder + " stopped (signal " +
                        std::to_string(WTERMSIG(*status)) + ")");
  if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0)
    throw FileReadError(file.string() + ": damaged: " + options.decoder + " stopped (exit code " +
                        std::to_string(WEXITSTATUS(*status)) + ")");

  struct stat st {};
  if (::fstat(result.fd, &st) != 0) throwErrno("cannot read the reader's answer");
  const auto size = static_cast<std::size_t>(st.st_size);
  if (size == 0) throw FileReadError(file.string() + ": damaged: " + options.decoder + " gave no answer");
  // Private: the arrays may be changed here without touching the file.
  void* mapped = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_POPULATE, result.fd, 0);
  if (mapped == MAP_FAILED) throwErrno("cannot map the reader's answer");
  std::shared_ptr<std::byte[]> mapping(static_cast<std::byte*>(mapped), [size](std::byte* p) { ::munmap(p, size); });
  return ResultReader(std::move(mapping), size).read(file);
}

int ReaderProcess::serve(int argc, char** argv, const std::map<std::string, IsolatedReader>& readers) {
  if (argc != 4 || ::fcntl(kResultFd, F_GETFD) < 0) {
    std::fprintf(stderr, "usage: %s READER FILE ARGUMENT 3>RESULT\n(started by the host for one read)\n",
                 argc > 0 ? argv[0] : "varnel-reader");
    return 2;
  }
  Value value;
  std::optional<std::pair<Status, std::string>> error;
  try {
    const auto reader = readers.find(argv[1]);
    if (reader == readers.end()) throw std::runtime_error(std::string("no reader \"") + argv[1] + "\"");
    value = reader->second(argv[2], argv[3]);
  } catch (const FileNotFound& e) {
    error.emplace(Status::NotFound, e.what());
  } catch (const FileReadError& e) {
    error.emplace(Status::ReadError, e.what());
  } catch (const std::exception& e) {
    error.emplace(Status::OtherError, e.what());
  }
  try {
    ResultWriter out(kResultFd);
    if (error)
      out.error(error->first, error->second);
    else
      out.value(value);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;  // the host sees no answer
  }
  return 0;
}

}  // namespace varnel
