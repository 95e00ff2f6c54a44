#pragma once

#include <QObject>
#include <QPointer>
#include <QWindow>

#include <vector>

class QWidget;

namespace scan_studio {

// Lets a dialog show its contents before the frames other windows owe. A
// dialog opened right after a load finds the 3-D view's renders due (each
// takes hundreds of milliseconds with OpenGL on the CPU, and a coarse frame
// asks for a finer one); the event loop would run them ahead of the dialog's
// first paint whenever the window manager takes longer to map the dialog
// than the view waits between frames, and the dialog would stay black
// meanwhile. From construction until the dialog has painted (or hidden, or
// the guard ends), the frames of painting windows other than the dialog
// (QPaintDeviceWindow: the 3-D view's OpenGL surface) wait; each is asked
// for again then, so none is lost. Widget windows paint as before.
class FirstPaintGuard : public QObject {
 public:
  explicit FirstPaintGuard(QWidget* dialog);
  ~FirstPaintGuard() override;
  FirstPaintGuard(const FirstPaintGuard&) = delete;
  FirstPaintGuard& operator=(const FirstPaintGuard&) = delete;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void release();

  QPointer<QWidget> dialog_;
  std::vector<QPointer<QWindow>> held_;
  bool holding_ = true;
};

}  // namespace scan_studio
