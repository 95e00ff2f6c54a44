#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace scan_studio {

// Runs a long step of data work on a thread of its own while the GUI thread
// turns its event loop, so that the progress box over the window keeps
// painting and the window repaints. The work owns what it reads (captured by
// value: shared arrays, copies of records, the model session it runs) and
// returns plain data: it touches no widget, no QObject and nothing of the
// window's state, so nothing the GUI thread drops meanwhile is freed under
// it. The loop takes every event: the caller holds user input back with a
// StepHold (StepHold.h), which lets it reach the step's box alone; a step
// that can stop takes a varnel::ReadStop its box's Cancel asks. Off the GUI
// thread, or without a QApplication, the work simply runs.
class WorkerStep {
 public:
  // Tells the GUI thread how far the work has come.
  using Report = std::function<void(int value)>;

  // The work's result, or its failure rethrown. Each value the work reports
  // reaches `shown` on the GUI thread, in order, before the step returns.
  template <class Result>
  static Result run(std::function<Result(const Report& report)> work, std::function<void(int value)> shown = {}) {
    std::optional<Result> result;
    std::exception_ptr failure;
    runAway(
        [&](const Report& report) {
          try {
            beforeStep();
            result.emplace(work(report));
          } catch (...) {
            failure = std::current_exception();
          }
          afterStep();
        },
        std::move(shown));
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
  }

  // For tests: runs on the step's thread before every step's work, which
  // fails with what it throws; none unless set.
  static void setBeforeStep(std::function<void()> hook);
  // For tests: runs on the step's thread once every step's work has ended,
  // before the step returns (what it posts to the GUI thread is pending
  // then); none unless set.
  static void setAfterStep(std::function<void()> hook);

 private:
  static void beforeStep();
  static void afterStep();
  // Runs body (which keeps its own outcome and lets nothing escape) and waits for it.
  static void runAway(const std::function<void(const Report&)>& body, std::function<void(int)> shown);
};

}  // namespace scan_studio
