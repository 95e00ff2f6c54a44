#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace varnel {

// Below about this many elements of light per-element work, starting threads
// costs more than it saves.
inline constexpr std::int64_t kThreadedMinElements = std::int64_t{1} << 20;

// The process's worker threads, one fewer than the cores: started on first
// use and kept, so a parallel loop costs no thread start-up, and a worker the
// system holds back (the machine is shared) simply joins later or not at all.
class ThreadPool {
 public:
  // Runs body(begin, end) over [0, count) in runs of `grain` indices, on the
  // calling thread and on whichever workers are free. After a failure no new
  // runs are claimed; the first exception is rethrown once no run is going.
  void run(std::int64_t count, std::int64_t grain, const std::function<void(std::int64_t, std::int64_t)>& body);

  std::int64_t threads() const { return static_cast<std::int64_t>(workers_) + 1; }

  // Never destroyed: workers may still wait on it while the process exits.
  static ThreadPool& instance();

 private:
  struct Job;
  explicit ThreadPool(unsigned workers);
  void workerLoop();
  // Claims and runs the job's runs until none is left; gives the failure, if any.
  static std::exception_ptr work(Job& job);

  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<std::shared_ptr<Job>> jobs_;  // loops with runs left to claim
  unsigned workers_;
};

// Runs body(i) for i in [0, count) on every core (the caller included).
// Threads claim small runs of indices as they go; the first exception thrown
// is rethrown here once no body runs any more.
template <class Body>
void parallelFor(std::int64_t count, Body&& body) {
  ThreadPool& pool = ThreadPool::instance();
  const std::int64_t threads = std::min<std::int64_t>(count, pool.threads());
  if (threads <= 1) {
    for (std::int64_t i = 0; i < count; ++i) body(i);
    return;
  }
  // About eight runs a thread: few enough to cost nothing, enough to even out.
  const std::int64_t grain = std::max<std::int64_t>(1, count / (threads * 8));
  pool.run(count, grain, [&body](std::int64_t begin, std::int64_t end) {
    for (std::int64_t i = begin; i < end; ++i) body(i);
  });
}

// Destroys object on a thread of its own (here, when no thread can start).
// Unmapping a volume of hundreds of MB takes tens of milliseconds, which the
// caller need not wait for when it passes in the last reference.
template <class T>
void releaseInBackground(T object) {
  try {
    std::thread([held = std::move(object)] {}).detach();
  } catch (const std::system_error&) {
  }
}

}  // namespace varnel
