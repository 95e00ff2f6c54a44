/*
 * Tests of NdArray, the typed n-dimensional array: zero-filled row-major storage with checked
 * access, copies that share one buffer unless copy() is used, and the shared zero block that an
 * array leaves on its first write by any path. The remaining tests cover axis permutation and
 * flipping, frame extraction, NaN-skipping min and max, casting with truncation and saturation,
 * and checks on shapes.
 */
#include "host/core/NdArray.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using varnel::DType;
using varnel::NdArray;

namespace {

NdArray ramp(varnel::Shape shape) {
  NdArray a(DType::Int32, std::move(shape));
  // Element i holds i, so every value shows the flat index it came from.
  for (std::int64_t i = 0; i < a.size(); ++i) a.set(i, static_cast<double>(i));
  return a;
}

}  // namespace

TEST(NdArray, NewArrayIsZeroFilledWithRowMajorAccess) {
  NdArray a(DType::Float32, {2, 3, 4});
  EXPECT_EQ(a.size(), 24);
  // 24 Float32 elements at 4 bytes each make 96 bytes.
  EXPECT_EQ(a.byteSize(), 96u);
  EXPECT_EQ(a.at(1, 2, 3), 0.0);
  a.set(23, 5.5);
  EXPECT_FLOAT_EQ(a.at(1, 2, 3), 5.5f);
  // Frame index 2 is out of range for 2 frames, and a typed pointer must match the element type.
  EXPECT_THROW(a.at(2, 0, 0), std::out_of_range);
  EXPECT_THROW(a.data<double>(), std::invalid_argument);
}

TEST(NdArray, CopiesShareTheBufferUntilCopied) {
  NdArray a(DType::UInt8, {4});
  // Copy construction shares the buffer, while copy() makes a separate one.
  NdArray view = a;
  NdArray own = a.copy();
  a.set(0, 7);
  EXPECT_EQ(view.get(0), 7);
  EXPECT_EQ(own.get(0), 0);
  EXPECT_TRUE(view.sharesBufferWith(a));
}

// Every write road leaves the shared zeros alone: the typed pointer, the
// raw bytes and set(), each on a fresh pair of arrays of the block.
TEST(NdArray, SharedZerosAreCopiedOnTheFirstWrite) {
  const struct {
    const char* road;
    void (*write)(NdArray&);
  } roads[] = {
      {"data", [](NdArray& a) { a.data<float>()[5] = 2.5f; }},
      {"bytes", [](NdArray& a) { reinterpret_cast<float*>(a.bytes())[5] = 2.5f; }},
      {"set", [](NdArray& a) { a.set(5, 2.5); }},
  };
  for (const auto& road : roads) {
    SCOPED_TRACE(road.road);
    // Arrays of shapes 3 x 4 and 4 x 3 both read the same zero block.
    NdArray edited = NdArray::sharedZeros(DType::Float32, {3, 4});
    const NdArray other = NdArray::sharedZeros(DType::Float32, {4, 3});
    // The reshaped view is taken before the write, so it must keep reading the block afterwards.
    NdArray reshapedBefore = edited.reshaped({12});
    EXPECT_TRUE(edited.sharesBufferWith(other)) << "one block for every shape";
    EXPECT_EQ(other.data<float>()[5], 0.0f);  // reading through a const array keeps the block

    // Flat element 5 of a 3 x 4 array is (1, 1), since 1 * 4 + 1 = 5.
    road.write(edited);
    EXPECT_FLOAT_EQ(edited.at(1, 1), 2.5f);
    EXPECT_FALSE(edited.sharesBufferWith(other));
    EXPECT_EQ(other.maxValue(), 0.0) << "the block stays zero";
    EXPECT_EQ(reshapedBefore.maxValue(), 0.0) << "a view made before the write keeps the zeros";
    EXPECT_EQ(NdArray::sharedZeros(DType::Float32, {3, 4}).maxValue(), 0.0);
    // Writing through the earlier view copies it off the block as well, leaving other at zero.
    reshapedBefore.set(0, 1);
    EXPECT_EQ(other.maxValue(), 0.0);

    // Once written, the array behaves as any other: views share its buffer.
    NdArray view = edited;
    view.set(0, 7);
    EXPECT_EQ(edited.get(0), 7);
  }
  // A larger request than the block grows it; the earlier arrays keep theirs.
  const NdArray small = NdArray::sharedZeros(DType::UInt8, {4});
  const NdArray large = NdArray::sharedZeros(DType::Float64, {1000, 10});
  EXPECT_EQ(large.maxValue(), 0.0);
  EXPECT_EQ(small.maxValue(), 0.0);
  // A shape with a zero dimension gives an empty array.
  EXPECT_EQ(NdArray::sharedZeros(DType::Int16, {0, 5}).size(), 0);
}

TEST(NdArray, PermuteMatchesNumpyTranspose) {
  const NdArray a = ramp({2, 3, 4});
  // New axis k is old axis order[k], so shape (2, 3, 4) becomes (4, 2, 3) and t(c, f, r) equals
  // a(f, r, c).
  const NdArray t = a.permuted({2, 0, 1});
  ASSERT_EQ(t.shape(), (varnel::Shape{4, 2, 3}));
  for (int f = 0; f < 2; ++f)
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 4; ++c) EXPECT_EQ(t.at(c, f, r), a.at(f, r, c));
  // An order that repeats an axis is refused.
  EXPECT_THROW(a.permuted({0, 0, 1}), std::invalid_argument);
}

TEST(NdArray, FlipReversesOneAxis) {
  const NdArray a = ramp({2, 3, 4});
  const NdArray lr = a.flipped(2);
  const NdArray ud = a.flipped(1);
  // With 4 columns, column 0 of the flip reads column 3; with 3 rows, row 0 of the flip reads row
  // 2.
  EXPECT_EQ(lr.at(1, 2, 0), a.at(1, 2, 3));
  EXPECT_EQ(ud.at(1, 0, 1), a.at(1, 2, 1));
}

TEST(NdArray, FrameIsAnIndependentImage) {
  NdArray a = ramp({2, 3, 4});
  // Frame 1 starts at flat index 1 * 3 * 4 = 12. The frame is a copy, so writing to it leaves a
  // unchanged.
  NdArray f = a.frame(1);
  EXPECT_EQ(f.shape(), (varnel::Shape{3, 4}));
  EXPECT_EQ(f.at(0, 0), 12);
  f.set(0, -1);
  EXPECT_EQ(a.at(1, 0, 0), 12);
}

TEST(NdArray, MinMaxIgnoreNaN) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // min and max skip NaN and return an optional, which is empty when every element is NaN.
  const NdArray a = NdArray::fromVector<double>({4}, {nan, 3.0, -2.0, nan});
  EXPECT_EQ(a.minValue(), -2.0);
  EXPECT_EQ(a.maxValue(), 3.0);
  const NdArray allNaN = NdArray::fromVector<double>({2}, {nan, nan});
  EXPECT_FALSE(allNaN.minValue().has_value());
}

TEST(NdArray, CastTruncatesAndSaturates) {
  const NdArray a = NdArray::fromVector<double>({4}, {1.9, -1.9, 300.0, std::nan("")});
  // 1.9 truncates to 1, -1.9 and NaN give 0, and 300 saturates at 255.
  const NdArray u8 = a.astype(DType::UInt8);
  EXPECT_EQ(u8.toDoubles(), (std::vector<double>{1, 0, 255, 0}));
}

TEST(NdArray, ShapesAreCheckedForOverflow) {
  EXPECT_EQ(varnel::shapeText({8, 640, 400}), "(8, 640, 400)");
  // A one-element shape prints with a trailing comma, as a Python tuple does.
  EXPECT_EQ(varnel::shapeText({14}), "(14,)");
  EXPECT_EQ(varnel::shapeText({}), "()");
  // 2^40 x 2^40 is 2^80 elements, beyond int64, so overflow_error. A negative dimension is
  // invalid_argument, and so is reshaping 6 elements into 5.
  EXPECT_THROW(NdArray(DType::Float64, {1LL << 40, 1LL << 40}), std::overflow_error);
  EXPECT_THROW(NdArray(DType::Float64, {-1, 2}), std::invalid_argument);
  EXPECT_THROW(ramp({2, 3}).reshaped({5}), std::invalid_argument);
}
