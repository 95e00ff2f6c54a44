#pragma once

#include <QByteArray>
#include <QFile>
#include <QObject>
#include <QSocketNotifier>
#include <QString>
#include <QTemporaryDir>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace testsupport {

// The pipe a call of lock_keeping_loader.hold writes into (the file at path() names it):
// entered() once the call is under way and keeps Python's lock, until
// release() takes what it writes. A GUI thread that waits for the lock would
// never get it back, so a watchdog releases the call 20 s on (and
// releasedByWatchdog() says so): the test then fails on what it saw instead
// of hanging.
class LockKeepingCall {
 public:
  static constexpr std::size_t kSize = std::size_t{1} << 20;  // as lock_keeping_loader.SIZE

  LockKeepingCall() {
    if (pipe2(fds_.data(), O_CLOEXEC) != 0) std::abort();
    QFile named(path());
    if (!named.open(QIODevice::WriteOnly) || named.write(QByteArray::number(fds_[1])) <= 0) std::abort();
    notifier_ = new QSocketNotifier(fds_[0], QSocketNotifier::Read);
    QObject::connect(notifier_, &QSocketNotifier::activated, notifier_, [this] {
      entered_ = true;
      notifier_->setEnabled(false);  // the bytes stay in the pipe: the call goes on writing
    });
    watchdog_ = std::thread([this] {
      std::unique_lock lock(mutex_);
      if (!released_cv_.wait_for(lock, std::chrono::seconds(20), [this] { return released_; })) {
        released_ = byWatchdog_ = true;
        lock.unlock();
        drain();
      }
    });
  }
  ~LockKeepingCall() {
    release();
    watchdog_.join();
    delete notifier_;
    close(fds_[0]);
    close(fds_[1]);
  }
  LockKeepingCall(const LockKeepingCall&) = delete;
  LockKeepingCall& operator=(const LockKeepingCall&) = delete;

  QString path() const { return dir_.filePath(QStringLiteral("scan.foct")); }
  bool entered() const { return entered_; }
  bool released() const {
    const std::lock_guard lock(mutex_);
    return released_;
  }
  bool releasedByWatchdog() const {
    const std::lock_guard lock(mutex_);
    return byWatchdog_;
  }
  // Lets the call end; the first time only.
  void release() {
    {
      const std::lock_guard lock(mutex_);
      if (released_) return;
      released_ = true;
    }
    released_cv_.notify_all();
    drain();
  }

 private:
  // Takes what the call writes; gives up when nothing comes for 20 s (no call under way).
  void drain() {
    std::array<char, 65536> buffer;
    for (std::size_t taken = 0; taken < kSize;) {
      pollfd readable{.fd = fds_[0], .events = POLLIN, .revents = 0};
      if (poll(&readable, 1, 20000) != 1) return;
      const ssize_t n = read(fds_[0], buffer.data(), buffer.size());
      if (n <= 0) return;
      taken += static_cast<std::size_t>(n);
    }
  }

  QTemporaryDir dir_;
  std::array<int, 2> fds_{};
  QSocketNotifier* notifier_ = nullptr;
  bool entered_ = false;
  mutable std::mutex mutex_;
  std::condition_variable released_cv_;
  bool released_ = false;
  bool byWatchdog_ = false;
  std::thread watchdog_;
};

}  // namespace testsupport
