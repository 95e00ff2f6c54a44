#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>

namespace varnel {

// A read the user cancelled. Nothing it read is kept; the file may be sound.
class ReadCancelled : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ReadStopState;

// Asks the reads running under it to stop. A reader looks at the stop of its
// thread between the pieces of its work (ReadStop::check) and ends with
// ReadCancelled; work it hands to other threads takes the stop along
// (ReadStop::current) and looks at it likewise (throwIfRequested). Copies
// share one request.
class ReadStop {
 public:
  ReadStop();

  // Thread-safe; the reads see it at their next look.
  void request() const;
  bool requested() const;
  // A look between pieces: throws ReadCancelled naming file once the stop
  // was requested.
  void throwIfRequested(const std::filesystem::path& file) const;

  // For tests: runs hook after each look that lets the read go on, on the
  // looking thread (several at once when a read works on several). A test
  // requests the stop from it to stop a read after a given piece, without
  // a clock. Set it before the read starts.
  void onLook(std::function<void()> hook) const;

  // For tests: runs hook with each stop a Scope binds, on the binding thread,
  // before the reads under it start: there a test sets the onLook of a
  // stop it cannot reach otherwise (one a step makes for itself). None
  // unless set; set it while no read runs.
  static void onBind(std::function<void(const ReadStop& bound)> hook);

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
    std::shared_ptr<ReadStopState> previous_;
  };

 private:
  explicit ReadStop(std::shared_ptr<ReadStopState> state) : state_(std::move(state)) {}
  std::shared_ptr<ReadStopState> state_;
};

}  // namespace varnel
