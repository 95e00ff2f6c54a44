#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <stdexcept>

namespace varnel {

// A read the user cancelled. Nothing it read is kept; the file may be sound.
class ReadCancelled : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Asks the reads running under it to stop. A reader checks the stop of its
// thread in its long loops (ReadStop::check) and ends with ReadCancelled;
// work it hands to other threads takes the stop along (ReadStop::current).
// Copies share one request.
class ReadStop {
 public:
  ReadStop();

  // Thread-safe; the reads see it at their next check.
  void request() const;
  bool requested() const;
  // Throws ReadCancelled naming file once the stop was requested.
  void throwIfRequested(const std::filesystem::path& file) const;

  // The stop of the calling thread: the one a Scope binds, else one never requested.
  static ReadStop current();
  // throwIfRequested on the stop of the calling thread.
  static void check(const std::filesystem::path& file);

  // Binds a stop to the calling thread while it lives.
  class Scope {
   public:
    explicit Scope(const ReadStop& stop);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    std::shared_ptr<std::atomic<bool>> previous_;
  };

 private:
  explicit ReadStop(std::shared_ptr<std::atomic<bool>> flag) : flag_(std::move(flag)) {}
  std::shared_ptr<std::atomic<bool>> flag_;
};

}  // namespace varnel
