#include "host/gui/VtkOpenGLWidget.h"

#include <QEnterEvent>
#include <QKeyEvent>
#include <QLoggingCategory>
#include <QMouseEvent>
#include <QOpenGLContext>
#include <QOpenGLExtraFunctions>
#include <QWheelEvent>

#include <vtkCommand.h>
#include <vtkInteractorStyleTrackballCamera.h>
#include <vtkOpenGLFramebufferObject.h>
#include <vtkOpenGLState.h>

#include <cmath>
#include <exception>
#include <string_view>

namespace varnel {

namespace {

Q_LOGGING_CATEGORY(lcVtkWidget, "varnel.gui.VtkOpenGLWidget")

// One wheel notch in QWheelEvent::angleDelta units.
constexpr int kWheelNotch = 120;

// Characters the default interactor style binds to actions a hosted view must
// not take: quit (e, q), stereo (3), wireframe/surface on every actor (w, s),
// pick outline (p) and fly-to (f).
constexpr std::string_view kBlockedChars = "eEqQ3wWsSpPfF";

// Event handlers run inside Qt's event loop: an exception from VTK or from a
// scene observer is logged here and goes no further.
template <typename F>
void guarded(const char* what, F&& action) {
  try {
    action();
  } catch (const std::exception& e) {
    qCWarning(lcVtkWidget).noquote() << what << "failed:" << e.what();
  } catch (...) {
    qCWarning(lcVtkWidget).noquote() << what << "failed";
  }
}

// X11-style key names, which VTK's styles and widgets compare against.
const char* keySym(int key) {
  switch (key) {
    case Qt::Key_Left: return "Left";
    case Qt::Key_Right: return "Right";
    case Qt::Key_Up: return "Up";
    case Qt::Key_Down: return "Down";
    case Qt::Key_PageUp: return "Prior";
    case Qt::Key_PageDown: return "Next";
    case Qt::Key_Home: return "Home";
    case Qt::Key_End: return "End";
    case Qt::Key_Return: return "Return";
    case Qt::Key_Enter: return "KP_Enter";
    case Qt::Key_Escape: return "Escape";
    case Qt::Key_Tab: return "Tab";
    case Qt::Key_Backspace: return "BackSpace";
    case Qt::Key_Delete: return "Delete";
    case Qt::Key_Space: return "space";
    case Qt::Key_Shift: return "Shift_L";
    case Qt::Key_Control: return "Control_L";
    case Qt::Key_Alt: return "Alt_L";
    default: return nullptr;
  }
}

}  // namespace

VtkOpenGLWidget::VtkOpenGLWidget(QWidget* parent) : QOpenGLWidget(parent) {
  // No GL context exists until initializeGL; VTK must not render before.
  renderWindow_->SetReadyForRendering(false);
  renderWindow_->SetFrameBlitModeToNoBlit();
  renderWindow_->AddObserver(vtkCommand::WindowMakeCurrentEvent, this, &VtkOpenGLWidget::onMakeCurrent);
  renderWindow_->AddObserver(vtkCommand::WindowIsCurrentEvent, this, &VtkOpenGLWidget::onIsCurrent);
  renderWindow_->AddObserver(vtkCommand::WindowFrameEvent, this, &VtkOpenGLWidget::onFrame);

  vtkNew<vtkInteractorStyleTrackballCamera> style;
  interactor_->SetInteractorStyle(style);
  interactor_->SetRenderWindow(renderWindow_);
  interactor_->Initialize();

  setMouseTracking(true);
  setFocusPolicy(Qt::StrongFocus);
  setUpdateBehavior(QOpenGLWidget::NoPartialUpdate);
}

VtkOpenGLWidget::~VtkOpenGLWidget() {
  // Left connected, the handler would run inside ~QOpenGLWidget on a half-destroyed object.
  disconnect(contextConnection_);
  if (context()) {
    makeCurrent();
    renderWindow_->Finalize();
    doneCurrent();
  }
  renderWindow_->SetReadyForRendering(false);
  renderWindow_->RemoveAllObservers();
}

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

void VtkOpenGLWidget::initializeGL() {
  // Reparenting re-creates the context: the old one's connection is spent.
  disconnect(contextConnection_);
  contextConnection_ = connect(context(), &QOpenGLContext::aboutToBeDestroyed, this,
                               &VtkOpenGLWidget::releaseGraphics, Qt::DirectConnection);
  glSurface_ = context()->surface();

  vtkOpenGLState* state = renderWindow_->GetState();
  state->Reset();
  // Qt leaves GL_LESS; VTK's passes expect GL_LEQUAL.
  state->vtkglDepthFunc(GL_LEQUAL);
  renderWindow_->SetReadyForRendering(true);
  renderWindow_->SetOwnContext(0);
  renderWindow_->OpenGLInitContext();
  renderPending_ = true;
}

void VtkOpenGLWidget::resizeGL(int w, int h) {
  const double ratio = devicePixelRatioF();
  interactor_->UpdateSize(static_cast<int>(std::lround(w * ratio)), static_cast<int>(std::lround(h * ratio)));
  renderWindow_->SetDPI(static_cast<int>(std::lround(72.0 * ratio)));
  renderPending_ = true;
}

void VtkOpenGLWidget::paintGL() {
  inPaint_ = true;
  vtkOpenGLState* state = renderWindow_->GetState();
  // Qt changed GL state behind VTK's cache since the last frame (and after
  // reparenting the framebuffer names are new): re-read it.
  state->Reset();
  state->Push();
  state->vtkglDepthFunc(GL_LEQUAL);
  if (renderPending_) {
    guarded("Rendering", [this] { renderWindow_->Render(); });
  }

  makeCurrent();
  QOpenGLExtraFunctions* gl = context()->extraFunctions();
  gl->glBindFramebuffer(GL_DRAW_FRAMEBUFFER, defaultFramebufferObject());
  const GLenum drawBuffer = GL_COLOR_ATTACHMENT0;
  gl->glDrawBuffers(1, &drawBuffer);
  // The raw calls above bypassed VTK's state cache.
  state->ResetFramebufferBindings();
  state->vtkglDisable(GL_SCISSOR_TEST);

  if (vtkOpenGLFramebufferObject* source = renderWindow_->GetRenderFramebuffer()) {
    int sourceWidth = 0;
    int sourceHeight = 0;
    source->GetLastSize(sourceWidth, sourceHeight);
    const double ratio = devicePixelRatioF();
    renderWindow_->BlitDisplayFramebuffer(0, 0, 0, sourceWidth, sourceHeight, 0, 0,
                                          static_cast<int>(std::lround(width() * ratio)),
                                          static_cast<int>(std::lround(height() * ratio)), GL_COLOR_BUFFER_BIT,
                                          GL_NEAREST);
  }

  // Qt composites with the alpha channel; VTK may leave it below 1.
  state->vtkglColorMask(GL_FALSE, GL_FALSE, GL_FALSE, GL_TRUE);
  state->vtkglClearColor(0.0F, 0.0F, 0.0F, 1.0F);
  state->vtkglClear(GL_COLOR_BUFFER_BIT);
  state->Pop();
  inPaint_ = false;
}

void VtkOpenGLWidget::onMakeCurrent(vtkObject*, unsigned long, void*) {
  // Never QOpenGLWidget::makeCurrent() here: it also binds Qt's framebuffer
  // behind VTK's state cache, VTK then attaches its textures to it and
  // renders black.
  QOpenGLContext* ctx = context();
  if (ctx && glSurface_ && QOpenGLContext::currentContext() != ctx) {
    ctx->makeCurrent(glSurface_);
  }
}

void VtkOpenGLWidget::onIsCurrent(vtkObject*, unsigned long, void* callData) {
  *static_cast<bool*>(callData) = context() && QOpenGLContext::currentContext() == context();
}

void VtkOpenGLWidget::onFrame(vtkObject*, unsigned long, void*) {
  // Picking renders into the back buffer without swapping: nothing to show.
  if (renderWindow_->GetDoubleBuffer() && !renderWindow_->GetSwapBuffers()) {
    return;
  }
  renderPending_ = false;
  if (!inPaint_) {
    update();
  }
}

void VtkOpenGLWidget::releaseGraphics() {
  makeCurrent();
  renderWindow_->Finalize();
  renderWindow_->SetReadyForRendering(false);
  doneCurrent();
  glSurface_ = nullptr;
}

void VtkOpenGLWidget::setPointerInformation(const QPointF& position, Qt::KeyboardModifiers modifiers,
                                            int repeat) {
  const double ratio = devicePixelRatioF();
  interactor_->SetEventInformationFlipY(static_cast<int>(std::lround(position.x() * ratio)),
                                        static_cast<int>(std::lround(position.y() * ratio)),
                                        modifiers.testFlag(Qt::ControlModifier) ? 1 : 0,
                                        modifiers.testFlag(Qt::ShiftModifier) ? 1 : 0, 0, repeat);
  interactor_->SetAltKey(modifiers.testFlag(Qt::AltModifier) ? 1 : 0);
}

void VtkOpenGLWidget::forwardMouse(QMouseEvent* event, bool press, int repeat) {
  guarded("Mouse button", [&] {
    setPointerInformation(event->position(), event->modifiers(), repeat);
    switch (event->button()) {
      case Qt::LeftButton:
        press ? interactor_->LeftButtonPressEvent() : interactor_->LeftButtonReleaseEvent();
        break;
      case Qt::MiddleButton:
        press ? interactor_->MiddleButtonPressEvent() : interactor_->MiddleButtonReleaseEvent();
        break;
      case Qt::RightButton:
        press ? interactor_->RightButtonPressEvent() : interactor_->RightButtonReleaseEvent();
        break;
      default:
        break;
    }
  });
  event->accept();
}

void VtkOpenGLWidget::mousePressEvent(QMouseEvent* event) { forwardMouse(event, true, 0); }

void VtkOpenGLWidget::mouseDoubleClickEvent(QMouseEvent* event) { forwardMouse(event, true, 1); }

void VtkOpenGLWidget::mouseReleaseEvent(QMouseEvent* event) { forwardMouse(event, false, 0); }

void VtkOpenGLWidget::mouseMoveEvent(QMouseEvent* event) {
  guarded("Mouse move", [&] {
    setPointerInformation(event->position(), event->modifiers(), 0);
    interactor_->MouseMoveEvent();
  });
  event->accept();
}

void VtkOpenGLWidget::wheelEvent(QWheelEvent* event) {
  guarded("Mouse wheel", [&] {
    setPointerInformation(event->position(), event->modifiers(), 0);
    wheelRemainder_ += event->angleDelta().y();
    for (; wheelRemainder_ >= kWheelNotch; wheelRemainder_ -= kWheelNotch) {
      interactor_->MouseWheelForwardEvent();
    }
    for (; wheelRemainder_ <= -kWheelNotch; wheelRemainder_ += kWheelNotch) {
      interactor_->MouseWheelBackwardEvent();
    }
  });
  event->accept();
}

void VtkOpenGLWidget::enterEvent(QEnterEvent* event) {
  guarded("Pointer enter", [&] {
    setPointerInformation(event->position(), event->modifiers(), 0);
    interactor_->EnterEvent();
  });
  QOpenGLWidget::enterEvent(event);
}

void VtkOpenGLWidget::leaveEvent(QEvent* event) {
  guarded("Pointer leave", [&] { interactor_->LeaveEvent(); });
  QOpenGLWidget::leaveEvent(event);
}

void VtkOpenGLWidget::forwardKey(QKeyEvent* event, bool press) {
  guarded("Key", [&] {
    const QString text = event->text();
    const char code = text.size() == 1 && text.at(0).unicode() < 0x80 ? static_cast<char>(text.at(0).unicode()) : 0;
    const QByteArray printable(1, code);
    const char* sym = keySym(event->key());
    if (!sym && code > ' ') {
      sym = printable.constData();
    }
    const Qt::KeyboardModifiers modifiers = event->modifiers();
    interactor_->SetKeyEventInformation(modifiers.testFlag(Qt::ControlModifier) ? 1 : 0,
                                        modifiers.testFlag(Qt::ShiftModifier) ? 1 : 0, code,
                                        event->isAutoRepeat() ? 1 : 0, sym);
    interactor_->SetAltKey(modifiers.testFlag(Qt::AltModifier) ? 1 : 0);
    if (!press) {
      interactor_->KeyReleaseEvent();
      return;
    }
    interactor_->KeyPressEvent();
    if (code != 0 && kBlockedChars.find(code) == std::string_view::npos) {
      interactor_->CharEvent();
    }
  });
  event->accept();
}

void VtkOpenGLWidget::keyPressEvent(QKeyEvent* event) { forwardKey(event, true); }

void VtkOpenGLWidget::keyReleaseEvent(QKeyEvent* event) { forwardKey(event, false); }

}  // namespace varnel
