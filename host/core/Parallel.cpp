/*
 * Runs a parallel loop on a pool of detached worker threads, with the calling thread working too.
 * run splits [0, count) into runs of grain indices handed out by an atomic counter, queues the job
 * and works on it itself. Workers take the front job under the mutex and drop it from the queue
 * once nothing is left to claim. A failure stops further claims, and run rethrows its own failure,
 * or else the first one a worker recorded, only after every worker has left.
 */
#include "host/core/Parallel.h"

namespace varnel {

struct ThreadPool::Job {
  std::int64_t count, grain;
  const std::function<void(std::int64_t, std::int64_t)>* body;
  std::atomic<std::int64_t> next = 0;
  std::atomic<bool> failed = false;
  std::exception_ptr failure;  // under the pool's mutex
  int active = 0;              // workers inside the job, under the pool's mutex
  std::condition_variable idle;

  bool claimable() const { return !failed.load(std::memory_order_relaxed) && next.load(std::memory_order_relaxed) < count; }
};

ThreadPool::ThreadPool(unsigned workers) : workers_(workers) {
  for (unsigned i = 0; i < workers_; ++i) std::thread([this] { workerLoop(); }).detach();
}

ThreadPool& ThreadPool::instance() {
  // One worker fewer than the hardware threads, since the caller also works; when one thread or
  // none is reported, there are no workers and run does everything itself.
  static ThreadPool* pool = new ThreadPool(std::max(1u, std::thread::hardware_concurrency()) - 1);
  return *pool;
}

std::exception_ptr ThreadPool::work(Job& job) {
  try {
    for (std::int64_t begin; !job.failed.load(std::memory_order_relaxed) &&
                             (begin = job.next.fetch_add(job.grain, std::memory_order_relaxed)) < job.count;)
      (*job.body)(begin, std::min(job.count, begin + job.grain));
    return nullptr;
  } catch (...) {
    job.failed = true;
    return std::current_exception();
  }
}

void ThreadPool::workerLoop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return !jobs_.empty(); });
    const std::shared_ptr<Job> job = jobs_.front();
    ++job->active;
    lock.unlock();
    const std::exception_ptr failure = work(*job);
    lock.lock();
    // Keeps only the first worker failure.
    if (failure && !job->failure) job->failure = failure;
    // Nothing left to claim: no other worker need join it.
    if (!job->claimable()) std::erase(jobs_, job);
    if (--job->active == 0) job->idle.notify_all();
  }
}

void ThreadPool::run(std::int64_t count, std::int64_t grain, const std::function<void(std::int64_t, std::int64_t)>& body) {
  const auto job = std::make_shared<Job>();
  job->count = count;
  job->grain = std::max<std::int64_t>(1, grain);
  job->body = &body;
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(job);
  }
  wake_.notify_all();
  std::exception_ptr failure = work(*job);
  // Workers that took runs finish them; none joins once the job is gone.
  std::unique_lock lock(mutex_);
  std::erase(jobs_, job);
  // body points at run's argument, so run must not return while a worker may still call it.
  job->idle.wait(lock, [&] { return job->active == 0; });
  if (!failure) failure = job->failure;
  if (failure) std::rethrow_exception(failure);
}

}  // namespace varnel
