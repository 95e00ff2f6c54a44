// Ctrl-throttled frame browsing and arrow-key stepping.
#include <QKeyEvent>
#include <QMouseEvent>
#include <QTest>

#include <gtest/gtest.h>

#include "host/gui/GraphicsLayoutWidget.h"
#include "tests/ext/ScanStudio/ScanStudioFixture.h"

namespace scan_studio::testing {
namespace {

using Call = RecordingStrataEditor::Call;

// The set of items that a full redraw of a frame change asks for. The tests compare a RefreshGUI
// call's items against it, together with flag1 being false, to tell a full redraw from a browse
// redraw.
const UpdateUIItems kFullFrameRedraw{.bframeA_oct = true,
                                     .bframeA_curve = true,
                                     .bframeB_oct = true,
                                     .bframeA_octa = true,
                                     .bframeB_curve = true,
                                     .enfaceA_indicators = true};

// The application's modifier state follows the input events it last saw.
void holdCtrl(QWidget* w, bool down) {
  // The press carries ControlModifier and the release carries NoModifier, so the modifier state
  // the window later reads rises and falls with these two calls.
  if (down)
    QTest::keyPress(w, Qt::Key_Control, Qt::ControlModifier);
  else
    QTest::keyRelease(w, Qt::Key_Control, Qt::NoModifier);
}

// Each test gets a fresh window and workspace from WindowFixture. The frame spin box goes up to
// 50, so bursts of values up to 30 fit.
class FrameBrowsing : public ::testing::Test {
 protected:
  WindowFixture f;
  void SetUp() override {
    f.w().ui.spinBox_frameIdx->setMaximum(50);
    // Setting up the window and raising the maximum already record calls. Clearing them here lets
    // each test count only the redraws that its own changes cause.
    f.ws().calls.clear();
  }
  // The modifier state is application-wide, so Ctrl still held at the end of one test would start
  // the next test already browsing.
  void TearDown() override { holdCtrl(f.w().ui.centralwidget, false); }
  // The workspace records other kinds of calls too, such as TabChanged. Only RefreshGUI calls
  // count as redraws here.
  std::vector<Call> redraws() const {
    std::vector<Call> out;
    for (const auto& c : f.window->workspace()->calls)
      if (c.kind == Call::RefreshGUI) out.push_back(c);
    return out;
  }
};

// With no modifier held, each value change redraws straight away, so two changes give two full
// redraws. No throttling state is left behind.
TEST_F(FrameBrowsing, WithoutCtrlEveryChangeIsOneFullRedraw) {
  f.w().ui.spinBox_frameIdx->setValue(5);
  f.w().ui.spinBox_frameIdx->setValue(6);
  const auto calls = redraws();
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& c : calls) {
    EXPECT_EQ(c.items, kFullFrameRedraw);
    EXPECT_FALSE(c.flag1);
  }
  EXPECT_FALSE(f.w()._frame_browse_timer->isActive());
  EXPECT_FALSE(f.w()._frame_browse_ctrl_active);
  EXPECT_FALSE(f.w()._frame_browse_pending);
}

// The test stops the timer and calls the tick by hand, so the result does not depend on how long
// the timer interval is.
TEST_F(FrameBrowsing, CtrlThrottlesToOneBrowseRedrawPerTick) {
  holdCtrl(f.w().ui.centralwidget, true);
  ASSERT_TRUE(ScanStudio::_isCtrlBrowseActive());
  for (int v = 2; v <= 6; ++v) f.w().ui.spinBox_frameIdx->setValue(v);
  // The first change is drawn at once, the other four wait for the tick.
  ASSERT_EQ(redraws().size(), 1u);
  EXPECT_TRUE(redraws()[0].flag1);
  EXPECT_EQ(redraws()[0].frame, 2);
  EXPECT_TRUE(f.w()._frame_browse_timer->isActive());
  EXPECT_TRUE(f.w()._frame_browse_pending);

  // Values 3 to 6 arrived while the timer ran. A single tick draws only the latest value, 6, and
  // starts the timer again.
  f.w()._frame_browse_timer->stop();
  f.w()._onFrameBrowseTick();
  ASSERT_EQ(redraws().size(), 2u);
  EXPECT_EQ(redraws()[1].frame, 6);
  EXPECT_TRUE(redraws()[1].flag1);
  EXPECT_TRUE(f.w()._frame_browse_timer->isActive());

  // A tick with nothing owed leaves browsing on, idle; the next change draws at once.
  f.w()._frame_browse_timer->stop();
  // With nothing pending, the tick draws nothing and lets the timer stop. Ctrl browsing still
  // counts as active.
  f.w()._onFrameBrowseTick();
  EXPECT_EQ(redraws().size(), 2u);
  EXPECT_TRUE(f.w()._frame_browse_ctrl_active);
  EXPECT_FALSE(f.w()._frame_browse_timer->isActive());
  f.w().ui.spinBox_frameIdx->setValue(7);
  EXPECT_EQ(redraws().size(), 3u);
}

// The real timer runs here. The 29 changes, from 2 to 30, give exactly two redraws: frame 2
// straight away, then frame 30 on a tick.
TEST_F(FrameBrowsing, RealTimerCoalescesABurst) {
  holdCtrl(f.w().ui.centralwidget, true);
  for (int v = 2; v <= 30; ++v) f.w().ui.spinBox_frameIdx->setValue(v);
  // The tick that draws the burst's last frame, then one with nothing owed, which stops the timer.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !f.w()._frame_browse_timer->isActive(); }));
  const auto calls = redraws();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls.back().frame, 30);
}

TEST_F(FrameBrowsing, ReleasingCtrlOrMetaEndsWithOneFullRedraw) {
  for (Qt::Key key : {Qt::Key_Control, Qt::Key_Meta}) {
    // Pairs each key with its own modifier, so Ctrl and Meta both start browsing and both end it
    // the same way.
    const Qt::KeyboardModifier mod = key == Qt::Key_Control ? Qt::ControlModifier : Qt::MetaModifier;
    f.ws().calls.clear();
    QTest::keyPress(f.w().ui.centralwidget, key, mod);
    f.w().ui.spinBox_frameIdx->setValue(f.w().ui.spinBox_frameIdx->value() + 1);
    f.w().ui.spinBox_frameIdx->setValue(f.w().ui.spinBox_frameIdx->value() + 1);
    QTest::keyRelease(f.w().ui.centralwidget, key, Qt::NoModifier);
    const auto calls = redraws();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_TRUE(calls[0].flag1);
    EXPECT_EQ(calls[1].items, kFullFrameRedraw);
    EXPECT_FALSE(calls[1].flag1);
    EXPECT_FALSE(f.w()._frame_browse_ctrl_active);
    EXPECT_FALSE(f.w()._frame_browse_timer->isActive());
    // Ending a browse resets the last browsed frame to -1, so the next browse redraw cannot be
    // skipped as a repeat of an earlier frame.
    EXPECT_EQ(f.ws()._last_browse_frame_idx, -1);
  }
}

TEST_F(FrameBrowsing, MouseReleaseWithCtrlHeldEndsBrowsing) {
  holdCtrl(f.w().ui.centralwidget, true);
  f.w().ui.spinBox_frameIdx->setValue(9);
  // Ctrl is still held during this release. TearDown lets it go afterwards.
  QTest::mouseRelease(f.w().ui.centralwidget, Qt::LeftButton, Qt::ControlModifier, QPoint(3, 3));
  ASSERT_EQ(redraws().size(), 2u);
  EXPECT_EQ(redraws()[1].items, kFullFrameRedraw);
  EXPECT_FALSE(f.w()._frame_browse_ctrl_active);
}

TEST_F(FrameBrowsing, TickNoticesCtrlWentUpUnseen) {
  holdCtrl(f.w().ui.centralwidget, true);
  f.w().ui.spinBox_frameIdx->setValue(3);
  f.w().ui.spinBox_frameIdx->setValue(4);
  // Released somewhere the filter does not see (another widget).
  QTest::keyRelease(f.w().ui.lineEdit_OCTFilename, Qt::Key_A, Qt::NoModifier);
  // The NoModifier key release on the other widget drops the application's Ctrl state. The tick
  // has to read that state itself, draw the owed frame 4, and then finish with a full redraw.
  f.w()._frame_browse_timer->stop();
  f.w()._onFrameBrowseTick();
  const auto calls = redraws();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_TRUE(calls[1].flag1);
  EXPECT_EQ(calls[1].frame, 4);
  EXPECT_EQ(calls[2].items, kFullFrameRedraw);
  EXPECT_FALSE(f.w()._frame_browse_ctrl_active);
}

TEST_F(FrameBrowsing, BrowseRedrawOfTheSameFrameIsSkipped) {
  // The first call draws straight away. Stopping the timer means the second call, for the same
  // frame, meets no running tick and is skipped.
  f.w()._scheduleBrowseRefresh();
  f.w()._frame_browse_timer->stop();
  f.w()._scheduleBrowseRefresh();
  EXPECT_EQ(redraws().size(), 1u);
  // Together, the finish and the repeated schedule add two redraws, taking the count from 1 to 3.
  // After a finish, the same frame is no longer skipped.
  f.w()._finishFrameBrowse(true);
  f.w()._scheduleBrowseRefresh();
  EXPECT_EQ(redraws().size(), 3u);
}

// A bare ScanStudio has no workspace to draw into. The Ctrl state and the timer still follow the
// key press, the change and the release.
TEST(FrameBrowsingNoWorkspace, ChangesUpdateStateButDrawNothing) {
  ScanStudio w;
  w.ui.spinBox_frameIdx->setMaximum(5);
  QTest::keyPress(w.ui.centralwidget, Qt::Key_Control, Qt::ControlModifier);
  w.ui.spinBox_frameIdx->setValue(3);
  EXPECT_TRUE(w._frame_browse_ctrl_active);
  EXPECT_TRUE(w._frame_browse_timer->isActive());
  QTest::keyRelease(w.ui.centralwidget, Qt::Key_Control, Qt::NoModifier);
  EXPECT_FALSE(w._frame_browse_ctrl_active);
}

TEST(IndicatorDrag, CtrlDragSetsTheFrameQuietlyAndSchedules) {
  WindowFixture f;
  f.w().ui.spinBox_frameIdx->setMaximum(20);
  f.ws().calls.clear();
  QTest::keyPress(f.w().ui.centralwidget, Qt::Key_Control, Qt::ControlModifier);
  // A change that comes from the workspace side moves the spin box and records exactly one call, a
  // browse redraw (flag1).
  f.ws()._setFrameIdxFromIndicator(12);
  EXPECT_EQ(f.w().ui.spinBox_frameIdx->value(), 12);
  ASSERT_EQ(f.ws().calls.size(), 1u);
  EXPECT_TRUE(f.ws().calls[0].flag1);
  QTest::keyRelease(f.w().ui.centralwidget, Qt::Key_Control, Qt::NoModifier);
}

// ---------------------------------------------------------------- arrow keys

class ArrowKeys : public ::testing::Test {
 protected:
  WindowFixture f;
  varnel::GraphicsLayoutWidget* plot = nullptr;
  void SetUp() override {
    // The plot is parented to the central widget, so the window deletes it. Giving it focus is
    // what turns on arrow stepping.
    plot = new varnel::GraphicsLayoutWidget(f.w().ui.centralwidget);
    plot->setFocus();
    f.w().ui.spinBox_frameIdx->setMaximum(20);
  }
  // The frame after releasing key at value `from`, and whether the base handler saw the event.
  std::pair<int, bool> release(int from, Qt::Key key) {
    f.w().ui.spinBox_frameIdx->setValue(from);
    QKeyEvent event(QEvent::KeyRelease, key, Qt::NoModifier);
    f.w().keyReleaseEvent(&event);
    // A new QKeyEvent starts out accepted, and QWidget's default key handler ignores the event. If
    // the event is unaccepted after the call, the base handler has run.
    return {f.w().ui.spinBox_frameIdx->value(), !event.isAccepted()};
  }
};

TEST_F(ArrowKeys, StepWithinTheRange) {
  struct Case {
    int from;
    Qt::Key key;
    int to;
  };
  // Down adds 1, Up takes 1, Right adds 10 and Left takes 10. The result is clamped to 1..20: 5
  // Left gives -5, which becomes 1, and 18 Right gives 28, which becomes 20. Key_A leaves 7 as it
  // is, and every key still reaches the base handler.
  const Case cases[] = {{5, Qt::Key_Down, 6},  {5, Qt::Key_Up, 4},     {5, Qt::Key_Right, 15}, {5, Qt::Key_Left, 1},
                        {18, Qt::Key_Right, 20}, {20, Qt::Key_Down, 20}, {1, Qt::Key_Up, 1},    {1, Qt::Key_Left, 1},
                        {7, Qt::Key_A, 7}};
  for (const Case& c : cases) {
    const auto [value, baseSaw] = release(c.from, c.key);
    EXPECT_EQ(value, c.to) << c.from << " key " << c.key;
    EXPECT_TRUE(baseSaw);
  }
}

// The value is set to 20 before the calls are cleared. That way the setValue inside release
// changes nothing, so no valueChanged signal reaches the workspace.
TEST_F(ArrowKeys, AtTheMaximumNoHandlerRuns) {
  f.w().ui.spinBox_frameIdx->setValue(20);
  f.ws().calls.clear();
  release(20, Qt::Key_Down);
  EXPECT_TRUE(f.ws().calls.empty());
}

// With the focus off the plot, the arrow key does not step the frame, and the event also stays
// accepted.
TEST_F(ArrowKeys, OnlyWhileAPlotHasTheFocus) {
  f.w().ui.lineEdit_OCTFilename->setFocus();
  const auto [value, baseSaw] = release(5, Qt::Key_Down);
  EXPECT_EQ(value, 5);
  EXPECT_FALSE(baseSaw);
}

// No larger maximum is set here, so each of the four keys leaves the spin box at frame 1.
TEST(ArrowKeysBeforeData, EveryKeyLeavesFrameOne) {
  WindowFixture f;
  auto* plot = new varnel::GraphicsLayoutWidget(f.w().ui.centralwidget);
  plot->setFocus();
  for (Qt::Key key : {Qt::Key_Down, Qt::Key_Up, Qt::Key_Right, Qt::Key_Left}) {
    QKeyEvent event(QEvent::KeyRelease, key, Qt::NoModifier);
    f.w().keyReleaseEvent(&event);
    EXPECT_EQ(f.w().ui.spinBox_frameIdx->value(), 1);
  }
}

}  // namespace
}  // namespace scan_studio::testing

namespace scan_studio::testing {
namespace {

// The flattening dialog pumps events; a browse tick that fires meanwhile must
// not draw the half-updated scan. One full redraw follows instead.
TEST(BrowsingDuringTransform, TicksInsideTheProgressDialogAreHeldBack) {
  WindowFixture f;
  ScanStudio& w = f.w();
  loadScan(w, indexVolume(3, 40, 5), nullptr, 30);
  w.ui.spinBox_frameIdx->setMaximum(3);
  QTest::keyPress(w.ui.centralwidget, Qt::Key_Control, Qt::ControlModifier);
  w.ui.spinBox_frameIdx->setValue(2);
  // These lines make a browse redraw owed and not a repeat of the last frame. The zero-interval
  // start then makes the tick due at the very next event pump.
  w._frame_browse_pending = true;
  f.ws()._last_browse_frame_idx = -1;
  w._frame_browse_timer->start(0);
  f.ws().calls.clear();

  // Choosing a flatten method runs the transform. Its progress dialog pumps events, which is when
  // the due tick fires.
  w.ui.comboBox_flatten->setCurrentText("Fitting");

  ASSERT_EQ(w.current_flatten_method, "Fitting");
  EXPECT_EQ(f.ws().count(RecordingStrataEditor::Call::RefreshGUI), 0);
  ASSERT_EQ(f.ws().count(RecordingStrataEditor::Call::TabChanged), 1);
  // No browse redraw got through. The single TabChanged is the last call recorded, and it carries
  // flag1.
  EXPECT_TRUE(f.ws().calls.back().flag1);
  QTest::keyRelease(w.ui.centralwidget, Qt::Key_Control, Qt::NoModifier);
}

}  // namespace
}  // namespace scan_studio::testing
