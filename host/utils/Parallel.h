#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace varnel {

// Runs body(i) for i in [0, count) on up to one thread per core, the caller
// included. Threads claim small runs of indices as they go, so one thread the
// system holds back (the machine is shared) does not hold up the rest. After a
// failure no new runs are claimed; the first exception is rethrown here once
// all threads have finished.
template <class Body>
void parallelFor(std::int64_t count, Body&& body) {
  const std::int64_t threads =
      std::min<std::int64_t>(count, std::max(1u, std::thread::hardware_concurrency()));
  if (threads <= 1) {
    for (std::int64_t i = 0; i < count; ++i) body(i);
    return;
  }
  // About eight runs a thread: few enough to cost nothing, enough to even out.
  const std::int64_t grain = std::max<std::int64_t>(1, count / (threads * 8));
  std::atomic<std::int64_t> next = 0;
  std::atomic<bool> failed = false;
  std::exception_ptr failure;
  std::mutex failureMutex;
  auto work = [&] {
    try {
      for (std::int64_t begin; !failed.load(std::memory_order_relaxed) &&
                               (begin = next.fetch_add(grain, std::memory_order_relaxed)) < count;)
        for (std::int64_t i = begin, end = std::min(count, begin + grain); i < end; ++i) body(i);
    } catch (...) {
      std::lock_guard lock(failureMutex);
      if (!failure) failure = std::current_exception();
      failed = true;
    }
  };
  {
    std::vector<std::jthread> workers;
    workers.reserve(static_cast<std::size_t>(threads - 1));
    for (std::int64_t t = 1; t < threads; ++t) workers.emplace_back(work);
    work();
  }  // joins
  if (failure) std::rethrow_exception(failure);
}

}  // namespace varnel
