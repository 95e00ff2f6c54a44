#pragma once

#include <vtkSmartPointer.h>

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
// already holds a grid of the image's shape only heights and scalars are
// rewritten, and the quads too only where gaps were or are: the redraw of a
// shown surface after its boundary changed costs a fraction of a new one.
void refillSurfaceFromImage(vtkPolyData* surface, const varnel::NdArray& image);

}  // namespace scan_studio
