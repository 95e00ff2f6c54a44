/*
 * Tests of VtkOpenGLWidget that render a red, unlit sphere on a blue background in a 160 x 160
 * widget and check the frames by counting pixel colours. Before each test the fixture builds the
 * VTK pipeline sphere, mapper, actor and renderer, adds the renderer to the widget's render window
 * and shows the window. TearDown destroys the window first and then requires that no VTK message
 * and no widget warning came up. The tests cover resize, reparenting, camera moves from wheel,
 * mouse and keys, and frames reaching the screen while another GL context is current. They also
 * check how requestRender folds requests into frames.
 */
#include "host/gui/VtkOpenGLWidget.h"
#include "tests/support/LogCapture.h"
#include "tests/support/VtkMessageCapture.h"

#include <QApplication>
#include <QImage>
#include <QMouseEvent>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QScreen>
#include <QTest>
#include <QWheelEvent>
#include <QWidget>
#include <QWindow>

#include <vtkActor.h>
#include <vtkCallbackCommand.h>
#include <vtkCamera.h>
#include <vtkObjectFactory.h>
#include <vtkOutputWindow.h>
#include <vtkPolyDataMapper.h>
#include <vtkProperty.h>
#include <vtkRenderer.h>
#include <vtkSmartPointer.h>
#include <vtkSphereSource.h>

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace {

// Per-colour counts of one image; the colour classes are exclusive, and a pixel that blends red
// and blue falls in none of them.
struct PixelCounts {
  int scene = 0;       // pure red: the unlit sphere
  int background = 0;  // pure blue
  int black = 0;
  // Counted apart from the colour classes: any pixel whose alpha is below 255.
  int translucent = 0;
};

// Allows 8 levels per channel, so a pixel a little off a pure colour still counts.
bool near(int value, int target) { return std::abs(value - target) <= 8; }

PixelCounts countPixels(const QImage& image) {
  PixelCounts counts;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      const QColor c = image.pixelColor(x, y);
      counts.translucent += c.alpha() < 255 ? 1 : 0;
      if (near(c.red(), 255) && near(c.green(), 0) && near(c.blue(), 0)) {
        ++counts.scene;
      } else if (near(c.red(), 0) && near(c.green(), 0) && near(c.blue(), 255)) {
        ++counts.background;
      } else if (near(c.red(), 0) && near(c.green(), 0) && near(c.blue(), 0)) {
        ++counts.black;
      }
    }
  }
  return counts;
}

class VtkOpenGLWidgetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    window_ = std::make_unique<QWidget>();
    window_->resize(kSize, kSize);
    // The window is the widget's Qt parent and owns it; window_.reset() in TearDown destroys both.
    widget_ = new varnel::VtkOpenGLWidget(window_.get());
    widget_->setGeometry(0, 0, kSize, kSize);

    renderer_->SetBackground(0.0, 0.0, 1.0);
    mapper_->SetInputConnection(sphere_->GetOutputPort());
    actor_->SetMapper(mapper_);
    actor_->GetProperty()->SetColor(1.0, 0.0, 0.0);
    // Without lighting the sphere stays pure red, the colour counted as scene.
    actor_->GetProperty()->LightingOff();
    renderer_->AddActor(actor_);
    widget_->renderWindow()->AddRenderer(renderer_);
    // Reset after the actor is added, so the camera frames the sphere in the middle of the view.
    renderer_->ResetCamera();

    window_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
  }

  void TearDown() override {
    // Destroying the window here, before the checks, means anything the widget logs or VTK reports
    // while it goes down is still caught.
    window_.reset();
    EXPECT_TRUE(vtkMessages_.messages().empty()) << vtkMessages_.first();
    EXPECT_EQ(log_.count("varnel.gui.VtkOpenGLWidget", QtWarningMsg), 0);
  }

  // The scene drawn and the background visible where the sphere is not: a
  // black frame or a frame without the scene fails.
  void expectScene(const QImage& image, QSize logicalSize) {
    // The frame is in device pixels: 160 logical pixels at a ratio of 2 give 320.
    ASSERT_EQ(image.size(), (QSizeF(logicalSize) * widget_->devicePixelRatioF()).toSize());
    const PixelCounts counts = countPixels(image);
    // More than 1/20 of the pixels must be scene and more than 1/4 background.
    EXPECT_GT(counts.scene, image.width() * image.height() / 20);
    EXPECT_GT(counts.background, image.width() * image.height() / 4);
    EXPECT_EQ(counts.black, 0);
    EXPECT_EQ(counts.translucent, 0);
    // The middle 4 x 4 block must be all sphere (16 pixels) and the top-left 4 x 4 block all
    // background.
    EXPECT_EQ(countPixels(image.copy(image.width() / 2 - 2, image.height() / 2 - 2, 4, 4)).scene, 16);
    EXPECT_EQ(countPixels(image.copy(0, 0, 4, 4)).background, 16);
  }

  // What the X server shows, after Qt composited the widget into its window.
  QImage screenImage() const {
    // Grabs the window from the screen, so it shows what Qt composited, not the widget's own
    // framebuffer.
    return window_->screen()->grabWindow(window_->winId(), 0, 0, kSize, kSize).toImage();
  }

  void sendMouse(QEvent::Type type, QPoint pos, Qt::MouseButton button, Qt::MouseButtons buttons) {
    // Sent directly and handled synchronously, so the camera has moved by the time sendMouse
    // returns.
    QMouseEvent event(type, pos, widget_->mapToGlobal(pos), button, buttons, Qt::NoModifier);
    QApplication::sendEvent(widget_, &event);
  }

  static constexpr int kSize = 160;
  testsupport::LogCapture log_;
  testsupport::VtkMessageCapture vtkMessages_;
  std::unique_ptr<QWidget> window_;
  varnel::VtkOpenGLWidget* widget_ = nullptr;
  // These VTK objects live as long as the fixture, beyond the window that TearDown destroys.
  vtkNew<vtkRenderer> renderer_;
  vtkNew<vtkSphereSource> sphere_;
  vtkNew<vtkPolyDataMapper> mapper_;
  vtkNew<vtkActor> actor_;
};

TEST_F(VtkOpenGLWidgetTest, DrawsSceneOverBackground) {
  expectScene(widget_->grabFramebuffer(), QSize(kSize, kSize));
}

// No GL context ever existed: nothing to finalize, and rendering requests before
// the first show are ignored rather than issued without a context.
TEST_F(VtkOpenGLWidgetTest, NeverShownWidgetRendersNothingAndDiesCleanly) {
  QWidget hidden;
  auto* unshown = new varnel::VtkOpenGLWidget(&hidden);
  vtkNew<vtkRenderer> renderer;
  unshown->renderWindow()->AddRenderer(renderer);
  // Render is asked for before the widget was ever shown; the check below confirms that no GL
  // context was created for it.
  unshown->renderWindow()->Render();
  EXPECT_EQ(unshown->context(), nullptr);
}

TEST_F(VtkOpenGLWidgetTest, FollowsResize) {
  expectScene(widget_->grabFramebuffer(), QSize(kSize, kSize));
  window_->resize(kSize + 80, kSize);
  // The window and the widget are both resized; processEvents lets the resize take effect before
  // the grab.
  widget_->resize(kSize + 80, kSize);
  QCoreApplication::processEvents();
  expectScene(widget_->grabFramebuffer(), QSize(kSize + 80, kSize));
  const int ratio = static_cast<int>(widget_->devicePixelRatioF());
  // The render window size is in device pixels: 240 x 160 times the ratio.
  const int* size = widget_->renderWindow()->GetSize();
  EXPECT_EQ(size[0], (kSize + 80) * ratio);
  EXPECT_EQ(size[1], kSize * ratio);
}

TEST_F(VtkOpenGLWidgetTest, SurvivesReparentingToAnotherWindow) {
  expectScene(widget_->grabFramebuffer(), QSize(kSize, kSize));
  QWidget other;
  other.resize(kSize, kSize);
  // Moved into a second top-level window, which must show the scene just as well.
  widget_->setParent(&other);
  widget_->show();
  other.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&other));
  expectScene(widget_->grabFramebuffer(), QSize(kSize, kSize));
  // Back home before `other` dies, so the widget outlives this scope.
  widget_->setParent(window_.get());
  widget_->show();
  expectScene(widget_->grabFramebuffer(), QSize(kSize, kSize));
}

TEST_F(VtkOpenGLWidgetTest, WheelZoomsCamera) {
  const int redBefore = countPixels(widget_->grabFramebuffer()).scene;
  vtkCamera* camera = renderer_->GetActiveCamera();
  // The camera's distance to its focal point measures the zoom.
  const double before = camera->GetDistance();
  const QPointF centre(kSize / 2.0, kSize / 2.0);

  QWheelEvent forward(centre, widget_->mapToGlobal(centre), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
  QApplication::sendEvent(widget_, &forward);
  const double zoomedIn = camera->GetDistance();
  EXPECT_LT(zoomedIn, before);
  // Zooming in makes the sphere cover more pixels.
  EXPECT_GT(countPixels(widget_->grabFramebuffer()).scene, redBefore);

  // Half notches add up to one step back.
  for (int i = 0; i < 2; ++i) {
    QWheelEvent half(centre, widget_->mapToGlobal(centre), QPoint(), QPoint(0, -60), Qt::NoButton, Qt::NoModifier,
                     Qt::NoScrollPhase, false);
    QApplication::sendEvent(widget_, &half);
    // The first half notch must leave the distance alone; only the second, completing one notch,
    // moves the camera back.
    EXPECT_EQ(camera->GetDistance() > zoomedIn, i == 1);
  }
}

TEST_F(VtkOpenGLWidgetTest, LeftDragRotatesCamera) {
  vtkCamera* camera = renderer_->GetActiveCamera();
  double before[3];
  camera->GetPosition(before);
  const QPoint centre(kSize / 2, kSize / 2);
  sendMouse(QEvent::MouseButtonPress, centre, Qt::LeftButton, Qt::LeftButton);
  sendMouse(QEvent::MouseMove, centre + QPoint(40, 0), Qt::NoButton, Qt::LeftButton);
  sendMouse(QEvent::MouseButtonRelease, centre + QPoint(40, 0), Qt::LeftButton, Qt::NoButton);
  double after[3];
  camera->GetPosition(after);
  // A horizontal drag turns the camera around the vertical axis, which shows as a change in x and
  // z of its position.
  EXPECT_GT(std::abs(after[0] - before[0]) + std::abs(after[2] - before[2]), 0.1);
  expectScene(widget_->grabFramebuffer(), QSize(kSize, kSize));
}

// Keys reach the interactor style, but not those that would switch every
// actor to wireframe, quit or turn on stereo.
TEST_F(VtkOpenGLWidgetTest, KeysReachStyleExceptBlockedBindings) {
  vtkCamera* camera = renderer_->GetActiveCamera();
  const double home = camera->GetDistance();
  // Dolly(2.0) moves the camera closer, so R has something to reset.
  camera->Dolly(2.0);
  ASSERT_LT(camera->GetDistance(), home - 0.1);
  QTest::keyClick(widget_, Qt::Key_R);
  // R puts the camera back to its home distance, so key presses reach the style.
  EXPECT_NEAR(camera->GetDistance(), home, 1e-6);

  for (const Qt::Key key : {Qt::Key_W, Qt::Key_3, Qt::Key_E, Qt::Key_Q}) {
    QTest::keyClick(widget_, key);
  }
  // After the blocked keys the actor is still drawn as a surface, stereo is off and the scene
  // still draws.
  EXPECT_EQ(actor_->GetProperty()->GetRepresentation(), VTK_SURFACE);
  EXPECT_FALSE(widget_->renderWindow()->GetStereoRender());
  expectScene(widget_->grabFramebuffer(), QSize(kSize, kSize));
}


// Interaction renders outside paintGL, usually while another context (Qt's
// compositor) is current; the frame must still reach the screen, not black.
TEST_F(VtkOpenGLWidgetTest, ScreenFollowsInteractionWhileAnotherContextIsCurrent) {
  int redBefore = 0;
  // Waits until the screen shows the scene before recording how many red pixels it has.
  ASSERT_TRUE(QTest::qWaitFor([&] {
    const PixelCounts counts = countPixels(screenImage());
    redBefore = counts.scene;
    return counts.scene > 0 && counts.background > 0 && counts.black == 0;
  }));

  // A second context, current on an offscreen surface, is current while the wheel event is
  // handled.
  QOffscreenSurface surface;
  surface.create();
  QOpenGLContext other;
  ASSERT_TRUE(other.create());
  ASSERT_TRUE(other.makeCurrent(&surface));

  const QPointF centre(kSize / 2.0, kSize / 2.0);
  QWheelEvent forward(centre, widget_->mapToGlobal(centre), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
  QApplication::sendEvent(widget_, &forward);
  // Released right after the event, so only the render caused by the wheel ran with it current.
  other.doneCurrent();

  PixelCounts after;
  EXPECT_TRUE(QTest::qWaitFor([&] {
    after = countPixels(screenImage());
    // More red on screen than before means the zoomed frame reached the screen.
    return after.scene > redBefore;
  }));
  EXPECT_GT(after.background, 0);
  EXPECT_EQ(after.black, 0);
}


// The scene lives in a native window of its own: the window around it keeps
// painting on the raster path instead of being composited through OpenGL.
TEST_F(VtkOpenGLWidgetTest, TheWindowAroundTheSceneStaysOffOpenGL) {
  ASSERT_NE(window_->windowHandle(), nullptr);
  EXPECT_EQ(window_->windowHandle()->surfaceType(), QSurface::RasterSurface);
  expectScene(screenImage(), QSize(kSize, kSize));
}

// Requests fold into one render at the next frame; none is made inside the call.
TEST_F(VtkOpenGLWidgetTest, RequestedRendersFoldIntoOneAtTheNextFrame) {
  // Waits for the render pending since the show to finish, so the count starts from none.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !widget_->renderRequested(); }));
  int renders = 0;
  vtkNew<vtkCallbackCommand> counter;
  counter->SetClientData(&renders);
  // The render window's EndEvent fires once per render, which this counts.
  counter->SetCallback([](vtkObject*, unsigned long, void* data, void*) { ++*static_cast<int*>(data); });
  widget_->renderWindow()->AddObserver(vtkCommand::EndEvent, counter);

  actor_->GetProperty()->SetColor(0.0, 1.0, 0.0);
  // Five requests with no render yet: none of them renders inside the call.
  for (int i = 0; i < 5; ++i) widget_->requestRender();
  EXPECT_EQ(renders, 0);
  EXPECT_TRUE(widget_->renderRequested());
  ASSERT_TRUE(QTest::qWaitFor([&] { return renders > 0; }));
  // 50 ms more lets any extra render show up before the count is checked.
  QTest::qWait(50);
  EXPECT_EQ(renders, 1);
  EXPECT_FALSE(widget_->renderRequested());
  // The green sphere reached the screen.
  EXPECT_TRUE(QTest::qWaitFor([&] {
    const QImage screen = screenImage();
    const QColor centre = screen.pixelColor(screen.width() / 2, screen.height() / 2);
    return centre.green() > 200 && centre.red() < 50;
  }));
}

// A request made while a frame renders (a scene that wants a finer frame)
// is one for the next frame, not lost in the render that runs.
TEST_F(VtkOpenGLWidgetTest, ARequestMadeDuringARenderIsDrawnAtTheNextFrame) {
  ASSERT_TRUE(QTest::qWaitFor([&] { return !widget_->renderRequested(); }));
  struct Count {
    varnel::VtkOpenGLWidget* widget;
    int renders = 0;
  } count{widget_};
  vtkNew<vtkCallbackCommand> again;
  again->SetClientData(&count);
  again->SetCallback([](vtkObject*, unsigned long, void* data, void*) {
    auto* c = static_cast<Count*>(data);
    // Only the first render asks for another, so exactly two renders are expected.
    if (++c->renders == 1) c->widget->requestRender();
  });
  renderer_->AddObserver(vtkCommand::EndEvent, again);

  widget_->requestRender();
  ASSERT_TRUE(QTest::qWaitFor([&] { return count.renders >= 2; }));
  QTest::qWait(50);
  EXPECT_EQ(count.renders, 2);
  EXPECT_FALSE(widget_->renderRequested());
  // Removed before count goes out of scope, since renderer_ outlives this test body.
  renderer_->RemoveObserver(again);
}

}  // namespace
