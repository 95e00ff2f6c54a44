// Each of the workspace's three views has its own right-click menu whose
// "View All" brings the whole image back after the user zoomed and panned.
#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QTest>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include "host/gui/CurveEditorPlot.h"
#include "host/gui/GraphicsLayoutWidget.h"
#include "host/gui/ImageItem.h"
#include "host/gui/IndicatorPlot.h"
#include "host/gui/ViewBox.h"
#include "tests/ext/ScanStudio/ScanStudioFixture.h"

namespace scan_studio::testing {
namespace {

struct View {
  const char* name;
  varnel::GraphicsLayoutWidget* widget;
  varnel::PlotItem* plot;
  varnel::ImageItem* image;
};

// The data rectangle of the image as its plot shows it.
QRectF imageRect(const View& v) { return v.image->mapRectToParent(v.image->boundingRect()); }

// The visible entries of the popup menu open now, by text.
QStringList visibleEntries(QMenu* menu) {
  QStringList texts;
  for (QAction* a : menu->actions())
    if (a->isVisible() && !a->isSeparator()) texts << a->text();
  return texts;
}

TEST(ViewMenu, ViewAllBringsTheWholeImageBackAfterAWheelZoomAndARightDragPan) {
  WindowFixture f;
  loadScan(f.w(), indexVolume(6, 80, 60));
  f.w().resize(1400, 900);
  f.w().show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&f.w()));
  f.ws().StrataEditor::onTabChanged(/*autoRange=*/true);
  QCoreApplication::processEvents();

  StrataEditor& ws = f.ws();
  const View views[] = {{"B-frame A", ws.imgView_bframe_a, ws.bframe_plot_a, ws.imgItem_bframe_oct_a},
                        {"B-frame B", ws.imgView_bframe_b, ws.bframe_plot_b, ws.imgItem_bframe_oct_b},
                        {"en-face", ws.imgView_enface, ws.enface_plot, ws.imgItem_enface}};
  for (const View& v : views) {
    SCOPED_TRACE(v.name);
    varnel::ViewBox* vb = v.plot->vb();
    const QRectF image = imageRect(v);
    ASSERT_FALSE(image.isEmpty());
    ASSERT_TRUE(vb->viewRange().adjusted(-0.01, -0.01, 0.01, 0.01).contains(image));

    QWidget* port = v.widget->viewport();
    const QPoint centre = v.widget->mapFromScene(vb->mapToScene(vb->mapFromData(image.center())));
    QWheelEvent wheel(centre, port->mapToGlobal(centre), {}, {0, 3 * 120}, Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(port, &wheel);
    const QRectF zoomed = vb->viewRange();
    ASSERT_LT(zoomed.width(), image.width() * 0.7) << "zoomed in";
    QTest::mousePress(port, Qt::RightButton, {}, centre);
    QTest::mouseMove(port, centre + QPoint(40, 25));
    QTest::mouseRelease(port, Qt::RightButton, {}, centre + QPoint(40, 25));
    ASSERT_GT((vb->viewRange().center() - zoomed.center()).manhattanLength(), 40 * vb->dataPerPixel()) << "panned";
    ASSERT_EQ(QApplication::activePopupWidget(), nullptr) << "a drag opens no menu";

    QTest::mouseClick(port, Qt::RightButton, {}, centre);
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    ASSERT_NE(menu, nullptr) << "a right click opens the view's menu";
    const QStringList entries = visibleEntries(menu);
    ASSERT_EQ(entries.count("View All"), 1) << entries.join(", ").toStdString();
    if (v.plot == ws.bframe_plot_b) {
      EXPECT_TRUE(entries.contains("Editor")) << "the editor entries stay beside it";
    }
    for (QAction* a : menu->actions()) {
      if (a->isVisible() && a->text() == "View All") a->trigger();
    }
    menu->close();

    const QRectF shown = vb->viewRange();
    EXPECT_TRUE(shown.adjusted(-0.01, -0.01, 0.01, 0.01).contains(image)) << "the whole image is in view";
    // Fitted, not merely zoomed out: square pixels leave slack along one axis
    // only, and the boundaries' pens reach a little past the image.
    EXPECT_LT(std::min(shown.width() - image.width(), shown.height() - image.height()), 2.0)
        << shown.width() << "x" << shown.height() << " shown of " << image.width() << "x" << image.height();
    EXPECT_FALSE(v.widget->sceneMenu()->actions().first()->isVisible()) << "the scene's own entry stays hidden";
  }
}

}  // namespace
}  // namespace scan_studio::testing
