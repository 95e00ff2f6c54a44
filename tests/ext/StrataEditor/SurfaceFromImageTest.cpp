/*
 * Checks how a 2-D image becomes a VTK height surface with one point per pixel and one quad per
 * grid square. Small helpers flatten the surface's connectivity, point coordinates and "Intensity"
 * scalars into vectors, so each test compares them with exact expected values. The tests cover
 * point layout and quad winding, degenerate shapes, NaN and infinite gaps, and independence from
 * the source buffer. They also check that `refillSurfaceFromImage` on a reused surface matches a
 * new surface, and that `surfaceArrays` reports the same bounds VTK computes from the quads.
 */
#include "varnel_ext_scan_studio/StrataEditor/SurfaceFromImage.h"

#include <vtkCellArray.h>
#include <vtkDataArray.h>
#include <vtkIdTypeArray.h>
#include <vtkNew.h>
#include <vtkPointData.h>
#include <vtkPolyData.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "host/core/NdArray.h"

namespace scan_studio {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::FloatNear;
using ::testing::Pointwise;
using varnel::NdArray;

// NaN and both infinities act as gaps: they drop the quads that touch them and are left out of the
// height and scalar ranges.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Connectivity as count-then-ids per quad.
std::vector<vtkIdType> legacyCells(vtkPolyData* surface) {
  vtkNew<vtkIdTypeArray> legacy;
  // Each quad contributes five entries (its count 4, then four point ids), so the vector's length
  // is five times the quad count.
  surface->GetPolys()->ExportLegacyFormat(legacy);
  return {legacy->GetPointer(0), legacy->GetPointer(0) + legacy->GetNumberOfValues()};
}

std::vector<double> pointCoordinates(vtkPolyData* surface) {
  // Flattened in point-id order, so point k's x, y and z sit at indices 3k, 3k+1 and 3k+2.
  std::vector<double> xyz;
  for (vtkIdType k = 0; k < surface->GetNumberOfPoints(); ++k) {
    const double* p = surface->GetPoint(k);
    xyz.insert(xyz.end(), p, p + 3);
  }
  return xyz;
}

std::vector<float> intensities(vtkPolyData* surface) {
  vtkDataArray* scalars = surface->GetPointData()->GetScalars();
  std::vector<float> values;
  // `GetTuple1` returns a double, so each value is cast back to float to match the float
  // expectations.
  for (vtkIdType k = 0; k < scalars->GetNumberOfTuples(); ++k) values.push_back(static_cast<float>(scalars->GetTuple1(k)));
  return values;
}

TEST(SurfaceFromImage, TwoByTwoGivesPointsQuadAndNormalisedScalars) {
  auto surface = createSurfaceFromImage(NdArray::fromVector<double>({2, 2}, {0, 1, 2, 3}));
  // Point id is row * columns + column, with x = row, y = column and z = the pixel value; for
  // example, pixel (1,0) = 2 is point 2 at (1,0,2).
  EXPECT_THAT(pointCoordinates(surface), ElementsAre(0, 0, 0, 0, 1, 1, 1, 0, 2, 1, 1, 3));
  EXPECT_THAT(legacyCells(surface), ElementsAre(4, 0, 2, 3, 1));
  vtkDataArray* scalars = surface->GetPointData()->GetScalars();
  ASSERT_NE(scalars, nullptr);
  EXPECT_STREQ(scalars->GetName(), "Intensity");
  EXPECT_EQ(scalars->GetDataType(), VTK_FLOAT);
  // Scalars are (v - min) / (max - min + 1e-6); here the range is 3, so pixel 2 maps to 2 /
  // 3.000001, just under 0.6667.
  const float d = 3 + 1e-06f;
  EXPECT_THAT(intensities(surface), Pointwise(FloatNear(1e-7f), std::vector<float>{0, 1 / d, 2 / d, 3 / d}));
}

TEST(SurfaceFromImage, QuadsRunRowMajorWithCornersCounterClockwiseFromAbove) {
  std::vector<std::int32_t> values(12);
  for (int k = 0; k < 12; ++k) values[k] = k;
  auto surface = createSurfaceFromImage(NdArray::fromVector<std::int32_t>({3, 4}, values));
  EXPECT_EQ(surface->GetNumberOfPoints(), 12);
  EXPECT_EQ(surface->GetNumberOfPolys(), 6);
  const std::vector<vtkIdType> cells = legacyCells(surface);
  // 6 quads times 5 legacy entries each gives 30.
  ASSERT_EQ(cells.size(), 30u);
  // Square (i,j) of the 4-wide grid has corners i*4+j, (i+1)*4+j, (i+1)*4+j+1 and i*4+j+1; for
  // example, square (0,1) gives 1, 5, 6, 2.
  EXPECT_THAT(std::vector<vtkIdType>(cells.begin(), cells.begin() + 10), ElementsAre(4, 0, 4, 5, 1, 4, 1, 5, 6, 2));
  // Every face points to +z: (b - a) x (d - a) has a positive z component.
  for (std::size_t q = 0; q < cells.size(); q += 5) {
    double a[3], b[3], d[3];
    surface->GetPoint(cells[q + 1], a);
    surface->GetPoint(cells[q + 2], b);
    surface->GetPoint(cells[q + 4], d);
    // For the first quad, a = (0,0), b = point 4 = (1,0) and d = point 1 = (0,1), so the z
    // component is 1*1 - 0*0 = 1.
    EXPECT_GT((b[0] - a[0]) * (d[1] - a[1]) - (b[1] - a[1]) * (d[0] - a[0]), 0.0);
  }
}

// Shapes and values whose surfaces have fewer quads than grid squares, or none.
struct DegenerateCase {
  const char* name;
  NdArray image;
  vtkIdType points;
  vtkIdType quads;
  // True where the finite range is zero (constant image) or absent (no finite values or no
  // pixels), so every scalar must come out as 0.
  bool allScalarsZero;
};

TEST(SurfaceFromImage, DegenerateImages) {
  const std::vector<DegenerateCase> cases = {
      {"one row", NdArray::fromVector<float>({1, 4}, {1, 2, 3, 4}), 4, 0, false},
      {"one column", NdArray::fromVector<float>({3, 1}, {1, 2, 3}), 3, 0, false},
      {"no rows", NdArray(varnel::DType::Float32, {0, 5}), 0, 0, true},
      {"no columns", NdArray(varnel::DType::Float64, {4, 0}), 0, 0, true},
      {"constant", NdArray::full(varnel::DType::Float32, {3, 3}, 7.5), 9, 4, true},
      {"all gaps", NdArray::full(varnel::DType::Float32, {2, 3}, kNaN), 6, 0, true},
  };
  for (const DegenerateCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto surface = createSurfaceFromImage(c.image);
    EXPECT_EQ(surface->GetNumberOfPoints(), c.points);
    EXPECT_EQ(surface->GetNumberOfPolys(), c.quads);
    // No connectivity entries may be left over beyond 5 per quad, even when there are no quads.
    EXPECT_EQ(legacyCells(surface).size(), static_cast<std::size_t>(5 * c.quads));
    for (float s : intensities(surface)) {
      // The +1e-6 in the divisor keeps even the maximum strictly below 1.
      EXPECT_TRUE(s >= 0.0f && s < 1.0f) << s;
      if (c.allScalarsZero) {
        EXPECT_EQ(s, 0.0f);
      }
    }
    // Only surfaces that have points are checked, so an empty surface imposes no bounds
    // requirement.
    if (c.points > 0) {
      double bounds[6];
      surface->GetBounds(bounds);
      for (double b : bounds) EXPECT_TRUE(std::isfinite(b));
    }
  }
  // The constant image lies flat at its value.
  auto flat = createSurfaceFromImage(cases[4].image);
  double bounds[6];
  flat->GetBounds(bounds);
  EXPECT_EQ(bounds[4], 7.5);
  EXPECT_EQ(bounds[5], 7.5);
}

// A gap (NaN or infinity) removes exactly the quads touching it, and the
// range of heights and colours comes from the finite values alone.
TEST(SurfaceFromImage, GapsLeaveOutTheirQuadsAndKeepRangesFinite) {
  // 3 x 4:  10   NaN  30  40
  //         50   60   70  inf
  //         90  100  110  120
  auto surface = createSurfaceFromImage(
      NdArray::fromVector<float>({3, 4}, {10, kNaN, 30, 40, 50, 60, 70, kInf, 90, 100, 110, 120}));
  // Gap pixels keep their points; only the quads that touch them are removed.
  EXPECT_EQ(surface->GetNumberOfPoints(), 12);
  // Of the six squares, (0,0) and (0,1) touch the NaN, (0,2) and (1,2) the infinity.
  EXPECT_THAT(legacyCells(surface), ElementsAre(4, 4, 8, 9, 5, 4, 5, 9, 10, 6));

  double bounds[6];
  surface->GetBounds(bounds);
  // The z range 10..120 comes from the finite values only; the NaN and infinity do not widen it.
  EXPECT_THAT(std::vector<double>(bounds, bounds + 6), ElementsAre(0, 2, 0, 3, 10, 120));
  EXPECT_EQ(surface->GetPoint(1)[2], 10.0);  // gaps sit at the lowest finite height
  EXPECT_EQ(surface->GetPoint(7)[2], 10.0);

  const std::vector<float> s = intensities(surface);
  // Finite range 120 - 10 = 110, so point 6 (value 70) gets (70 - 10) / span = 60 / span, and
  // point 11 (value 120) gets 110 / span.
  const float span = 110 + 1e-06f;
  EXPECT_FLOAT_EQ(s[0], 0.0f);
  EXPECT_FLOAT_EQ(s[1], 0.0f);
  EXPECT_FLOAT_EQ(s[6], 60 / span);
  // Gap points get scalar 0, the same as the finite minimum.
  EXPECT_FLOAT_EQ(s[7], 0.0f);
  EXPECT_FLOAT_EQ(s[11], 110 / span);
  for (float v : s) EXPECT_TRUE(std::isfinite(v));
}

TEST(SurfaceFromImage, IsIndependentOfTheImageBuffer) {
  NdArray image = NdArray::fromVector<float>({2, 2}, {1, 2, 3, 4});
  auto surface = createSurfaceFromImage(image);
  image.data<float>()[3] = 100;
  // Point 3 keeps z = 4, the value it had when the surface was built.
  EXPECT_EQ(surface->GetPoint(3)[2], 4.0);
}

// One surface refilled with a sequence of images ends up, after each, exactly
// as a new surface of that image: same grid, gaps coming and going, other shapes.
TEST(SurfaceFromImage, RefillingMatchesANewSurfaceEveryTime) {
  // The sequence changes values, adds and removes gaps, goes flat, changes shape and dtype, and
  // empties the grid, so a refill cannot rely on the previous fill.
  const std::vector<NdArray> images = {
      NdArray::fromVector<float>({2, 3}, {1, 2, 3, 4, 5, 6}),
      NdArray::fromVector<float>({2, 3}, {6, 5, 4, 3, 2, 1}),
      NdArray::fromVector<float>({2, 3}, {kNaN, 5, 4, 3, 2, 1}),
      NdArray::fromVector<float>({2, 3}, {kNaN, 5, 4, 3, 2, 0}),
      NdArray::fromVector<float>({2, 3}, {6, 5, 4, 3, 2, kInf}),
      NdArray::fromVector<float>({2, 3}, {1, 1, 1, 1, 1, 1}),
      NdArray::fromVector<double>({3, 2}, {1, 2, 3, 4, 5, 6}),
      NdArray(varnel::DType::Float32, {0, 2}),
      NdArray::fromVector<std::uint8_t>({2, 2}, {0, 255, 7, 9}),
  };
  auto surface = vtkSmartPointer<vtkPolyData>::New();
  for (std::size_t n = 0; n < images.size(); ++n) {
    SCOPED_TRACE(n);
    // Refilling must bump the modified time so that downstream consumers see the change.
    const vtkMTimeType before = surface->GetMTime();
    refillSurfaceFromImage(surface, images[n]);
    auto fresh = createSurfaceFromImage(images[n]);
    EXPECT_GT(surface->GetMTime(), before);
    EXPECT_EQ(pointCoordinates(surface), pointCoordinates(fresh));
    EXPECT_EQ(legacyCells(surface), legacyCells(fresh));
    EXPECT_EQ(intensities(surface), intensities(fresh));
  }
}

// The bounds made with the arrays are those VTK finds passing over the
// quads (the points their cells use), so a mapper told them need not pass.
TEST(SurfaceFromImage, TheArraysBoundsAreThoseOfThePointsTheQuadsUse) {
  const std::vector<NdArray> images = {
      NdArray::fromVector<float>({2, 3}, {1, 2, 3, 4, 5, 6}),
      NdArray::fromVector<float>({3, 3}, {kNaN, 5, 4, 3, 2, 1, 0, 9, 8}),
      NdArray::fromVector<float>({3, 4}, {-7, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, kInf}),
      NdArray::fromVector<float>({3, 3}, {40, 1, 1, 1, kNaN, 1, 1, 1, -40}),
      NdArray::fromVector<float>({2, 2}, {1, 1, 1, 1}),
  };
  for (std::size_t n = 0; n < images.size(); ++n) {
    SCOPED_TRACE(n);
    // `surfaceArrays` is called directly, without building a polydata, and its bounds are compared
    // with VTK's bounds over the cells.
    const SurfaceArrays arrays = surfaceArrays(images[n]);
    auto surface = createSurfaceFromImage(images[n]);
    double cells[6];
    surface->GetCellsBounds(cells);
    EXPECT_THAT(arrays.bounds, ::testing::ElementsAreArray(cells));
  }
  // Without a quad, none.
  const SurfaceArrays gaps = surfaceArrays(NdArray::fromVector<float>({2, 2}, {kNaN, 1, 1, 1}));
  // A minimum above the maximum is how these bounds report "no quad".
  EXPECT_GT(gaps.bounds[0], gaps.bounds[1]);
}

TEST(SurfaceFromImage, RefusesArraysThatAreNotTwoDimensional) {
  // Only 2-D arrays are accepted; 1-D and 3-D input throws `std::invalid_argument`.
  EXPECT_THROW(createSurfaceFromImage(NdArray(varnel::DType::Float32, {4})), std::invalid_argument);
  EXPECT_THROW(createSurfaceFromImage(NdArray(varnel::DType::Float32, {2, 2, 2})), std::invalid_argument);
}

}  // namespace
}  // namespace scan_studio
