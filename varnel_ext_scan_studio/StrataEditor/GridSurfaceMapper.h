#pragma once

#include <chrono>

#include <vtkNew.h>
#include <vtkOpenGLPolyDataMapper.h>
#include <vtkPolyData.h>

namespace scan_studio {

// A mapper of height-field surfaces as createSurfaceFromImage makes them
// (point i * C + j at (i, j, height), quads between neighbours) that can
// draw every `stride`-th row and column only, the last row and column always
// kept, so a frame costs about 1 / stride^2 of the full surface. Its input,
// bounds, colouring and scalar range stay those of the full surface; around
// the full surface's gaps the coarse one is as fine as needed to leave out
// exactly the squares the full one leaves out. Stride 1, or an input that is
// no such grid, draws the input.
class GridSurfaceMapper : public vtkOpenGLPolyDataMapper {
 public:
  static GridSurfaceMapper* New();
  vtkTypeMacro(GridSurfaceMapper, vtkOpenGLPolyDataMapper);

  void setStride(int stride) { stride_ = stride < 1 ? 1 : stride; }
  int stride() const { return stride_; }
  // The finest stride the screen shows of the surface, as the scene last
  // found it: finer ones draw more triangles than pixels.
  void setScreenStride(int stride) { screenStride_ = stride < 1 ? 1 : stride; }
  int screenStride() const { return screenStride_; }
  // Triangles one frame of the full surface draws (two per quad).
  vtkIdType fullTriangles();
  // About the triangles a frame at `stride` draws.
  double trianglesAt(int stride);
  // Whether the graphics buffers hold the current input at `stride`, so a
  // frame at it only draws. A frame at another stride, or after the input
  // changed, builds them first.
  bool drawnAt(int stride);
  // The surface a frame at the current stride draws: the input, or the
  // coarse surface made from it (made now when it is not yet).
  vtkPolyData* drawnSurface();
  // Makes the coarse surface of the current stride ahead of the render; it
  // touches this mapper's own objects only, so mappers may prepare side by side.
  void prepare();

  // The last frame this mapper drew: the stride, its triangles, whether it
  // built its buffers for it, and the milliseconds the draw call took on this thread.
  struct Drawn {
    int stride = 1;
    double triangles = 0;
    bool built = false;
    double ms = 0;
  };
  const Drawn& lastDrawn() const { return lastDrawn_; }

  void RenderPiece(vtkRenderer* renderer, vtkActor* actor) override;
  void ReleaseGraphicsResources(vtkWindow* window) override;

 protected:
  GridSurfaceMapper() = default;
  ~GridSurfaceMapper() override = default;

 private:
  // Makes the coarse surface of the input at the current stride; false when
  // the input is no grid of float points with float scalars.
  bool updateCoarse(vtkPolyData* input);

  // Draws the input (stride 1) or its coarse surface.
  void drawPiece(vtkRenderer* renderer, vtkActor* actor, int stride);
  // Marks the buffers of the stride just drawn as holding the current input.
  void markDrawn(vtkPolyData* input, int stride);

  int stride_ = 1;
  int screenStride_ = 1;
  // What the buffers hold: the input's modification time and the input, for
  // the full surface and for the coarse one with its stride.
  const vtkPolyData* fullDrawnInput_ = nullptr;
  vtkMTimeType fullDrawnTime_ = 0;
  const vtkPolyData* coarseDrawnInput_ = nullptr;
  vtkMTimeType coarseDrawnTime_ = 0;
  int coarseDrawnStride_ = 0;
  Drawn lastDrawn_;
  vtkNew<vtkOpenGLPolyDataMapper> coarseMapper_;
  vtkNew<vtkPolyData> coarse_;
  // What the coarse surface was made from.
  const vtkPolyData* coarseInput_ = nullptr;
  vtkMTimeType coarseInputTime_ = 0;
  int coarseStride_ = 0;
  bool coarseUsable_ = false;
};

}  // namespace scan_studio
