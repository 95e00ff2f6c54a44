#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include <vtkNew.h>
#include <vtkOpenGLPolyDataMapper.h>
#include <vtkPolyData.h>

#include "varnel_ext_scan_studio/StrataEditor/FrameClock.h"
#include "varnel_ext_scan_studio/StrataEditor/OwnerThread.h"

namespace scan_studio {

// A mapper of height-field surfaces as createSurfaceFromImage makes them
// (point i * C + j at (i, j, height), quads between neighbours) that can
// draw every `stride`-th row and column only, the last row and column always
// kept, so a frame costs about 1 / stride^2 of the full surface. Its input,
// bounds, colouring and scalar range stay those of the full surface; around
// the full surface's gaps the coarse one is as fine as needed to leave out
// exactly the squares the full one leaves out; and at a stride no coarser
// than the screen shows, where the heights bend sharply (a ridge or a step
// one sample wide, as an edit of one frame leaves), it draws every square,
// so that it draws what the full one draws. An input that is no such grid
// is drawn as it is, at every stride.
//
// The grid can be drawn in bands of rows (setBandRows), each with its own
// graphics buffers and its own stride: an edit of a few frames rebuilds the
// buffers of the bands holding them only, and a surface too large to build
// in one frame can be built a few bands at a time. Bands meet on a row every
// stride samples, so bands drawn at one stride fit without a seam. Each band
// is a draw call of its own; at stride 1 it draws a copy of its rows, where
// a grid of one band draws its input.
//
// Every function but stride(), setScreenStride(), screenStride(),
// setDrawnBands(), lastDrawn() and setClock() (which touch plain members only) reads, makes
// or frees VTK objects (its input, the bands' mappers and surfaces) and runs
// on the thread that made the mapper only: called elsewhere it ends the
// process (see OwnerThread). What may be spread over the pool is spread by
// syncAll and makeBandSurfaces themselves, on plain arrays.
class GridSurfaceMapper : public vtkOpenGLPolyDataMapper {
 public:
  static GridSurfaceMapper* New();
  vtkTypeMacro(GridSurfaceMapper, vtkOpenGLPolyDataMapper);

  // Grid squares per band: a multiple of every stride drawn (of kCoarsest);
  // 0, as at first, draws the grid as one band.
  static constexpr int kCoarsest = 64;
  void setBandRows(int rows);

  // Every band at `stride`; bands are numbered from the grid's first row.
  void setStride(int stride);
  void setBandStride(int band, int stride);
  // The coarsest stride a band is set to.
  int stride() const;
  // Draws bands first .. end - 1 only (all at first), the others left as the
  // framebuffer holds them: a picture drawn in pieces. Skipped bands keep
  // their stride and count no triangles in lastDrawn.
  void setDrawnBands(int first, int end);
  // The finest stride the screen shows of the surface, as the scene last
  // found it: finer ones draw more triangles than pixels.
  void setScreenStride(int stride) { screenStride_ = stride < 1 ? 1 : stride; }
  int screenStride() const { return screenStride_; }
  // Triangles one frame of the full surface draws (two per quad).
  vtkIdType fullTriangles();
  // About the triangles a frame at `stride` draws.
  double trianglesAt(int stride);
  // The bands of the current input (one for an input that is no grid), and
  // about the triangles a band draws at `stride`.
  int bandCount();
  double bandTrianglesAt(int band, int stride);
  // Whether the graphics buffers hold the current input at `stride`, so a
  // frame at it only draws; for every band, or for one. A frame at another
  // stride, or after the band's part of the input changed, builds them first.
  bool drawnAt(int stride);
  bool bandDrawnAt(int band, int stride);
  // The surface the band draws at its stride: the input for an input that
  // is no grid or a grid of one band at stride 1, else the band's rows of it
  // at that stride (made now when they are not yet).
  vtkPolyData* bandSurface(int band);

  // Reads the inputs of the mappers again where they changed (the grid, its
  // gaps, and each band's contents to compare with what its buffers hold):
  // the reading side by side on the pool, from the inputs' arrays as plain
  // memory; the bands laid out anew afterwards, on this thread.
  static void syncAll(const std::vector<GridSurfaceMapper*>& mappers);
  // Makes the surfaces these bands draw at their strides where they are not
  // made yet, ahead of the render: their points and quads side by side on
  // the pool as plain arrays, put into the bands' poly data afterwards, on
  // this thread.
  static void makeBandSurfaces(const std::vector<std::pair<GridSurfaceMapper*, int>>& bands);

  // The last frame this mapper drew, per band and over them all (the
  // coarsest stride, the triangles, whether any band built its buffers, the
  // milliseconds the draw calls took on this thread).
  struct Drawn {
    int stride = 1;
    double triangles = 0;
    bool built = false;
    double ms = 0;
  };
  const Drawn& lastDrawn() const { return lastDrawn_; }
  const Drawn& lastDrawn(int band) const;
  // The bounds of the input as it is now, known where it was made (see
  // SurfaceArrays::bounds): the mapper's bounds then need no pass over its quads.
  void setInputBounds(const std::array<double, 6>& bounds);
  // What the draw calls are timed by (the steady clock at first).
  void setClock(std::shared_ptr<FrameClock> clock) { clock_ = std::move(clock); }

  void RenderPiece(vtkRenderer* renderer, vtkActor* actor) override;
  void ReleaseGraphicsResources(vtkWindow* window) override;

 protected:
  GridSurfaceMapper();
  ~GridSurfaceMapper() override;
  void ComputeBounds() override;

 private:
  struct Grid;
  struct Band;
  struct Look;
  struct Layout;
  struct Mesh;
  // Reads the input's grid and the bands' contents again when the input
  // changed since the last look.
  void sync();
  // What sync reads, as plain pointers into the input's arrays; and the
  // layout found in them, laid out into the bands.
  Look look();
  void lay(Layout layout);
  static Layout read(const Look& look);
  // Per point of the grid, the largest change of height slope at it, along
  // its row or its column; and the change past which a coarse surface
  // draws the squares around it (see Grid::cover). A surface is shaded by
  // its squares' slopes: drawn at every other square, one whose slopes
  // change by a unit from square to square is shaded visibly otherwise
  // than in full, by half a unit alike; a quarter keeps a margin.
  static std::vector<float> bendsOf(const Grid& grid);
  static constexpr float kSharpBend = 0.25F;
  // Whether a surface at `stride` keeps every square at sharp bends: one
  // no coarser than the screen shows, the picture at rest. Coarser ones,
  // drawn while the camera moves, stay cheap however rough the heights.
  bool keepsSharp(int stride) const;
  // Whether a band at `stride` draws the input itself, from this mapper's
  // own buffers: an input that is no grid, or a grid of one band at stride 1.
  bool drawsInput(int stride) const;
  // The band's rows at its stride as plain arrays, from the grid (any
  // thread); and put into the band's surface for that stride.
  static Mesh cut(const Grid& grid, const Band& band, bool keepSharp);
  void put(Band& band, Mesh mesh);
  // Draws the band at its stride; the caller times it.
  void drawBand(Band& band, vtkRenderer* renderer, vtkActor* actor);

  OwnerThread owner_;
  std::shared_ptr<FrameClock> clock_ = std::make_shared<FrameClock>();
  int screenStride_ = 1;
  int bandRows_ = 0;
  // The input and its modification time as sync last read them.
  const vtkPolyData* syncedInput_ = nullptr;
  vtkMTimeType syncedTime_ = 0;
  std::unique_ptr<Grid> grid_;  // null: the input is no grid
  std::vector<std::unique_ptr<Band>> bands_;
  int wholeStride_ = 1;  // what an input that is no grid was asked to draw at
  int firstDrawn_ = 0;
  int endDrawn_ = std::numeric_limits<int>::max();
  Drawn lastDrawn_;
  Drawn wholeDrawn_;
  // Whether the superclass's buffers hold the input (drawn itself).
  const vtkPolyData* wholeDrawnInput_ = nullptr;
  vtkMTimeType wholeDrawnTime_ = 0;
  // The input setInputBounds was told of, its modification time then, and its bounds.
  const vtkPolyData* boundsInput_ = nullptr;
  vtkMTimeType boundsTime_ = 0;
  std::array<double, 6> inputBounds_{};
};

}  // namespace scan_studio
