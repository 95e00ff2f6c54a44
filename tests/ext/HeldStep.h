#pragma once

#include <QObject>
#include <QProgressDialog>
#include <QStringList>
#include <QTest>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <utility>

#include "varnel_ext_scan_studio/WorkerStep.h"

namespace testsupport {

// Holds the next long data step (WorkerStep) on its worker until the GUI
// thread has turned its event loop and looked at the window (at most 20 s,
// then the step goes on and looked() is false): a step run on the GUI thread
// is never looked at. Later steps are not held.
class HeldStep {
 public:
  explicit HeldStep(std::function<void()> look) : look_(std::move(look)) {
    scan_studio::WorkerStep::setBeforeStep([this] {
      ++started_;
      for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
           !looked_ && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (!looked_) gaveUp_ = true;
    });
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      if (started_ > 0 && !looked_) {
        look_();
        looked_ = true;
      }
    });
    timer_.start(5);
  }
  ~HeldStep() { scan_studio::WorkerStep::setBeforeStep({}); }
  // A step ran and was looked at while it was held.
  bool looked() const { return started_ > 0 && !gaveUp_; }

 private:
  std::function<void()> look_;
  std::atomic<int> started_{0};
  std::atomic<bool> looked_{false};
  std::atomic<bool> gaveUp_{false};
  QTimer timer_;
};

// Holds the long data steps (WorkerStep) on their worker until a progress
// box saying `label` shows over the window (at most 20 s each, then the step
// goes on), and looks at the window once then; title() is that box's title,
// empty while none showed.
class HeldUntilBox {
 public:
  HeldUntilBox(QWidget& window, QString label, std::function<void()> look = {})
      : label_(std::move(label)), look_(std::move(look)) {
    scan_studio::WorkerStep::setBeforeStep([this] {
      for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
           !seen_ && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    QObject::connect(&timer_, &QTimer::timeout, [this, &window] {
      if (seen_) return;
      for (auto* box : window.findChildren<QProgressDialog*>())
        if (box->isVisible() && box->labelText() == label_) {
          title_ = box->windowTitle();
          if (look_) look_();
          seen_ = true;
          return;
        }
    });
    timer_.start(5);
  }
  ~HeldUntilBox() { scan_studio::WorkerStep::setBeforeStep({}); }
  QString title() const { return title_; }

 private:
  QString label_;
  std::function<void()> look_;
  QString title_;
  std::atomic<bool> seen_{false};
  QTimer timer_;
};

// A left click as the window system hands it over: to the widget's shown
// top-level window, at the widget's centre.
inline void clickThroughWindow(QWidget* widget) {
  QWidget* top = widget->window();
  QTest::mouseClick(top->windowHandle(), Qt::LeftButton, {}, widget->mapTo(top, widget->rect().center()));
}

// What the progress boxes shown over window say: "label value" each.
inline QStringList boxesShown(QWidget& window) {
  QStringList shown;
  for (auto* box : window.findChildren<QProgressDialog*>())
    if (box->isVisible()) shown << box->labelText() + QLatin1Char(' ') + QString::number(box->value());
  return shown;
}

}  // namespace testsupport
