#include "host/gui/VtkRenderSurface.h"

#include <QEnterEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLoggingCategory>
#include <QMouseEvent>
#include <QOpenGLContext>
#include <QOpenGLExtraFunctions>
#include <QOpenGLFunctions>
#include <QWheelEvent>

#include <vtkCommand.h>
#include <vtkInteractorStyleTrackballCamera.h>
#include <vtkOpenGLFramebufferObject.h>
#include <vtkOpenGLState.h>

#include <cmath>
#include <string_view>
#include <utility>

#include "host/core/Guarded.h"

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
  varnel::guarded(lcVtkWidget(), what, std::forward<F>(action));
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

int devicePixels(double logical, double ratio) { return static_cast<int>(std::lround(logical * ratio)); }

// Whether the context's OpenGL runs on the CPU (Mesa's llvmpipe, softpipe,
// swrast; SwiftShader; Windows' GDI renderer).
bool softwareRenderer(QOpenGLContext* context) {
  const auto* name = reinterpret_cast<const char*>(context->functions()->glGetString(GL_RENDERER));
  if (!name) return false;
  const QByteArray renderer = QByteArray(name).toLower();
  for (const char* software : {"llvmpipe", "softpipe", "swrast", "swiftshader", "gdi generic", "software"})
    if (renderer.contains(software)) return true;
  return false;
}

}  // namespace

VtkRenderSurface::VtkRenderSurface() : QOpenGLWindow(QOpenGLWindow::NoPartialUpdate) {
  // No GL context exists until initializeGL; VTK must not render before.
  renderWindow_->SetReadyForRendering(false);
  renderWindow_->SetFrameBlitModeToNoBlit();
  renderWindow_->AddObserver(vtkCommand::WindowMakeCurrentEvent, this, &VtkRenderSurface::onMakeCurrent);
  renderWindow_->AddObserver(vtkCommand::WindowIsCurrentEvent, this, &VtkRenderSurface::onIsCurrent);
  renderWindow_->AddObserver(vtkCommand::WindowFrameEvent, this, &VtkRenderSurface::onFrame);

  vtkNew<vtkInteractorStyleTrackballCamera> style;
  interactor_->SetInteractorStyle(style);
  interactor_->SetRenderWindow(renderWindow_);
  // A drag or a wheel burst asks for a render per event; one per frame is drawn.
  interactor_->EnableRenderOff();
  interactor_->AddObserver(vtkCommand::RenderEvent, this, &VtkRenderSurface::onInteractorRender);
  interactor_->Initialize();
}

VtkRenderSurface::~VtkRenderSurface() {
  // Left connected, the handler would run inside ~QOpenGLWindow on a half-destroyed object.
  disconnect(contextConnection_);
  if (context()) {
    makeCurrent();
    renderWindow_->Finalize();
    doneCurrent();
  }
  renderWindow_->SetReadyForRendering(false);
  renderWindow_->RemoveAllObservers();
  interactor_->RemoveAllObservers();
}

void VtkRenderSurface::requestRender() {
  renderPending_ = true;
  update();
}

void VtkRenderSurface::initializeGL() {
  // A re-created platform window comes with a new context: the old one's connection is spent.
  disconnect(contextConnection_);
  contextConnection_ = connect(context(), &QOpenGLContext::aboutToBeDestroyed, this,
                               &VtkRenderSurface::releaseGraphics, Qt::DirectConnection);

  // On the CPU every sample costs: multisampling would make each frame
  // about three times as long, for smoother silhouette edges only.
  if (softwareRenderer(context())) renderWindow_->SetMultiSamples(0);

  vtkOpenGLState* state = renderWindow_->GetState();
  state->Reset();
  // Qt leaves GL_LESS; VTK's passes expect GL_LEQUAL.
  state->vtkglDepthFunc(GL_LEQUAL);
  renderWindow_->SetReadyForRendering(true);
  renderWindow_->SetOwnContext(0);
  renderWindow_->OpenGLInitContext();
  renderPending_ = true;
}

void VtkRenderSurface::resizeGL(int w, int h) {
  const double ratio = devicePixelRatio();
  interactor_->UpdateSize(devicePixels(w, ratio), devicePixels(h, ratio));
  renderWindow_->SetDPI(devicePixels(72.0, ratio));
  // A frame of the new size is owed. Growing uncovers pixels, and the window
  // system asks for them; a shrink resized by the program itself brings no
  // expose on X, and the old frame would stay, clipped.
  requestRender();
}

void VtkRenderSurface::paintGL() { drawFrame(defaultFramebufferObject()); }

void VtkRenderSurface::drawFrame(GLuint target) {
  // Released (the workspace closed) or not yet initialised: nothing to copy.
  if (!renderWindow_->GetReadyForRendering()) return;
  inPaint_ = true;
  vtkOpenGLState* state = renderWindow_->GetState();
  // Qt changed GL state behind VTK's cache since the last frame (and a new
  // context has new framebuffer names): re-read it.
  state->Reset();
  state->Push();
  state->vtkglDepthFunc(GL_LEQUAL);
  if (renderPending_) {
    // Cleared first: a request made while this render runs (a scene that
    // wants a finer frame next) is one for the next frame.
    renderPending_ = false;
    guarded("Rendering", [this] { renderWindow_->Render(); });
  }
  // A render may leave another context current (one of VTK's, or Qt's).
  if (QOpenGLContext::currentContext() != context()) makeCurrent();

  QOpenGLExtraFunctions* gl = context()->extraFunctions();
  gl->glBindFramebuffer(GL_DRAW_FRAMEBUFFER, target);
  const GLenum drawBuffer = target == 0 ? GL_BACK_LEFT : GL_COLOR_ATTACHMENT0;
  gl->glDrawBuffers(1, &drawBuffer);
  // The raw calls above bypassed VTK's state cache.
  state->ResetFramebufferBindings();
  state->vtkglDisable(GL_SCISSOR_TEST);

  if (vtkOpenGLFramebufferObject* source = renderWindow_->GetRenderFramebuffer()) {
    int sourceWidth = 0;
    int sourceHeight = 0;
    source->GetLastSize(sourceWidth, sourceHeight);
    const double ratio = devicePixelRatio();
    renderWindow_->BlitDisplayFramebuffer(0, 0, 0, sourceWidth, sourceHeight, 0, 0, devicePixels(width(), ratio),
                                          devicePixels(height(), ratio), GL_COLOR_BUFFER_BIT, GL_NEAREST);
  }

  // VTK may leave the alpha channel below 1.
  state->vtkglColorMask(GL_FALSE, GL_FALSE, GL_FALSE, GL_TRUE);
  state->vtkglClearColor(0.0F, 0.0F, 0.0F, 1.0F);
  state->vtkglClear(GL_COLOR_BUFFER_BIT);
  state->Pop();
  inPaint_ = false;
}

QImage VtkRenderSurface::grabFramebuffer() {
  if (!isValid()) return {};
  makeCurrent();
  drawFrame(defaultFramebufferObject());
  const double ratio = devicePixelRatio();
  const int w = devicePixels(width(), ratio);
  const int h = devicePixels(height(), ratio);
  QImage image(w, h, QImage::Format_RGBA8888);
  QOpenGLExtraFunctions* gl = context()->extraFunctions();
  gl->glBindFramebuffer(GL_READ_FRAMEBUFFER, defaultFramebufferObject());
  gl->glReadBuffer(defaultFramebufferObject() == 0 ? GL_BACK_LEFT : GL_COLOR_ATTACHMENT0);
  gl->glPixelStorei(GL_PACK_ALIGNMENT, 4);
  gl->glReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, image.bits());
  renderWindow_->GetState()->ResetFramebufferBindings();
  // The frame just drawn was not swapped: show it too.
  update();
  return image.mirrored();
}

void VtkRenderSurface::onMakeCurrent(vtkObject*, unsigned long, void*) {
  QOpenGLContext* ctx = context();
  if (ctx && QOpenGLContext::currentContext() != ctx) ctx->makeCurrent(this);
}

void VtkRenderSurface::onIsCurrent(vtkObject*, unsigned long, void* callData) {
  *static_cast<bool*>(callData) = context() && QOpenGLContext::currentContext() == context();
}

void VtkRenderSurface::onFrame(vtkObject*, unsigned long, void*) {
  // A render whose picture the window does not take (picking; a piece of a
  // picture drawn in several renders): nothing new to show.
  if (!renderWindow_->GetSwapBuffers()) {
    return;
  }
  // A render made outside a paint (a direct Render()) has drawn what was owed; show it.
  if (!inPaint_) {
    renderPending_ = false;
    update();
  }
}

void VtkRenderSurface::onInteractorRender(vtkObject*, unsigned long, void*) { requestRender(); }

void VtkRenderSurface::releaseGraphics() {
  if (!context()) return;
  makeCurrent();
  renderWindow_->Finalize();
  renderWindow_->SetReadyForRendering(false);
  doneCurrent();
}

bool VtkRenderSurface::event(QEvent* event) {
  switch (event->type()) {
    case QEvent::Enter:
      forwardEnter(static_cast<QEnterEvent*>(event)->position());
      break;
    case QEvent::Leave:
      forwardLeave();
      break;
    default:
      break;
  }
  return QOpenGLWindow::event(event);
}

void VtkRenderSurface::setPointerInformation(const QPointF& position, Qt::KeyboardModifiers modifiers,
                                             int repeat) {
  const double ratio = devicePixelRatio();
  interactor_->SetEventInformationFlipY(devicePixels(position.x(), ratio), devicePixels(position.y(), ratio),
                                        modifiers.testFlag(Qt::ControlModifier) ? 1 : 0,
                                        modifiers.testFlag(Qt::ShiftModifier) ? 1 : 0, 0, repeat);
  interactor_->SetAltKey(modifiers.testFlag(Qt::AltModifier) ? 1 : 0);
}

void VtkRenderSurface::forwardMouse(QMouseEvent* event, bool press, int repeat) {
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

void VtkRenderSurface::forwardMouseMove(QMouseEvent* event) {
  guarded("Mouse move", [&] {
    setPointerInformation(event->position(), event->modifiers(), 0);
    interactor_->MouseMoveEvent();
  });
  event->accept();
}

void VtkRenderSurface::forwardWheel(QWheelEvent* event) {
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

void VtkRenderSurface::forwardEnter(const QPointF& position) {
  guarded("Pointer enter", [&] {
    setPointerInformation(position, QGuiApplication::keyboardModifiers(), 0);
    interactor_->EnterEvent();
  });
}

void VtkRenderSurface::forwardLeave() {
  guarded("Pointer leave", [&] { interactor_->LeaveEvent(); });
}

void VtkRenderSurface::forwardKey(QKeyEvent* event, bool press) {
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

}  // namespace varnel
