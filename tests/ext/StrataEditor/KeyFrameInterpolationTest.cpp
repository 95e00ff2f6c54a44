#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "varnel_ext_scan_studio/StrataEditor/KeyFrameInterpolation.h"

using scan_studio::get_closest_within;
using scan_studio::interpolateKeyFrames;
using scan_studio::InterpRange;
using scan_studio::KeyMarks;
using varnel::CurveRecord;
using varnel::DType;
using varnel::NdArray;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

struct ClosestCase {
  std::vector<std::int64_t> keys;
  std::int64_t v, d;
  std::vector<std::int64_t> expected;
};

class ClosestWithin : public ::testing::TestWithParam<ClosestCase> {};

TEST_P(ClosestWithin, NearestKeyOnEachSideWithinTheStep) {
  const ClosestCase& c = GetParam();
  EXPECT_EQ(get_closest_within(c.keys, c.v, c.d), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClosestWithin,
    ::testing::Values(ClosestCase{{}, 4, 10, {4}},                       // no keys
                      ClosestCase{{4}, 4, 10, {4}},                      // the frame itself is neither side
                      ClosestCase{{1, 3, 9, 12}, 6, 10, {3, 6, 9}},      // nearest on each side only
                      ClosestCase{{0, 20}, 10, 10, {0, 10, 20}},         // distance d itself is allowed
                      ClosestCase{{0, 21}, 10, 10, {0, 10}},             // one beyond is not
                      ClosestCase{{5, 30}, 20, 10, {20, 30}},            // the lower key is too far
                      ClosestCase{{30, 12, 15}, 20, 10, {15, 20, 30}})); // unsorted keys

// A record with one layer "ILM" of frames x columns, value row(f, c).
template <class F>
CurveRecord record(std::int64_t frames, std::int64_t columns, F value) {
  CurveRecord r;
  NdArray a(DType::Float32, {frames, columns});
  for (std::int64_t f = 0; f < frames; ++f)
    for (std::int64_t c = 0; c < columns; ++c) a.data<float>()[f * columns + c] = static_cast<float>(value(f, c));
  r.curves.emplace_back("ILM", a);
  return r;
}

float at(const CurveRecord& r, std::int64_t f, std::int64_t c) {
  const NdArray& a = *r.curve("ILM");
  return a.data<float>()[f * a.dim(1) + c];
}

// A layer whose value at frame f is 100 + f*f: never on a straight line, so any refill shows.
CurveRecord curved(std::int64_t frames = 40, std::int64_t columns = 300) {
  return record(frames, columns, [](std::int64_t f, std::int64_t) { return 100.0 + static_cast<double>(f * f); });
}

bool untouched(const CurveRecord& r, std::int64_t f, std::int64_t c) {
  return at(r, f, c) == static_cast<float>(100.0 + static_cast<double>(f * f));
}

bool onChord(const CurveRecord& r, std::int64_t a, std::int64_t b, std::int64_t c) {
  for (std::int64_t f = a; f <= b; ++f) {
    const double t = static_cast<double>(f - a) / static_cast<double>(b - a);
    const double expected = (1 - t) * (100.0 + static_cast<double>(a * a)) + t * (100.0 + static_cast<double>(b * b));
    if (std::abs(at(r, f, c) - expected) > 1e-3) return false;
  }
  return true;
}

TEST(KeyFrameInterpolation, SecondKeyFrameWithinTheStepFillsTheStretchBetween) {
  for (std::int64_t step : {10, 9}) {
    CurveRecord r = curved();
    KeyMarks marks = scan_studio::zeroKeyMarks(r);
    bool changed = true;
    ASSERT_TRUE(interpolateKeyFrames(r, marks, {"ILM", 10, 100, 200}, step, false, &changed));
    // The first edit only marks.
    EXPECT_FALSE(changed) << "marks are no stored values";
    EXPECT_EQ(marks.at("ILM").at(10, 100), 1);
    EXPECT_EQ(marks.at("ILM").at(10, 200), 0);
    for (std::int64_t f = 0; f < 40; ++f) EXPECT_TRUE(untouched(r, f, 150));

    ASSERT_TRUE(interpolateKeyFrames(r, marks, {"ILM", 20, 100, 200}, step, false, &changed));
    EXPECT_EQ(changed, step == 10);
    if (step == 10) {
      EXPECT_TRUE(onChord(r, 10, 20, 100));
      EXPECT_TRUE(onChord(r, 10, 20, 199));
      EXPECT_TRUE(untouched(r, 15, 200)) << "a column without key frames";
      EXPECT_TRUE(untouched(r, 9, 150));
      EXPECT_TRUE(untouched(r, 21, 150));
      // The same edit again fills what is already stored: no stored value changes.
      ASSERT_TRUE(interpolateKeyFrames(r, marks, {"ILM", 20, 100, 200}, step, false, &changed));
      EXPECT_FALSE(changed);
    } else {
      for (std::int64_t f = 10; f <= 20; ++f) EXPECT_TRUE(untouched(r, f, 150)) << "distance 10 > step 9";
    }
  }
}

TEST(KeyFrameInterpolation, OnlyTheNearestKeyOnEachSideWithinTheStepPairsWithTheFrame) {
  CurveRecord r = curved();
  KeyMarks marks = scan_studio::zeroKeyMarks(r);
  NdArray& m = marks.at("ILM");
  auto mark = [&](std::int64_t f, std::int64_t c) { m.data<std::uint8_t>()[f * 300 + c] = 1; };
  mark(5, 0);
  mark(30, 0);    // keys 5 and 30, edit at 20: only 20..30
  mark(12, 1);
  mark(15, 1);    // keys 12 and 15, column not edited at 20: 15..20 refilled from its value at 20
  mark(25, 299);  // the last column is handled like any other
  ASSERT_TRUE(interpolateKeyFrames(r, marks, {"ILM", 20, 50, 60}, 10, false));
  EXPECT_TRUE(onChord(r, 20, 30, 0));
  for (std::int64_t f = 5; f <= 19; ++f) EXPECT_TRUE(untouched(r, f, 0));
  EXPECT_TRUE(onChord(r, 15, 20, 1));
  for (std::int64_t f = 12; f <= 14; ++f) EXPECT_TRUE(untouched(r, f, 1));
  EXPECT_TRUE(onChord(r, 20, 25, 299));
}

TEST(KeyFrameInterpolation, FirstAndLastFramePairOnlyWithTheSideTheyHave) {
  CurveRecord r = curved(12, 4);
  KeyMarks marks = scan_studio::zeroKeyMarks(r);
  ASSERT_TRUE(interpolateKeyFrames(r, marks, {"ILM", 4, 0, 4}, 10, false));
  ASSERT_TRUE(interpolateKeyFrames(r, marks, {"ILM", 0, 0, 4}, 10, false));
  EXPECT_TRUE(onChord(r, 0, 4, 3));
  r = curved(12, 4);
  ASSERT_TRUE(interpolateKeyFrames(r, marks, {"ILM", 11, 0, 4}, 10, false));
  EXPECT_TRUE(onChord(r, 4, 11, 0));
  EXPECT_TRUE(untouched(r, 1, 0)) << "frames between two keys on one side stay";
}

TEST(KeyFrameInterpolation, ColumnBoundsAreClampedAndAnEmptyRangeMarksNothing) {
  CurveRecord r = curved(40, 10);
  KeyMarks marks = scan_studio::zeroKeyMarks(r);
  ASSERT_TRUE(interpolateKeyFrames(r, marks, {"ILM", 10, 8, 500}, 10, false));
  EXPECT_EQ(marks.at("ILM").at(10, 7), 0);
  EXPECT_EQ(marks.at("ILM").at(10, 8), 1);
  EXPECT_EQ(marks.at("ILM").at(10, 9), 1);
  // No marks from an empty range, but the columns with a key within the step are still refilled.
  ASSERT_TRUE(interpolateKeyFrames(r, marks, {"ILM", 14, 5, 5}, 10, false));
  EXPECT_EQ(marks.at("ILM").at(14, 5), 0);
  EXPECT_TRUE(onChord(r, 10, 14, 9));
  EXPECT_TRUE(untouched(r, 12, 0));
}

TEST(KeyFrameInterpolation, APairWithANonFiniteEndKeepsItsValues) {
  CurveRecord r = curved(40, 3);
  NdArray& ilm = *r.curve("ILM");
  ilm.data<float>()[10 * 3 + 0] = kNaN;  // the lower key of column 0 is a gap
  ilm.data<float>()[30 * 3 + 1] = std::numeric_limits<float>::infinity();
  KeyMarks marks = scan_studio::zeroKeyMarks(r);
  ASSERT_TRUE(interpolateKeyFrames(r, marks, {"ILM", 10, 0, 3}, 10, false));
  ASSERT_TRUE(interpolateKeyFrames(r, marks, {"ILM", 30, 0, 3}, 10, false));
  // A hand-edited value at frame 20 between them, then the edit that pairs it with both keys.
  ilm.data<float>()[20 * 3 + 0] = 500.0f;
  ilm.data<float>()[20 * 3 + 1] = 500.0f;
  ASSERT_TRUE(interpolateKeyFrames(r, marks, {"ILM", 20, 0, 3}, 10, false));
  EXPECT_EQ(at(r, 20, 0), 500.0f);
  EXPECT_TRUE(std::isnan(at(r, 10, 0)));
  for (std::int64_t f = 11; f < 20; ++f) EXPECT_TRUE(untouched(r, f, 0)) << f;
  EXPECT_NEAR(at(r, 25, 0), (500.0 + 1000.0) / 2, 1e-3) << "the finite pair is still filled";
  for (std::int64_t f = 21; f < 30; ++f) EXPECT_TRUE(untouched(r, f, 1)) << f;
  EXPECT_TRUE(std::isinf(at(r, 30, 1)));
}

TEST(KeyFrameInterpolation, FlattenedFillIsStraightOnScreenAndOtherCellsKeepTheirStoredRows) {
  // Stored rows constant 200, offsets growing with the frame: shown rows 200 + 3f.
  CurveRecord r = record(30, 4, [](std::int64_t, std::int64_t) { return 200.0; });
  NdArray offset(DType::Int32, {30, 4});
  for (std::int64_t i = 0; i < offset.size(); ++i) offset.data<std::int32_t>()[i] = static_cast<std::int32_t>(3 * (i / 4));
  r.flatten_offset = offset;
  NdArray& ilm = *r.curve("ILM");
  ilm.data<float>()[0 * 4 + 2] = 190.0f;   // shown at 190
  ilm.data<float>()[10 * 4 + 2] = 180.5f;  // shown at 210.5
  const NdArray before = ilm.copy();
  KeyMarks marks = scan_studio::zeroKeyMarks(r);
  ASSERT_TRUE(interpolateKeyFrames(r, marks, {"ILM", 0, 2, 3}, 10, true));
  ASSERT_TRUE(interpolateKeyFrames(r, marks, {"ILM", 10, 2, 3}, 10, true));
  for (std::int64_t f = 0; f <= 10; ++f)
    EXPECT_NEAR(at(r, f, 2) + 3.0f * static_cast<float>(f), 190.0 + 2.05 * static_cast<double>(f), 1e-3) << f;
  for (std::int64_t i = 0; i < ilm.size(); ++i)
    if (i % 4 != 2 || i / 4 > 10) {
      EXPECT_EQ(ilm.get(i), before.get(i)) << i;
    }
  EXPECT_EQ(at(r, 10, 2), 180.5f) << "an end keeps its own value";
}

// A frame whose flatten offset is unknown (NaN) has no stored row on the
// chord: the fill leaves its gap a gap, and a gap over a gap changes nothing.
TEST(KeyFrameInterpolation, AGapFilledOverAGapIsNoChange) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  CurveRecord r = record(3, 1, [&](std::int64_t f, std::int64_t) { return f == 1 ? nan : 10.0 * static_cast<double>(f); });
  r.flatten_offset = NdArray::fromVector<float>({3, 1}, {0.0f, static_cast<float>(nan), 0.0f});
  KeyMarks marks = scan_studio::zeroKeyMarks(r);
  bool changed = true;
  ASSERT_TRUE(interpolateKeyFrames(r, marks, {"ILM", 0, 0, 1}, 10, true, &changed));
  ASSERT_TRUE(interpolateKeyFrames(r, marks, {"ILM", 2, 0, 1}, 10, true, &changed));
  EXPECT_TRUE(std::isnan(at(r, 1, 0)));
  EXPECT_FALSE(changed);
}

TEST(KeyFrameInterpolation, MarksThatDoNotFitTheRecordAreRebuilt) {
  CurveRecord r = curved(40, 6);
  KeyMarks stale;
  stale.emplace("ILM", NdArray(DType::UInt8, {3, 2}));  // from a smaller record
  ASSERT_TRUE(interpolateKeyFrames(r, stale, {"ILM", 20, 0, 6}, 10, false));
  EXPECT_EQ(stale.at("ILM").shape(), (varnel::Shape{40, 6}));
  EXPECT_EQ(stale.at("ILM").at(20, 5), 1);
  for (std::int64_t f = 0; f < 40; ++f) EXPECT_TRUE(untouched(r, f, 3));

  KeyMarks none;  // no marks at all, as after a reset
  ASSERT_TRUE(interpolateKeyFrames(r, none, {"ILM", 20, 0, 1}, 10, false));
  EXPECT_EQ(none.at("ILM").at(20, 0), 1);
}

TEST(KeyFrameInterpolation, RequestsOutsideTheRecordChangeNothing) {
  CurveRecord r = curved(10, 3);
  const NdArray before = r.curve("ILM")->copy();
  KeyMarks marks = scan_studio::zeroKeyMarks(r);
  EXPECT_FALSE(interpolateKeyFrames(r, marks, {"RPEBM", 2, 0, 3}, 10, false));
  EXPECT_FALSE(interpolateKeyFrames(r, marks, {"ILM", 10, 0, 3}, 10, false));
  EXPECT_FALSE(interpolateKeyFrames(r, marks, {"ILM", -1, 0, 3}, 10, false));
  EXPECT_TRUE(r.curve("ILM")->equals(before));
  EXPECT_EQ(marks.at("ILM").maxValue(), 0.0);
}

}  // namespace
