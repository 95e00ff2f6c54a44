/*
 * Checks the volume reorientation helpers. parseAxisOrder accepts only a permutation of 0, 1 and
 * 2. flipAxisOf maps a flip name to the axis it flips, or to -1. orientVolume reorders a shared 3D
 * array and optionally flips one axis. Its results are compared with the array type's own permuted
 * and flipped, over every order, flip, element type and two shapes.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "varnel_ext_scan_studio/VolumeOrientation.h"

namespace scan_studio {
namespace {

// Fills in flat order with i modulo 251, so neighbouring elements differ and every value fits even
// UInt8.
varnel::NdArrayPtr ramp(varnel::DType type, varnel::Shape shape) {
  varnel::NdArray a(type, shape);
  for (std::int64_t i = 0; i < a.size(); ++i) a.set(i, static_cast<double>(i % 251));
  return std::make_shared<const varnel::NdArray>(std::move(a));
}

TEST(VolumeOrientation, ParsesAxisOrders) {
  EXPECT_EQ(parseAxisOrder("2,0,1"), (AxisOrder{2, 0, 1}));
  for (const char* bad : {"0,1", "0,1,1", "0,1,3", "a,b,c", "", "0,1,2,3"})
    EXPECT_THROW(parseAxisOrder(bad), std::invalid_argument) << bad;
  EXPECT_EQ(flipAxisOf("Left-Right"), 2);
  EXPECT_EQ(flipAxisOf("Up-Down"), 1);
  EXPECT_EQ(flipAxisOf("None"), -1);
  // Flip names match case-sensitively, and an unknown name gives -1, the same as None.
  EXPECT_EQ(flipAxisOf("left-right"), -1);
}

TEST(VolumeOrientation, IdentityIsTheSourceAndNullStaysNull) {
  auto v = ramp(varnel::DType::UInt16, {2, 3, 4});
  // The identity order with no flip returns the same pointer, and a null volume gives null
  // whatever the order and flip.
  EXPECT_EQ(orientVolume(v, {0, 1, 2}, -1), v);
  EXPECT_EQ(orientVolume(nullptr, {1, 0, 2}, 2), nullptr);
}

// Every axis order and flip, every element size, against the array type's own
// permute and flip; the larger shape spans several copy tiles with ragged edges.
TEST(VolumeOrientation, MatchesTransposeThenFlip) {
  const AxisOrder orders[] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
  for (const varnel::Shape& shape : {varnel::Shape{3, 4, 5}, varnel::Shape{2, 70, 131}})
  for (varnel::DType type : {varnel::DType::UInt8, varnel::DType::UInt16, varnel::DType::Float32, varnel::DType::Float64}) {
    auto v = ramp(type, shape);
    for (const AxisOrder& order : orders)
      for (int flip : {-1, 1, 2}) {
        varnel::NdArray expected = v->permuted({order[0], order[1], order[2]});
        if (flip >= 0) expected = expected.flipped(flip);
        const auto actual = orientVolume(v, order, flip);
        EXPECT_TRUE(actual->equals(expected)) << varnel::dtypeName(type) << " " << order[0] << order[1] << order[2] << " flip " << flip;
        // Any real reorder or flip must produce a new buffer, never one shared with the source.
        if (order != AxisOrder{0, 1, 2} || flip >= 0) {
          EXPECT_FALSE(actual->sharesBufferWith(*v));
        }
      }
  }
}

}  // namespace
}  // namespace scan_studio
