#pragma once

#include <vtkNew.h>
#include <vtkOpenGLPolyDataMapper.h>
#include <vtkPolyData.h>

namespace scan_studio {

// A mapper of height-field surfaces as createSurfaceFromImage makes them
// (point i * C + j at (i, j, height), quads between neighbours) that can
// draw every `stride`-th row and column only, the last row and column always
// kept, so a frame costs about 1 / stride^2 of the full surface. Its input,
// bounds, colouring and scalar range stay those of the full surface; a quad
// of the coarse grid is left out when one of its corners is a gap of the
// full one. Stride 1, or an input that is no such grid, draws the input.
class GridSurfaceMapper : public vtkOpenGLPolyDataMapper {
 public:
  static GridSurfaceMapper* New();
  vtkTypeMacro(GridSurfaceMapper, vtkOpenGLPolyDataMapper);

  void setStride(int stride) { stride_ = stride < 1 ? 1 : stride; }
  int stride() const { return stride_; }
  // Triangles one frame of the full surface draws (two per quad).
  vtkIdType fullTriangles();
  // Makes the coarse surface of the current stride ahead of the render; it
  // touches this mapper's own objects only, so mappers may prepare side by side.
  void prepare();

  void RenderPiece(vtkRenderer* renderer, vtkActor* actor) override;
  void ReleaseGraphicsResources(vtkWindow* window) override;

 protected:
  GridSurfaceMapper() = default;
  ~GridSurfaceMapper() override = default;

 private:
  // Makes the coarse surface of the input at the current stride; false when
  // the input is no grid of float points with float scalars.
  bool updateCoarse(vtkPolyData* input);

  int stride_ = 1;
  vtkNew<vtkOpenGLPolyDataMapper> coarseMapper_;
  vtkNew<vtkPolyData> coarse_;
  // What the coarse surface was made from.
  const vtkPolyData* coarseInput_ = nullptr;
  vtkMTimeType coarseInputTime_ = 0;
  int coarseStride_ = 0;
  bool coarseUsable_ = false;
};

}  // namespace scan_studio
