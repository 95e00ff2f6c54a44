/*
 * Puts a VtkRenderSurface native OpenGL window into a window container laid out edge to edge, with
 * focus proxied to the container. Render, grab and context calls are passed straight to the
 * surface. Input reaching this widget itself goes to the surface's forward methods.
 * platformShowsOpenGL decides from the platform name and a probe context.
 */
#include "host/gui/VtkOpenGLWidget.h"

#include <QEnterEvent>
#include <QKeyEvent>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QOpenGLContext>
#include <QVBoxLayout>
#include <QWheelEvent>

#include "host/gui/VtkRenderSurface.h"

namespace varnel {

VtkOpenGLWidget::VtkOpenGLWidget(QWidget* parent) : QWidget(parent), surface_(new VtkRenderSurface) {
  // A window's format has to be set before its platform window is created, which the container
  // does on first show.
  surface_->setFormat(defaultFormat());
  QWidget* container = QWidget::createWindowContainer(surface_, this);
  container->setObjectName(QStringLiteral("vtkRenderSurface"));
  container->setFocusPolicy(Qt::StrongFocus);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(container);
  setFocusPolicy(Qt::StrongFocus);
  // Focus given to this widget moves to the container, so key events reach the native window.
  setFocusProxy(container);
  // Tracking brings moves without a pressed button here too, so VTK sees hover motion.
  setMouseTracking(true);
}

VtkOpenGLWidget::~VtkOpenGLWidget() = default;

QSurfaceFormat VtkOpenGLWidget::defaultFormat() {
  QSurfaceFormat format;
  format.setRenderableType(QSurfaceFormat::OpenGL);
  format.setVersion(3, 2);
  format.setProfile(QSurfaceFormat::CoreProfile);
  format.setSwapBehavior(QSurfaceFormat::DoubleBuffer);
  format.setRedBufferSize(8);
  format.setGreenBufferSize(8);
  format.setBlueBufferSize(8);
  format.setAlphaBufferSize(8);
  format.setDepthBufferSize(24);
  format.setStencilBufferSize(0);
  format.setSamples(0);
  return format;
}

bool VtkOpenGLWidget::platformShowsOpenGL() {
  // The window-system platforms; offscreen, minimal, vnc and linuxfb show no OpenGL window.
  const QString platform = QGuiApplication::platformName();
  const bool shows = platform == QLatin1String("xcb") || platform.startsWith(QLatin1String("wayland")) ||
                     platform == QLatin1String("windows") || platform == QLatin1String("cocoa") ||
                     platform == QLatin1String("eglfs");
  if (!shows) return false;
  // A platform that passes the name test still answers false when a throwaway context cannot be
  // created.
  QOpenGLContext probe;
  return probe.create();
}

vtkGenericOpenGLRenderWindow* VtkOpenGLWidget::renderWindow() const { return surface_->renderWindow(); }

vtkGenericRenderWindowInteractor* VtkOpenGLWidget::interactor() const { return surface_->interactor(); }

void VtkOpenGLWidget::requestRender() { surface_->requestRender(); }

bool VtkOpenGLWidget::renderRequested() const { return surface_->renderRequested(); }

void VtkOpenGLWidget::dropRenderRequest() { surface_->dropRenderRequest(); }

QImage VtkOpenGLWidget::grabFramebuffer() { return surface_->grabFramebuffer(); }

QOpenGLContext* VtkOpenGLWidget::context() const { return surface_->context(); }

void VtkOpenGLWidget::makeCurrent() { surface_->makeCurrent(); }

void VtkOpenGLWidget::doneCurrent() { surface_->doneCurrent(); }

bool VtkOpenGLWidget::event(QEvent* event) {
  switch (event->type()) {
    case QEvent::MouseButtonPress:
      // The last argument is the repeat count passed to VTK's event information; 1 marks a double
      // click.
      surface_->forwardMouse(static_cast<QMouseEvent*>(event), true, 0);
      // Returning true skips QWidget's own handlers, and the forward method has accepted the
      // event, so it does not go on to the parent.
      return true;
    case QEvent::MouseButtonDblClick:
      surface_->forwardMouse(static_cast<QMouseEvent*>(event), true, 1);
      return true;
    case QEvent::MouseButtonRelease:
      surface_->forwardMouse(static_cast<QMouseEvent*>(event), false, 0);
      return true;
    case QEvent::MouseMove:
      surface_->forwardMouseMove(static_cast<QMouseEvent*>(event));
      return true;
    case QEvent::Wheel:
      surface_->forwardWheel(static_cast<QWheelEvent*>(event));
      return true;
    case QEvent::KeyPress:
      surface_->forwardKey(static_cast<QKeyEvent*>(event), true);
      return true;
    case QEvent::KeyRelease:
      surface_->forwardKey(static_cast<QKeyEvent*>(event), false);
      return true;
    case QEvent::Enter:
      surface_->forwardEnter(static_cast<QEnterEvent*>(event)->position());
      // Enter and leave only inform VTK, then fall through to QWidget's normal handling.
      break;
    case QEvent::Leave:
      surface_->forwardLeave();
      break;
    default:
      break;
  }
  return QWidget::event(event);
}

}  // namespace varnel
