#include "host/core/ReadStop.h"

#include <utility>

namespace varnel {

namespace {

thread_local std::shared_ptr<std::atomic<bool>> boundStop;

}  // namespace

ReadStop::ReadStop() : flag_(std::make_shared<std::atomic<bool>>(false)) {}

void ReadStop::request() const { flag_->store(true); }

bool ReadStop::requested() const { return flag_->load(std::memory_order_relaxed); }

void ReadStop::throwIfRequested(const std::filesystem::path& file) const {
  if (requested()) throw ReadCancelled("Reading " + file.string() + " was cancelled");
}

ReadStop ReadStop::current() { return boundStop ? ReadStop(boundStop) : ReadStop(); }

void ReadStop::check(const std::filesystem::path& file) {
  if (boundStop && boundStop->load(std::memory_order_relaxed)) current().throwIfRequested(file);
}

ReadStop::Scope::Scope(const ReadStop& stop) : previous_(std::exchange(boundStop, stop.flag_)) {}

ReadStop::Scope::~Scope() { boundStop = std::move(previous_); }

}  // namespace varnel
