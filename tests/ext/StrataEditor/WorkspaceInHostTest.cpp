// The workspace as users meet it: the host application loads the extension,
// the phantom is loaded through Load Data, and every view shows it.
// With SCANSTUDIO_WORKSPACE_SCREENSHOT set, a screenshot of the host is saved there.
#include <QAbstractButton>
#include <QAction>
#include <QDockWidget>
#include <QImage>
#include <QPushButton>
#include <QScreen>
#include <QTest>

#include <algorithm>

#include <gtest/gtest.h>

#include "host/app/Screenshot.h"
#include "host/app/WorkspacePanel.h"
#include "host/gui/ColorBarItem.h"
#include "host/gui/CurveEditorPlot.h"
#include "host/gui/GraphicsLayoutWidget.h"
#include "host/gui/ImageItem.h"
#include "host/gui/IndicatorPlot.h"
#include "host/gui/ViewBox.h"
#include "tests/ext/StrataEditor/HostFixture.h"

#ifdef VARNEL_HAS_VTK
#include <QDialog>
#include <QThread>
#include <QTimer>
#include <vtkActor.h>
#include <vtkCommand.h>
#include <vtkCallbackCommand.h>
#include <vtkActorCollection.h>
#include <vtkCamera.h>
#include <vtkProperty.h>
#include <vtkRenderer.h>

#include "host/gui/VtkOpenGLWidget.h"
#include "host/gui/VtkRenderSurface.h"
#include "tests/ext/StrataEditor/SceneTestSupport.h"
#include "varnel_ext_scan_studio/ModalDialogs.h"
#include "varnel_ext_scan_studio/StrataEditor/BoundarySurfaceScene.h"
#endif

namespace scan_studio::testing {
namespace {

// How many pixels of the image have the colour, within a small tolerance.
[[maybe_unused]] int countColour(const QImage& image, QColor colour) {
  int n = 0;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) {
      const QColor c = image.pixelColor(x, y);
      n += std::abs(c.red() - colour.red()) < 4 && std::abs(c.green() - colour.green()) < 4 &&
           std::abs(c.blue() - colour.blue()) < 4;
    }
  return n;
}

TEST(WorkspaceInHost, ThePhantomShowsInEveryView) {
  HostFixture f;
  ASSERT_TRUE(f.start());
  ScanStudio* window = f.window;
  StrataEditor& ws = f.ws();
  f.loadPhantom(1500);

  ASSERT_TRUE(window->oct_data);
  const auto frames = window->oct_data->dim(0);
  const auto rows = window->oct_data->dim(1);
  const auto columns = window->oct_data->dim(2);
  EXPECT_EQ(ws.imgItem_bframe_oct_a->image().shape(), (varnel::Shape{rows, columns}));
  EXPECT_EQ(ws.imgItem_bframe_octa_a->image().shape(), (varnel::Shape{rows, columns, 4}));
  EXPECT_EQ(ws.imgItem_bframe_oct_b->image().shape(), (varnel::Shape{rows, columns}));
  EXPECT_EQ(ws.bframe_plot_a->curveCount(), 14);
  EXPECT_EQ(ws.bframe_plot_b->curveCount(), 14);
  const std::int64_t side = std::max(frames, columns);
  EXPECT_EQ(ws.imgItem_enface->image().shape(), (varnel::Shape{side, side}));
  EXPECT_TRUE(ws.enface_plot->indicatorItem()->isVisible());

  // B-frame A shows the grey retina and the OCTA overlay in afmhot's warm colours.
  const QImage bframeA = ws.imgView_bframe_a->grab().toImage();
  int warm = 0;
  for (int y = 0; y < bframeA.height(); ++y)
    for (int x = 0; x < bframeA.width(); ++x) {
      const QColor c = bframeA.pixelColor(x, y);
      warm += c.red() > c.blue() + 60;
    }
  EXPECT_GT(warm, 50);

#ifdef VARNEL_HAS_VTK
  // The scene: below the 3-D tool row, the two surface actors and one per layer, hidden until drawn.
  ASSERT_TRUE(ws.glView);
  EXPECT_EQ(ws.ui.verticalLayout_3->indexOf(ws.glView), 3);
  ASSERT_EQ(ws._multi_curve_vtk_actors.size(), 14u);
  EXPECT_EQ(ws._multi_curve_vtk_actors.front().first, "PVD");
  EXPECT_EQ(ws.vtkRender->GetActors()->GetNumberOfItems(), 16);
  EXPECT_DOUBLE_EQ(ws.curve_interp_vtk_actor->GetProperty()->GetOpacity(), 0.5);
  // The 3-D view renders its scene on the workspace's dark grey background.
  const QImage scene = ws.glView->grabFramebuffer();
  EXPECT_GT(countColour(scene, QColor(43, 43, 43)), scene.width() * scene.height() / 4);
#endif

  const QByteArray shotPath = qgetenv("SCANSTUDIO_WORKSPACE_SCREENSHOT");
  if (!shotPath.isEmpty()) {
    EXPECT_TRUE(varnel::saveScreenshot(QString::fromLocal8Bit(shotPath)));
  }
  f.host.close();
}


// Switching B-frame B between the fast cut (columns across) and the slow cut
// (frames across) changes what the x axis means: the view is fitted to the new
// cut instead of keeping the other cut's range, which left the slow cut in half
// the view or cropped the fast one.
TEST(WorkspaceInHost, SwitchingTheBframeCutFitsTheViewToIt) {
  HostFixture f;
  ASSERT_TRUE(f.start());
  StrataEditor& ws = f.ws();
  f.loadPhantom(1500);
  ASSERT_TRUE(f.window->oct_data);
  const double frames = double(f.window->oct_data->dim(0));
  const double columns = double(f.window->oct_data->dim(2));
  ASSERT_NE(frames, columns);
  const double rows = double(f.window->oct_data->dim(1));
  // The whole cut is in view and fills it along one axis (the aspect is locked, so not both).
  const auto fitsWidth = [&](double width) {
    const QRectF range = ws.bframe_plot_b->vb()->viewRange();
    const bool inView = range.left() <= 0.5 && range.right() >= width - 0.5 && range.top() <= 0.5 &&
                        range.bottom() >= rows - 0.5;
    return inView && (range.width() < width * 1.1 || range.height() < rows * 1.1);
  };
  EXPECT_TRUE(fitsWidth(columns));

  ws.ui.pushButton_bframe_type->click();
  ASSERT_EQ(ws.bframe_b_type, "Slow");
  EXPECT_EQ(ws.imgItem_bframe_oct_b->image().shape()[1], std::int64_t(frames));
  EXPECT_TRUE(QTest::qWaitFor([&] { return fitsWidth(frames); })) << ws.bframe_plot_b->vb()->viewRange().width();

  ws.ui.pushButton_bframe_type->click();
  EXPECT_TRUE(QTest::qWaitFor([&] { return fitsWidth(columns); })) << ws.bframe_plot_b->vb()->viewRange().width();
  f.host.close();
}

// Floated with its button, the host's workspace panel goes beside the window
// where the screen has room (narrowed to fit, down to half its width), and
// otherwise over the side panel: never over a control of the workspace. The
// window at 1500 pixels in the middle of a 1920-wide screen leaves room for
// a narrowed panel only (ctest runs this on such a screen).
TEST(WorkspaceInHost, AFloatedWorkspacePanelCoversNoWorkspaceControl) {
  HostFixture f;
  ASSERT_TRUE(f.start());
  const QRect room = f.host.screen()->availableGeometry();
  if (room.width() < 1900) GTEST_SKIP() << "needs a screen 1920 pixels wide";
  QDockWidget* panel = f.host.workspacePanel();
  auto* floatButton = panel->findChild<QAbstractButton*>(QStringLiteral("qt_dockwidget_floatbutton"));
  ASSERT_NE(floatButton, nullptr);
  constexpr int kDockedWidth = 250;
  const struct {
    const char* what;
    int leftRoom, rightRoom;
  } cases[] = {
      {"room for the whole panel on the right", 0, 300},
      {"room for a narrowed panel on both sides", 210, 210},
      {"too little room on either side", 60, 60},
      {"no room", 0, 0},
  };
  for (const auto& at : cases) {
    SCOPED_TRACE(at.what);
    panel->setFloating(false);
    const QRect windowAt = room.adjusted(at.leftRoom, 0, -at.rightRoom, 0);
    f.host.setGeometry(windowAt);
    ASSERT_TRUE(QTest::qWaitFor([&] { return f.host.geometry() == windowAt; }));
    f.host.resizeDocks({panel}, {kDockedWidth}, Qt::Horizontal);
    ASSERT_TRUE(QTest::qWaitFor([&] { return panel->isVisible() && panel->width() == kDockedWidth; }))
        << panel->width();

    QTest::mouseClick(floatButton, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return panel->isFloating() && panel->isVisible(); }));
    EXPECT_TRUE(QTest::qWaitFor([&] { return room.contains(panel->frameGeometry()); })) << "on the screen";
    const QRect placed = panel->frameGeometry();
    EXPECT_GE(placed.width(), kDockedWidth / 2);
    // Every control of the workspace: the widgets it shows that hold no other shown widget.
    QStringList covered;
    for (QWidget* control : f.ws().findChildren<QWidget*>()) {
      if (!control->isVisible() || control->isWindow()) continue;
      const auto children = control->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
      if (std::any_of(children.begin(), children.end(), [](QWidget* c) { return c->isVisible() && !c->isWindow(); }))
        continue;
      if (placed.intersects(QRect(control->mapToGlobal(QPoint(0, 0)), control->size())))
        covered << QStringLiteral("%1 (%2)").arg(control->objectName(), control->metaObject()->className());
    }
    EXPECT_TRUE(covered.isEmpty()) << "covers " << covered.join(", ").toStdString();
  }
  f.host.close();
}

#ifdef VARNEL_HAS_VTK
// What the 3-D view and the resolution dialog draw, in order.
struct DrawOrder : QObject {
  std::vector<std::string> order;
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint && watched->inherits("scan_studio::ComputeSpacing")) {
      if (std::find(order.begin(), order.end(), "dialog") == order.end()) {
        order.emplace_back("dialog");
        QTimer::singleShot(300, static_cast<QDialog*>(watched), &QDialog::reject);
      }
    }
    return false;
  }
};

TEST(WorkspaceInHost, TheResolutionDialogShowsBeforeTheOwed3DFrame) {
  HostFixture f;
  ASSERT_TRUE(f.start());
  f.loadPhantom(1000);
  ASSERT_TRUE(f.ws().glView);
  DrawOrder draws;
  vtkNew<vtkCallbackCommand> rendered;
  rendered->SetClientData(&draws.order);
  rendered->SetCallback([](vtkObject*, unsigned long, void* order, void*) {
    static_cast<std::vector<std::string>*>(order)->emplace_back("3-D frame");
  });
  f.ws().glView->renderWindow()->AddObserver(vtkCommand::EndEvent, rendered);
  qApp->installEventFilter(&draws);
  f.window->dialogs.resolution = [&f](ScanStudio& window) {
    // As after a load's redraw: a 3-D frame owed, and due by the time the dialog opens.
    f.ws().glView->requestRender();
    QThread::msleep(30);
    ModalDialogs::standard().resolution(window);
  };
  f.window->updateResolutionDlg();
  const auto drawn = [&] { return std::find(draws.order.begin(), draws.order.end(), "3-D frame") != draws.order.end(); };
  EXPECT_TRUE(QTest::qWaitFor(drawn)) << "the owed 3-D frame was not drawn";
  qApp->removeEventFilter(&draws);
  f.ws().glView->renderWindow()->RemoveObserver(rendered);
  // The dialog paints first; the owed frame is still drawn (above).
  ASSERT_FALSE(draws.order.empty());
  EXPECT_EQ(draws.order.front(), "dialog");
  f.host.close();
}

// The host window made smaller by the program itself, on an X server with no
// window manager (the server resizes it at once; a shrink brings no expose).
// What the server then shows of the 3-D view is the picture Reset gives at
// the new size: the surface fitted to the view's new shape, as a window
// started at that size shows it, not the old fit scaled into the new height.
// A camera the user moved is theirs: a resize leaves it where it is.
TEST(WorkspaceInHost, AShrunkHostShowsTheThreeDViewFittedToItsNewSize) {
  HostFixture f;
  ASSERT_TRUE(f.start());
  // What the pictures compared are drawn at must not depend on how busy the machine is.
  f.ws().scene3d->setClock(std::make_shared<ModelClock>());
  f.loadPhantom(1000);
  StrataEditor& ws = f.ws();
  varnel::VtkOpenGLWidget* view = ws.glView;
  ASSERT_TRUE(view);
  const auto atRest = [&] {
    return QTest::qWaitFor(
        [&] { return !ws.surfacesBeingMade() && !view->renderRequested() && ws.scene3d->drewFullDetail(); }, 20000);
  };
  // The 3-D view's pixels as the X server holds them (grabbing the widget would render anew).
  const auto onScreen = [&] {
    QGuiApplication::sync();
    const QRect area(view->mapTo(&f.host, QPoint(0, 0)), view->size());
    return f.host.screen()->grabWindow(f.host.winId(), area.x(), area.y(), area.width(), area.height()).toImage();
  };
  // The renderer at the view's size, its frame drawn.
  const auto drawnAtViewSize = [&] {
    const int* size = ws.vtkRender->GetSize();
    return QSize(size[0], size[1]) == view->size() * view->devicePixelRatio() && !view->renderRequested();
  };
  const auto shrink = [&] {
    const QSize before = view->size();
    f.host.resize(1100, 700);
    if (!QTest::qWaitFor([&] { return view->size() != before && drawnAtViewSize(); })) return false;
    return atRest();
  };
  ASSERT_TRUE(atRest());
  ASSERT_TRUE(shrink());
  const QImage shrunk = onScreen();
  ws.ui.pushButton_reset->click();
  ASSERT_TRUE(atRest());
  const QImage reset = onScreen();
  ASSERT_EQ(shrunk.size(), reset.size());
  int differ = 0;
  for (int y = 0; y < reset.height(); ++y)
    for (int x = 0; x < reset.width(); ++x) {
      const QColor a = shrunk.pixelColor(x, y), b = reset.pixelColor(x, y);
      differ += std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue()) > 24;
    }
  EXPECT_LT(differ, reset.width() * reset.height() / 100)
      << differ << " of " << reset.width() * reset.height() << " pixels differ from the view after Reset";

  // Turned by a drag, the camera stays where the user left it through a resize.
  f.host.resize(1500, 940);
  ASSERT_TRUE(atRest());
  QWindow* surface = view->surface();
  const QPoint centre(surface->width() / 2, surface->height() / 2);
  vtkCamera* camera = ws.vtkRender->GetActiveCamera();
  const auto pose = [camera] {
    std::vector<double> p(9);
    camera->GetPosition(p.data());
    camera->GetFocalPoint(p.data() + 3);
    camera->GetViewUp(p.data() + 6);
    return p;
  };
  const std::vector<double> fitted = pose();
  QTest::mousePress(surface, Qt::LeftButton, {}, centre);
  for (int step = 1; step <= 5; ++step) QTest::mouseMove(surface, centre + QPoint(10 * step, 5 * step));
  QTest::mouseRelease(surface, Qt::LeftButton, {}, centre + QPoint(50, 25));
  ASSERT_TRUE(atRest());
  const std::vector<double> turned = pose();
  ASSERT_NE(turned, fitted) << "the drag turned the camera";
  ASSERT_TRUE(shrink());
  EXPECT_EQ(pose(), turned);
  f.host.close();
}
#endif

// What a panel shows: its picture, and the font and place of each of its named widgets.
struct PanelLook {
  QImage picture;
  QStringList widgets;
};

PanelLook lookOf(QWidget* panel) {
  PanelLook look{panel->grab().toImage(), {}};
  for (const QWidget* w : panel->findChildren<QWidget*>()) {
    if (w->objectName().isEmpty() || w->objectName().startsWith(QLatin1String("qt_"))) continue;
    // A hidden widget is laid out when it is first shown: only its font counts.
    const QRect place = w->isVisible() ? w->geometry() : QRect();
    look.widgets << QStringLiteral("%1: %2 at %3,%4 %5x%6")
                        .arg(w->objectName(), w->font().toString())
                        .arg(place.x())
                        .arg(place.y())
                        .arg(place.width())
                        .arg(place.height());
  }
  look.widgets.sort();
  return look;
}

TEST(WorkspaceInHost, DarkAfterLightIsTheFirstDarkSidePanel) {
  HostFixture f;
  ASSERT_TRUE(f.start());
  QWidget* panel = f.window->ui.widget_side_panel;
  const PanelLook first = lookOf(panel);
  f.host.findChild<QAction*>("action_theme_light")->trigger();
  EXPECT_TRUE(QTest::qWaitFor([&] { return lookOf(panel).picture != first.picture; })) << "the switch shows";
  f.host.findChild<QAction*>("action_theme_dark")->trigger();
  EXPECT_TRUE(QTest::qWaitFor([&] { return lookOf(panel).picture == first.picture; }));
  const PanelLook again = lookOf(panel);
  EXPECT_EQ(again.widgets, first.widgets);
  EXPECT_EQ(again.picture, first.picture);
  f.host.close();
}

}  // namespace
}  // namespace scan_studio::testing
