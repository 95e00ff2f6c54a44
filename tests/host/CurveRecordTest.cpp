/*
 * Tests of CurveRecord's conversion to and from the generic Value tree. A record filled field by
 * field must come back unchanged from toValue followed by fromValue. fromValue must throw
 * invalid_argument on anything that does not fit: a non-dict, no curves, a 1-D curve, a
 * volume_size of the wrong length, or numbers no integer can hold. A volume_size that is absent or
 * shorter than three entries is accepted but marked unknown until completeVolumeSize supplies the
 * loader's shape. Absent optional entries take defaults, and unwrapCurveRecord returns the dict
 * stored under "curve" or else the value itself.
 */
#include "host/core/CurveRecord.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using varnel::CurveRecord;
using varnel::Dict;
using varnel::NdArray;
using varnel::Value;

TEST(CurveRecord, RoundTripsThroughValue) {
  CurveRecord r;
  // The NaN sample puts a gap in ILM, so the round trip has to carry a missing sample as well as
  // numbers.
  r.setCurve("ILM", NdArray::fromVector<float>({1, 3}, {1.f, std::nanf(""), 3.f}));
  r.setCurve("RPEBM", NdArray(varnel::DType::Float32, {1, 3}));
  r.permute = "1,0,2";
  r.flip = "Up-Down";
  r.volume_size = {1, 40, 3};
  r.flatten_offset = NdArray::fromVector<double>({1, 3}, {1, 2, 3});
  r.flatten_baseline = 20;
  r.flatten_permute = {1, 0, 2};

  // Comparing the two toValue results checks every field at once, instead of comparing the records
  // member by member.
  const CurveRecord back = CurveRecord::fromValue(r.toValue());
  EXPECT_EQ(back.toValue(), r.toValue());
  // Curves keep the order they were set in, so ILM, set first, is curves[0].
  ASSERT_EQ(back.curves.size(), 2u);
  EXPECT_EQ(back.curves[0].first, "ILM");
  EXPECT_EQ(back.volume_size[1], 40);
}

TEST(CurveRecord, FromValueRefusesWhatDoesNotFit) {
  struct Case {
    const char* name;
    Value value;
  };
  Dict noCurves;
  noCurves.set("permute", "0,1,2");
  Dict oneDimCurve;
  Dict curves;
  curves.set("ILM", NdArray(varnel::DType::Float32, {3}));
  oneDimCurve.set("curves", curves);
  Dict badSize;
  badSize.set("curves", Dict());
  // An Int64 array of four entries is one entry too many for a frames, rows, columns size.
  badSize.set("volume_size", NdArray(varnel::DType::Int64, {4}));
  // Numbers no integer can hold (a damaged file) are refused rather than cast.
  auto withTriple = [](const char* key, std::vector<double> values) {
    Dict d;
    d.set("curves", Dict());
    d.set(key, NdArray::fromVector<double>({3}, values));
    return d;
  };
  // 9223372036854775808.0 is 2^63, one past the largest int64, and 4294967296.0 is 2^32, past a
  // 32-bit int; both must be refused like NaN, infinity and 1e300.
  const Case cases[] = {{"not a dict", Value(3)},
                        {"no curves", noCurves},
                        {"1-D curve", oneDimCurve},
                        {"four-element volume_size", badSize},
                        {"NaN in volume_size", withTriple("volume_size", {NAN, 496, 512})},
                        {"huge volume_size", withTriple("volume_size", {1e300, 496, 512})},
                        {"2^63 in volume_size", withTriple("volume_size", {9223372036854775808.0, 1, 1})},
                        {"infinite flatten_permute", withTriple("flatten_permute", {0, INFINITY, 2})},
                        {"flatten_permute beyond int", withTriple("flatten_permute", {0, 1, 4294967296.0})}};
  // The case name streamed after the expectation identifies which case failed to throw.
  for (const auto& c : cases) EXPECT_THROW(CurveRecord::fromValue(c.value), std::invalid_argument) << c.name;
}

// Boundaries saved without their volume's shape (none, or frames left out)
// load with the size unknown and take the shape of the volume they are loaded with.
TEST(CurveRecord, ShortOrNoVolumeSizeIsCompletedByTheLoader) {
  const struct {
    const char* name;
    Value size;
  } cases[] = {
      {"none", Value()},
      {"(640, 496)", varnel::List{Value(640), Value(496)}},
      {"2-element array", NdArray::fromVector<double>({2}, {640, 496})},
      {"1 x 2 .mat row", NdArray::fromVector<double>({1, 2}, {640, 496})},
      {"empty .mat matrix", NdArray(varnel::DType::Float64, {0, 0})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CurveRecord r;
    r.setCurve("ILM", NdArray(varnel::DType::Float32, {2, 3}));
    Value value = r.toValue();
    // The record's own volume_size entry is replaced with each case's form before reading, as a
    // file written without the frame count would hold it.
    value.asDict().set("volume_size", c.size);
    CurveRecord read = CurveRecord::fromValue(value);
    EXPECT_FALSE(read.volume_size_known);
    EXPECT_TRUE(read.toValue().asDict().find("volume_size")->isNone()) << "written back as none, not as (1, 1, 1)";
    // The loader's volume shape (2, 40, 3) fills the unknown size and marks it known.
    read.completeVolumeSize({2, 40, 3});
    EXPECT_EQ(read.volume_size, (std::array<std::int64_t, 3>{2, 40, 3}));
    EXPECT_TRUE(read.volume_size_known);
    read.completeVolumeSize({9, 9, 9});
    EXPECT_EQ(read.volume_size, (std::array<std::int64_t, 3>{2, 40, 3})) << "a known size stays";
  }
  Dict listWithText;
  listWithText.set("curves", Dict());
  // A two-element list is accepted only when both entries are numbers; the text "496" makes it
  // fail.
  listWithText.set("volume_size", varnel::List{Value(640), Value("496")});
  EXPECT_THROW(CurveRecord::fromValue(listWithText), std::invalid_argument);
}

TEST(CurveRecord, MissingEntriesTakeTheirDefaults) {
  Dict d;
  d.set("curves", Dict());
  const CurveRecord r = CurveRecord::fromValue(d);
  EXPECT_EQ(r.permute, "0,1,2");
  EXPECT_EQ(r.flip, "None");
  // With no entry in the file, flatten_offset holds a plain double rather than an array, hence
  // std::get<double>.
  EXPECT_EQ(std::get<double>(r.flatten_offset), 0.0);
  EXPECT_EQ(r.flatten_baseline, -1);
}

TEST(CurveRecord, UnwrapsARecordStoredUnderCurve) {
  CurveRecord r;
  r.setCurve("ILM", NdArray(varnel::DType::Float32, {1, 3}));
  const Value record = r.toValue();
  Dict wrapped;
  wrapped.set("curve", record);
  wrapped.set("note", "kept beside it");
  Dict notADict;
  notADict.set("curve", 3);
  // Five inputs: a bare record, a wrapper with a dict under "curve" and a "note" beside it, a
  // wrapper whose "curve" is an int, an int, and none.
  const Value values[] = {record, Value(wrapped), Value(notADict), Value(7), Value()};
  // Only the wrapper holding a dict is unwrapped, to that dict, dropping "note". The other inputs
  // come back as they were, including the wrapper whose "curve" is not a dict.
  const Value* expected[] = {&values[0], &record, &values[2], &values[3], &values[4]};
  for (std::size_t i = 0; i < std::size(values); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(varnel::unwrapCurveRecord(values[i]), *expected[i]);
  }
  // unwrapCurveRecord returns a reference, so for a bare record the result has the input's own
  // address.
  EXPECT_EQ(&varnel::unwrapCurveRecord(values[0]), &values[0]) << "no copy is made";
}
