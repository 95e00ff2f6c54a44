#include "host/utils/ReaderProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QLoggingCategory>
#include <QString>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <map>
#include <mutex>
#include <new>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "host/core/LibraryFolder.h"
#include "host/core/ReadStop.h"
#include "host/utils/FileIO.h"
#include "host/utils/FileIOInternal.h"

extern char** environ;

// The helper's file name; the sanitizer test build names its own.
#ifndef VARNEL_READER_HELPER
#define VARNEL_READER_HELPER "varnel-reader"
#endif

namespace varnel {

namespace {

Q_LOGGING_CATEGORY(lcReaderProcess, "varnel.utils.ReaderProcess")

using Path = std::filesystem::path;

// The answer a helper leaves in its memory file: the arrays' data, each
// aligned and where it was placed, then the tree (a status, then the value
// with each array's shape and offset, or the error's message), then a
// trailer (the tree's offset and a magic). The host maps the file and uses
// the arrays where they lie.
constexpr char kMagic[4] = {'V', 'R', 'D', 'R'};
enum class Status : std::uint8_t { Value, NotFound, ReadError, OtherError };
constexpr std::size_t kArrayAlignment = 64;
constexpr int kMaxDepth = 256;
constexpr int kResultFd = 3, kEndedFd = 4;
constexpr std::size_t kTrailerBytes = sizeof(std::uint64_t) + sizeof kMagic;
// An allocation that failed in the helper, after the file's name.
constexpr char kOutOfMemory[] = "cannot be read: the memory for its value could not be had";
// The host's process id, handed to the helper so that it can tell whether
// the host ended before the helper asked to end with it.
constexpr char kParentVariable[] = "VARNEL_READER_PARENT";

[[noreturn]] void throwErrno(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

std::uint64_t alignUp(std::uint64_t n, std::uint64_t alignment) { return (n + alignment - 1) / alignment * alignment; }

// The helper's memory file: arrays placed in it while a reader runs, and the
// answer appended after them.
class ResultFile {
 public:
  explicit ResultFile(int fd) : fd_(fd) {}

  NdArray allocate(DType type, Shape shape) {
    NdArray probe = NdArray::wrapping(type, shape, nullptr);  // checks the size
    const std::size_t bytes = probe.byteSize();
    if (bytes == 0) return NdArray::uninitialized(type, std::move(shape));
    const std::uint64_t offset = alignUp(end_, static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)));
    if (::ftruncate(fd_, static_cast<off_t>(offset + bytes)) != 0) throwErrno("cannot place an array for the host");
    void* mapped = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, static_cast<off_t>(offset));
    if (mapped == MAP_FAILED) throwErrno("cannot place an array for the host");
    end_ = offset + bytes;
    auto* start = static_cast<std::byte*>(mapped);
    placed_[start] = offset;
    return NdArray::wrapping(type, std::move(shape),
                             std::shared_ptr<std::byte[]>(start, [bytes](std::byte* p) { ::munmap(p, bytes); }));
  }

  // Where an array's data lies in the file, placed there or appended now.
  std::uint64_t offsetOf(const NdArray& a) {
    if (const auto it = placed_.find(a.bytes()); it != placed_.end()) return it->second;
    return append(a.bytes(), a.byteSize(), kArrayAlignment);
  }

  std::uint64_t append(const void* data, std::size_t n, std::uint64_t alignment) {
    const std::uint64_t offset = alignUp(end_, alignment);
    const auto* p = static_cast<const char*>(data);
    for (std::uint64_t at = offset; n > 0;) {
      const ssize_t done = ::pwrite(fd_, p, n, static_cast<off_t>(at));
      if (done < 0 && errno == EINTR) continue;
      if (done <= 0) throwErrno("cannot hand the value over");
      p += done, at += static_cast<std::uint64_t>(done), n -= static_cast<std::size_t>(done);
    }
    end_ = std::max(end_, offset + static_cast<std::uint64_t>(p - static_cast<const char*>(data)));
    return offset;
  }

 private:
  int fd_;
  std::uint64_t end_ = 0;
  std::map<const std::byte*, std::uint64_t> placed_;
};

// The file of the helper this process is, while it serves a read.
ResultFile* servingFile = nullptr;

// Writes the tree of an answer and its trailer.
class ResultWriter {
 public:
  explicit ResultWriter(ResultFile& file) : file_(file) {}

  void value(const Value& v) {
    put(Status::Value);
    write(v, 0);
    finish();
  }

  void error(Status status, const std::string& message) {
    put(status);
    text(message);
    finish();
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
        put(file_.offsetOf(a));
        return;
      }
    }
  }

  template <class T>
  void put(T v) {
    tree_.append(reinterpret_cast<const char*>(&v), sizeof v);
  }
  void text(const std::string& t) {
    put(static_cast<std::uint64_t>(t.size()));
    tree_.append(t);
  }

  void finish() {
    const std::uint64_t offset = file_.append(tree_.data(), tree_.size(), 8);
    std::string trailer(reinterpret_cast<const char*>(&offset), sizeof offset);
    trailer.append(kMagic, sizeof kMagic);
    file_.append(trailer.data(), trailer.size(), 1);
  }

  ResultFile& file_;
  std::string tree_;
};

// Reads an answer from the helper's mapped memory file.
class ResultReader {
 public:
  // A stop requested of the calling thread ends the read of a large answer
  // (a struct of a hundred thousand fields) between two items.
  ResultReader(std::shared_ptr<std::byte[]> mapping, std::size_t size, Path file)
      : mapping_(std::move(mapping)), size_(size), file_(std::move(file)) {}

  Value read() {
    if (size_ < kTrailerBytes || std::memcmp(mapping_.get() + size_ - sizeof kMagic, kMagic, sizeof kMagic) != 0)
      broken();
    std::uint64_t tree = 0;
    std::memcpy(&tree, mapping_.get() + size_ - kTrailerBytes, sizeof tree);
    arrays_ = tree;
    size_ -= kTrailerBytes;
    if (tree > size_) broken();
    pos_ = static_cast<std::size_t>(tree);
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
    throw FileReadError(file_.string() + ": the reader's answer is damaged");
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
        for (std::uint64_t i = 0; i < n; ++i) {
          ReadStop::check(file_);
          list.push_back(value(depth + 1));
        }
        return list;
      }
      case Value::Kind::Dict: {
        const auto n = get<std::uint64_t>();
        if (n > size_ - pos_) broken();
        DictBuilder dict;
        for (std::uint64_t i = 0; i < n; ++i) {
          ReadStop::check(file_);
          std::string key = text();
          dict.set(std::move(key), value(depth + 1));
        }
        return dict.take();
      }
      case Value::Kind::Array: return array();
    }
    broken();
  }

  // An array's data lies before the tree, aligned for its elements.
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
    const auto offset = get<std::uint64_t>();
    if (offset > arrays_ || offset % dtypeSize(type) != 0) broken();
    NdArray a = NdArray::wrapping(type, shape, std::shared_ptr<std::byte[]>(mapping_, mapping_.get() + offset));
    if (a.byteSize() > arrays_ - offset) broken();
    return a;
  }

  std::shared_ptr<std::byte[]> mapping_;
  std::size_t size_;
  Path file_;
  std::uint64_t arrays_ = 0;  // where the arrays end (the tree starts)
  std::size_t pos_ = 0;
};

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// A started helper: killed and reaped unless it was waited for. It holds
// the write end of a pipe (as descriptor 4) until it ends, so its end wakes
// the host at once.
class Child {
 public:
  Child(pid_t pid, int ended) : pid_(pid), ended_{ended} {}
  ~Child() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    reap();
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The wait status, or nothing when the time ran out (the child is then
  // killed). A stop requested meanwhile ends the wait with ReadCancelled
  // within a tenth of a second, and the child with it.
  std::optional<int> wait(std::chrono::steady_clock::time_point deadline, const ReadStop& stop, const Path& file) {
    for (;;) {
      // Polled: the wait is no piece of the read's work.
      if (stop.requested()) stop.throwIfRequested(file);
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd ended{ended_.fd, POLLIN, 0};
      const int ready = ::poll(&ended, 1, static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 100)));
      if (ready < 0 && errno != EINTR) throwErrno("cannot wait for the reader process");
      if (ready > 0) return reap();
      if (ready == 0 && std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    }
  }

 private:
  int reap() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status;
  }

  pid_t pid_;
  Fd ended_;
};

// fd moved above the descriptors the helper is handed, close-on-exec.
int aboveHanded(int fd, const char* what) {
  Fd created{fd};
  if (created.fd < 0) throwErrno(what);
  const int moved = ::fcntl(created.fd, F_DUPFD_CLOEXEC, 10);
  if (moved < 0) throwErrno(what);
  return moved;
}

// A memory file, close-on-exec, above the descriptors the helper is handed.
int memoryFile(const char* name) {
  return aboveHanded(::memfd_create(name, MFD_CLOEXEC), "cannot create the reader's memory file");
}

// The last few lines a file holds (at most 4 KB).
std::string lastLines(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size == 0) return {};
  std::string text(static_cast<std::size_t>(std::min<off_t>(st.st_size, 4096)), '\0');
  const ssize_t got = ::pread(fd, text.data(), text.size(), st.st_size - static_cast<off_t>(text.size()));
  text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// The environment the helper starts with: this one, and who its parent is.
std::vector<std::string> helperEnvironment() {
  const std::string prefix = std::string(kParentVariable) + "=";
  std::vector<std::string> entries;
  for (char** e = environ; e && *e; ++e)
    if (!std::string_view(*e).starts_with(prefix)) entries.emplace_back(*e);
  entries.push_back(prefix + std::to_string(::getpid()));
  return entries;
}

// A helper whose read hangs must not outlive a host that was killed: the
// kernel ends it with its parent (strictly, with the thread that started it,
// which waits for it). A parent that ended before the request took effect is
// seen by the parent's process id having changed.
void endWithParent() {
  const char* parent = std::getenv(kParentVariable);
  if (!parent) return;  // started by hand
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || std::to_string(::getppid()) != parent) std::_Exit(1);
}

std::chrono::milliseconds defaultTimeLimit(const Path& file) {
  std::error_code ec;
  const auto bytes = std::filesystem::file_size(file, ec);
  const auto tenMegabytes = ec ? 0 : bytes / (10u << 20);
  return std::chrono::milliseconds(60'000 + 2'000 * static_cast<std::int64_t>(tenMegabytes));
}

}  // namespace

std::shared_ptr<void> ReaderProcess::deadline(std::chrono::milliseconds limit, std::string message) {
  if (!servingFile) return nullptr;
  struct Watch {
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    std::thread thread;
  };
  auto watch = std::make_shared<Watch>();
  watch->thread = std::thread([w = watch.get(), limit, message = std::move(message)] {
    std::unique_lock lock(w->mutex);
    if (w->ended.wait_for(lock, limit, [w] { return w->done; })) return;
    // The reading thread is stuck inside the library: the answer is written
    // from here, and nothing of the library is touched again.
    try {
      ResultWriter(*servingFile).error(Status::ReadError, message);
    } catch (const std::exception&) {
      std::_Exit(1);
    }
    std::_Exit(0);
  });
  return std::shared_ptr<void>(watch.get(), [watch](void*) {
    {
      std::lock_guard lock(watch->mutex);
      watch->done = true;
    }
    watch->ended.notify_one();
    watch->thread.join();
  });
}

NdArray ReaderProcess::allocate(DType type, Shape shape) {
  if (servingFile) return servingFile->allocate(type, std::move(shape));
  return NdArray::uninitialized(type, std::move(shape));
}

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

  // Above the descriptors the helper is handed, so that handing them over
  // as 2, 3 and 4 clears their close-on-exec flags.
  Fd result{memoryFile("varnel-reader-result")}, log{memoryFile("varnel-reader-log")};
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) throwErrno("cannot start " + helper.string());
  Fd endedWrite{aboveHanded(ends[1], "cannot start the reader process")};
  Fd ended{aboveHanded(ends[0], "cannot start the reader process")};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, log.fd, 2);
  posix_spawn_file_actions_adddup2(&actions, result.fd, kResultFd);
  posix_spawn_file_actions_adddup2(&actions, endedWrite.fd, kEndedFd);
  std::string helperText = helper.string(), readerText = reader, fileText = file.string(), argumentText = argument;
  char* argv[] = {helperText.data(), readerText.data(), fileText.data(), argumentText.data(), nullptr};
  std::vector<std::string> environment = helperEnvironment();
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, helperText.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    errno = spawned;
    throwErrno("cannot start " + helper.string());
  }

  ::close(std::exchange(endedWrite.fd, -1));
  Child child(pid, std::exchange(ended.fd, -1));
  const auto limit = options.timeLimit.value_or(defaultTimeLimit(file));
  const auto status = child.wait(std::chrono::steady_clock::now() + limit, ReadStop::current(), file);
  // What a failing helper printed (a library's complaints, a sanitizer's
  // report) goes to the log, not in the one-line error.
  const auto failed = [&](const std::string& why) {
    if (const std::string said = lastLines(log.fd); !said.empty())
      qCWarning(lcReaderProcess, "%s on %s; it printed:\n%s", qUtf8Printable(QString::fromStdString(options.decoder)),
                qUtf8Printable(QString::fromStdString(file.string())), said.c_str());
    return FileReadError(file.string() + ": " + why);
  };
  if (!status)
    // Whatever kept it (a large file on a busy machine, as often as a
    // damaged one): what is known to loop on damage is ended inside the
    // helper, saying so (deadline).
    throw failed("too slow to read: " + options.decoder + " did not finish within " +
                 std::to_string((limit.count() + 999) / 1000) + " s and was stopped");
  if (WIFSIGNALED(*status))
    throw failed("damaged: " + options.decoder + " stopped (signal " + std::to_string(WTERMSIG(*status)) + ")");
  if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0)
    throw failed("damaged: " + options.decoder + " stopped (exit code " + std::to_string(WEXITSTATUS(*status)) + ")");

  struct stat st {};
  if (::fstat(result.fd, &st) != 0) throwErrno("cannot read the reader's answer");
  const auto size = static_cast<std::size_t>(st.st_size);
  if (size == 0) throw FileReadError(file.string() + ": damaged: " + options.decoder + " gave no answer");
  // Shared: the helper is gone, the memory is the host's own and its arrays
  // are changed in place, never copied page by page.
  void* mapped = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, result.fd, 0);
  if (mapped == MAP_FAILED) {
    // No room left to map it (a limit on the host's memory): told as an
    // allocation a read in the host fails, naming the file.
    if (errno == ENOMEM) fileio::failOutOfMemory(file);
    throwErrno("cannot map the reader's answer");
  }
  std::shared_ptr<std::byte[]> mapping(static_cast<std::byte*>(mapped), [size](std::byte* p) { ::munmap(p, size); });
  return ResultReader(std::move(mapping), size, file).read();
}

int ReaderProcess::serve(int argc, char** argv, const std::map<std::string, IsolatedReader>& readers) {
  if (argc != 4 || ::fcntl(kResultFd, F_GETFD) < 0) {
    std::fprintf(stderr, "usage: %s READER FILE ARGUMENT 3>RESULT\n(started by the host for one read)\n",
                 argc > 0 ? argv[0] : "varnel-reader");
    return 2;
  }
  endWithParent();
  ResultFile file(kResultFd);
  servingFile = &file;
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
  } catch (const std::bad_alloc&) {
    error.emplace(Status::ReadError, std::string(argv[2]) + ": " + kOutOfMemory);
  } catch (const std::exception& e) {
    error.emplace(Status::OtherError, e.what());
  }
  try {
    ResultWriter out(file);
    if (error)
      out.error(error->first, error->second);
    else
      out.value(value);
  } catch (const std::bad_alloc&) {
    // Told as the reader's own allocation failures are.
    try {
      ResultWriter(file).error(Status::ReadError, std::string(argv[2]) + ": " + kOutOfMemory);
    } catch (const std::exception&) {
      std::_Exit(1);  // the host sees no answer
    }
    std::_Exit(0);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;  // the host sees no answer
  }
  // A read that failed may have left a library (HDF5) mid-way, whose
  // shutdown at exit would then crash: the answer is out, nothing is left
  // to close.
  if (error) std::_Exit(0);
  return 0;
}

}  // namespace varnel
