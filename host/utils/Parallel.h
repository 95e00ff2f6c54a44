#pragma once

#include <algorithm>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace varnel {

// Below about this many elements of light per-element work, starting threads
// costs more than it saves.
inline constexpr std::int64_t kThreadedMinElements = std::int64_t{1} << 20;

// Runs body(i) for i in [0, count) on up to one thread per core, in contiguous
// blocks. The first exception thrown by any block is rethrown here after all
// threads have finished.
template <class Body>
void parallelFor(std::int64_t count, Body&& body) {
  const std::int64_t threads =
      std::min<std::int64_t>(count, std::max(1u, std::thread::hardware_concurrency()));
  if (threads <= 1) {
    for (std::int64_t i = 0; i < count; ++i) body(i);
    return;
  }
  std::exception_ptr failure;
  std::mutex failureMutex;
  std::vector<std::jthread> workers;
  workers.reserve(static_cast<std::size_t>(threads));
  for (std::int64_t t = 0; t < threads; ++t) {
    const std::int64_t begin = count * t / threads;
    const std::int64_t end = count * (t + 1) / threads;
    workers.emplace_back([&, begin, end] {
      try {
        for (std::int64_t i = begin; i < end; ++i) body(i);
      } catch (...) {
        std::lock_guard lock(failureMutex);
        if (!failure) failure = std::current_exception();
      }
    });
  }
  workers.clear();  // joins
  if (failure) std::rethrow_exception(failure);
}

}  // namespace varnel
