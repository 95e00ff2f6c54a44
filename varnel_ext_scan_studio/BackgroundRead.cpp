#include "varnel_ext_scan_studio/BackgroundRead.h"

#include <QApplication>
#include <QEventLoop>
#include <QFileInfo>
#include <QProgressDialog>
#include <QPushButton>
#include <QResizeEvent>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

namespace scan_studio {

namespace {

// How long a caller waits without an event loop before the progress box
// shows: short enough that the window never stops painting for long between
// the reads of one load.
constexpr std::chrono::milliseconds kQuietWait(100);

std::chrono::milliseconds stopGracePeriod = std::chrono::seconds(5);
std::function<void(const QString&)> beforeReadHook;
BackgroundRead::Hold* currentHold = nullptr;

// One run, shared by the worker thread and the caller that waits for it. A
// caller that leaves the work running no longer waits; the worker owns what
// it needs and ends on its own.
struct Run {
  std::mutex mutex;
  std::condition_variable ended;
  bool finished = false;
  QEventLoop* waiting = nullptr;  // the caller's event loop while it waits with the progress box
  std::string left;               // what the work is, once the caller left it running
};

// The work left running, until each ends. Never destroyed: a worker left
// running may end after the program's statics are gone.
struct LeftRunning {
  std::mutex mutex;
  std::vector<std::string> what;
};
LeftRunning& leftRunningWork() {
  static auto* left = new LeftRunning;
  return *left;
}

// The box lays its button out only when it is resized: a longer text would
// be cut to the width of the one before.
void layOutAgain(QProgressDialog& progress) {
  QResizeEvent resized(progress.size(), progress.size());
  QCoreApplication::sendEvent(&progress, &resized);
}

// Runs `wait` under a progress box over parent until something quits it:
// the work's end, or the user leaving the work running. True when the work
// was asked to stop. Under a window's busy state (hold) the box is the hold's:
// the hold, not the box's modality, keeps input from the window, so that a
// close of the window reaches it and stops the read as a Cancel does.
bool waitWithProgress(QWidget* parent, const BackgroundRead::Work& work, QEventLoop& wait, BackgroundRead::Hold* hold) {
  QProgressDialog progress(work.label, QStringLiteral("Cancel"), 0, 0, parent);
  progress.setWindowTitle(work.title);
  progress.setWindowModality(hold ? Qt::NonModal : Qt::ApplicationModal);
  progress.setAutoClose(false);
  progress.setAutoReset(false);
  progress.setMinimumDuration(std::numeric_limits<int>::max());  // shown here, not by its own timer
  bool cancelled = false, offered = false;
  QTimer grace;
  grace.setSingleShot(true);
  QObject::connect(&grace, &QTimer::timeout, &progress, [&] {
    offered = true;
    progress.setLabelText(work.stuck);
    progress.setCancelButtonText(QStringLiteral("Leave It Running"));
    layOutAgain(progress);
    progress.show();
  });
  const auto stop = [&] {
    cancelled = true;
    progress.setLabelText(work.stopping);
    progress.show();
    if (!grace.isActive()) grace.start(stopGracePeriod);
    work.stop();
  };
  QObject::connect(&progress, &QProgressDialog::canceled, &progress, [&] {
    if (offered) {
      wait.quit();
      return;
    }
    if (hold)
      hold->stop();
    else
      stop();
    progress.show();  // the box hides itself on Cancel; the wait goes on
  });
  QWidget* admitted = nullptr;
  std::function<void()> stopBefore;
  if (hold) {
    admitted = hold->admit(&progress);
    stopBefore = hold->setStop(stop);
  }
  // At once: no input may reach the window while it waits in this loop.
  progress.show();
  wait.exec();
  if (hold) {
    hold->admit(admitted);
    hold->setStop(std::move(stopBefore));
  }
  return cancelled;
}

}  // namespace

bool BackgroundRead::runOnWorker(QWidget* parent, const Work& work, std::function<void()> body) {
  if (!qobject_cast<QApplication*>(QCoreApplication::instance()) || QThread::currentThread() != qApp->thread()) {
    body();
    return false;
  }
  // A read under a window's busy state whose stop was asked (the window is closing) does not start.
  BackgroundRead::Hold* const hold = currentHold;
  if (hold && hold->stopAsked()) return true;
  const auto run = std::make_shared<Run>();
  std::thread([run, body = std::move(body)] {
    body();
    const std::lock_guard lock(run->mutex);
    run->finished = true;
    run->ended.notify_all();
    if (!run->left.empty()) {
      LeftRunning& left = leftRunningWork();
      const std::lock_guard leftLock(left.mutex);
      left.what.erase(std::find(left.what.begin(), left.what.end(), run->left));
    }
    // Posted while the caller still waits in the loop; a loop that is gone takes no event.
    if (QEventLoop* loop = run->waiting) QMetaObject::invokeMethod(loop, [loop] { loop->quit(); }, Qt::QueuedConnection);
  }).detach();

  std::unique_lock lock(run->mutex);
  if (run->ended.wait_for(lock, kQuietWait, [&] { return run->finished; })) return false;
  QEventLoop wait;
  run->waiting = &wait;
  lock.unlock();
  const bool cancelled = waitWithProgress(parent, work, wait, hold);
  lock.lock();
  run->waiting = nullptr;
  if (!run->finished) {
    // Listed until the worker, which takes the run's lock to end, takes it off.
    run->left = work.what;
    LeftRunning& left = leftRunningWork();
    {
      const std::lock_guard leftLock(left.mutex);
      left.what.push_back(work.what);
    }
    std::rethrow_exception(work.cancelled(work.what + " did not stop: it was left running in the background, and what "
                                                      "it gives when it ends is thrown away"));
  }
  return cancelled;
}

BackgroundRead::Hold* BackgroundRead::hold() { return currentHold; }

std::vector<std::string> BackgroundRead::leftRunning() {
  LeftRunning& left = leftRunningWork();
  const std::lock_guard lock(left.mutex);
  return left.what;
}

void BackgroundRead::setHold(Hold* hold) { currentHold = hold; }

QWidget* BackgroundRead::activeWindow() { return QApplication::activeWindow(); }

BackgroundRead::Work BackgroundRead::readingWork(const QString& file, const varnel::ReadStop& stop) {
  return {.title = QStringLiteral("Loading Data"),
          .label = QStringLiteral("Reading %1...").arg(QFileInfo(file).fileName()),
          .stopping = QStringLiteral("Stopping the read..."),
          .stuck = QStringLiteral("The read does not stop.\nLeave it running in the background? The program goes on, "
                                  "and what the read gives when it ends is thrown away."),
          .what = "Reading " + file.toStdString(),
          .stop = [stop] { stop.request(); },
          .cancelled = [](const std::string& message) { return std::make_exception_ptr(varnel::ReadCancelled(message)); }};
}

void BackgroundRead::beforeRead(const QString& file) {
  if (beforeReadHook) beforeReadHook(file);
}

void BackgroundRead::setBeforeRead(std::function<void(const QString& file)> hook) { beforeReadHook = std::move(hook); }

void BackgroundRead::setStopGracePeriod(std::chrono::milliseconds period) { stopGracePeriod = period; }

}  // namespace scan_studio
