#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "host/core/Parallel.h"

namespace {

// Every index runs exactly once, whatever the count against the cores and runs.
TEST(ParallelForTest, RunsEveryIndexOnce) {
  for (const std::int64_t count : {0, 1, 2, 7, 8, 9, 63, 64, 65, 1000, 12345}) {
    std::vector<std::atomic<int>> seen(static_cast<std::size_t>(count));
    varnel::parallelFor(count, [&](std::int64_t i) { seen[static_cast<std::size_t>(i)].fetch_add(1); });
    for (std::int64_t i = 0; i < count; ++i) ASSERT_EQ(seen[static_cast<std::size_t>(i)].load(), 1) << i << " of " << count;
  }
}

// A failing body's exception reaches the caller only once no body runs any more.
TEST(ParallelForTest, RethrowsTheFailureAfterEveryThreadIsDone) {
  std::atomic<int> running = 0;
  EXPECT_THROW(varnel::parallelFor(256,
                                   [&](std::int64_t i) {
                                     running.fetch_add(1);
                                     std::this_thread::sleep_for(std::chrono::microseconds(200));
                                     running.fetch_sub(1);
                                     if (i == 3) throw std::runtime_error("one index fails");
                                   }),
               std::runtime_error);
  EXPECT_EQ(running.load(), 0);
}

// Loops started at once from several threads, and loops within a loop's
// body, share the workers without waiting on each other for ever.
TEST(ParallelForTest, ConcurrentAndNestedLoopsAllFinish) {
  constexpr std::int64_t kOuter = 16, kInner = 500;
  std::vector<std::atomic<int>> seen(4 * kOuter * kInner);
  {
    std::vector<std::jthread> callers;
    for (std::int64_t t = 0; t < 4; ++t)
      callers.emplace_back([&, t] {
        varnel::parallelFor(kOuter, [&](std::int64_t o) {
          varnel::parallelFor(kInner, [&](std::int64_t i) {
            seen[static_cast<std::size_t>((t * kOuter + o) * kInner + i)].fetch_add(1);
          });
        });
      });
  }
  for (std::size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i].load(), 1) << i;
}

}  // namespace
