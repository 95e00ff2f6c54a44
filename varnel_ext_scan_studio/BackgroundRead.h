#pragma once

#include <QString>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/core/ReadStop.h"

class QWidget;

namespace scan_studio {

// Runs a read (a file reader, or the user's loader code) on a worker thread
// so that the window never waits on it. Work that ends within a moment is
// waited for without an event loop, so quick reads run nothing else
// meanwhile. Longer work is waited for in an event loop under an
// application-modal progress box shown at once, so the window repaints and
// its timers run while no input reaches it. Cancel asks the work to stop;
// work still running a grace period later can be left running, its result
// thrown away. Off the GUI thread, or without a QApplication, it simply calls.
class BackgroundRead {
 public:
  // A window's busy state (StepHold) that reads may run under. A read under
  // it shows its box as the hold's: admitted by the hold, which keeps input
  // from the window instead of the box's modality, so that a close of the
  // window reaches the window; the hold's stop stops the read as Cancel does,
  // and a read does not start once a stop was asked.
  class Hold {
   public:
    virtual bool stopAsked() const = 0;
    // Asks the phase under way to stop.
    virtual void stop() = 0;
    // The box input reaches; gives the one before.
    virtual QWidget* admit(QWidget* box) = 0;
    // How the phase under way stops; gives the stop before.
    virtual std::function<void()> setStop(std::function<void()> stop) = 0;

   protected:
    ~Hold() = default;
  };
  // The hold living now (null for none); set by the hold (GUI thread).
  static Hold* hold();
  static void setHold(Hold* hold);

  struct Work {
    QString title;     // of the progress box
    QString label;     // while the work runs
    QString stopping;  // after Cancel
    QString stuck;     // a grace period after Cancel: offers to leave the work running
    std::string what;  // the work as the errors name it: "Reading scan.mat"
    // Asks the work to stop; called on the GUI thread on Cancel.
    std::function<void()> stop;
    // The error for work that was cancelled yet ended without failing, or
    // was left running; the message says which.
    std::function<std::exception_ptr(const std::string& message)> cancelled;
  };

  // The call's result or failure; after Cancel, the call's failure (the
  // work's own stop) or else work.cancelled.
  template <class Result>
  static Result run(QWidget* parent, const Work& work, std::function<Result()> call) {
    auto outcome = std::make_shared<Outcome<Result>>();
    const bool cancelled = runOnWorker(parent, work, [outcome, call = std::move(call)] {
      try {
        outcome->result.emplace(call());
      } catch (...) {
        outcome->failure = std::current_exception();
      }
    });
    if (outcome->failure) std::rethrow_exception(outcome->failure);
    if (cancelled) std::rethrow_exception(work.cancelled(work.what + " was cancelled"));
    return std::move(*outcome->result);
  }

  // A read of file by the built-in readers, under a varnel::ReadStop that
  // Cancel requests: it ends with varnel::ReadCancelled. The progress box
  // stands over the active window.
  template <class Result>
  static Result read(const QString& file, std::function<Result()> call) {
    const varnel::ReadStop stop;
    return run<Result>(activeWindow(), readingWork(file, stop), [file, stop, call = std::move(call)] {
      const varnel::ReadStop::Scope scope(stop);
      beforeRead(file);
      return call();
    });
  }

  // For tests: runs on the reading thread, under the read's stop, before
  // every read() (a slow or blocking reader); none unless set.
  static void setBeforeRead(std::function<void(const QString& file)> hook);

  // How long work may go on after Cancel before the box offers to leave it
  // running (5 seconds unless set).
  static void setStopGracePeriod(std::chrono::milliseconds period);

  // Work the user left running that has not ended yet, as its Work::what
  // names it, oldest first.
  static std::vector<std::string> leftRunning();

 private:
  template <class Result>
  struct Outcome {
    std::optional<Result> result;
    std::exception_ptr failure;
  };

  // Runs body (which keeps its own outcome) on a worker thread and waits for
  // it; true when the user pressed Cancel. Throws work.cancelled when the
  // user left the work running.
  static bool runOnWorker(QWidget* parent, const Work& work, std::function<void()> body);

  static QWidget* activeWindow();
  static void beforeRead(const QString& file);
  static Work readingWork(const QString& file, const varnel::ReadStop& stop);
};

}  // namespace scan_studio
