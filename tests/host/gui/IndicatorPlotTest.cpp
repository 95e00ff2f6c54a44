/*
 * Tests of IndicatorPlot, ColorButton and the scene menu of GraphicsLayoutWidget, driven through
 * real events on shown widgets. IndicatorFixture builds a 100 x 100 plot with an image item and
 * puts the indicator at (25, 25) with direction 1; it then draws it and fits the view. drag()
 * presses, moves through the midpoint and releases. A spy on sigIndicatorChanged checks which
 * entry of the position follows a drag and that it is clamped at the plot's edge. It also checks
 * that positions set in code, blocked signals and a cleared plot report nothing.
 */
#include <stdexcept>

#include <QColorDialog>
#include <QMenu>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include "host/gui/ColorButton.h"
#include "host/gui/GraphicsLayoutWidget.h"
#include "host/gui/ImageItem.h"
#include "host/gui/IndicatorPlot.h"
#include "tests/host/gui/PlotKitTestSupport.h"
#include "tests/support/LogCapture.h"

using varnel::IndicatorPlot;

namespace {

// An en-face plot of 100 x 100 display pixels, the indicator at 25 along rows.
struct IndicatorFixture {
  IndicatorFixture() {
    plot = new IndicatorPlot();
    plotkit_test::setUpImagePlot(*plot);
    view.addItem(plot);
    view.centralLayout()->setContentsMargins(0, 0, 0, 0);
    image = new varnel::ImageItem();
    image->setImage(varnel::NdArray(varnel::DType::Float32, {100, 100}), 0, 255);
    // The image is registered with the plot; the clear test checks that it stays in the view box.
    plot->set_added_items({image});
    // The plot size is the limit of a drag: a drag to 130 stops at 100.
    plot->setPlotSize(100, 100);
    plot->setIndicatorPos(25, 25);
    // With direction 1 a drag changes entry 1 of the position and entry 0 stays, as the first test
    // checks.
    plot->setDirection(1);
    plot->plot();
    view.resize(400, 400);
    view.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&view));
    // Fitted after the window is exposed at 400 x 400, so one data unit spans 4 screen pixels.
    plot->vb()->autoRange();
  }
  QPoint at(double x, double y) const { return plotkit_test::toViewport(view, *plot, {x, y}); }
  // Screen positions are taken before the press: a pan moves the data under them.
  void drag(QPointF from, QPointF to) {
    const QPoint a = at(from.x(), from.y());
    const QPoint b = at((from.x() + to.x()) / 2, (from.y() + to.y()) / 2);
    const QPoint c = at(to.x(), to.y());
    QTest::mousePress(view.viewport(), Qt::LeftButton, {}, a);
    // A move through the midpoint gives the plot more than one move event before the release.
    QTest::mouseMove(view.viewport(), b);
    QTest::mouseMove(view.viewport(), c);
    QTest::mouseRelease(view.viewport(), Qt::LeftButton, {}, c);
  }

  varnel::GraphicsLayoutWidget view;
  IndicatorPlot* plot = nullptr;
  varnel::ImageItem* image = nullptr;
};

TEST(IndicatorPlotTest, DraggingTheIndicatorReportsPositionsAlongItsDirection) {
  IndicatorFixture f;
  QSignalSpy moved(f.plot, &IndicatorPlot::sigIndicatorChanged);
  f.drag({50, 25}, {50, 60});
  ASSERT_GE(moved.count(), 1);
  // The signal carries the position as a list of two doubles.
  const QList<double> last = moved.last().at(0).value<QList<double>>();
  ASSERT_EQ(last.size(), 2);
  EXPECT_EQ(last[0], 25) << "the other entry stays";
  EXPECT_NEAR(last[1], 60, 0.3);
  EXPECT_EQ(f.plot->indicatorPos(), last);

  // Beyond the plot the indicator stops at its edge.
  f.drag({50, 60}, {50, 130});
  // Entry 1 stops at 100, the plot size set in the fixture.
  EXPECT_EQ(moved.last().at(0).value<QList<double>>()[1], 100);

  // Along columns once the image is transposed.
  f.plot->setIndicatorPos(25, 25);
  // Once transposed with direction 0, a horizontal drag moves entry 0 and entry 1 keeps its 25.
  f.plot->setTransposed(true);
  f.plot->setDirection(0);
  f.plot->plot();
  moved.clear();
  f.drag({25, 50}, {70, 50});
  ASSERT_GE(moved.count(), 1);
  EXPECT_NEAR(moved.last().at(0).value<QList<double>>()[0], 70, 0.3);
  EXPECT_EQ(moved.last().at(0).value<QList<double>>()[1], 25);
}

TEST(IndicatorPlotTest, PositionsSetInCodeAndBlockedSignalsReportNothing) {
  IndicatorFixture f;
  QSignalSpy moved(f.plot, &IndicatorPlot::sigIndicatorChanged);
  f.plot->setIndicatorPos(40, 40);
  f.plot->plot();
  // Set in code and drawn: the line lies at row 40, and no signal comes of it.
  EXPECT_EQ(f.plot->indicatorItem()->line().y1(), 40);
  // The drag still moves the indicator, to about 70, but the blocked plot sends nothing.
  f.plot->blockSignals(true);
  f.drag({50, 40}, {50, 70});
  f.plot->blockSignals(false);
  EXPECT_EQ(moved.count(), 0);

  // A press away from the indicator pans the view instead.
  const double top = f.plot->vb()->viewRange().top();
  // Row 90 lies about 20 units from the indicator at about 70. Moving the pointer from row 90 to
  // 80 pans, and the view's top grows by 10.
  f.drag({50, 90}, {50, 80});
  EXPECT_EQ(moved.count(), 0);
  EXPECT_NEAR(f.plot->vb()->viewRange().top(), top + 10, 0.3);

  // clear() hides the indicator but keeps the image items.
  f.plot->clear();
  EXPECT_FALSE(f.plot->indicatorItem()->isVisible());
  f.drag({50, 70}, {50, 20});
  EXPECT_EQ(moved.count(), 0) << "a cleared plot has no indicator to drag";
  EXPECT_TRUE(f.plot->vb()->hasItem(f.image));
}

TEST(IndicatorPlotTest, AFailingListenerDoesNotEndTheDrag) {
  IndicatorFixture f;
  QObject::connect(f.plot, &IndicatorPlot::sigIndicatorChanged, f.plot,
                   [](const QList<double>&) { throw std::runtime_error("listener broke"); });
  testsupport::LogCapture log;
  f.drag({50, 25}, {50, 60});
  EXPECT_NEAR(f.plot->indicatorPos()[1], 60, 0.3);
  // At least one warning, since each move in the drag can report and fail.
  EXPECT_GE(log.count("varnel.gui.IndicatorPlot", QtWarningMsg, "Reporting the indicator failed: listener broke"), 1);
}

TEST(IndicatorPlotTest, BadPositionsAndDirectionsAreIgnoredAndLoggedOnce) {
  IndicatorFixture f;
  testsupport::LogCapture log;
  // The same NaN position twice counts as one warning.
  f.plot->setIndicatorPos(std::nan(""), 3);
  f.plot->setIndicatorPos(std::nan(""), 3);
  // Direction 2 and a width of 0 are refused; with the NaN call that makes the three warnings.
  f.plot->setDirection(2);
  f.plot->setPlotSize(0, 100);
  EXPECT_EQ(f.plot->indicatorPos(), (QList<double>{25, 25}));
  EXPECT_EQ(f.plot->direction(), 1);
  EXPECT_EQ(log.count("varnel.gui.IndicatorPlot", QtWarningMsg), 3);

  // A frame past the end of the image leaves the indicator where it was.
  f.plot->setIndicatorPos(130, 130);
  f.plot->plot();
  f.plot->plot();
  EXPECT_EQ(f.plot->indicatorItem()->line().y1(), 25);
  EXPECT_EQ(log.count("varnel.gui.IndicatorPlot", QtWarningMsg, "Indicator position 130 outside"), 1);
}

TEST(ColorButtonTest, PickerChoiceIsReportedAndCancelRestoresTheColour) {
  // The picker opens without blocking; accept reports the chosen colour once, and reject keeps the
  // last accepted colour without a signal.
  varnel::ColorButton button(QColor(10, 20, 30));
  button.show();
  QSignalSpy changed(&button, &varnel::ColorButton::sigColorChanged);
  QTest::mouseClick(&button, Qt::LeftButton);
  QColorDialog* picker = button.picker();
  ASSERT_TRUE(picker);
  EXPECT_TRUE(picker->isVisible()) << "the picker opens without blocking";
  picker->setCurrentColor(QColor(200, 0, 0));
  picker->accept();
  ASSERT_EQ(changed.count(), 1);
  EXPECT_EQ(button.color(), QColor(200, 0, 0));

  QTest::mouseClick(&button, Qt::LeftButton);
  ASSERT_TRUE(button.picker());
  button.picker()->setCurrentColor(QColor(0, 200, 0));
  button.picker()->reject();
  EXPECT_EQ(button.color(), QColor(200, 0, 0));
  EXPECT_EQ(changed.count(), 1);
}

// "View All" heads the scene menu and fits every plot: after a zoom by 3 the width is back to the
// plot's 100. The plot's menu holds its own separate "View All", still visible when the scene's is
// hidden.
TEST(GraphicsLayoutWidgetTest, SceneMenuStartsWithViewAllWhichFitsEveryPlot) {
  IndicatorFixture f;
  QMenu* menu = f.view.sceneMenu();
  ASSERT_FALSE(menu->actions().isEmpty());
  QAction* first = menu->actions().first();
  EXPECT_EQ(first->text(), "View All");
  f.plot->vb()->scaleBy(3, {10, 10});
  first->trigger();
  EXPECT_NEAR(f.plot->vb()->viewRange().width(), 100, 0.01);
  first->setVisible(false);
  // The plot's menu has its own entry in place of the scene's, hidden or not.
  const QList<QAction*> plotEntries = f.plot->contextMenu()->actions();
  EXPECT_FALSE(plotEntries.contains(first));
  ASSERT_FALSE(plotEntries.isEmpty());
  EXPECT_EQ(plotEntries.first()->text(), "View All");
  EXPECT_TRUE(plotEntries.first()->isVisible());
}

}  // namespace
