#pragma once

#include <QPointer>
#include <QString>

#include <functional>
#include <memory>

#include "varnel_ext_scan_studio/BackgroundRead.h"

class QWidget;

namespace scan_studio {

class ScanStudio;

// The busy state of the window while a step runs with the event loop turning
// (a whole load, its reads included, a new orientation, a flattening, the AI
// run). While one lives:
// - user input to every window of the application is held back (dropped, as
//   a modal box would drop it), but for the step's own box (admit) and a
//   modal box opened during the step (the question closing the window asks);
// - ScanStudio::busy() is true, and the roads that would start other work
//   (loads, Save, Save to WS, the AI run, another step) refuse;
// - closing the window asks its question as always, then asks the step to
//   stop (where it can; otherwise it is waited for) and closes the window
//   once the hold ends, so that a close is never lost;
// - a file read (BackgroundRead) shows its box as the hold's, and the hold's
//   stop stops it.
// The step's box never closes on the user's word: closing it is a Cancel
// where the phase under way can stop (stop), and otherwise it is ignored
// (StepBox). Once a stop was asked (a Cancel, or a close of the window, also
// in a phase that cannot stop) the step commits nothing.
class StepHold final : public BackgroundRead::Hold {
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
  // The box input still reaches; gives the one it reached before.
  QWidget* admit(QWidget* box) override;
  // How the phase now under way stops (none: it cannot, and is waited for);
  // gives the stop of the phase before.
  std::function<void()> setStop(std::function<void()> stop) override;
  bool canStop() const { return static_cast<bool>(stop_); }
  // Asks the phase under way to stop, when it can; stopAsked() is true from then on.
  void stop() override;
  bool stopAsked() const override { return stopAsked_; }
  // The step's decision to commit: whether a stop was asked once the input
  // pending now (a Cancel or a close given as the work ended) has been
  // handled. Nothing may turn the event loop between it and the commit.
  bool stopAskedAfterPendingInput();
  // Stops the step (a phase that cannot stop is waited for, and the step
  // commits nothing after it) and closes the window's top level once the hold ends.
  void closeWhenDone();
  // The step replaces the boundaries held when it commits (the AI run, a
  // load the user let discard the unsaved ones): a close declined meanwhile says so.
  void willReplaceBoundaries() { replacesBoundaries_ = true; }
  bool replacesBoundaries() const { return replacesBoundaries_; }

 private:
  class InputFilter;

  void ask();

  ScanStudio& window_;
  QString what_;
  std::function<void()> stop_;
  bool stopAsked_ = false;
  bool closeWhenDone_ = false;
  bool replacesBoundaries_ = false;
  std::unique_ptr<InputFilter> filter_;
};

}  // namespace scan_studio
