// The window's busy state while a step runs (StepHold) and the step's box (StepBox).
#include <QCloseEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QProgressDialog>
#include <QPushButton>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <utility>

#include "tests/ext/HeldStep.h"
#include "tests/ext/ScanStudio/ScanStudioFixture.h"
#include "varnel_ext_scan_studio/StepBox.h"
#include "varnel_ext_scan_studio/StepHold.h"

namespace scan_studio::testing {
namespace {

using testsupport::clickThroughWindow;

struct ShownWindow : WindowFixture {
  ShownWindow() {
    w().show();
    QCoreApplication::processEvents();
  }
};

TEST(StepBox, OpensAtZeroOverTheWindowThroughTheSeamAndGoesWithItsStep) {
  ShownWindow f;
  QStringList built;
  const auto standard = f.w().dialogs.progress;
  f.w().dialogs.progress = [&](QWidget* parent, const QString& title, const QString& label) {
    built << title + "/" + label;
    return standard(parent, title, label);
  };
  QPointer<QProgressDialog> shown;
  {
    StepHold hold(f.w(), "Flatten Data");
    StepBox box(hold, "Flatten Data", "Flattening Data...");
    shown = box.box();
    ASSERT_TRUE(shown);
    EXPECT_TRUE(shown->isVisible());
    EXPECT_EQ(shown->value(), 0);
    EXPECT_EQ(shown->windowTitle(), "Flatten Data");
    EXPECT_EQ(shown->labelText(), "Flattening Data...");
    EXPECT_EQ(shown->parent(), &f.w());
    EXPECT_EQ(shown->windowModality(), Qt::NonModal) << "the hold, not the box's modality, holds input back";
    EXPECT_TRUE(shown->findChildren<QPushButton*>().isEmpty()) << "a step that cannot stop has no Cancel";
    box.setValue(90);
    box.setLabel("next");
    EXPECT_EQ(shown->value(), 90);
    EXPECT_EQ(shown->labelText(), "next");
    EXPECT_TRUE(f.w().busy());
  }
  EXPECT_EQ(built, QStringList{"Flatten Data/Flattening Data..."});
  EXPECT_TRUE(shown.isNull()) << "the box goes with its step";
  EXPECT_FALSE(f.w().busy());
}

// The box never goes while its step runs: closing it asks a step that can
// stop to stop (once), and is ignored by one that cannot.
TEST(StepBox, ClosingItIsACancelWhereTheStepCanStopAndIgnoredWhereNot) {
  struct Case {
    const char* name;
    bool canStop;
    std::function<void(QProgressDialog&)> close;
    bool hides;  // for a moment: a reject or Cancel hides the box before it comes back
  };
  const Case cases[] = {
      {"close button, stoppable", true, [](QProgressDialog& box) { box.close(); }, false},
      {"Escape, stoppable", true, [](QProgressDialog& box) { QTest::keyClick(&box, Qt::Key_Escape); }, false},
      {"Cancel button", true, [](QProgressDialog& box) { box.findChild<QPushButton*>()->click(); }, true},
      {"reject, stoppable", true, [](QProgressDialog& box) { box.reject(); }, true},
      {"close button", false, [](QProgressDialog& box) { box.close(); }, false},
      {"Escape", false, [](QProgressDialog& box) { QTest::keyClick(&box, Qt::Key_Escape); }, false},
      {"reject", false, [](QProgressDialog& box) { box.reject(); }, true},
  };
  // Counts the box's hide events.
  struct HideCount : QObject {
    int hides = 0;
    bool eventFilter(QObject*, QEvent* event) override {
      hides += event->type() == QEvent::Hide;
      return false;
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ShownWindow f;
    int stops = 0;
    StepHold hold(f.w(), "AI Layer Segmentation", c.canStop ? std::function<void()>([&] { ++stops; }) : nullptr);
    StepBox box(hold, "AI Layer Segmentation", "Loading AI model...");
    QPointer<QProgressDialog> shown = box.box();
    HideCount count;
    shown->installEventFilter(&count);
    c.close(*shown);
    c.close(*shown);
    QCoreApplication::processEvents();
    ASSERT_TRUE(shown);
    EXPECT_TRUE(shown->isVisible());
    EXPECT_EQ(stops, c.canStop ? 1 : 0);
    EXPECT_EQ(count.hides > 0, c.hides);
    EXPECT_EQ(shown->labelText(), c.canStop ? "Stopping..." : "Loading AI model...");
    box.setLabel("later");
    EXPECT_EQ(shown->labelText() == "later", !c.canStop) << "a stopping step says so until it ends";
  }
}

// While a step runs, a click or a key on the window does nothing, whether it
// comes through the window system or straight to the widget; the step's box
// takes input. Once the step has ended the window takes input again.
TEST(StepHold, InputReachesOnlyTheStepsBox) {
  ShownWindow f;
  QPushButton* load = f.w().ui.pushButton_loadData;
  QLineEdit* field = f.w().ui.lineEdit_transfer_seg_name;
  QSignalSpy clicked(load, &QPushButton::clicked);
  int stops = 0;
  {
    StepHold hold(f.w(), "AI Layer Segmentation", [&] { ++stops; });
    StepBox box(hold, "AI Layer Segmentation", "Loading AI model...");
    clickThroughWindow(load);
    QTest::mouseClick(load, Qt::LeftButton);
    field->setFocus();
    QTest::keyClicks(field, "abc");
    QCoreApplication::processEvents();
    EXPECT_EQ(clicked.count(), 0);
    EXPECT_FALSE(field->text().endsWith("abc"));
    clickThroughWindow(box.box()->findChild<QPushButton*>());
    EXPECT_EQ(stops, 1) << "the box's Cancel takes the click";
  }
  clickThroughWindow(load);
  EXPECT_EQ(clicked.count(), 1) << "input reaches the window again after the step";
}

// A step decides to commit only once the input pending by then has been
// handled: a Cancel on its box or a close of the window that waits in the
// event queue as the work ends is a stop; the window closes after the step.
TEST(StepHold, TheDecisionToCommitHandlesThePendingInputFirst) {
  const std::pair<const char*, std::function<void(ScanStudio&, QProgressDialog&)>> pending[] = {
      {"Cancel", [](ScanStudio&, QProgressDialog& box) {
         QPushButton* cancel = box.findChild<QPushButton*>();
         const QPointF at = QRectF(cancel->rect()).center();
         for (const QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease})
           QCoreApplication::postEvent(cancel, new QMouseEvent(type, at, cancel->mapToGlobal(at), Qt::LeftButton,
                                                               type == QEvent::MouseButtonPress ? Qt::LeftButton
                                                                                                : Qt::NoButton,
                                                               Qt::NoModifier));
       }},
      {"close of the window", [](ScanStudio& w, QProgressDialog&) { QCoreApplication::postEvent(&w, new QCloseEvent); }},
  };
  for (const auto& [name, give] : pending) {
    SCOPED_TRACE(name);
    ShownWindow f;
    int stops = 0;
    {
      StepHold hold(f.w(), "AI Layer Segmentation", [&] { ++stops; });
      StepBox box(hold, "AI Layer Segmentation", "Loading AI model...");
      give(f.w(), *box.box());
      EXPECT_FALSE(hold.stopAsked());
      EXPECT_TRUE(hold.stopAskedAfterPendingInput()) << "the step would commit after its stop";
      EXPECT_EQ(stops, 1);
    }
    QCoreApplication::processEvents();
    EXPECT_EQ(f.w().isVisible(), std::string(name) == "Cancel");
  }
}

// A step never starts inside another, and the roads refuse while one runs.
TEST(StepHold, NothingStartsWhileAStepRuns) {
  ShownWindow f;
  loadScan(f.w(), indexVolume(3, 40, 5));
  StepHold hold(f.w(), "Loading Data");
  EXPECT_THROW(StepHold(f.w(), "Orienting Data"), std::logic_error);
  EXPECT_THROW(f.w().runBoxedStep("Orienting Data", "Orienting the volumes...", [](const auto&) {}), std::logic_error);
  const auto record = f.w().gCurve_data;
  const std::pair<const char*, std::function<void()>> roads[] = {
      {"Save", [&] { f.w().on_saveData(); }},
      {"Save to WS", [&] { f.w().on_transferData("Seg"); }},
      {"AI run", [&] { f.ws().on_AISeg(); }},
  };
  for (const auto& [name, road] : roads) {
    f.w().ui.statusbar->clearMessage();
    road();
    EXPECT_EQ(f.w().ui.statusbar->currentMessage(), "Not started: Loading Data is running") << name;
  }
  EXPECT_EQ(f.w().gCurve_data, record);
  EXPECT_FALSE(f.w().held_scan.store.unsaved);
}

}  // namespace
}  // namespace scan_studio::testing
