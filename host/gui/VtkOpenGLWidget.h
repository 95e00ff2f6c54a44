#pragma once

#include <QImage>
#include <QSurfaceFormat>
#include <QWidget>

#include <vtkGenericOpenGLRenderWindow.h>
#include <vtkGenericRenderWindowInteractor.h>

class QOpenGLContext;

namespace varnel {

class VtkRenderSurface;

// Hosts a VTK scene in a Qt 6 widget tree: a native OpenGL child window
// (VtkRenderSurface) in a window container, so that painting the other
// widgets of the window stays on Qt's raster path. VTK renders whenever its
// render window is told to (renderWindow()->Render()) or, coalesced to one
// render per frame, after requestRender() and the interactor's own requests.
// Qt input reaching the window or this widget goes to a trackball-camera
// interactor. The application should install defaultFormat() as the default
// surface format before the QApplication exists.
class VtkOpenGLWidget : public QWidget {
  Q_OBJECT

 public:
  explicit VtkOpenGLWidget(QWidget* parent);
  ~VtkOpenGLWidget() override;

  // OpenGL 3.2 core, double buffered RGBA8 with depth, no stencil, no
  // multisampling (VTK multisamples in its own framebuffer).
  static QSurfaceFormat defaultFormat();

  // Whether the running platform shows native OpenGL windows and gives a
  // context. Decided from the platform first: the offscreen platform makes
  // contexts when a display is set, yet shows no window.
  static bool platformShowsOpenGL();

  vtkGenericOpenGLRenderWindow* renderWindow() const;
  vtkGenericRenderWindowInteractor* interactor() const;
  VtkRenderSurface* surface() const { return surface_; }

  // Asks for one render at the next frame; requests before it fold into one.
  void requestRender();
  // A render was asked for and has not been drawn yet.
  bool renderRequested() const;
  // Takes back the render asked for: the view keeps its picture.
  void dropRenderRequest();

  // The picture the scene gives now (a render owed is made first); a null
  // image while the window was never shown.
  QImage grabFramebuffer();

  // The graphics context of the native window, none before its first show.
  QOpenGLContext* context() const;
  void makeCurrent();
  void doneCurrent();

 protected:
  // Input sent to the widget itself (rather than to the native window) is
  // passed on to the scene's window.
  bool event(QEvent* event) override;

 private:
  VtkRenderSurface* surface_ = nullptr;  // owned by its container, a child of this widget
};

}  // namespace varnel
