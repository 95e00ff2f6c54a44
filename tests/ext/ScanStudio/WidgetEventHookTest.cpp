// Replaced and swallowed event handlers of form widgets.
#include <QCoreApplication>
#include <QLineEdit>

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>

#include "tests/support/LogCapture.h"
#include "varnel_ext_scan_studio/WidgetEventHook.h"

namespace scan_studio::testing {
namespace {

// sendEvent delivers synchronously, so the hook's handler has finished when this returns.
void send(QWidget& widget, QEvent::Type type) {
  QEvent event(type);
  QCoreApplication::sendEvent(&widget, &event);
}

// replace returns the hook by reference, so replacements chain. A std::exception is logged with
// its what() text, and any other thrown value as "unknown failure". Both are prefixed with the
// widget's class and object name, and neither escapes sendEvent.
TEST(WidgetEventHook, AFailingHandlerIsLoggedWhateverItThrows) {
  QLineEdit field;
  field.setObjectName("lineEdit_OCTFilename");
  int runs = 0;
  WidgetEventHook::of(&field)
      ->replace(QEvent::User, [&](QEvent*) { ++runs, throw std::runtime_error("drop broke"); })
      .replace(QEvent::Type(QEvent::User + 1), [&](QEvent*) { ++runs, throw 42; });
  testsupport::LogCapture log;
  send(field, QEvent::User);
  send(field, QEvent::Type(QEvent::User + 1));
  EXPECT_EQ(runs, 2);
  EXPECT_TRUE(log.contains("Error handling QLineEdit event of lineEdit_OCTFilename: drop broke"));
  EXPECT_TRUE(log.contains("Error handling QLineEdit event of lineEdit_OCTFilename: unknown failure"));
}

// The probes alive now; a handler checks its own after replacing itself without touching it.
std::set<const void*> gLiveProbes;

// Registers every live instance, copies included, so a closure holding one can tell whether it has
// been destroyed.
struct ClosureProbe {
  ClosureProbe() { gLiveProbes.insert(this); }
  ClosureProbe(const ClosureProbe&) { gLiveProbes.insert(this); }
  ~ClosureProbe() { gLiveProbes.erase(this); }
};

TEST(WidgetEventHook, AHandlerMayReplaceItselfWhileItRuns) {
  QLineEdit field;
  WidgetEventHook* hook = WidgetEventHook::of(&field);
  bool aliveAfterReplacing = false;
  int replacementRuns = 0;
  // The handler replaces itself first, then checks through a pointer taken beforehand that its own
  // captured probe still lives. The replacement runs only from the next event on.
  hook->replace(QEvent::User, [hook, &aliveAfterReplacing, &replacementRuns, probe = ClosureProbe()](QEvent*) {
    bool* alive = &aliveAfterReplacing;
    const void* self = &probe;
    hook->replace(QEvent::User, [&replacementRuns](QEvent*) { ++replacementRuns; });
    *alive = gLiveProbes.contains(self);
  });
  send(field, QEvent::User);
  EXPECT_TRUE(aliveAfterReplacing) << "the running handler was destroyed under itself";
  EXPECT_EQ(replacementRuns, 0);
  send(field, QEvent::User);
  EXPECT_EQ(replacementRuns, 1);
}

}  // namespace
}  // namespace scan_studio::testing
