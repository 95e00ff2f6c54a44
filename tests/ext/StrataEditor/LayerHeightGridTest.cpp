/*
 * Tests two grid helpers. squareSampleIndices spreads indices evenly so the shorter axis of a grid
 * can be squared. layerHeightGrid turns a boundary curve into heights, from a depth and a scalar
 * or per-cell offset, and can transpose the result. The tests check values, squared shapes, NaN
 * gaps, empty curves and rejected shapes.
 */
#include "varnel_ext_scan_studio/StrataEditor/LayerHeightGrid.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

namespace scan_studio {
namespace {

using ::testing::ElementsAre;
using varnel::NdArray;

// Reads the grid as Float32 and copies it out in row-major order.
std::vector<float> values(const NdArray& grid) {
  return {grid.data<float>(), grid.data<float>() + grid.size()};
}

// Sample i of m falls at i * (n - 1) / (m - 1) and rounds half to even, so both ends are always
// included.
TEST(SquareSampleIndices, SpreadsEvenlyWithEndsIncludedAndHalvesToEven) {
  EXPECT_THAT(squareSampleIndices(3, 5), ElementsAre(0, 0, 1, 2, 2));  // 0, .5, 1, 1.5, 2
  EXPECT_THAT(squareSampleIndices(2, 4), ElementsAre(0, 0, 1, 1));     // 0, 1/3, 2/3, 1
  EXPECT_THAT(squareSampleIndices(4, 4), ElementsAre(0, 1, 2, 3));
  EXPECT_THAT(squareSampleIndices(1, 3), ElementsAre(0, 0, 0));
  // A single sample takes index 0, whatever the source length.
  EXPECT_THAT(squareSampleIndices(7, 1), ElementsAre(0));
  EXPECT_TRUE(squareSampleIndices(0, 3).empty());
}

TEST(LayerHeightGrid, HeightIsDepthLessShiftedBoundary) {
  const NdArray curve = NdArray::fromVector<float>({2, 2}, {1, 2, 3, 4});
  // Each cell is depth minus boundary minus offset: 10 - 1 - 0 = 9 at cell 0, and 10 - 1 - 2 = 7
  // with offset 2.
  EXPECT_THAT(values(layerHeightGrid(curve, 10, 0.0, false)), ElementsAre(9, 8, 7, 6));
  EXPECT_THAT(values(layerHeightGrid(curve, 10, 2.0, false)), ElementsAre(7, 6, 5, 4));
  const NdArray offsets = NdArray::fromVector<double>({2, 2}, {0, 1, 2, 3});
  // A per-cell offset applies cell by cell: cell 1 gives 10 - 2 - 1 = 7.
  EXPECT_THAT(values(layerHeightGrid(curve, 10, offsets, false)), ElementsAre(9, 7, 5, 3));
  // With transpose, the 2 x 2 result comes out columns x frames, so 7 and 5 swap places.
  EXPECT_THAT(values(layerHeightGrid(curve, 10, offsets, true)), ElementsAre(9, 5, 7, 3));
}

// Frames x columns of 2 x 3: squared to 3 x 3 by repeating frames, and
// transposed (columns x frames) before squaring.
TEST(LayerHeightGrid, TransposesBeforeSquaring) {
  const NdArray curve = NdArray::fromVector<float>({2, 3}, {0, 1, 2, 10, 11, 12});
  const NdArray plain = layerHeightGrid(curve, 0, 0.0, false);
  EXPECT_EQ(plain.shape(), (varnel::Shape{3, 3}));
  EXPECT_THAT(values(plain), ElementsAre(0, -1, -2, 0, -1, -2, -10, -11, -12));  // frames at 0, .5 -> 0, 1
  const NdArray transposed = layerHeightGrid(curve, 0, 0.0, true);
  EXPECT_EQ(transposed.shape(), (varnel::Shape{3, 3}));
  // After the transpose, the three columns become rows and the two frames are spread over three
  // samples, so frame 0 appears twice in each row.
  EXPECT_THAT(values(transposed), ElementsAre(0, 0, -10, -1, -1, -11, -2, -2, -12));
}

TEST(LayerHeightGrid, ManyColumnsFewFramesGiveAGridAsWideAsTheColumns) {
  // With 50 frames and 300 columns, the side of the square is the longer axis, 300.
  const NdArray grid = layerHeightGrid(NdArray(varnel::DType::Float32, {50, 300}), 496, 0.0, false);
  EXPECT_EQ(grid.shape(), (varnel::Shape{300, 300}));
  EXPECT_EQ(grid.dtype(), varnel::DType::Float32);
}

TEST(LayerHeightGrid, GapsStayGapsAndEmptyCurvesGiveEmptyGrids) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // NaN at cell 1 stays NaN after the depth and offset are applied.
  const NdArray grid = layerHeightGrid(NdArray::fromVector<float>({2, 2}, {1, nan, 3, 4}), 10, 1.0, false);
  EXPECT_TRUE(std::isnan(values(grid)[1]));
  // An empty curve is not squared; the transpose only swaps its axes.
  EXPECT_EQ(layerHeightGrid(NdArray(varnel::DType::Float32, {0, 7}), 10, 0.0, false).shape(), (varnel::Shape{0, 7}));
  EXPECT_EQ(layerHeightGrid(NdArray(varnel::DType::Float32, {0, 7}), 10, 0.0, true).shape(), (varnel::Shape{7, 0}));
}

TEST(LayerHeightGrid, RefusesCurvesAndOffsetsThatDoNotFit) {
  // A one-dimensional curve is rejected, and so is an offset grid whose shape differs from the
  // curve's.
  EXPECT_THROW(layerHeightGrid(NdArray(varnel::DType::Float32, {3}), 10, 0.0, false), std::invalid_argument);
  EXPECT_THROW(layerHeightGrid(NdArray(varnel::DType::Float32, {2, 3}), 10, NdArray(varnel::DType::Float64, {3, 2}),
                               false),
               std::invalid_argument);
}

}  // namespace
}  // namespace scan_studio
