// Reads off the GUI thread: quick ones run no event loop; a long one shows
// its box at once, the event loop runs meanwhile, and Cancel ends it.
#include "varnel_ext_scan_studio/BackgroundRead.h"

#include <QApplication>
#include <QProgressDialog>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "host/core/ReadStop.h"

namespace scan_studio {
namespace {

using namespace std::chrono_literals;

// The progress box on show, or null.
QProgressDialog* shownBox() {
  for (QWidget* top : QApplication::topLevelWidgets())
    if (auto* box = qobject_cast<QProgressDialog*>(top); box && box->isVisible()) return box;
  return nullptr;
}

// A reader that reads until it is stopped (or gives up after 20 s).
int readUntilStopped(const std::string& file) {
  for (const auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
    varnel::ReadStop::check(file);
    std::this_thread::sleep_for(5ms);
  }
  throw std::runtime_error("the read was never stopped");
}

TEST(BackgroundRead, AQuickReadRunsNoEventLoop) {
  bool fired = false;
  QTimer::singleShot(0, [&] { fired = true; });
  EXPECT_EQ(BackgroundRead::read<int>("/data/quick.foct", [] { return 7; }), 7);
  EXPECT_FALSE(fired) << "an event loop ran during a quick read";
  QCoreApplication::processEvents();
  EXPECT_TRUE(fired);
}

TEST(BackgroundRead, ALongReadShowsItsBoxAtOnceAndCancelEndsIt) {
  QWidget window;
  window.show();
  int ticks = 0;
  bool modalAtFirstTick = false;
  QString label;
  QTimer timer;
  QObject::connect(&timer, &QTimer::timeout, [&] {
    ++ticks;
    QProgressDialog* box = shownBox();
    if (ticks == 1) modalAtFirstTick = box && QApplication::activeModalWidget() == box;
    if (ticks == 5 && box) {
      label = box->labelText();
      box->findChild<QPushButton*>()->click();
    }
  });
  timer.start(20);
  std::string error = "not cancelled";
  try {
    BackgroundRead::read<int>("/data/slow.foct", [] { return readUntilStopped("/data/slow.foct"); });
  } catch (const varnel::ReadCancelled& e) {
    error = e.what();
  }
  EXPECT_EQ(error, "Reading /data/slow.foct was cancelled");
  EXPECT_GE(ticks, 5) << "the event loop ran while the read went on";
  EXPECT_TRUE(modalAtFirstTick) << "the box stood over the window from the first turn of the event loop";
  EXPECT_EQ(label, "Reading slow.foct...");
  EXPECT_EQ(shownBox(), nullptr);
}

// Work that sees Cancel but goes on and ends all the same gives nothing: its
// value is thrown away and the read ends as cancelled.
TEST(BackgroundRead, WorkThatIgnoresTheStopGivesNothingAfterCancel) {
  QTimer timer;
  QObject::connect(&timer, &QTimer::timeout, [&] {
    if (QProgressDialog* box = shownBox(); box && box->labelText().startsWith("Reading")) box->findChild<QPushButton*>()->click();
  });
  timer.start(20);
  std::string error = "not cancelled";
  try {
    const int value = BackgroundRead::read<int>("/data/late.foct", [] {
      const varnel::ReadStop stop = varnel::ReadStop::current();
      for (const auto until = std::chrono::steady_clock::now() + 20s; !stop.requested() && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(5ms);
      return 7;
    });
    error = "gave " + std::to_string(value);
  } catch (const varnel::ReadCancelled& e) {
    error = e.what();
  }
  EXPECT_EQ(error, "Reading /data/late.foct was cancelled");
  EXPECT_EQ(shownBox(), nullptr);
}

// Work that ignores the stop is offered to be left running; the offer's
// button shows its whole text.
TEST(BackgroundRead, WorkThatDoesNotStopCanBeLeftRunning) {
  BackgroundRead::setStopGracePeriod(200ms);
  auto release = std::make_shared<std::atomic<bool>>(false);
  QString buttonText;
  int buttonWidth = 0, neededWidth = 0;
  QTimer timer;
  QObject::connect(&timer, &QTimer::timeout, [&] {
    QProgressDialog* box = shownBox();
    if (!box) return;
    QPushButton* button = box->findChild<QPushButton*>();
    if (box->labelText().startsWith("Reading")) {
      button->click();
    } else if (box->labelText().startsWith("The read does not stop")) {
      buttonText = button->text();
      buttonWidth = button->width();
      neededWidth = button->sizeHint().width();
      timer.stop();
      button->click();
    }
  });
  timer.start(20);
  std::string error = "not left";
  try {
    BackgroundRead::read<int>("/data/stuck.foct", [release] {
      while (!*release) std::this_thread::sleep_for(5ms);
      return 1;
    });
  } catch (const varnel::ReadCancelled& e) {
    error = e.what();
  }
  // Listed as running while it runs, and no longer once it ends.
  EXPECT_EQ(BackgroundRead::leftRunning(), std::vector<std::string>{"Reading /data/stuck.foct"});
  *release = true;
  EXPECT_TRUE(QTest::qWaitFor([] { return BackgroundRead::leftRunning().empty(); })) << "still listed once it ended";
  BackgroundRead::setStopGracePeriod(5s);
  EXPECT_EQ(error,
            "Reading /data/stuck.foct did not stop: it was left running in the background, and what it gives when it "
            "ends is thrown away");
  EXPECT_EQ(buttonText, "Leave It Running");
  EXPECT_GE(buttonWidth, neededWidth) << "the button is narrower than its text with the style's margins";
}

}  // namespace
}  // namespace scan_studio
