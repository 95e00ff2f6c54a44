#pragma once

#include <QMetaObject>
#include <QOpenGLWidget>
#include <QSurfaceFormat>

#include <vtkGenericOpenGLRenderWindow.h>
#include <vtkGenericRenderWindowInteractor.h>
#include <vtkNew.h>

class QSurface;

namespace varnel {

// Hosts a VTK scene in a Qt 6 widget. VTK renders into its own framebuffers
// whenever its render window is told to render (by the interactor or by
// calling renderWindow()->Render()); paintGL copies the result into the
// widget's framebuffer. Qt input is forwarded to a trackball-camera
// interactor. The application must install defaultFormat() as the default
// surface format before the QApplication exists.
class VtkOpenGLWidget : public QOpenGLWidget {
  Q_OBJECT

 public:
  explicit VtkOpenGLWidget(QWidget* parent);
  ~VtkOpenGLWidget() override;

  // OpenGL 3.2 core, double buffered RGBA8 with depth, no stencil, no
  // multisampling (VTK multisamples in its own framebuffer).
  static QSurfaceFormat defaultFormat();

  vtkGenericOpenGLRenderWindow* renderWindow() const { return renderWindow_; }
  vtkGenericRenderWindowInteractor* interactor() const { return interactor_; }

 protected:
  void initializeGL() override;
  void resizeGL(int w, int h) override;
  void paintGL() override;

  void mousePressEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void keyReleaseEvent(QKeyEvent* event) override;

 private:
  void onMakeCurrent(vtkObject* caller, unsigned long eventId, void* callData);
  void onIsCurrent(vtkObject* caller, unsigned long eventId, void* callData);
  void onFrame(vtkObject* caller, unsigned long eventId, void* callData);
  void releaseGraphics();
  void forwardMouse(QMouseEvent* event, bool press, int repeat);
  void setPointerInformation(const QPointF& position, Qt::KeyboardModifiers modifiers, int repeat);
  void forwardKey(QKeyEvent* event, bool press);

  vtkNew<vtkGenericOpenGLRenderWindow> renderWindow_;
  vtkNew<vtkGenericRenderWindowInteractor> interactor_;
  QMetaObject::Connection contextConnection_;
  // The offscreen surface Qt renders this widget's context on; VTK makes
  // the context current on it without binding Qt's framebuffer.
  QSurface* glSurface_ = nullptr;
  bool renderPending_ = false;
  bool inPaint_ = false;
  // Remainder of high-resolution wheel deltas below one notch (120 units).
  int wheelRemainder_ = 0;
};

}  // namespace varnel
