#include "varnel_ext_scan_studio/WorkerStep.h"

#include <QApplication>
#include <QEventLoop>
#include <QThread>

#include <thread>

namespace scan_studio {

namespace {

std::function<void()> beforeStepHook;
std::function<void()> afterStepHook;

}  // namespace

void WorkerStep::runAway(const std::function<void(const Report&)>& body, std::function<void(int)> shown) {
  if (!qobject_cast<QApplication*>(QCoreApplication::instance()) || QThread::currentThread() != qApp->thread()) {
    body([&](int value) {
      if (shown) shown(value);
    });
    return;
  }
  // The loop lives until the worker has ended: every call it posts finds it.
  QEventLoop wait;
  std::thread worker([&] {
    body([&](int value) {
      QMetaObject::invokeMethod(
          &wait, [&shown, value] { if (shown) shown(value); }, Qt::QueuedConnection);
    });
    // Posted after every report, so each is shown before the step returns.
    QMetaObject::invokeMethod(&wait, [&wait] { wait.quit(); }, Qt::QueuedConnection);
  });
  // All events: the caller's StepHold holds user input back but for the step's box.
  wait.exec();
  worker.join();
}

void WorkerStep::beforeStep() {
  if (beforeStepHook) beforeStepHook();
}

void WorkerStep::setBeforeStep(std::function<void()> hook) { beforeStepHook = std::move(hook); }

void WorkerStep::afterStep() {
  if (afterStepHook) afterStepHook();
}

void WorkerStep::setAfterStep(std::function<void()> hook) { afterStepHook = std::move(hook); }

}  // namespace scan_studio
