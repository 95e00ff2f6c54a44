// Boundary editing in B-frame B with real mouse drags, key-frame interpolation,
// frame stepping, colour bars and the reset, in the shown main window.
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QImage>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTest>

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>

#include "host/gui/ColorBarItem.h"
#include "host/gui/ColorButton.h"
#include "host/gui/ColorMap.h"
#include "host/gui/CurveEditorPlot.h"
#include "host/gui/CurveItem.h"
#include "host/gui/GraphicsLayoutWidget.h"
#include "host/gui/ImageItem.h"
#include "host/gui/IndicatorPlot.h"
#include "host/gui/ViewBox.h"
#include "tests/ext/StrataEditor/WorkspaceFixture.h"
#include "tests/host/gui/PlotKitTestSupport.h"
#include "tests/support/LogCapture.h"
#include "varnel_ext_scan_studio/StrataEditor/BoundaryEdit.h"

namespace scan_studio::testing {
namespace {

// Index of the layer in the plots and in curve_ui_mapping; kKey below names the same layer in the
// CurveRecord, so plot calls use the index and record lookups use the key.
constexpr int kChoroid = 13;  // its place in the phantom's record
const std::string kKey = "CHOROID";

// The phantom with its true boundaries (or empty ones) loaded, B-frame B on frame `frame` (0-based)
// and zoomed onto the CHOROID so that a screen pixel is a fraction of a row.
struct EditingFixture : WorkspaceFixture {
  // The spin box counts frames from 1, so a 0-based `frame` of 12 is set as 13, and currentFrame
  // subtracts the 1 again. Passing nullptr loads no boundaries, which the unsaved-edit test treats
  // as every boundary on row 0.
  explicit EditingFixture(int frame = 12, const varnel::CurveRecordPtr& boundaries = ownCopy(*smallPhantom().truth)) {
    load(smallPhantom().oct, boundaries, &smallPhantom().octa);
    w().ui.spinBox_frameIdx->setValue(frame + 1);
    // Tests call zoom again after changing the flatten mode or the frame, so that drag positions
    // still map onto fractions of a row.
    zoom();
  }
  void zoom() {
    // The range spans all 96 columns and the 90 rows from 380 to 470. processEvents lets the new
    // range take effect before at() maps points through it.
    ws().bframe_plot_b->vb()->setRange(QRectF(0, 380, 96, 90));
    QCoreApplication::processEvents();
  }
  void use(const QString& editor) {
    ws().controlPanel.comboBox_corrector->setCurrentText(editor);
    // ASSERT in a void helper only ends this helper, so the test goes on after a failure. The
    // check confirms that the combo drives the plot's editor type.
    ASSERT_EQ(ws().bframe_plot_b->editorType(), editor);
  }
  QWidget* port() { return ws().imgView_bframe_b->viewport(); }
  // Viewport position of the pixel centre (column, displayed row).
  QPoint at(double column, double row) {
    // The 0.5 added to each axis aims at the middle of the data pixel rather than its corner, so
    // rounding on screen cannot land on a neighbouring column or row.
    return plotkit_test::toViewport(*ws().imgView_bframe_b, *ws().bframe_plot_b, {column + 0.5, row + 0.5});
  }
  // The CHOROID row as B-frame B shows it.
  double shown(std::int64_t frame, std::int64_t column) {
    // The flatten state must match the one B-frame B uses, so that shown() returns the row as
    // drawn and not the stored row.
    const bool flattened = w().ui.comboBox_flatten->currentText() != QLatin1String("None");
    return scan_studio::displayedRow(*w().gCurve_data, kKey, frame, flattened)[static_cast<std::size_t>(column)];
  }
  // Returns the raw stored value with no flatten offset, which is what storage, saving and the
  // unsaved check see.
  double stored(std::int64_t frame, std::int64_t column) { return w().gCurve_data->curve(kKey)->at(frame, column); }
  void linerDrag(int from, int to, double row) {
    // The press lands on the layer's own displayed row at `from`, so the editor picks the layer
    // up. The midpoint move gives it a path. The tests then expect the columns from the midpoint
    // to `to` along `row`, and no change outside `from`..`to`.
    QTest::mousePress(port(), Qt::LeftButton, {}, at(from, shown(currentFrame(), from)));
    QTest::mouseMove(port(), at((from + to) / 2.0, row));
    QTest::mouseMove(port(), at(to, row));
    QTest::mouseRelease(port(), Qt::LeftButton, {}, at(to, row));
  }
  std::int64_t currentFrame() { return w().ui.spinBox_frameIdx->value() - 1; }
};

// The parameter says whether B-frame B is flattened by RPE-BM while the drag is made.
class LinerEdit : public ::testing::TestWithParam<bool> {};

// Dragged on screen, stored as the screen row minus the flatten offset of each column.
TEST_P(LinerEdit, StoresTheDrawnRowInStoredRowsForTheCurrentFrameOnly) {
  EditingFixture f;
  if (GetParam()) {
    f.w().ui.comboBox_flatten->setCurrentText(QStringLiteral("RPE-BM"));
    // With RPE-BM flattening the offset is a per-frame, per-column map, so each column can move by
    // a different amount between shown and stored rows.
    ASSERT_TRUE(std::holds_alternative<varnel::NdArray>(f.w().flatten_offset));
    f.zoom();
  }
  const varnel::NdArray before = f.w().gCurve_data->curve(kKey)->copy();
  f.use(QStringLiteral("Liner"));
  // The target is taken from the displayed row, so the drag is in screen rows whether or not
  // flattening is on.
  const double target = f.shown(12, 30) + 12;
  f.linerDrag(20, 40, target);

  const bool flattened = GetParam();
  // Converts a displayed row back to a stored row for frame 12. For example, a drawn row of 420
  // over an offset of 7 should be stored as 413. The offset is 0 when not flattened.
  const auto offset = [&](std::int64_t c) {
    return flattened ? std::get<varnel::NdArray>(f.w().flatten_offset).at(12, c) : 0.0;
  };
  // Columns 30 to 40 lie between the drag's midpoint and its end, where the path is flat at the
  // target. A tolerance of one row allows for the mapping from screen pixels back to rows.
  for (int c = 30; c <= 40; ++c) EXPECT_NEAR(f.stored(12, c), target - offset(c), 1.0) << c;
  // Columns 19 and 41 sit just outside the dragged span 20 to 40, and columns 0 and 95 are at the
  // frame's edges. Frames 11 and 13 show that the edit stays on the current frame.
  for (int c : {0, 19, 41, 95}) EXPECT_EQ(f.stored(12, c), before.at(12, c)) << c;
  for (int frame : {11, 13}) EXPECT_EQ(f.stored(frame, 30), before.at(frame, 30));
  EXPECT_EQ(f.ws()._get_slab_key(), kKey) << "the edited layer becomes the en-face slab";
}

INSTANTIATE_TEST_SUITE_P(Display, LinerEdit, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Flattened" : "NotFlattened"; });

TEST(BoundaryEditing, AnAnchorDragBendsTheBoundaryAroundTheAnchor) {
  EditingFixture f;
  const varnel::NdArray before = f.w().gCurve_data->curve(kKey)->copy();
  f.use(QStringLiteral("Anchors"));
  // The click on the curve at column 50 gives the Anchors editor its anchors. The press at 48 then
  // grabs the curve near them.
  QTest::mouseClick(f.port(), Qt::LeftButton, {}, f.at(50, f.shown(12, 50)));  // puts anchors on the curve
  const double row = f.shown(12, 48);
  QTest::mousePress(f.port(), Qt::LeftButton, {}, f.at(48, row));
  QTest::mouseMove(f.port(), f.at(48, row + 5));
  QTest::mouseMove(f.port(), f.at(48, row + 10));
  QTest::mouseRelease(f.port(), Qt::LeftButton, {}, f.at(48, row + 10));
  // Without flattening, shown and stored rows are equal, so the displayed target can be compared
  // with the stored value directly.
  EXPECT_NEAR(f.stored(12, 48), row + 10, 1.0);
  // Column 20 is far from the grabbed point, so an unchanged value there shows that the bend stays
  // local. Frame 11 shows it stays on the current frame.
  EXPECT_EQ(f.stored(12, 20), before.at(12, 20));
  EXPECT_EQ(f.stored(11, 48), before.at(11, 48));
}

// Escape during a drag leaves nothing half done: B-frame B shows the stored
// boundary again, which is what B-frame A shows and what a save would write.
TEST(BoundaryEditing, EscapeDuringADragShowsTheStoredBoundaryAgain) {
  // Each editor gets a new fixture, so the second pass does not start from anything the first one
  // left.
  for (const QString& editor : {QStringLiteral("Liner"), QStringLiteral("Anchors")}) {
    EditingFixture f;
    const varnel::NdArray before = f.w().gCurve_data->curve(kKey)->copy();
    const varnel::NdArray shownBefore = f.ws().bframe_plot_b->curve(kChoroid);
    f.use(editor);
    // Anchors needs anchors before a press can drag the curve. Liner picks the curve up with the
    // press itself.
    if (editor == QLatin1String("Anchors")) QTest::mouseClick(f.port(), Qt::LeftButton, {}, f.at(50, f.shown(12, 50)));
    const double row = f.shown(12, 48);
    QTest::mousePress(f.port(), Qt::LeftButton, {}, f.at(48, row));
    QTest::mouseMove(f.port(), f.at(50, row + 5));
    QTest::mouseMove(f.port(), f.at(52, row + 10));
    // The drag must first change what B-frame B shows. Otherwise the checks after Escape would
    // pass even if nothing had been dragged.
    ASSERT_FALSE(f.ws().bframe_plot_b->curve(kChoroid).equals(shownBefore)) << editor.toStdString();
    // Escape comes while the button is still held. The release that follows must not commit the
    // cancelled drag.
    QTest::keyClick(f.port(), Qt::Key_Escape);
    QTest::mouseRelease(f.port(), Qt::LeftButton, {}, f.at(52, row + 10));

    EXPECT_TRUE(f.w().gCurve_data->curve(kKey)->equals(before)) << editor.toStdString();
    EXPECT_TRUE(f.ws().bframe_plot_b->curve(kChoroid).equals(shownBefore)) << editor.toStdString();
    // B-frame A is compared with B-frame B's curve from before the edit, so both views must end up
    // showing the same stored boundary.
    EXPECT_TRUE(f.ws().bframe_plot_a->curve(kChoroid).equals(shownBefore)) << editor.toStdString();
  }
}

TEST(BoundaryEditing, ALivewireTraceFollowsTheImagesEdge) {
  EditingFixture f;
  const varnel::CurveRecord& truth = *smallPhantom().truth;
  // Move the boundary off its edge first, so that the trace has something to correct.
  f.use(QStringLiteral("Liner"));
  // The Liner drag from 10 to 60 moves the middle of the boundary 15 rows off the image's edge.
  // The assertion makes sure that column 35 really is more than 10 rows away before the trace
  // starts.
  f.linerDrag(10, 60, f.shown(12, 30) - 15);
  ASSERT_GT(std::abs(f.stored(12, 35) - truth.curve(kKey)->at(12, 35)), 10);

  f.use(QStringLiteral("Livewire"));
  // The trace starts on the current curve at column 20 and ends at the true edge's row at column
  // 50. The checks below expect the traced path to be stored once Escape has been pressed.
  QTest::mouseClick(f.port(), Qt::LeftButton, {}, f.at(20, f.shown(12, 20)));
  const double end = truth.curve(kKey)->at(12, 50);
  QTest::mouseMove(f.port(), f.at(50, end));
  QTest::mouseClick(f.port(), Qt::LeftButton, {}, f.at(50, end));
  QTest::keyClick(f.port(), Qt::Key_Escape);
  // Columns 30 to 45 lie inside the traced span. A two-row tolerance accepts a path that follows
  // the image's edge without matching the truth exactly.
  for (int c : {30, 35, 40, 45}) EXPECT_NEAR(f.stored(12, c), truth.curve(kKey)->at(12, c), 2.0) << c;
}

// Only a change of a stored value is an edit. Over empty boundaries (every
// one on row 0) a Liner drag above the frame's top row stores row 0 again:
// nothing is unsaved, with Interpolation on too, and closing asks nothing.
TEST(BoundaryEditing, OnlyADragThatChangesAStoredRowIsUnsaved) {
  const struct {
    const char* what;
    bool interpolation;
    // Row -1 is above the top row, and the editor holds it at 0 there. Over empty boundaries that
    // stores the same 0 again.
    double row;  // displayed row the drag runs along; above row 0 the editor holds it at 0
    bool unsaved;
  } cases[] = {
      {"along the stored row", false, -1, false},
      {"along the stored row, interpolated", true, -1, false},
      {"off the stored row", false, 10, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EditingFixture f(10, nullptr);
    // Row 0 sits in the middle of this 90-row view, so a press at row -1 is still inside the
    // viewport.
    f.ws().bframe_plot_b->vb()->setRange(QRectF(0, -45, 96, 90));
    QCoreApplication::processEvents();
    f.use(QStringLiteral("Liner"));
    if (c.interpolation) QTest::mouseClick(f.ws().controlPanel.pushButton_Switch_Interp, Qt::LeftButton);
    const varnel::CurveRecord before = *ownCopy(*f.w().gCurve_data);
    // Two key frames within the step: the frame between them is filled from both.
    for (int frame : {11, 13}) {
      f.w().ui.spinBox_frameIdx->setValue(frame);
      QTest::mousePress(f.port(), Qt::LeftButton, {}, f.at(20, -1));
      QTest::mouseMove(f.port(), f.at(30, c.row));
      QTest::mouseMove(f.port(), f.at(40, c.row));
      QTest::mouseRelease(f.port(), Qt::LeftButton, {}, f.at(40, c.row));
    }
    // The whole record is compared as a value, so any changed cell, including one filled by
    // interpolation, counts as a change.
    EXPECT_EQ(f.w().gCurve_data->toValue() == before.toValue(), !c.unsaved);
    EXPECT_EQ(static_cast<bool>(f.w().held_scan.store.unsaved), c.unsaved);
    QStringList asked;
    // The stub records each question and answers No. So an unsaved record must ask exactly once
    // and keep the window open, and a record with nothing unsaved closes without asking.
    f.w().dialogs.confirm = [&](QWidget*, const QString&, const QString& text) {
      asked << text;
      return false;
    };
    f.w().close();
    EXPECT_EQ(asked.size(), c.unsaved ? 1 : 0);
    EXPECT_EQ(f.w().isVisible(), c.unsaved) << "a No keeps the window";
  }
}

TEST(BoundaryEditing, EditsInTheSlowCutAreIgnored) {
  EditingFixture f;
  const varnel::NdArray before = f.w().gCurve_data->curve(kKey)->copy();
  // With the cut set to "Slow", B-frame B does not show a frame's fast B-scan, and the test
  // expects its curve signals to leave the stored frame alone.
  f.ws().bframe_b_type = QStringLiteral("Slow");
  QTest::mouseClick(f.ws().controlPanel.pushButton_Switch_Interp, Qt::LeftButton);
  // A row as long as a frame's, so that nothing but the cut keeps it out of the frame.
  emit f.ws().bframe_plot_b->sigCurveChanged(kChoroid, varnel::NdArray::full(varnel::DType::Float64, {96}, 400));
  emit f.ws().bframe_plot_b->sigControlPointChanged(kChoroid, {0, 96});
  EXPECT_TRUE(f.w().gCurve_data->curve(kKey)->equals(before));
}

TEST(BoundaryEditing, InterpolationFillsTheFramesBetweenTwoEditedKeyFramesAndTheScanSavesAndReloads) {
  EditingFixture f(10);
  QTest::mouseClick(f.ws().controlPanel.pushButton_Switch_Interp, Qt::LeftButton);
  ASSERT_TRUE(f.ws().enableInterpolation);
  EXPECT_EQ(f.ws().controlPanel.pushButton_Switch_Interp->text(), "Interpolation: ON");
  // The step box is disabled while interpolation is on, so the step cannot change between key
  // frames of one run.
  EXPECT_FALSE(f.ws().controlPanel.spinBox_Interp_step->isEnabled());
  f.use(QStringLiteral("Liner"));

  const double atTen = f.shown(10, 30) + 10;
  f.linerDrag(20, 40, atTen);
  f.ws().setFocus();
  // The Right key steps by the interpolation step. Starting from frame 10 and landing on frame 20
  // means the step is 10 here.
  QTest::keyClick(&f.ws(), Qt::Key_Right);  // one interpolation step on: frame 20
  ASSERT_EQ(f.currentFrame(), 20);
  f.zoom();
  const double atTwenty = f.shown(20, 30) - 10;
  f.linerDrag(20, 40, atTwenty);

  for (int c : {30, 35, 40}) {
    const double a = f.stored(10, c), b = f.stored(20, c);
    EXPECT_NEAR(a, atTen, 1.0);
    EXPECT_NEAR(b, atTwenty, 1.0);
    for (int frame = 11; frame < 20; ++frame)
      EXPECT_NEAR(f.stored(frame, c), a + (b - a) * (frame - 10) / 10.0, 1e-3) << frame << " " << c;
  }
  // Column 10 lies outside both drags, so it has no key frames and keeps the loaded value at frame
  // 15.
  EXPECT_EQ(f.stored(15, 10), smallPhantom().truth->curve(kKey)->at(15, 10)) << "a column without key frames";
  // Marks are 1 where a column was drawn on a key frame and 0 where it was only filled by
  // interpolation.
  const varnel::NdArray& marks = f.ws().interp_key_curve_ranges->at(kKey);
  EXPECT_EQ(marks.at(10, 30), 1);
  EXPECT_EQ(marks.at(20, 30), 1);
  EXPECT_EQ(marks.at(15, 30), 0);

  const std::filesystem::path file = std::filesystem::path(f.root.path().toStdString()) / "edited.vrn";
  // The stub returns the temporary path together with the filter it was given, so the save runs
  // without a dialog.
  f.w().dialogs.saveFile = [&](QWidget*, const QString&, const QString&, const QString& filter, const QString&) {
    return SaveFileChoice{QString::fromStdString(file.string()), filter};
  };
  f.w().on_saveData();
  const varnel::CurveRecordPtr reloaded = ScanStudio::loadCurveFile(QString::fromStdString(file.string()));
  ASSERT_TRUE(reloaded);
  // The reloaded CHOROID must equal the one in memory cell by cell, including the interpolated
  // frames.
  EXPECT_TRUE(reloaded->curve(kKey)->equals(*f.w().gCurve_data->curve(kKey)));
}

TEST(BoundaryEditing, TheCorrectorComboAndTheEditorsTypeFollowEachOther) {
  EditingFixture f;
  QComboBox* corrector = f.ws().controlPanel.comboBox_corrector;
  f.use(QStringLiteral("Livewire"));
  // The plot reports its type in lower case and then in upper case. The combo still selects
  // "Anchors" and "Livewire", so the match ignores case.
  emit f.ws().bframe_plot_b->sigCurveEditorTypeChanged(QStringLiteral("anchors"));
  EXPECT_EQ(corrector->currentText(), "Anchors");
  // The combo change made by the plot's own signal is not sent back to the plot, so the plot keeps
  // the type it already has.
  EXPECT_EQ(f.ws().bframe_plot_b->editorType(), "Livewire") << "the editor is not told its own type back";
  emit f.ws().bframe_plot_b->sigCurveEditorTypeChanged(QStringLiteral("LIVEWIRE"));
  EXPECT_EQ(corrector->currentText(), "Livewire");
}

TEST(LayerStyles, SelectAllSetsEveryLayersBoxAndHiddenLayersAreNotDrawn) {
  EditingFixture f;
  QCheckBox* all = f.ws().controlPanel.checkBox_all;
  // Checking first makes the uncheck a real change. A QCheckBox emits toggled only when its state
  // changes.
  all->setChecked(true);
  all->setChecked(false);
  for (const auto& [key, controls] : f.ws().curve_ui_mapping) EXPECT_FALSE(controls.visible->isChecked()) << key;
  all->setChecked(true);
  for (const auto& [key, controls] : f.ws().curve_ui_mapping) EXPECT_TRUE(controls.visible->isChecked()) << key;
  // A hidden layer cannot be picked up in B-frame B: a press on it pans instead of editing.
  f.ws().curve_ui_mapping[kChoroid].second.visible->setChecked(false);
  const varnel::NdArray before = f.w().gCurve_data->curve(kKey)->copy();
  f.use(QStringLiteral("Liner"));
  f.linerDrag(20, 40, f.shown(12, 30) + 12);
  EXPECT_TRUE(f.w().gCurve_data->curve(kKey)->equals(before));
}

// A layer's colour or line style shows at once in both B-frames.
TEST(LayerStyles, AColourOrLineStyleChangeRestylesTheLayerInBothBframes) {
  EditingFixture f;
  const StrataEditor::LayerControls& choroid = f.ws().curve_ui_mapping[kChoroid].second;
  struct Case {
    const char* what;
    std::function<void()> change;
    QColor colour;
    Qt::PenStyle style;
  };
  // The cases run in order and each builds on the one before. Colour is set with the default
  // dashed line, the line index chooses solid (1) or dashed (0), and the colour carries over until
  // it is changed again.
  const std::vector<Case> cases{
      {"colour", [&] { choroid.color->setColor(QColor(255, 0, 0)); }, QColor(255, 0, 0), Qt::DashLine},
      {"solid line", [&] { choroid.line->setCurrentIndex(1); }, QColor(255, 0, 0), Qt::SolidLine},
      {"dashed line", [&] { choroid.line->setCurrentIndex(0); }, QColor(255, 0, 0), Qt::DashLine},
      {"another colour", [&] { choroid.color->setColor(QColor(0, 0, 255)); }, QColor(0, 0, 255), Qt::DashLine},
  };
  for (const Case& c : cases) {
    c.change();
    for (varnel::CurveEditorPlot* plot : {f.ws().bframe_plot_a, f.ws().bframe_plot_b}) {
      const varnel::CurveItem* item = plot->curveItem(kChoroid);
      ASSERT_NE(item, nullptr) << c.what;
      EXPECT_EQ(item->pen().color(), c.colour) << c.what << (plot == f.ws().bframe_plot_a ? " in A" : " in B");
      EXPECT_EQ(item->pen().style(), c.style) << c.what << (plot == f.ws().bframe_plot_a ? " in A" : " in B");
    }
  }
}

// The region of interest shows as two lines across B-frame A, and each B-frame
// draws its curves over its own images.
TEST(LayerStyles, BframeAShowsTheRegionOfInterestAndEachBframeItsImagesBeneathTheCurves) {
  EditingFixture f;
  // B-frame A stacks the OCT image and then the OCTA overlay. B-frame B has only the OCT image.
  EXPECT_EQ(f.ws().bframe_plot_a->addedImageItems(),
            (QList<varnel::ImageItem*>{f.ws().imgItem_bframe_oct_a, f.ws().imgItem_bframe_octa_a}));
  EXPECT_EQ(f.ws().bframe_plot_b->addedImageItems(), QList<varnel::ImageItem*>{f.ws().imgItem_bframe_oct_b});

  f.w().ui.checkBox_OCTA->setChecked(false);  // nothing but the lines is yellow then
  // The region of interest lies between rows 60 and 300. The lines are then looked for along
  // exactly those rows, and row 80 lies between them.
  f.w().ui.spinBox_roi_bot->setValue(300);
  f.w().ui.spinBox_roi_top->setValue(60);
  const auto yellowAlong = [&](double row) {
    varnel::GraphicsLayoutWidget& view = *f.ws().imgView_bframe_a;
    const QImage shot = view.grab().toImage();
    int yellow = 0;
    for (int c = 0; c < 96; ++c) {
      const QColor px = shot.pixelColor(plotkit_test::toViewport(view, *f.ws().bframe_plot_a, {c + 0.5, row + 0.5}));
      // A pixel counts as yellow when red and green are both above 150 and blue is below 100. Each
      // of the 96 columns is sampled at the centre of the row.
      yellow += px.red() > 150 && px.green() > 150 && px.blue() < 100;
    }
    return yellow;
  };
  // More than 20 of the 96 columns must be yellow on each boundary row. None may be yellow at row
  // 80, which is inside the region.
  EXPECT_GT(yellowAlong(60), 20);
  EXPECT_GT(yellowAlong(300), 20);
  EXPECT_EQ(yellowAlong(80), 0);
}

TEST(FrameStepping, ArrowKeysStepByOneOrByTheInterpolationStepWithinTheVolume) {
  struct Case {
    int from;
    Qt::Key key;
    int to;
  };
  EditingFixture f;
  // Spin values are 1-based and the volume has 24 frames. Up and Down step by 1. Right and Left
  // step by the interpolation step of 10, clamped, so 20 goes to 24 and 4 goes to 1. Any other key
  // leaves the frame where it is.
  for (const Case& c : {Case{24, Qt::Key_Down, 24}, Case{1, Qt::Key_Up, 1}, Case{5, Qt::Key_Down, 6},
                        Case{5, Qt::Key_Up, 4}, Case{20, Qt::Key_Right, 24}, Case{4, Qt::Key_Left, 1},
                        Case{5, Qt::Key_Right, 15}, Case{5, Qt::Key_A, 5}}) {
    f.w().ui.spinBox_frameIdx->setValue(c.from);
    QTest::keyClick(&f.ws(), c.key);
    EXPECT_EQ(f.w().ui.spinBox_frameIdx->value(), c.to) << c.from << " key " << c.key;
  }
}

// Each case starts on frame 10, so a position that names no frame must leave it there.
TEST(FrameStepping, IndicatorPositionsSelectTheFrameUnderThem) {
  struct Case {
    double scale;
    int direction;
    QList<double> position;
    int frame;
  };
  const double inf = std::numeric_limits<double>::infinity();
  EditingFixture f;
  // The cases cover scale 2 and scale 1, direction 0 (which reads the first coordinate), clamping
  // to 1 and 24 for values out of range, and no change for NaN, for infinities and for a list too
  // short for the direction.
  for (const Case& c : {Case{2.0, 1, {0, 7.0}, 4}, Case{2.0, 1, {0, 5.0}, 2}, Case{2.0, 1, {0, 8.6}, 4},
                        Case{1.0, 1, {0, 12.7}, 12}, Case{1.0, 0, {9.0, 3.0}, 9}, Case{1.0, 1, {0, 99.0}, 24},
                        Case{1.0, 1, {0, 1e300}, 24}, Case{1.0, 1, {0, -5.0}, 1}, Case{2.0, 1, {0, std::nan("")}, 10},
                        Case{1.0, 1, {0, inf}, 10}, Case{1.0, 1, {0, -inf}, 10}, Case{1.0, 1, {0}, 10}}) {
    f.w().ui.spinBox_frameIdx->setValue(10);
    f.ws()._enface_frame_scale = c.scale;
    f.ws().indicatorDirection = c.direction;
    f.ws().onIndicatorChanged(c.position);
    // QList::value returns 0 for a missing index, so the message still prints for the one-element
    // case.
    EXPECT_EQ(f.w().ui.spinBox_frameIdx->value(), c.frame) << c.position.value(c.direction);
  }
}

// The user drags the frame line of the en-face view: the frame under it is shown.
TEST(FrameStepping, DraggingTheEnfaceIndicatorShowsTheFrameUnderIt) {
  EditingFixture f;  // frame 13 of 24, the en-face view 96 x 96: four display rows a frame
  // At four display rows a frame, frame 13 puts the indicator at row 52.
  ASSERT_EQ(f.ws().enface_plot->indicatorPos()[1], 13 * 4);
  const auto at = [&](double x, double y) {
    return plotkit_test::toViewport(*f.ws().imgView_enface, *f.ws().enface_plot, {x, y});
  };
  // The drag ends at row 80, which at four rows a frame is frame 20. The middle point gives the
  // plot a real drag and not a jump.
  const QPoint from = at(48, 52), middle = at(48, 66), to = at(48, 80);
  QWidget* port = f.ws().imgView_enface->viewport();
  QTest::mousePress(port, Qt::LeftButton, {}, from);
  QTest::mouseMove(port, middle);
  QTest::mouseMove(port, to);
  QTest::mouseRelease(port, Qt::LeftButton, {}, to);
  EXPECT_EQ(f.w().ui.spinBox_frameIdx->value(), 20);
}

TEST(FrameStepping, ABrowseRedrawDrawsTheFramesBFramesOnlyAndTheOverlayOnlyWhileShown) {
  EditingFixture f;
  f.w().ui.checkBox_OCTA->setChecked(true);
  f.w().ui.spinBox_frameIdx->setValue(5);
  const varnel::NdArray overlayAt5 = f.ws().imgItem_bframe_octa_a->image();
  const varnel::NdArray enface = f.ws().imgItem_enface->image();
  const varnel::NdArray octAt5 = f.ws().imgItem_bframe_oct_a->image();
  ASSERT_FALSE(overlayAt5.empty());
  {
    // Blocking the signals hides the overlay without the redraw that the toggle would otherwise
    // start.
    const QSignalBlocker quiet(f.w().ui.checkBox_OCTA);
    f.w().ui.checkBox_OCTA->setChecked(false);
  }
  // This blocker lives until the end of the test. From here on, frame changes draw nothing on
  // their own, and only the explicit _refreshBrowseFrame calls redraw.
  const QSignalBlocker quiet(f.w().ui.spinBox_frameIdx);
  f.w().ui.spinBox_frameIdx->setValue(15);
  f.ws()._refreshBrowseFrame();
  EXPECT_TRUE(f.ws().imgItem_bframe_octa_a->image().sharesBufferWith(overlayAt5)) << "the hidden overlay is left alone";
  EXPECT_FALSE(f.ws().imgItem_bframe_oct_a->image().equals(octAt5)) << "B-frame A shows the new frame";
  EXPECT_TRUE(f.ws().imgItem_enface->image().sharesBufferWith(enface)) << "the en-face image is not redrawn";

  f.w().ui.checkBox_OCTA->blockSignals(true);
  f.w().ui.checkBox_OCTA->setChecked(true);
  f.w().ui.checkBox_OCTA->blockSignals(false);
  f.ws()._refreshBrowseFrame();
  // The refresh at frame 15 has already run, so showing the overlay and refreshing again at the
  // same frame leaves its buffer alone. Only moving on to 16 redraws it.
  EXPECT_TRUE(f.ws().imgItem_bframe_octa_a->image().sharesBufferWith(overlayAt5)) << "the same frame is not drawn twice";
  f.w().ui.spinBox_frameIdx->setValue(16);
  f.ws()._refreshBrowseFrame();
  EXPECT_FALSE(f.ws().imgItem_bframe_octa_a->image().equals(overlayAt5)) << "the shown overlay follows the frame";
}

TEST(ColourBars, EachPairStaysOrderedByOneThousandth) {
  struct Case {
    double low, high;
    bool moveLow;
    double to;
    double expectLow, expectHigh;
  };
  EditingFixture f;
  const std::vector<std::pair<QDoubleSpinBox*, QDoubleSpinBox*>> pairs{
      {f.ws().ui.doubleSpinBox_enfaceA_cmbar_low, f.ws().ui.doubleSpinBox_enfaceA_cmbar_high},
      {f.ws().ui.doubleSpinBox_bframeA_cmbar_low, f.ws().ui.doubleSpinBox_bframeA_cmbar_high},
      {f.ws().ui.doubleSpinBox_bframeB_cmbar_low, f.ws().ui.doubleSpinBox_bframeB_cmbar_high}};
  for (const auto& [low, high] : pairs)
    for (const Case& c : {Case{0.3, 0.5, true, 0.6, 0.499, 0.5}, Case{0.3, 0.999, false, 0.3, 0.3, 0.301},
                          Case{0.999, 1.0, false, 0.999, 0.999, 1.0}, Case{0.0, 0.001, true, 0.001, 0.0, 0.001},
                          Case{0.2, 0.7, true, 0.4, 0.4, 0.7}}) {
      // Resetting to the full range first stops the previous case's values from clamping this
      // case's starting values.
      low->setValue(0.0);
      high->setValue(1.0);
      low->setValue(c.low);
      high->setValue(c.high);
      (c.moveLow ? low : high)->setValue(c.to);
      EXPECT_NEAR(low->value(), c.expectLow, 1e-9) << low->objectName().toStdString();
      EXPECT_NEAR(high->value(), c.expectHigh, 1e-9) << high->objectName().toStdString();
    }
}

TEST(ColourBars, ANewMapInTheOctBarIsLoggedAndTheOthersRedraw) {
  EditingFixture f;
  f.w().ui.checkBox_OCTA->setChecked(true);
  testsupport::LogCapture log;
  f.ws().bframeB_cmpbar->setColorMap(varnel::ColorMap::get(QStringLiteral("turbo")));
  // The test expects a log line naming B-frame A, even though the map was set on the B-frame B
  // bar.
  EXPECT_TRUE(log.contains(QStringLiteral("BFrame A: ColorMap(name='turbo'")));
  f.ws().bframeA_cmpbar->setColorMap(varnel::ColorMap::get(QStringLiteral("turbo")));
  // The OCTA overlay's cached map must be the A bar's new map, which shows that the overlay was
  // drawn again with it.
  EXPECT_EQ(f.ws()._cached_octa_cmap, f.ws().bframeA_cmpbar->colorMap()) << "the overlay was redrawn with the new map";
}

// Each colour bar colours its own images, and each pair of level boxes
// redraws the views whose levels it sets.
TEST(ColourBars, EachBarColoursItsImagesAndEachBoxRedrawsItsViews) {
  EditingFixture f;
  const auto table = [](const char* name) {
    // Lookup tables are compared at 256 entries, the same size the image items are expected to
    // hold.
    return varnel::ColorMap::get(QString::fromLatin1(name))->lookupTable(256);
  };
  f.ws().bframeB_cmpbar->setColorMap(varnel::ColorMap::get(QStringLiteral("turbo")));
  // The B-frame B bar colours the OCT images of both B-frames.
  EXPECT_EQ(f.ws().imgItem_bframe_oct_a->lookupTable(), table("turbo"));
  EXPECT_EQ(f.ws().imgItem_bframe_oct_b->lookupTable(), table("turbo"));
  f.ws().enfaceA_cmpbar->setColorMap(varnel::ColorMap::get(QStringLiteral("afmhot")));
  EXPECT_EQ(f.ws().imgItem_enface->lookupTable(), table("afmhot"));

  // The B-frame B boxes set the grey window of both OCT pictures.
  const varnel::NdArray octA = f.ws().imgItem_bframe_oct_a->image().copy();
  const varnel::NdArray octB = f.ws().imgItem_bframe_oct_b->image().copy();
  f.ws().ui.doubleSpinBox_bframeB_cmbar_low->setValue(0.3);
  EXPECT_FALSE(f.ws().imgItem_bframe_oct_a->image().equals(octA)) << "the low box redraws B-frame A";
  EXPECT_FALSE(f.ws().imgItem_bframe_oct_b->image().equals(octB)) << "the low box redraws B-frame B";
  const varnel::NdArray lowered = f.ws().imgItem_bframe_oct_a->image().copy();
  f.ws().ui.doubleSpinBox_bframeB_cmbar_high->setValue(0.6);
  EXPECT_FALSE(f.ws().imgItem_bframe_oct_a->image().equals(lowered)) << "the high box redraws B-frame A";

  // The en-face boxes set the en-face display levels.
  f.ws().ui.doubleSpinBox_enfaceA_cmbar_low->setValue(0.2);
  f.ws().ui.doubleSpinBox_enfaceA_cmbar_high->setValue(0.6);
  // A box value is a fraction of 255, so 0.2 gives a low level of 51 and 0.6 gives a high level of
  // 153.
  EXPECT_DOUBLE_EQ(f.ws().imgItem_enface->levelLow(), 0.2 * 255);
  EXPECT_DOUBLE_EQ(f.ws().imgItem_enface->levelHigh(), 0.6 * 255);
}

// An edit of the en-face layer shows in the en-face picture at once, and the
// interpolation overlay is drawn again over it.
TEST(BoundaryEditing, AnEditRedrawsTheEnfacePictureAndItsOverlay) {
  EditingFixture f;
  f.ws()._set_slab_by_key(kKey);
  QTest::mouseClick(f.ws().controlPanel.pushButton_Switch_Interp, Qt::LeftButton);  // on
  // Turning interpolation off clears the marks but keeps the mark arrays, as the assertion below
  // requires, so an overlay still exists to be drawn again.
  QTest::mouseClick(f.ws().controlPanel.pushButton_Switch_Interp, Qt::LeftButton);  // off, the marks cleared
  ASSERT_TRUE(f.ws().interp_key_curve_ranges);
  const varnel::NdArray enface = f.ws().imgItem_enface->image().copy();
  const varnel::NdArray overlay = f.ws().imgItem_enface_interp_line->image();
  ASSERT_FALSE(overlay.empty());
  f.use(QStringLiteral("Liner"));
  f.linerDrag(20, 40, f.shown(12, 30) + 12);
  EXPECT_FALSE(f.ws().imgItem_enface->image().equals(enface));
  // A new buffer, not just new contents, shows that the overlay was drawn again after the edit.
  EXPECT_FALSE(f.ws().imgItem_enface_interp_line->image().sharesBufferWith(overlay));
}

// Restart Interpolation forgets which columns were edited by hand.
TEST(BoundaryEditing, RestartInterpolationClearsTheKeyMarksAndTheirOverlay) {
  EditingFixture f;
  QTest::mouseClick(f.ws().controlPanel.pushButton_Switch_Interp, Qt::LeftButton);
  f.use(QStringLiteral("Liner"));
  f.linerDrag(20, 40, f.shown(12, 30) + 12);
  ASSERT_EQ(f.ws().interp_key_curve_ranges->at(kKey).at(12, 30), 1);
  const auto opaqueCells = [&] {
    const varnel::NdArray& rgba = f.ws().imgItem_enface_interp_line->image();
    int opaque = 0;
    // The image is RGBA, so every fourth byte starting at index 3 is an alpha value. A nonzero
    // alpha is a drawn cell.
    for (std::int64_t i = 3; i < rgba.size(); i += 4) opaque += rgba.get(i) != 0;
    return opaque;
  };
  ASSERT_GT(opaqueCells(), 0);

  QTest::mouseClick(f.ws().controlPanel.pushButton_Restart_Interp, Qt::LeftButton);
  for (const auto& [key, marks] : *f.ws().interp_key_curve_ranges)
    for (std::int64_t i = 0; i < marks.size(); ++i) ASSERT_EQ(marks.get(i), 0) << key << " cell " << i;
  EXPECT_EQ(opaqueCells(), 0);
}

TEST(Reset, EmptiesTheViewsAndTheInterpolationAndTransposeControlsShowTheirFlagsOff) {
  EditingFixture f;
  QTest::mouseClick(f.ws().controlPanel.pushButton_Switch_Interp, Qt::LeftButton);
  // Transpose is set directly, together with its tooltip, so that the reset has to turn both back.
  f.ws().isTranspose = true;
  f.ws().ui.pushButton_transp->setToolTip(QStringLiteral("Transpose ON"));
  ASSERT_GT(f.ws().bframe_plot_a->curveCount(), 0);
  f.ws().reset_state();
  const StrataEditor& ws = f.ws();
  for (varnel::ImageItem* item : {ws.imgItem_bframe_oct_a, ws.imgItem_bframe_octa_a, ws.imgItem_bframe_oct_b,
                                  ws.imgItem_enface, ws.imgItem_enface_interp_line})
    EXPECT_TRUE(item->isEmpty());
  EXPECT_EQ(f.ws().bframe_plot_a->curveCount(), 0);
  EXPECT_EQ(f.ws().bframe_plot_b->curveCount(), 0);
  EXPECT_FALSE(f.ws().enableInterpolation);
  // After the reset the mark arrays are gone entirely, not just zeroed.
  EXPECT_FALSE(f.ws().interp_key_curve_ranges);
  EXPECT_EQ(f.ws().controlPanel.pushButton_Switch_Interp->text(), "Interpolation: OFF");
  EXPECT_FALSE(f.ws().controlPanel.pushButton_Restart_Interp->isEnabled());
  EXPECT_TRUE(f.ws().controlPanel.spinBox_Interp_step->isEnabled());
  EXPECT_EQ(f.ws().ui.pushButton_transp->toolTip(), "Transpose OFF");
  // The button's next click turning interpolation on shows that the reset also set the toggle
  // back, not only its label.
  QTest::mouseClick(f.ws().controlPanel.pushButton_Switch_Interp, Qt::LeftButton);
  EXPECT_TRUE(f.ws().enableInterpolation) << "the next click turns interpolation on";
}

}  // namespace
}  // namespace scan_studio::testing
