#include "varnel_ext_scan_studio/StepHold.h"

#include <QApplication>
#include <QEvent>
#include <QTimer>
#include <QWindow>

#include <stdexcept>
#include <utility>

#include "varnel_ext_scan_studio/ScanStudio.h"

namespace scan_studio {

namespace {

bool isUserInput(QEvent::Type type) {
  switch (type) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::Wheel:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::ShortcutOverride:
    case QEvent::Shortcut:
    case QEvent::DragEnter:
    case QEvent::DragMove:
    case QEvent::Drop:
    case QEvent::ContextMenu:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TabletPress:
    case QEvent::TabletRelease:
    case QEvent::TabletMove:
    case QEvent::NativeGesture:
      return true;
    default:
      return false;
  }
}

// The top-level widget an event for receiver goes to: a widget's window, the
// widget of a window, or the window of the nearest widget owning a shortcut
// or action; null for none.
QWidget* topLevelOf(QObject* receiver) {
  if (auto* window = qobject_cast<QWindow*>(receiver)) {
    for (QWidget* top : QApplication::topLevelWidgets())
      if (top->windowHandle() == window) return top;
    return nullptr;
  }
  for (QObject* o = receiver; o; o = o->parent())
    if (o->isWidgetType()) return static_cast<QWidget*>(o)->window();
  return nullptr;
}

}  // namespace

// Drops user input to every window but the admitted ones, and popups over them.
class StepHold::InputFilter : public QObject {
 public:
  InputFilter() : modalBefore_(QApplication::activeModalWidget()) { qApp->installEventFilter(this); }
  ~InputFilter() override { qApp->removeEventFilter(this); }

  QPointer<QWidget> box;

 protected:
  bool eventFilter(QObject* receiver, QEvent* event) override {
    if (!isUserInput(event->type())) return false;
    QWidget* const modal = QApplication::activeModalWidget();
    // A box opened over the step (a question) takes input as it would anyway.
    const QWidget* const opened = modal != modalBefore_ ? modal : nullptr;
    for (QWidget* top = topLevelOf(receiver); top; top = top->parentWidget() ? top->parentWidget()->window() : nullptr)
      if (top == box || top == opened) return false;
    return true;
  }

 private:
  QPointer<QWidget> modalBefore_;
};

StepHold::StepHold(ScanStudio& window, QString what, std::function<void()> stop)
    : window_(window), what_(std::move(what)), stop_(std::move(stop)) {
  if (window_.step_)
    throw std::logic_error(what_.toStdString() + " cannot start while " + window_.step_->what_.toStdString() +
                           " runs");
  if (BackgroundRead::hold())
    throw std::logic_error(what_.toStdString() + " cannot start while a step of another window runs");
  if (qobject_cast<QApplication*>(QCoreApplication::instance())) filter_ = std::make_unique<InputFilter>();
  window_.step_ = this;
  BackgroundRead::setHold(this);
}

StepHold::~StepHold() {
  window_.step_ = nullptr;
  BackgroundRead::setHold(nullptr);
  filter_.reset();
  if (!closeWhenDone_) return;
  // From the event loop, once the step's caller has returned.
  QTimer::singleShot(0, &window_, [window = QPointer<ScanStudio>(&window_)] {
    if (window) window->window()->close();
  });
}

QWidget* StepHold::admit(QWidget* box) {
  if (!filter_) return nullptr;
  return std::exchange(filter_->box, box);
}

std::function<void()> StepHold::setStop(std::function<void()> stop) { return std::exchange(stop_, std::move(stop)); }

void StepHold::stop() {
  if (stop_) ask();
}

void StepHold::ask() {
  if (stopAsked_) return;
  stopAsked_ = true;
  if (stop_) stop_();
}

bool StepHold::stopAskedAfterPendingInput() {
  if (filter_) QCoreApplication::processEvents();
  return stopAsked_;
}

void StepHold::closeWhenDone() {
  closeWhenDone_ = true;
  ask();
}

}  // namespace scan_studio
