/*
 * Each ReadStop is a handle on one shared state, so every copy sees the same request. A
 * thread-local pointer holds the stop a Scope bound, which lets current() and check() find it
 * without it being passed down. Scope swaps that pointer in and puts the earlier one back when it
 * ends, and bindHook is one process-wide hook called at each binding.
 */
#include "host/core/ReadStop.h"

#include <utility>

namespace varnel {

struct ReadStopState {
  std::atomic<bool> requested = false;
  std::function<void()> onLook;  // set before the reads start
};

namespace {

thread_local std::shared_ptr<ReadStopState> boundStop;
std::function<void(const ReadStop&)> bindHook;

}  // namespace

ReadStop::ReadStop() : state_(std::make_shared<ReadStopState>()) {}

void ReadStop::request() const { state_->requested.store(true); }

bool ReadStop::requested() const { return state_->requested.load(std::memory_order_relaxed); }

void ReadStop::throwIfRequested(const std::filesystem::path& file) const {
  if (requested()) throw ReadCancelled("Reading " + file.string() + " was cancelled");
  // The hook runs only after a look that did not throw, so a test that requests the stop from it
  // stops the read at the next look.
  if (state_->onLook) state_->onLook();
}

void ReadStop::onLook(std::function<void()> hook) const { state_->onLook = std::move(hook); }

ReadStop ReadStop::current() { return boundStop ? ReadStop(boundStop) : ReadStop(); }

void ReadStop::check(const std::filesystem::path& file) {
  // Only builds a ReadStop when there is something to do, so a plain look with nothing requested
  // and no hook copies no shared_ptr.
  if (boundStop && (boundStop->requested.load(std::memory_order_relaxed) || boundStop->onLook))
    ReadStop(boundStop).throwIfRequested(file);
}

void ReadStop::onBind(std::function<void(const ReadStop& bound)> hook) { bindHook = std::move(hook); }

// Keeps the earlier binding so the destructor restores it; scopes on one thread must end in
// reverse order of their start.
ReadStop::Scope::Scope(const ReadStop& stop) : previous_(std::exchange(boundStop, stop.state_)) {
  if (bindHook) bindHook(stop);
}

ReadStop::Scope::~Scope() { boundStop = std::move(previous_); }

}  // namespace varnel
