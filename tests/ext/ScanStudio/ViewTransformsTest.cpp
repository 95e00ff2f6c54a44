// Flattening, axis order, flip and ROI of the displayed volumes.
#include <QApplication>
#include <QProgressDialog>

#include <gtest/gtest.h>

#include "tests/ext/ScanStudio/ScanStudioFixture.h"
#include "tests/ext/HeldStep.h"
#include "tests/support/LogCapture.h"

namespace scan_studio::testing {
namespace {

using Call = RecordingStrataEditor::Call;

// With no volume loaded, a transform change makes no editor call, and auto ROI only reports on the
// status bar.
TEST(ViewTransforms, NothingLoadedChangesNothing) {
  WindowFixture f;
  f.ws().calls.clear();
  f.w().onTransform_changed();
  EXPECT_TRUE(f.ws().calls.empty());
  f.w().onAutoROI();
  EXPECT_EQ(f.w().ui.statusbar->currentMessage(), "No data is loaded");
}

// Under axis order 0,1,2 with no flip, the displayed volumes are the loaded pointers themselves,
// not copies. The shown record is the store's None_012 entry.
TEST(ViewTransforms, IdentitySharesTheLoadedVolume) {
  WindowFixture f;
  auto oct = indexVolume(3, 10, 4);
  auto octa = indexVolume(3, 10, 4);
  loadScan(f.w(), oct, octa);
  f.w().onTransform_changed();
  EXPECT_EQ(f.w().oct_data, oct);
  EXPECT_EQ(f.w().octa_data, octa);
  EXPECT_EQ(f.w().gCurve_data, f.w().held_scan.store.records->at("None_012"));
}

TEST(ViewTransforms, AxisOrderAndFlipGiveShapesAndOrders) {
  WindowFixture f;
  ScanStudio& w = f.w();
  auto raw = indexVolume(10, 20, 30);
  loadScan(w, raw);
  struct Case {
    QString permute, flip;
    varnel::Shape shape;
    // displayed (i, j, k) -> loaded (frame, row, column)
    std::function<std::array<std::int64_t, 3>(std::int64_t, std::int64_t, std::int64_t)> source;
  };
  // Worked case: loaded shape (10, 20, 30) under order 2,0,1 displays as (30, 10, 20). Left-Right
  // then flips displayed axis 2, which is loaded axis 1 of length 20. So displayed (i, j, k) reads
  // loaded (j, 19 - k, i).
  const Case cases[] = {
      {"1,0,2", "None", {20, 10, 30}, [](auto i, auto j, auto k) { return std::array{j, i, k}; }},
      {"0,1,2", "Left-Right", {10, 20, 30}, [](auto i, auto j, auto k) { return std::array{i, j, 29 - k}; }},
      {"0,1,2", "Up-Down", {10, 20, 30}, [](auto i, auto j, auto k) { return std::array{i, 19 - j, k}; }},
      {"2,0,1", "Left-Right", {30, 10, 20}, [](auto i, auto j, auto k) { return std::array{j, 19 - k, i}; }},
      {"0,2,1", "Up-Down", {10, 30, 20}, [](auto i, auto j, auto k) { return std::array{i, k, 29 - j}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE((c.permute + " " + c.flip).toStdString());
    {
      // The selectors are set with their signals blocked, so the single explicit
      // onTransform_changed below is the only rebuild for each case.
      const QSignalBlocker a(w.ui.comboBox_permute), b(w.ui.comboBox_flip);
      w.ui.comboBox_permute->setCurrentText(c.permute);
      w.ui.comboBox_flip->setCurrentText(c.flip);
    }
    w.onTransform_changed();
    ASSERT_EQ(w.oct_data->shape(), c.shape);
    EXPECT_EQ(w.oct_data_raw, raw);
    // Samples the first element, an interior one and the last element of the displayed volume.
    for (auto [i, j, k] : {std::array<std::int64_t, 3>{0, 0, 0}, {1, 2, 3}, {c.shape[0] - 1, c.shape[1] - 1, c.shape[2] - 1}}) {
      const auto s = c.source(i, j, k);
      EXPECT_EQ(w.oct_data->at(i, j, k), raw->at(s[0], s[1], s[2]));
    }
    // The shown record is the store's entry under the key built from the same permute and flip
    // texts.
    EXPECT_EQ(w.gCurve_data,
              w.held_scan.store.records->at(varnel::DataProcessing::generate_curve_dict_key(c.permute.toStdString(), c.flip.toStdString())));
  }
}

// Loaded shape (10, 496, 8) gives 10 frames. The ROI top limit is 495, one row short of the bottom
// limit of 496. After order 1,0,2 the display has 496 frames of 10 rows, so the top limit falls to
// 9.
TEST(ViewTransforms, FrameAndRoiLimitsFollowTheDisplayedVolume) {
  WindowFixture f;
  ScanStudio& w = f.w();
  loadScan(w, indexVolume(10, 496, 8));
  // Limits of 1000 and a bottom value of 900 are set first, so the checks below show them narrowed
  // to the volume and replaced by calculate_roi's result.
  w.ui.spinBox_roi_top->setMaximum(1000);
  w.ui.spinBox_roi_bot->setMaximum(1000);
  w.ui.spinBox_roi_bot->setValue(900);
  w.onTransform_changed();
  EXPECT_EQ(w.ui.lineEdit_totalFrame->text(), "10");
  EXPECT_EQ(w.ui.spinBox_frameIdx->maximum(), 10);
  EXPECT_EQ(w.ui.spinBox_roi_top->maximum(), 495);
  EXPECT_EQ(w.ui.spinBox_roi_bot->maximum(), 496);
  const auto roi = varnel::DataProcessing::calculate_roi(*w.oct_data);
  EXPECT_EQ(w.ui.spinBox_roi_top->value(), roi.top);
  EXPECT_EQ(w.ui.spinBox_roi_bot->value(), roi.bottom);
  EXPECT_EQ(w.ui.statusbar->currentMessage(), "ROI updated");

  const QSignalBlocker block(w.ui.comboBox_permute);
  w.ui.comboBox_permute->setCurrentText("1,0,2");
  w.onTransform_changed();
  EXPECT_EQ(w.ui.lineEdit_totalFrame->text(), "496");
  EXPECT_EQ(w.ui.spinBox_frameIdx->maximum(), 496);
  EXPECT_EQ(w.ui.spinBox_roi_top->maximum(), 9);
}

// calls is cleared after loading and again before the button click, so each count covers one
// action only.
TEST(ViewTransforms, OneRedrawPerTransformAndAutoRoi) {
  WindowFixture f;
  loadScan(f.w(), indexVolume(4, 50, 6));
  f.ws().calls.clear();
  f.w().onTransform_changed();
  // The frame, ROI and transform steps are folded into one full redraw with auto-range.
  ASSERT_EQ(f.ws().calls.size(), 1u);
  EXPECT_EQ(f.ws().calls[0].kind, Call::TabChanged);
  EXPECT_TRUE(f.ws().calls[0].flag1);
  EXPECT_FALSE(f.ws().calls[0].flag2);
  f.ws().calls.clear();
  f.w().ui.pushButton_auto_roi->click();
  // Both ROI values set, one curve redraw.
  ASSERT_EQ(f.ws().calls.size(), 1u);
  EXPECT_TRUE(f.ws().calls[0].flag2);
}

// With only an OCTA volume loaded, the frame count and frame limit stay at one, while the editor
// still gets its single redraw.
TEST(ViewTransforms, OctaOnlyLeavesFrameAndRoiControlsAlone) {
  WindowFixture f;
  loadScan(f.w(), nullptr, indexVolume(7, 12, 5));
  f.ws().calls.clear();
  f.w().onTransform_changed();
  EXPECT_EQ(f.w().ui.spinBox_frameIdx->maximum(), 1);
  EXPECT_EQ(f.w().ui.lineEdit_totalFrame->text(), "1");
  ASSERT_EQ(f.ws().count(Call::TabChanged), 1);
}

// Choosing a method on the combo box flattens at once. The flattened raw pointer stays the same
// while the method is unchanged or only the orientation changes. It is replaced when another
// method is chosen.
TEST(ViewTransforms, FlatteningRunsOncePerMethod) {
  WindowFixture f;
  ScanStudio& w = f.w();
  // Each flattening test passes this third argument. Loaded without it, as in
  // FlatteningWithoutReferenceKeepsTheOldMethod, flattening is refused.
  loadScan(w, indexVolume(3, 40, 5), indexVolume(3, 40, 5), 30);
  w.ui.comboBox_flatten->setCurrentText("Fitting");
  EXPECT_EQ(w.current_flatten_method, "Fitting");
  ASSERT_NE(w.oct_data_flatten, nullptr);
  const auto firstFlat = w.oct_data_flatten_raw;
  EXPECT_EQ(w.oct_data_flatten_raw, w.oct_data_flatten);
  // -1 is the baseline while nothing has been flattened. The shown record must carry the same
  // baseline as the window.
  EXPECT_NE(w.flatten_baseline, -1);
  EXPECT_EQ(w.gCurve_data->flatten_baseline, w.flatten_baseline);
  // Once flattening returns, its progress dialog is either gone or hidden.
  EXPECT_TRUE(w.findChildren<QProgressDialog*>().isEmpty() ||
              w.findChildren<QProgressDialog*>().first()->isHidden());

  w.onTransform_changed();
  EXPECT_EQ(w.oct_data_flatten_raw, firstFlat) << "same method: not flattened again";

  {
    const QSignalBlocker block(w.ui.comboBox_permute);
    w.ui.comboBox_permute->setCurrentText("1,0,2");
  }
  w.onTransform_changed();
  EXPECT_EQ(w.oct_data_flatten_raw, firstFlat) << "orientation only: flattened volumes re-oriented";
  // Loaded (3, 40, 5) under order 1,0,2 displays as (40, 3, 5).
  EXPECT_EQ(w.oct_data_flatten->shape(), (varnel::Shape{40, 3, 5}));

  w.ui.comboBox_flatten->setCurrentText("RPE-BM");
  EXPECT_NE(w.oct_data_flatten_raw, firstFlat);
  EXPECT_EQ(w.current_flatten_method, "RPE-BM");

  w.ui.comboBox_flatten->setCurrentText("None");
  // None drops no flattened volumes, so current_flatten_method keeps the last real method.
  EXPECT_EQ(w.current_flatten_method, "RPE-BM") << "None keeps the flattened volumes";
}

// Records what the progress dialogs show each time they pump events.
class DialogWatcher : public QObject {
 public:
  // Filtering at the application level sees events of every dialog, including those created and
  // deleted within a step.
  DialogWatcher() { qApp->installEventFilter(this); }
  ~DialogWatcher() override { qApp->removeEventFilter(this); }
  QStringList seen;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    // Only a Show event of a QProgressDialog is recorded, as title/label. Returning false lets
    // every event pass on.
    if (auto* d = qobject_cast<QProgressDialog*>(watched); d && event->type() == QEvent::Show)
      seen << QStringLiteral("%1/%2").arg(d->windowTitle(), d->labelText());
    return false;
  }
};

// Exactly one dialog was shown during flattening, and none is still visible after it.
TEST(ViewTransforms, FlatteningShowsItsProgressDialog) {
  WindowFixture f;
  loadScan(f.w(), indexVolume(3, 40, 5), nullptr, 30);
  DialogWatcher watcher;
  f.w().ui.comboBox_flatten->setCurrentText("RPE-BM");
  EXPECT_EQ(watcher.seen, QStringList{"Flatten Data/Flattening Data..."});
  for (QProgressDialog* d : f.w().findChildren<QProgressDialog*>()) EXPECT_FALSE(d->isVisible());
}

// An axis order or flip chosen on the selectors is made on a worker behind
// a box of its own, once the step is long enough to be seen (held here until
// the box shows, at most 20 s); the window shows what it showed until the
// volumes are done. What is shown already is not made again.
TEST(ViewTransforms, ANewOrientationIsMadeOnAWorkerBehindItsOwnBox) {
  WindowFixture f;
  ScanStudio& w = f.w();
  loadScan(w, indexVolume(3, 40, 5), indexVolume(3, 40, 5), 30);
  w.ui.comboBox_flatten->setCurrentText("RPE-BM");
  // The displayed volume before the change, compared from inside the held step.
  const auto shown = w.oct_data;
  // Tallies orientations made on the GUI thread and on workers. Four are expected here: OCT, OCTA
  // and their two flattened volumes.
  OrientCount count;
  bool unchanged = false;
  QString title;
  {
    // The callback runs while the step is held with its box showing, so unchanged captures what
    // the window displayed mid-step.
    testsupport::HeldUntilBox held(w, "Orienting the volumes...", [&] {
      unchanged = w.oct_data == shown && w.gCurve_data == w.held_scan.store.records->at("None_012");
    });
    w.ui.comboBox_permute->setCurrentText("2,1,0");
    title = held.title();
  }
  EXPECT_EQ(title, "Orienting Data");
  EXPECT_TRUE(unchanged) << "the window changed before the volumes were done";
  EXPECT_EQ(count.gui, 0) << "volumes oriented on the GUI thread";
  EXPECT_EQ(count.worker, 4) << "the volumes and their flattened ones";
  // Loaded (3, 40, 5) under order 2,1,0 has its axes reversed to (5, 40, 3).
  EXPECT_EQ(w.oct_data->shape(), (varnel::Shape{5, 40, 3}));
  EXPECT_EQ(w.octa_data_flatten->shape(), (varnel::Shape{5, 40, 3}));
  EXPECT_EQ(w.gCurve_data, w.held_scan.store.records->at("None_210"));
  for (QProgressDialog* d : w.findChildren<QProgressDialog*>()) EXPECT_FALSE(d->isVisible());

  // Shown again as it is: nothing is made, and no step runs.
  const auto rotated = w.oct_data;
  // The hook fails the test if any worker step starts. It is cleared right after, so later tests
  // are unaffected.
  WorkerStep::setBeforeStep([] { ADD_FAILURE() << "a step ran"; });
  w.onTransform_changed();
  WorkerStep::setBeforeStep({});
  EXPECT_EQ(w.oct_data, rotated);
  // The total stays at four, so re-showing the current orientation made no new volumes.
  EXPECT_EQ(count.gui + count.worker, 4);
}

// Loaded without a reference boundary, RPE-BM is refused with a status message. The combo box
// returns to None and no progress dialog is ever created.
TEST(ViewTransforms, FlatteningWithoutReferenceKeepsTheOldMethod) {
  WindowFixture f;
  ScanStudio& w = f.w();
  loadScan(w, indexVolume(3, 40, 5));
  testsupport::LogCapture log;
  w.ui.comboBox_flatten->setCurrentText("RPE-BM");
  EXPECT_EQ(w.current_flatten_method, "None");
  EXPECT_EQ(w.flatten_baseline, -1);
  EXPECT_EQ(w.ui.comboBox_flatten->currentText(), "None");
  EXPECT_EQ(w.ui.statusbar->currentMessage(), "Cannot flatten: the scan has no RPEBM boundary");
  EXPECT_TRUE(w.findChildren<QProgressDialog*>().isEmpty());
}

// After a good Fitting run, a failing RPE-BM keeps the Fitting name, its flattened volumes and the
// combo text, and reports the failure on the status bar.
TEST(ViewTransforms, FailedFlatteningAfterASuccessKeepsItsVolumesAndName) {
  WindowFixture f;
  ScanStudio& w = f.w();
  loadScan(w, indexVolume(3, 40, 5), nullptr, 30);
  w.ui.comboBox_flatten->setCurrentText("Fitting");
  const auto held = w.oct_data_flatten_raw;
  // A reference that no longer matches the volume makes the host refuse.
  w.held_scan.store.records->at("None_012")->setCurve("RPEBM", varnel::NdArray(varnel::DType::Float32, {2, 2}));
  w.ui.comboBox_flatten->setCurrentText("RPE-BM");
  EXPECT_EQ(w.current_flatten_method, "Fitting");
  EXPECT_EQ(w.ui.comboBox_flatten->currentText(), "Fitting");
  EXPECT_EQ(w.oct_data_flatten_raw, held);
  EXPECT_TRUE(w.ui.statusbar->currentMessage().startsWith("Flattening failed: "));
  // The dialog was closed and deleted on the way out.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(w.findChildren<QProgressDialog*>().isEmpty());
}

// Erasing the Up-Down_012 record makes the flip change fail. The missing key appears in the log
// and the loaded volume stays displayed.
TEST(ViewTransforms, MissingOrientationRecordLeavesTheDisplayAndIsLogged) {
  WindowFixture f;
  ScanStudio& w = f.w();
  auto oct = indexVolume(3, 10, 4);
  loadScan(w, oct);
  w.held_scan.store.records->erase("Up-Down_012");
  testsupport::LogCapture log;
  w.ui.comboBox_flip->setCurrentText("Up-Down");  // through the signal: logged, not thrown
  EXPECT_EQ(w.oct_data, oct);
  EXPECT_TRUE(log.contains("Up-Down_012"));
}

}  // namespace
}  // namespace scan_studio::testing
