#pragma once

#include <QPointer>
#include <QString>

#include <functional>
#include <memory>

class QWidget;

namespace scan_studio {

class ScanStudio;

// The busy state of the window while a step runs with the event loop turning
// (a load's preparation, a new orientation, a flattening, the AI run). While
// one lives:
// - user input to every window of the application is held back (dropped, as
//   a modal box would drop it), but for the step's own box (admit) and a
//   modal box opened during the step (the question closing the window asks);
// - ScanStudio::busy() is true, and the roads that would start other work
//   (loads, Save, Save to WS, the AI run, another step) refuse;
// - closing the window asks its question as always, then asks the step to
//   stop (where it can; otherwise it is waited for) and closes the window
//   once the hold ends, so that a close is never lost.
// The step's box never closes on the user's word: closing it is a Cancel
// where the step can stop (stop), and otherwise it is ignored (StepBox).
class StepHold {
 public:
  // `what` names the step in the status line of a road refused meanwhile;
  // `stop` asks the step to stop (none: it cannot). Throws std::logic_error
  // when the window is busy already: a step never starts inside another.
  StepHold(ScanStudio& window, QString what, std::function<void()> stop = {});
  ~StepHold();
  StepHold(const StepHold&) = delete;
  StepHold& operator=(const StepHold&) = delete;

  ScanStudio& window() const { return window_; }
  const QString& what() const { return what_; }
  // The box input still reaches.
  void admit(QWidget* box);
  bool canStop() const { return static_cast<bool>(stop_); }
  // Asks the step to stop, when it can; stopAsked() is true from then on.
  void stop();
  bool stopAsked() const { return stopAsked_; }
  // Stops the step and closes the window's top level once the hold ends.
  void closeWhenDone();

 private:
  class InputFilter;

  ScanStudio& window_;
  QString what_;
  std::function<void()> stop_;
  bool stopAsked_ = false;
  bool closeWhenDone_ = false;
  std::unique_ptr<InputFilter> filter_;
};

}  // namespace scan_studio
