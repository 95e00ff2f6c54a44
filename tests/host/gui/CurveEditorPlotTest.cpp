/*
 * Tests of the curve editor plot drive it with real mouse, key and wheel events on a shown
 * GraphicsLayoutWidget, then check the signals it sends and the pixels it draws. EditorFixture
 * puts the plot over an image item and installs two curves, then fits the view. It records each
 * sigCurveChanged and sigControlPointChanged as a string in events and keeps the last reported
 * curve in edited. Each test picks an editor type ("Liner", "Anchors", "Livewire" or "None") and
 * presses, moves and releases at sample positions found through at(). It then compares the order
 * of the events and the sample values, or screen colours grabbed at those same positions.
 */
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>

#include <QApplication>
#include <QMenu>
#include <QPaintEvent>
#include <QSignalSpy>
#include <QTest>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include "host/gui/CurveEditorPlot.h"
#include "host/gui/GraphicsLayoutWidget.h"
#include "host/gui/ImageItem.h"
#include "tests/host/gui/PlotKitTestSupport.h"
#include "tests/support/LogCapture.h"

using varnel::CurveEditorPlot;
using varnel::CurvePen;
using varnel::NdArray;

namespace {

// A NaN sample is a gap: that column of the curve has no row, and the "finite" pen draws no line
// across it.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// The image array has shape {kRows, kColumns}, and each curve holds kColumns samples, one row
// value per column.
constexpr int kColumns = 100;
constexpr int kRows = 60;

// Every sample holds the same row, so the curve is a horizontal line: constantCurve(20) is 100
// samples of 20.0.
NdArray constantCurve(float row) { return NdArray::full(varnel::DType::Float32, {kColumns}, row); }

// A curve editor on a 100 x 60 image, shown at 6 screen pixels per image pixel.
// Curve 0 runs along row 20; curve 1 along row 40 with a gap in columns 60-64.
struct EditorFixture {
  // By default the image is a fresh 60 x 100 Float32 array, and menu goes straight to the
  // CurveEditorPlot constructor.
  explicit EditorFixture(NdArray image = NdArray(varnel::DType::Float32, {kRows, kColumns}), bool menu = true) {
    plot = new CurveEditorPlot(menu);
    plotkit_test::setUpImagePlot(*plot);
    view.addItem(plot);
    view.centralLayout()->setContentsMargins(0, 0, 0, 0);
    this->image = new varnel::ImageItem();
    // The display levels run from 0 to 255, matching the 0 and 200 values of the stepped edge
    // image further down.
    this->image->setImage(image, 0, 255);
    plot->addItem(this->image);
    // This registers the image with the plot. The last test checks that clear() leaves it in the
    // view box, and the deletion test checks that livewire still traces after it is gone.
    plot->set_added_items(this->image);
    NdArray gapped = constantCurve(40);
    // Columns 60 to 64, five samples, become the gap in curve 1.
    for (int c = 60; c < 65; ++c) gapped.set(c, kNaN);
    setCurves({constantCurve(20), gapped});
    // 600 x 360 is the image's 100 x 60 shape times 6, so with the aspect locked one sample spans
    // 6 screen pixels both ways. The 0.25 tolerances below rest on that.
    view.resize(600, 360);
    view.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&view));
    // The fit runs after the window is exposed at its final size, so the mapping used by at() is
    // the one the events meet.
    plot->vb()->autoRange();
    // Each report becomes "curve <index>", and the curve is kept, so a test can check both the
    // order of the signals and the values.
    QObject::connect(plot, &CurveEditorPlot::sigCurveChanged, plot, [this](int idx, const NdArray& curve) {
      events.push_back("curve " + std::to_string(idx));
      edited = curve;
    });
    // The range is written as its first two entries, and value() gives 0 if one is missing. A drag
    // over columns 10 to 30 shows as "range 1 10 31": the end is one past the last column edited.
    QObject::connect(plot, &CurveEditorPlot::sigControlPointChanged, plot, [this](int idx, const QList<int>& b) {
      events.push_back("range " + std::to_string(idx) + " " + std::to_string(b.value(0)) + " " +
                       std::to_string(b.value(1)));
    });
  }

  void setCurves(const std::vector<NdArray>& curves, std::vector<CurvePen> pens = {}) {
    // Without pens given, each curve gets a visible, solid, 3-wide red pen in "finite" mode. One
    // pen per curve keeps set_curve from refusing the call, as the last test shows it does on a
    // mismatch.
    if (pens.empty()) pens.assign(curves.size(), CurvePen{QColor(255, 0, 0), 3, Qt::SolidLine, "finite", true});
    plot->set_curve(curves, pens);
    // Every setCurves redraws through plot(); the repaint test relies on this to see which curves
    // a change repaints.
    plot->plot();
  }

  // Viewport position of the sample (column, row): pixel centres.
  QPoint at(double column, double row) const {
    // The 0.5 moves to the pixel centre: sample (10, 40) maps to data point (10.5, 40.5), away
    // from the border between two rows.
    return plotkit_test::toViewport(view, *plot, {column + 0.5, row + 0.5});
  }
  // Events go to the viewport, the widget in which the graphics view takes its mouse and key
  // input.
  QWidget* port() const { return view.viewport(); }

  varnel::GraphicsLayoutWidget view;
  CurveEditorPlot* plot = nullptr;
  varnel::ImageItem* image = nullptr;
  // Signals in the order they came, as the two connections in the constructor format them.
  std::vector<std::string> events;
  // The curve of the last sigCurveChanged, valid only after an edit was reported.
  NdArray edited;
};

// A drag from (10, 40) through (20, 45) to (30, 50) writes a straight line between the press and
// the last point. Column 15, halfway from 10 to 20, lands on row 42.5, and column 25 lands on
// 47.5.
TEST(CurveEditorPlotTest, LinerDragFillsEveryCrossedColumnAndReportsTheRange) {
  EditorFixture f;
  f.plot->setEditorType("Liner");
  QTest::mousePress(f.port(), Qt::LeftButton, {}, f.at(10, 40));
  QTest::mouseMove(f.port(), f.at(20, 45));
  EXPECT_TRUE(f.events.empty()) << "an edit reports when the drag ends";
  QTest::mouseMove(f.port(), f.at(30, 50));
  QTest::mouseRelease(f.port(), Qt::LeftButton, {}, f.at(30, 50));

  // Curve first, then range; the press and the first move report nothing.
  ASSERT_EQ(f.events, (std::vector<std::string>{"curve 1", "range 1 10 31"}));
  ASSERT_EQ(f.edited.size(), kColumns);
  const double tolerance = 0.25;  // one screen pixel is 1/6 of an image pixel
  EXPECT_NEAR(f.edited.get(10), 40, tolerance);
  EXPECT_NEAR(f.edited.get(15), 42.5, tolerance);
  EXPECT_NEAR(f.edited.get(20), 45, tolerance);
  EXPECT_NEAR(f.edited.get(25), 47.5, tolerance);
  EXPECT_NEAR(f.edited.get(30), 50, tolerance);
  // Columns just outside 10..30 keep curve 1's old row of 40.
  EXPECT_EQ(f.edited.get(9), 40);
  EXPECT_EQ(f.edited.get(31), 40);
  EXPECT_TRUE(std::isnan(f.edited.get(62))) << "gaps outside the edit stay gaps";
  EXPECT_TRUE(f.plot->curve(1).equals(f.edited)) << "the plot shows its own edit";
  EXPECT_TRUE(f.plot->curve(0).equals(constantCurve(20)));
}

// The lower-case name is accepted, as "ANCHORS" is in the menu test. Dragging right to left still
// gives the range low to high.
TEST(CurveEditorPlotTest, LinerBackwardsAcrossAGapFillsIt) {
  EditorFixture f;
  f.plot->setEditorType("liner");
  QTest::mousePress(f.port(), Qt::LeftButton, {}, f.at(70, 40));
  QTest::mouseMove(f.port(), f.at(55, 40));
  QTest::mouseRelease(f.port(), Qt::LeftButton, {}, f.at(55, 40));
  // The level line over columns 55..70 covers the NaN gap at 60-64, so afterwards every checked
  // column holds 40.
  ASSERT_EQ(f.events, (std::vector<std::string>{"curve 1", "range 1 55 71"}));
  for (int c = 55; c <= 70; ++c) EXPECT_NEAR(f.edited.get(c), 40, 0.25) << c;
}

// Curve 0 is hidden by its pen's last field, so a press on its row finds no curve and the drag
// pans the view.
TEST(CurveEditorPlotTest, PressesAwayFromVisibleCurvesPanInsteadOfEditing) {
  EditorFixture f;
  f.setCurves({constantCurve(20), constantCurve(40)},
              {CurvePen{Qt::red, 3, Qt::SolidLine, "finite", false},
               CurvePen{Qt::green, 3, Qt::DashLine, "finite", true}});
  f.plot->setEditorType("Liner");
  const QRectF before = f.plot->vb()->viewRange();
  // Curve 0 is hidden: its row is not a place to start an edit.
  QTest::mousePress(f.port(), Qt::LeftButton, {}, f.at(50, 20));
  // 60 screen pixels at 6 per sample is 10 columns, which is why the left edge below moves by 10.
  QTest::mouseMove(f.port(), f.at(50, 20) + QPoint(60, 0));
  QTest::mouseRelease(f.port(), Qt::LeftButton, {}, f.at(50, 20) + QPoint(60, 0));
  EXPECT_TRUE(f.events.empty());
  EXPECT_NEAR(f.plot->vb()->viewRange().left(), before.left() - 10, 0.2);

  // With editor None even a press on visible curve 1 at row 40 does not edit.
  f.plot->setEditorType("None");
  QTest::mousePress(f.port(), Qt::LeftButton, {}, f.at(50, 40));
  QTest::mouseMove(f.port(), f.at(50, 45));
  QTest::mouseRelease(f.port(), Qt::LeftButton, {}, f.at(50, 45));
  EXPECT_TRUE(f.events.empty()) << "editor None never edits";
}

// Anchors lie every 8 columns, at 0, 8, ..., 48, 56. Dragging the one at 48 from row 20 to 30
// reshapes only the span between its neighbours 40 and 56, reported as 40..57.
TEST(CurveEditorPlotTest, DraggedAnchorBendsTheCurveMonotonicallyBetweenItsNeighbours) {
  EditorFixture f;
  f.plot->setEditorType("Anchors");
  // The first click puts anchors on curve 0, every 8 columns.
  QTest::mouseClick(f.port(), Qt::LeftButton, {}, f.at(50, 20));
  EXPECT_TRUE(f.events.empty());
  // The press at column 48 lands on an anchor, so this drag moves it rather than creating one.
  QTest::mousePress(f.port(), Qt::LeftButton, {}, f.at(48, 20));
  QTest::mouseMove(f.port(), f.at(48, 25));
  QTest::mouseMove(f.port(), f.at(48, 30));
  QTest::mouseRelease(f.port(), Qt::LeftButton, {}, f.at(48, 30));

  ASSERT_EQ(f.events, (std::vector<std::string>{"curve 0", "range 0 40 57"}));
  EXPECT_NEAR(f.edited.get(48), 30, 0.25);
  EXPECT_EQ(f.edited.get(40), 20);
  EXPECT_EQ(f.edited.get(56), 20);
  for (int c = 41; c <= 48; ++c) EXPECT_GE(f.edited.get(c), f.edited.get(c - 1)) << "rising up to the anchor";
  for (int c = 49; c <= 56; ++c) EXPECT_LE(f.edited.get(c), f.edited.get(c - 1)) << "falling after it";
  // Columns outside the neighbouring anchors keep row 20, at both ends of the curve and just past
  // the range.
  for (int c : {0, 39, 57, 99}) EXPECT_EQ(f.edited.get(c), 20);

  // A press on the anchored curve, between anchors 40 and 48, adds an anchor there.
  f.events.clear();
  // The press uses the current row at column 44, which lies on the bent curve. The new anchor
  // splits 40..48, so only columns 40 to 48 change: range 40 49.
  QTest::mousePress(f.port(), Qt::LeftButton, {}, f.at(44, f.edited.get(44)));
  QTest::mouseMove(f.port(), f.at(44, 16));
  QTest::mouseRelease(f.port(), Qt::LeftButton, {}, f.at(44, 16));
  ASSERT_EQ(f.events, (std::vector<std::string>{"curve 0", "range 0 40 49"}));
  EXPECT_NEAR(f.edited.get(44), 16, 0.25);
  EXPECT_NEAR(f.edited.get(48), 30, 0.25) << "the dragged anchor stays";
}

// Escape while dragging abandons the edit: nothing is reported, and the curve
// shows again what it showed before the drag, not the rows the drag wrote.
TEST(CurveEditorPlotTest, EscapeDuringADragPutsTheCurveBackAndReportsNothing) {
  // Each editor gets a fresh fixture, so the two runs share no state.
  for (const char* editor : {"Liner", "Anchors"}) {
    EditorFixture f;
    f.plot->setEditorType(editor);
    // Anchors needs a first click to place anchors before a press can drag one.
    if (QString::fromLatin1(editor) == QLatin1String("Anchors"))
      QTest::mouseClick(f.port(), Qt::LeftButton, {}, f.at(50, 20));  // puts anchors on curve 0
    QTest::mousePress(f.port(), Qt::LeftButton, {}, f.at(48, 20));
    QTest::mouseMove(f.port(), f.at(52, 25));
    // The press at (48, 20) is on curve 0 for both editors, so the edit goes to curve 0.
    QTest::mouseMove(f.port(), f.at(55, 30));  // both editors put the curve through (55, 30)
    // Each call grabs the whole view again, so it sees the drawing as it is at that moment. A red
    // channel above 200 means curve 0's red pen covers that sample.
    const auto redAt = [&](double column, double row) {
      return f.view.grab().toImage().pixelColor(f.at(column, row)).red();
    };
    ASSERT_GT(redAt(55, 30), 200) << editor << ": the drag shows while it runs";
    // Escape comes while the button is still down; the release after it must not report.
    QTest::keyClick(f.port(), Qt::Key_Escape);
    QTest::mouseRelease(f.port(), Qt::LeftButton, {}, f.at(55, 30));
    EXPECT_TRUE(f.events.empty()) << editor;
    EXPECT_TRUE(f.plot->curve(0).equals(constantCurve(20))) << editor;
    // Row 30 no longer red and row 20 red again shows that the drawing was restored along with the
    // stored curve.
    EXPECT_LT(redAt(55, 30), 50) << editor << ": the line on screen is back on row 20";
    EXPECT_GT(redAt(55, 20), 200) << editor;

    // The next drag starts from the restored curve.
    f.plot->setEditorType("Liner");
    QTest::mousePress(f.port(), Qt::LeftButton, {}, f.at(10, 20));
    QTest::mouseMove(f.port(), f.at(12, 22));
    QTest::mouseRelease(f.port(), Qt::LeftButton, {}, f.at(12, 22));
    // The two entries are "curve 0" and its range.
    ASSERT_EQ(f.events.size(), 2u) << editor;
    for (int c : {0, 13, 48, 55, 99}) EXPECT_EQ(f.edited.get(c), 20) << editor << " column " << c;
  }
}

// A listener that throws is logged; the other signal of the edit still goes
// out, and a livewire trace goes on from its last click.
TEST(CurveEditorPlotTest, AFailingListenerNeitherEndsALivewireTraceNorSilencesTheRange) {
  // The fixture's own two connections were made first, so they still record the edit before this
  // listener throws.
  EditorFixture f;
  QObject::connect(f.plot, &CurveEditorPlot::sigCurveChanged, f.plot,
                   [](int, const NdArray&) { throw std::runtime_error("listener broke"); });
  testsupport::LogCapture log;
  f.plot->setEditorType("Livewire");
  // In livewire the first click starts a trace, the move previews it, and the second click commits
  // columns 10..30 as "range 0 10 31".
  QTest::mouseClick(f.port(), Qt::LeftButton, {}, f.at(10, 20));
  QTest::mouseMove(f.port(), f.at(30, 20));
  QTest::mouseClick(f.port(), Qt::LeftButton, {}, f.at(30, 20));
  EXPECT_EQ(f.events, (std::vector<std::string>{"curve 0", "range 0 10 31"}));
  QTest::mouseMove(f.port(), f.at(50, 20));
  QTest::mouseClick(f.port(), Qt::LeftButton, {}, f.at(50, 20));
  // The third click commits from the last click, so the second edit spans 30..50 and the first is
  // not reported again.
  EXPECT_EQ(f.events, (std::vector<std::string>{"curve 0", "range 0 10 31", "curve 0", "range 0 30 51"}));
  // One warning per commit whose curve listener threw: two commits give a count of 2.
  EXPECT_EQ(log.count("varnel.gui.CurveEditorPlot", QtWarningMsg, "Reporting the edited curve failed: listener broke"),
            2);
}

// An image whose only edge steps from row 30 (left half) down to row 40 (right half).
NdArray steppedEdge() {
  // Built from a fresh array; every element is then written explicitly.
  NdArray image(varnel::DType::Float32, {kRows, kColumns});
  for (int r = 0; r < kRows; ++r)
    for (int c = 0; c < kColumns; ++c) image.set(r * kColumns + c, r >= (c < 50 ? 30 : 40) ? 200 : 0);
  return image;
}

// The curve starts on row 30 at the left edge; the trace runs from (10, 30) to (80, 40) across the
// step at column 50.
TEST(CurveEditorPlotTest, LivewireFollowsTheImageEdgeAndCommitsOnClick) {
  EditorFixture f(steppedEdge());
  f.setCurves({constantCurve(30)});
  f.plot->setEditorType("Livewire");
  QTest::mouseClick(f.port(), Qt::LeftButton, {}, f.at(10, 30));
  QTest::mouseMove(f.port(), f.at(80, 40));
  EXPECT_TRUE(f.events.empty()) << "the preview is not an edit";
  QTest::mouseClick(f.port(), Qt::LeftButton, {}, f.at(80, 40));

  ASSERT_EQ(f.events, (std::vector<std::string>{"curve 0", "range 0 10 81"}));
  EXPECT_EQ(f.edited.get(10), 30);
  EXPECT_EQ(f.edited.get(80), 40);
  // A straight line would pass rows 33 and 37 here; the trace keeps to the edge.
  for (int c : {20, 30, 40}) EXPECT_NEAR(f.edited.get(c), 29.5, 1.6) << c;
  for (int c : {55, 60, 70}) EXPECT_NEAR(f.edited.get(c), 39.5, 1.6) << c;
  // The step is 10 rows, so no jump between neighbouring columns may exceed 11.
  for (int c = 11; c <= 80; ++c) EXPECT_LE(std::abs(f.edited.get(c) - f.edited.get(c - 1)), 11) << c;

  // The trace goes on from the last click until Escape ends it.
  f.events.clear();
  QTest::mouseMove(f.port(), f.at(90, 40));
  QTest::mouseClick(f.port(), Qt::LeftButton, {}, f.at(90, 40));
  // The next commit starts at the previous click, column 80, so the range is 80 91.
  EXPECT_EQ(f.events, (std::vector<std::string>{"curve 0", "range 0 80 91"}));
  f.events.clear();
  QTest::keyClick(f.port(), Qt::Key_Escape);
  // After Escape this click starts a new trace and commits nothing, so nothing is reported.
  QTest::mouseClick(f.port(), Qt::LeftButton, {}, f.at(95, 10));
  EXPECT_TRUE(f.events.empty());
}

// A single-column spike and a five-column gap check that what is drawn follows each sample.
TEST(CurveEditorPlotTest, NonFiniteSamplesLeaveGapsInTheDrawnLine) {
  EditorFixture f;
  NdArray spiked = constantCurve(20);
  spiked.set(30, 10);  // one column's detail must survive the path's simplification
  f.setCurves({spiked, [] {
                 NdArray c = constantCurve(40);
                 for (int i = 60; i < 65; ++i) c.set(i, kNaN);
                 return c;
               }()},
              {CurvePen{Qt::red, 3, Qt::SolidLine, "finite", true},
               CurvePen{Qt::green, 3, Qt::SolidLine, "finite", true}});
  // One grab serves all the checks of the first pen setting.
  const QImage shot = f.view.grab().toImage();
  // Curve 1 is drawn green, so its row 40 is read on the green channel.
  auto greenAt = [&](double column) { return shot.pixelColor(f.at(column, 40)).green(); };
  EXPECT_GT(greenAt(50), 200);
  // Column 62 lies in the middle of the NaN columns 60-64.
  EXPECT_LT(greenAt(62), 50) << "no line across the gap";
  // The spike's row, 10 at column 30, must be red, so the line reaches it.
  EXPECT_GT(shot.pixelColor(f.at(30, 10)).red(), 200);
  EXPECT_GT(shot.pixelColor(f.at(20, 20)).red(), 200);
  EXPECT_GT(greenAt(70), 200);

  // The same curves again, but curve 1's pen mode is "all" instead of "finite".
  f.setCurves({constantCurve(20), [] {
                 NdArray c = constantCurve(40);
                 for (int i = 60; i < 65; ++i) c.set(i, kNaN);
                 return c;
               }()},
              {CurvePen{Qt::red, 3, Qt::SolidLine, "finite", true},
               CurvePen{Qt::green, 3, Qt::SolidLine, "all", true}});
  EXPECT_GT(f.view.grab().toImage().pixelColor(f.at(62, 40)).green(), 200) << "\"all\" joins across gaps";
}

TEST(CurveEditorPlotTest, RegionOfInterestDrawsTwoLinesAcrossTheImage) {
  EditorFixture f;
  // Counts columns whose pixel on the given row is yellow: red and green above 150, blue below
  // 100.
  auto yellowAlong = [&](double row) {
    const QImage shot = f.view.grab().toImage();
    int yellow = 0;
    for (int c = 0; c < kColumns; ++c) {
      const QColor px = shot.pixelColor(f.at(c, row));
      yellow += px.red() > 150 && px.green() > 150 && px.blue() < 100;
    }
    return yellow;
  };
  EXPECT_EQ(yellowAlong(10), 0);
  // Two rows, 10 and 50, are set; plot() draws them.
  f.plot->set_roi(10, 50);
  f.plot->plot();
  // More than a third of the 100 columns, so the gaps of a dashed line still pass.
  EXPECT_GT(yellowAlong(10), kColumns / 3) << "a dashed line along row 10";
  EXPECT_GT(yellowAlong(50), kColumns / 3);
  EXPECT_EQ(yellowAlong(30), 0);
  // After clear() the region lines are gone as well.
  f.plot->clear();
  EXPECT_EQ(yellowAlong(10), 0);
}

// The image item is deleted behind the plot's back; the pointer is nulled so the fixture no longer
// refers to it.
TEST(CurveEditorPlotTest, AnImageItemDeletedElsewhereIsForgotten) {
  EditorFixture f;
  delete f.image;
  f.image = nullptr;
  f.plot->setEditorType("Livewire");
  QTest::mouseClick(f.port(), Qt::LeftButton, {}, f.at(10, 20));
  QTest::mouseMove(f.port(), f.at(30, 25));
  QTest::mouseClick(f.port(), Qt::LeftButton, {}, f.at(30, 25));
  ASSERT_EQ(f.events, (std::vector<std::string>{"curve 0", "range 0 10 31"}));
  // From (10, 20) to (30, 25), column 20 lies halfway, so a straight line gives row 22.5.
  EXPECT_NEAR(f.edited.get(20), 22.5, 0.6) << "without an image the trace is a straight line";
}

// Records the region of every paint of a widget.
class PaintRecorder : public QObject {
 public:
  // The filter is installed for as long as the recorder lives; it must be made after the first
  // paint it should ignore.
  explicit PaintRecorder(QWidget* widget) { widget->installEventFilter(this); }
  QRegion painted;
  // Returning false lets every event, paints included, reach the widget as usual.
  bool eventFilter(QObject*, QEvent* event) override {
    // Regions are united, so painted covers every area painted since it was last reset.
    if (event->type() == QEvent::Paint) painted += static_cast<QPaintEvent*>(event)->region();
    return false;
  }
};

// Curve 0 moves by one row while curve 1 is passed in unchanged, and the repainted area must stay
// near curve 0.
TEST(CurveEditorPlotTest, RedrawingRepaintsOnlyTheCurvesThatChanged) {
  EditorFixture f;
  const NdArray gapped = f.plot->curve(1);
  // The view's first change after it is shown repaints it whole; later ones are what counts.
  PaintRecorder recorder(f.port());
  f.setCurves({constantCurve(21), gapped});
  ASSERT_TRUE(QTest::qWaitFor([&] { return !recorder.painted.isEmpty(); }));
  // Cleared after the first repaint, so only what follows is measured.
  recorder.painted = QRegion();
  f.setCurves({constantCurve(21), gapped});
  // A one-pixel repaint asked once the scene has passed on what it was asked:
  // a repaint of the curves would come in the same paint.
  QCoreApplication::sendPostedEvents();
  // A one-pixel marker repaint: if the repeated curves had asked for a repaint, painted would hold
  // more than this pixel.
  f.port()->update(QRect(0, 0, 1, 1));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !recorder.painted.isEmpty(); }));
  EXPECT_EQ(recorder.painted, QRegion(0, 0, 1, 1)) << "the same curves again repaint nothing";
  recorder.painted = QRegion();

  f.setCurves({constantCurve(22), gapped});
  ASSERT_TRUE(QTest::qWaitFor([&] { return !recorder.painted.isEmpty(); }));
  // The band must reach at least row 22, where curve 0 now lies, but end above row 30 and start
  // below row 12, so curve 1 at row 40 was left alone.
  const QRect band = recorder.painted.boundingRect();
  EXPECT_GE(band.bottom(), f.at(50, 22).y());
  EXPECT_LT(band.bottom(), f.at(50, 30).y()) << "curve 1 at row 40 was not repainted";
  EXPECT_GT(band.top(), f.at(50, 12).y());
}

// Types set from code are matched without regard to case and stored in their canonical spelling.
// An unknown name keeps the current type and logs one warning; only the menu emits
// sigCurveEditorTypeChanged.
TEST(CurveEditorPlotTest, EditorMenuSwitchesTypesAndReportsOnlyItsOwnChanges) {
  EditorFixture f;
  QSignalSpy typeChanged(f.plot, &CurveEditorPlot::sigCurveEditorTypeChanged);
  EXPECT_EQ(f.plot->editorType(), "None");
  f.plot->setEditorType("ANCHORS");
  EXPECT_EQ(f.plot->editorType(), "Anchors");
  {
    testsupport::LogCapture log;
    f.plot->setEditorType("Lasso");
    EXPECT_EQ(f.plot->editorType(), "Anchors");
    EXPECT_EQ(log.count("varnel.gui.CurveEditorPlot", QtWarningMsg, "Unknown editor type"), 1);
  }
  EXPECT_EQ(typeChanged.count(), 0) << "types set in code are not echoed";

  QMenu* menu = f.plot->contextMenu();
  QMenu* editors = nullptr;
  // The editor choices live in a submenu entry titled "Editor" of the plot's context menu.
  for (QAction* a : menu->actions())
    if (a->menu() && a->text() == "Editor") editors = a->menu();
  ASSERT_TRUE(editors);
  QAction* livewire = nullptr;
  for (QAction* a : editors->actions())
    if (a->text() == "Livewire") livewire = a;
  ASSERT_TRUE(livewire);
  // Triggering the action has the same effect as a user's choice in the menu, so the type change
  // is announced exactly once.
  livewire->trigger();
  ASSERT_EQ(typeChanged.count(), 1);
  EXPECT_EQ(typeChanged.at(0).at(0).toString(), "Livewire");
  EXPECT_EQ(f.plot->editorType(), "Livewire");

  // Without the editor menu no "Editor" entry remains, and the first entry is the scene menu's
  // "View All".
  f.plot->setEnableEditorMenu(false);
  for (QAction* a : f.plot->contextMenu()->actions()) EXPECT_NE(a->text(), "Editor");
  EXPECT_EQ(f.plot->contextMenu()->actions().value(0) ? f.plot->contextMenu()->actions()[0]->text() : QString(),
            "View All") << "the scene menu's entries follow";
}

// One wheel notch scales the view width by 1/1.2 while keeping the data point under the pointer in
// place. A right drag pans without a menu, and a right click with no move opens one.
TEST(CurveEditorPlotTest, WheelZoomsAboutThePointerAndRightDragPansWithoutAMenu) {
  EditorFixture f;
  varnel::ViewBox* vb = f.plot->vb();
  const QPoint pointer = f.at(30, 20);
  const QPointF under = vb->mapToData(vb->mapFromScene(f.view.mapToScene(pointer)));
  const double width = vb->viewRange().width();
  // An angle delta of 120 is one standard notch.
  QWheelEvent wheel(pointer, f.port()->mapToGlobal(pointer), {}, {0, 120}, Qt::NoButton, Qt::NoModifier,
                    Qt::NoScrollPhase, false);
  QApplication::sendEvent(f.port(), &wheel);
  const QPointF after = vb->mapToData(vb->mapFromScene(f.view.mapToScene(pointer)));
  // The data point under the pointer is the same before and after the zoom, within 0.2 of a
  // sample.
  EXPECT_NEAR(after.x(), under.x(), 0.2);
  EXPECT_NEAR(after.y(), under.y(), 0.2);
  EXPECT_NEAR(vb->viewRange().width(), width / 1.2, 0.5);

  const double left = vb->viewRange().left();
  const double perPixel = vb->dataPerPixel();
  QTest::mousePress(f.port(), Qt::RightButton, {}, pointer);
  QTest::mouseMove(f.port(), pointer + QPoint(60, 0));
  QTest::mouseRelease(f.port(), Qt::RightButton, {}, pointer + QPoint(60, 0));
  // Moving 60 screen pixels right shifts the left edge by 60 times the data span of one pixel.
  EXPECT_NEAR(vb->viewRange().left(), left - 60 * perPixel, 0.1);
  EXPECT_EQ(QApplication::activePopupWidget(), nullptr);

  QTest::mouseClick(f.port(), Qt::RightButton, {}, pointer);
  QWidget* popup = QApplication::activePopupWidget();
  ASSERT_NE(popup, nullptr) << "a right click opens the menu";
  popup->close();

  vb->autoRange();
  // Fitting again gives back the image's 60 rows in height.
  EXPECT_NEAR(vb->viewRange().height(), kRows, 0.01);
}

TEST(CurveEditorPlotTest, BadCallsAreIgnoredAndLoggedOnce) {
  EditorFixture f;
  testsupport::LogCapture log;
  const NdArray before = f.plot->curve(0);
  // One curve with zero pens is refused and leaves the stored curves as they were. The same bad
  // call twice logs only one warning.
  f.plot->set_curve({constantCurve(5)}, {});
  f.plot->set_curve({constantCurve(5)}, {});
  EXPECT_EQ(log.count("varnel.gui.CurveEditorPlot", QtWarningMsg, "1 curves with 0 pens refused"), 1);
  f.plot->plot();
  EXPECT_TRUE(f.plot->curve(0).equals(before));

  // A NaN bound for the region of interest is logged as well.
  f.plot->set_roi(std::nan(""), 10);
  EXPECT_EQ(log.count("varnel.gui.CurveEditorPlot", QtWarningMsg, "A region of interest"), 1);

  // A curve longer than the image and an all-gap curve draw and edit without harm.
  f.setCurves({NdArray::full(varnel::DType::Float32, {400}, 10),
               NdArray::full(varnel::DType::Float32, {kColumns}, kNaN)});
  f.plot->vb()->scaleBy(0.5, QPointF(50, 30));
  f.plot->setEditorType("Livewire");
  // The click at row 70 lies below the 60-row image, which the zoom above keeps on screen.
  QTest::mouseClick(f.port(), Qt::LeftButton, {}, f.at(90, 10));
  QTest::mouseMove(f.port(), f.at(99, 70));
  QTest::mouseClick(f.port(), Qt::LeftButton, {}, f.at(99, 70));
  ASSERT_EQ(f.events.size(), 2u);
  // Row 70 is clamped to the last row, 59.
  EXPECT_EQ(f.edited.get(99), kRows - 1) << "rows stay inside the image";

  f.plot->clear();
  // clear() drops every curve but keeps the registered image items in the view box.
  EXPECT_EQ(f.plot->curveCount(), 0);
  EXPECT_TRUE(f.plot->vb()->hasItem(f.image)) << "clear keeps the image items";
}

}  // namespace
