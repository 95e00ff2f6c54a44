#pragma once

#include <array>
#include <cstdint>

#include <vtkSmartPointer.h>
#include <vtkType.h>

#include "varnel_ext_scan_studio/StrataEditor/PlainBuffer.h"

class vtkPolyData;

namespace varnel {
class NdArray;
}

namespace scan_studio {

// Height field of a 2-D image (rows x columns, any element type, read as
// 32-bit floats): point k = i * C + j sits at (i, j, value), one quad per
// 2 x 2 block of neighbours with corners (i, j), (i+1, j), (i+1, j+1),
// (i, j+1) so every face points to +z, and point scalars "Intensity" =
// (value - min) / (max - min + 1e-6), the range taken over finite values.
//
// A non-finite element is a gap: the quads touching it are left out, its
// point keeps its number but sits at the lowest finite height with scalar 0,
// so bounds, camera and colours stay finite. An image without elements gives
// a surface without points or quads. Throws std::invalid_argument for an array that is not 2-D.
vtkSmartPointer<vtkPolyData> createSurfaceFromImage(const varnel::NdArray& image);

// Makes `surface` what createSurfaceFromImage(image) gives, in place. When it
// already holds a grid of the image's shape with the same gaps, its quads
// stay (their ids are most of a surface): the redraw of a shown surface after
// its boundary changed costs a fraction of a new one.
void refillSurfaceFromImage(vtkPolyData* surface, const varnel::NdArray& image);

// The same in two steps, so the costly one runs on any thread and touches no
// VTK object: surfaceArrays makes a surface's arrays as plain memory,
// putSurfaceArrays puts them into a poly data (on the thread that owns it).
// Quads of a surface as plain memory, read on its thread: surfaceArrays
// keeps them when the image's quads are the same.
struct SurfaceQuads {
  bool grid = false;  // whether the surface's points form the image's grid
  std::int64_t rows = 0;
  std::int64_t columns = 0;
  std::int64_t cells = 0;
  bool ids64 = false;
  const void* offsets = nullptr;  // cells + 1
  const void* corners = nullptr;  // four per cell
};
SurfaceQuads quadsOf(vtkPolyData* surface, std::int64_t rows, std::int64_t columns);
struct SurfaceArrays {
  std::int64_t points = 0;
  PlainBuffer<float> xyz;  // three per point
  PlainBuffer<float> scalars;
  bool keepQuads = false;  // the surface put into has these quads already
  std::int64_t quads = 0;
  // Ids of 32 bits while the points allow it, else of 64.
  PlainBuffer<std::int32_t> offsets32, corners32;
  PlainBuffer<vtkTypeInt64> offsets64, corners64;
  // The bounds of the points the quads use (VTK's cells bounds: what a
  // mapper's bounds are); uninitialized (min above max) without quads.
  std::array<double, 6> bounds{1, -1, 1, -1, 1, -1};
};
SurfaceArrays surfaceArrays(const varnel::NdArray& image, const SurfaceQuads& held = {});
void putSurfaceArrays(vtkPolyData* surface, SurfaceArrays arrays);

}  // namespace scan_studio
