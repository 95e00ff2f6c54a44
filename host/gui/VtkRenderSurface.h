#pragma once

#include <QImage>
#include <QMetaObject>
#include <QOpenGLWindow>

#include <vtkGenericOpenGLRenderWindow.h>
#include <vtkGenericRenderWindowInteractor.h>
#include <vtkNew.h>

namespace varnel {

// The native OpenGL window a VTK scene is drawn in. VTK renders into its own
// framebuffers; paintGL copies the result into this window's back buffer,
// which is swapped. Being a window of its own, it never makes Qt composite
// the widgets around it through OpenGL (a QOpenGLWidget would, on every
// paint of the whole top-level window). VtkOpenGLWidget puts it into a
// widget tree.
//
// Renders are asked for, not made: requestRender() and the interactor's
// renders set a mark, and the next frame (one per update request, whatever
// the number of requests) renders once. A request made while that render
// runs is for the frame after it.
class VtkRenderSurface : public QOpenGLWindow {
  Q_OBJECT

 public:
  VtkRenderSurface();
  ~VtkRenderSurface() override;

  vtkGenericOpenGLRenderWindow* renderWindow() const { return renderWindow_; }
  vtkGenericRenderWindowInteractor* interactor() const { return interactor_; }

  void requestRender();
  bool renderRequested() const { return renderPending_; }
  // The render asked for is no longer wanted: the next frame shows the
  // picture VTK last gave.
  void dropRenderRequest() { renderPending_ = false; }

  // The current picture, rendered first when a render is owed; a null image
  // before the window has its context.
  QImage grabFramebuffer();

  // Makes the context current and lets VTK release its graphics resources;
  // VTK renders nothing afterwards.
  void releaseGraphics();

  // Input from the window system, or passed on by the hosting widget.
  void forwardMouse(QMouseEvent* event, bool press, int repeat);
  void forwardMouseMove(QMouseEvent* event);
  void forwardWheel(QWheelEvent* event);
  void forwardEnter(const QPointF& position);
  void forwardLeave();
  void forwardKey(QKeyEvent* event, bool press);

 protected:
  void initializeGL() override;
  void resizeGL(int w, int h) override;
  void paintGL() override;
  bool event(QEvent* event) override;

  void mousePressEvent(QMouseEvent* event) override { forwardMouse(event, true, 0); }
  void mouseDoubleClickEvent(QMouseEvent* event) override { forwardMouse(event, true, 1); }
  void mouseReleaseEvent(QMouseEvent* event) override { forwardMouse(event, false, 0); }
  void mouseMoveEvent(QMouseEvent* event) override { forwardMouseMove(event); }
  void wheelEvent(QWheelEvent* event) override { forwardWheel(event); }
  void keyPressEvent(QKeyEvent* event) override { forwardKey(event, true); }
  void keyReleaseEvent(QKeyEvent* event) override { forwardKey(event, false); }

 private:
  void onMakeCurrent(vtkObject* caller, unsigned long eventId, void* callData);
  void onIsCurrent(vtkObject* caller, unsigned long eventId, void* callData);
  void onFrame(vtkObject* caller, unsigned long eventId, void* callData);
  void onInteractorRender(vtkObject* caller, unsigned long eventId, void* callData);
  // Renders when owed and copies VTK's picture into the bound framebuffer.
  void drawFrame(GLuint target);
  void setPointerInformation(const QPointF& position, Qt::KeyboardModifiers modifiers, int repeat);

  vtkNew<vtkGenericOpenGLRenderWindow> renderWindow_;
  vtkNew<vtkGenericRenderWindowInteractor> interactor_;
  QMetaObject::Connection contextConnection_;
  bool renderPending_ = false;
  bool inPaint_ = false;
  // Remainder of high-resolution wheel deltas below one notch (120 units).
  int wheelRemainder_ = 0;
};

}  // namespace varnel
