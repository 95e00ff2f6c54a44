/*
 * Tests of the volume operations in DataProcessing: nearest-neighbour resizing, grey scaling to
 * 0..1, cropping to the tissue band, resizing curve records, inverse rolling of A-scans, building
 * the store of zero curve records for every orientation, parsing axis orders and validating stored
 * curve values. The fused tests check that resized_grey_band and resize_3d_band give exactly what
 * the step-by-step chain gives: resize, then mat2gray, then crop or pad. They also check that the
 * grey scaling throws ReadCancelled once the calling thread's ReadStop is requested.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "host/core/ReadStop.h"
#include "host/utils/DataProcessing.h"

using varnel::DataProcessing;
using varnel::DType;
using varnel::NdArray;
using varnel::StrataCropOptions;

namespace {

// The values i % 251 run from 0 to 250, inside the UInt8 range, so the same helper fills any
// element type without saturating.
NdArray ramp(DType type, varnel::Shape shape) {
  NdArray a(type, std::move(shape));
  for (std::int64_t i = 0; i < a.size(); ++i) a.set(i, static_cast<double>(i % 251));
  return a;
}

}  // namespace

TEST(DataProcessingResize, NearestNeighbourGivesExactShapeAndKeepsType) {
  const NdArray v = ramp(DType::UInt16, {6, 4, 5});
  // The frames go from 6 to 3 and the columns from 5 to 2, while the rows stay at 4.
  const NdArray half = DataProcessing::resize_3d(v, {3, 4, 2});
  EXPECT_EQ(half.shape(), (varnel::Shape{3, 4, 2}));
  EXPECT_EQ(half.dtype(), DType::UInt16);
  // Halving takes every second sample, starting at the second.
  EXPECT_EQ(half.at(0, 2, 0), v.at(1, 2, 1));
  // Frame 2 maps to 5 and column 1 maps to 3, the same 2i + 1 rule as the line above.
  EXPECT_EQ(half.at(2, 3, 1), v.at(5, 3, 3));

  // Upsampling to 7 frames and 5 columns may only repeat samples, so every output value must
  // appear in the same row of the half volume.
  const NdArray back = DataProcessing::resize_3d(half, {7, 4, 5});
  EXPECT_EQ(back.shape(), (varnel::Shape{7, 4, 5}));
  for (std::int64_t f = 0; f < 7; ++f)
    for (std::int64_t c = 0; c < 5; ++c) {
      const double value = back.at(f, 1, c);
      bool found = false;
      for (std::int64_t hf = 0; hf < 3; ++hf)
        for (std::int64_t hc = 0; hc < 2; ++hc) found |= half.at(hf, 1, hc) == value;
      EXPECT_TRUE(found) << "resampling invented a value";
    }

  // A 2-D array is resized when the target has two dimensions as well.
  const NdArray map = DataProcessing::resize_3d(ramp(DType::Float64, {4, 6}), {2, 3});
  EXPECT_EQ(map.shape(), (varnel::Shape{2, 3}));
  // A target whose rank differs from the input's is refused, and so is the value 1 as the third
  // argument.
  EXPECT_THROW(DataProcessing::resize_3d(v, {3, 4}), std::invalid_argument);
  EXPECT_THROW(DataProcessing::resize_3d(v, {3, 4, 2}, 1), std::invalid_argument);
}

TEST(DataProcessingMat2gray, ScalesToUnitRangeAndHandlesConstantAndWindow) {
  NdArray v = NdArray::fromVector<std::uint8_t>({1, 1, 4}, {10, 20, 30, 50});
  // Scaling is (x - min) / (max - min) into Float32. Over the range 10..50, the value 20 gives 10
  // / 40 = 0.25.
  NdArray g = DataProcessing::mat2gray(v);
  EXPECT_EQ(g.dtype(), DType::Float32);
  EXPECT_FLOAT_EQ(static_cast<float>(g.get(0)), 0.0f);
  EXPECT_FLOAT_EQ(static_cast<float>(g.get(1)), 0.25f);
  EXPECT_FLOAT_EQ(static_cast<float>(g.get(3)), 1.0f);

  // With the window 20..40, the value 10 is clipped to 0, 30 gives 0.5, and 50 is clipped to 1.
  g = DataProcessing::mat2gray(v, std::pair{20.0, 40.0});
  EXPECT_FLOAT_EQ(static_cast<float>(g.get(0)), 0.0f);
  EXPECT_FLOAT_EQ(static_cast<float>(g.get(2)), 0.5f);
  EXPECT_FLOAT_EQ(static_cast<float>(g.get(3)), 1.0f);

  // A constant array has zero range and comes out all zero, with no division by zero.
  g = DataProcessing::mat2gray(NdArray::full(DType::Float64, {2, 2}, 7.0));
  EXPECT_EQ(g.maxValue(), 0.0);

  // An empty array (a volume of no frames) has no range to find.
  g = DataProcessing::mat2gray(NdArray(DType::UInt16, {0, 4, 3}));
  EXPECT_EQ(g.dtype(), DType::Float32);
  EXPECT_EQ(g.shape(), (varnel::Shape{0, 4, 3}));
}

TEST(DataProcessingMat2gray, RangeComesFromFiniteValuesOnly) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Only 10, 20 and 30 set the range, so 20 maps to 0.5, -inf and +inf are clipped to 0 and 1, and
  // NaN stays NaN.
  const NdArray v = NdArray::fromVector<double>({6}, {nan, 10, -inf, 20, inf, 30});
  const NdArray g = DataProcessing::mat2gray(v);
  EXPECT_TRUE(std::isnan(g.get(0)));
  EXPECT_FLOAT_EQ(static_cast<float>(g.get(1)), 0.0f);
  EXPECT_FLOAT_EQ(static_cast<float>(g.get(2)), 0.0f);  // below the range: clipped
  EXPECT_FLOAT_EQ(static_cast<float>(g.get(3)), 0.5f);
  EXPECT_FLOAT_EQ(static_cast<float>(g.get(4)), 1.0f);
  EXPECT_FLOAT_EQ(static_cast<float>(g.get(5)), 1.0f);
}

TEST(DataProcessingCrop, BandHoldsTheTissueAndIsAtLeastMinHeight) {
  // Tissue rows 300..349 of 600; the rest dark.
  NdArray v(DType::Float32, {2, 600, 3});
  for (std::int64_t f = 0; f < 2; ++f)
    for (std::int64_t r = 300; r < 350; ++r)
      for (std::int64_t c = 0; c < 3; ++c) v.set((f * 600 + r) * 3 + c, 1.0);
  // The tissue spans 50 rows, fewer than min_height 416, so the band is widened around it to
  // exactly 416 rows.
  const varnel::StrataCrop crop = DataProcessing::cropping_data_for_strata(v, {.min_height = 416});
  EXPECT_EQ(crop.bottom - crop.top, 416);
  EXPECT_LE(crop.top, 300);
  EXPECT_GE(crop.bottom, 350);
  EXPECT_EQ(crop.volume.shape(), (varnel::Shape{2, 416, 3}));
  // Row 320 of the input is row 320 - top of the cropped volume.
  EXPECT_EQ(crop.volume.at(1, 320 - crop.top, 2), 1.0);

  // Rows are taken as the half-open range [310, 360). The last tissue row, 349, is row 39 of the
  // band, and input row 350, at band row 40, is dark.
  const NdArray band = DataProcessing::crop_rows(v, 310, 360);
  EXPECT_EQ(band.shape(), (varnel::Shape{2, 50, 3}));
  EXPECT_EQ(band.at(1, 39, 0), 1.0);
  EXPECT_EQ(band.at(1, 40, 0), 0.0);
  // The first call is refused because its bottom runs past the 600 rows, the second because its
  // bottom lies above its top.
  EXPECT_THROW(DataProcessing::crop_rows(v, 500, 601), std::invalid_argument);
  EXPECT_THROW(DataProcessing::crop_rows(v, 20, 10), std::invalid_argument);

  // Fewer rows than min_height: every row.
  const varnel::StrataCrop all = DataProcessing::cropping_data_for_strata(NdArray(DType::Float32, {1, 100, 2}));
  EXPECT_EQ(all.top, 0);
  EXPECT_EQ(all.bottom, 100);

  // A flattened baseline outside the tissue band is pulled into it.
  const varnel::StrataCrop flat = DataProcessing::cropping_data_for_strata(
      v, {.min_height = 100, .is_flatten = true, .flatten_baseline = 550});
  EXPECT_LE(flat.top, 550);
  EXPECT_GT(flat.bottom, 550);

  // A baseline beyond any row (a damaged record) keeps the last row, as a large one does.
  for (const double beyond : {1e300, std::numeric_limits<double>::infinity()}) {
    const varnel::StrataCrop deep = DataProcessing::cropping_data_for_strata(
        v, {.min_height = 100, .is_flatten = true, .flatten_baseline = beyond});
    EXPECT_EQ(deep.bottom, 600) << beyond;
  }
}

TEST(DataProcessingCurves, ResizeTakesSourceSizeFromTheCurves) {
  // A record made for 3 frames, 50 rows and 4 columns holds 3 x 4 curves.
  auto record = DataProcessing::create_zero_curve(3, 50, 4);
  NdArray& ilm = *record->curve("ILM");
  for (std::int64_t i = 0; i < ilm.size(); ++i) ilm.set(i, 10.0 + static_cast<double>(i));
  record->volume_size = {99, 99, 99};  // not consulted
  // Nearest-neighbour scaling maps the last output sample (5, 7) to the last source sample (2, 3).
  const auto big = DataProcessing::resize_curve_data(*record, {6, 50, 8});
  EXPECT_EQ(big->curve("ILM")->shape(), (varnel::Shape{6, 8}));
  EXPECT_EQ(big->curve("CHOROID")->shape(), (varnel::Shape{6, 8}));
  EXPECT_EQ(big->curve("ILM")->at(5, 7), ilm.at(2, 3));
  EXPECT_EQ(big->volume_size, (std::array<std::int64_t, 3>{6, 50, 8}));
  EXPECT_EQ(record->curve("ILM")->shape(), (varnel::Shape{3, 4}));  // source untouched
}

TEST(DataProcessingRoll, InverseShiftsUpWithZeroFillAndNoWrap) {
  NdArray v = ramp(DType::UInt8, {1, 5, 2});
  // The ramp is overwritten with 1..10 so that no input sample is zero, and any zero in the output
  // can only be fill.
  for (std::int64_t i = 0; i < v.size(); ++i) v.set(i, static_cast<double>(i + 1));
  // The map holds one shift per A-scan, shaped frames x columns: +2 for column 0 and -1 for column
  // 1.
  NdArray map = NdArray::fromVector<double>({1, 2}, {2, -1});
  const NdArray out = DataProcessing::roll_volume_inverse(v, map);
  // Column 0 moved up by 2, column 1 down by 1.
  EXPECT_EQ(out.at(0, 0, 0), v.at(0, 2, 0));
  EXPECT_EQ(out.at(0, 2, 0), v.at(0, 4, 0));
  EXPECT_EQ(out.at(0, 3, 0), 0.0);
  EXPECT_EQ(out.at(0, 4, 0), 0.0);
  EXPECT_EQ(out.at(0, 0, 1), 0.0);
  EXPECT_EQ(out.at(0, 1, 1), v.at(0, 0, 1));
  // A scalar shift of 0 applies to every A-scan and leaves the volume equal to the input.
  const NdArray same = DataProcessing::roll_volume_inverse(v, 0.0);
  EXPECT_TRUE(same.equals(v));
  // A map shaped 2 x 2 does not match the volume's 1 frame x 2 columns.
  EXPECT_THROW(DataProcessing::roll_volume_inverse(v, NdArray(DType::Float64, {2, 2})), std::invalid_argument);

  // Shifts far beyond the depth (a damaged record) move every A-scan out entirely.
  for (double huge : {1e300, -1e300, 9.3e18, -9.3e18, 6.0, -5.0}) {
    const NdArray gone = DataProcessing::roll_volume_inverse(v, huge);
    EXPECT_EQ(gone.maxValue(), 0.0) << huge;
    const NdArray goneByMap = DataProcessing::roll_volume_inverse(v, NdArray::full(DType::Float64, {1, 2}, huge));
    EXPECT_EQ(goneByMap.maxValue(), 0.0) << huge;
  }
}

TEST(DataProcessingStore, KeysAndZeroStoreCoverEveryOrientation) {
  EXPECT_EQ(DataProcessing::generate_curve_dict_key("0,1,2", "None"), "None_012");
  EXPECT_EQ(DataProcessing::generate_curve_dict_key("2,0,1", "Up-Down"), "Up-Down_201");

  const varnel::CurveDict store = DataProcessing::create_zero_curve_dict(4, 30, 7);
  EXPECT_EQ(store.size(), 18u);
  // The store records the volume size it was built for, besides the records themselves.
  EXPECT_EQ(store.volume_size, (std::array<std::int64_t, 3>{4, 30, 7}));
  // Each pair of axis order and flip mode has a record whose permute and flip fields match its key
  // and that holds all 14 layers.
  for (const char* p : varnel::kPermuteOrders)
    for (const char* f : varnel::kFlipModes) {
      const auto it = store.find(DataProcessing::generate_curve_dict_key(p, f));
      ASSERT_NE(it, store.end()) << p << " " << f;
      EXPECT_EQ(it->second->permute, p);
      EXPECT_EQ(it->second->flip, f);
      EXPECT_EQ(it->second->curves.size(), 14u);
    }
  const auto& identity = *store.at("None_012");
  EXPECT_EQ(identity.curve("RPEBM")->shape(), (varnel::Shape{4, 7}));
  EXPECT_EQ(identity.curve("RPEBM")->maxValue(), 0.0);
  // Displayed frames x columns of the axis order "1,0,2": rows x columns.
  EXPECT_EQ(store.at("None_102")->curve("ILM")->shape(), (varnel::Shape{30, 7}));
  // Two orientations with equal curve shapes still get distinct record objects.
  EXPECT_NE(store.at("None_012"), store.at("Left-Right_012"));  // separate records
}

// The zero records read one shared block; editing a boundary of one record
// changes that curve alone.
TEST(DataProcessingStore, ZeroCurvesShareOneBlockUntilEdited) {
  const varnel::CurveDict store = DataProcessing::create_zero_curve_dict(4, 30, 7);
  // Every curve of every record must read the same buffer as this one.
  const NdArray& identity = *store.at("None_012")->curve("RPEBM");
  for (const auto& [key, record] : store)
    for (const auto& [layer, curve] : record->curves)
      EXPECT_TRUE(curve.sharesBufferWith(identity)) << key << " " << layer;

  NdArray& edited = *store.at("None_012")->curve("ILM");
  // Writing through data<float>() moves only this curve off the shared block, so every other curve
  // must still read zero.
  edited.data<float>()[3] = 12;
  EXPECT_EQ(store.at("None_012")->curve("ILM")->get(3), 12);
  for (const auto& [key, record] : store)
    for (const auto& [layer, curve] : record->curves)
      if (&curve != &edited) {
        EXPECT_EQ(curve.maxValue(), 0.0) << key << " " << layer;
      }
  // A zero curve made after the edit still reads zeros, so the shared block itself was never
  // written.
  EXPECT_EQ(DataProcessing::create_zero_curve(4, 30, 7)->curve("ILM")->maxValue(), 0.0);
}

TEST(DataProcessingStore, ParsesAxisOrders) {
  EXPECT_EQ(varnel::parseAxisOrder("2,0,1"), (std::array<int, 3>{2, 0, 1}));
  // Spaces around the digits are accepted.
  EXPECT_EQ(varnel::parseAxisOrder(" 1, 0 ,2 "), (std::array<int, 3>{1, 0, 2}));
  // Each of these strings must throw: empty, too few or too many axes, a repeated or out-of-range
  // axis, non-digits, and stray commas.
  for (const char* bad : {"", "0,1", "0,1,1", "0,1,3", "a,b,c", "0,1,2,3", "01,1,2", "0,,1,2", "0,1,2,"})
    EXPECT_THROW(varnel::parseAxisOrder(bad), std::invalid_argument) << bad;
}

TEST(DataProcessingValidate, AnswersForAnyValue) {
  // validate_curve returns a bool for any Value instead of throwing.
  varnel::Value good = DataProcessing::create_zero_curve(2, 3, 4)->toValue();
  EXPECT_TRUE(DataProcessing::validate_curve(good));

  // A volume_size that is none or has two entries still validates, matching what fromValue
  // accepts.
  varnel::Value noneSize = good;
  noneSize.asDict().set("volume_size", varnel::Value());
  EXPECT_TRUE(DataProcessing::validate_curve(noneSize));
  varnel::Value shortSize = good;
  shortSize.asDict().set("volume_size", varnel::List{640, 496});
  EXPECT_TRUE(DataProcessing::validate_curve(shortSize));

  // Each call copies the good record and removes one key from the copy.
  auto without = [&](const char* key) {
    varnel::Value v = good;
    v.asDict().erase(key);
    return v;
  };
  // These two are refused for their content: a 3-D ILM curve, and a flip stored as a number
  // instead of text.
  varnel::Value badCurve = good;
  badCurve.asDict().find("curves")->asDict().set("ILM", NdArray(DType::Float32, {2, 3, 4}));
  varnel::Value textFlip = good;
  textFlip.asDict().set("flip", 3);

  // Refused are none, scalars, a string, a bare array, a list holding a record, an empty dict,
  // each record missing one key, and the two bad-content records.
  const varnel::Value refused[] = {
      varnel::Value(), varnel::Value(1.5), varnel::Value("curves"), varnel::Value(NdArray(DType::UInt8, {2, 3, 4})),
      varnel::Value(varnel::List{good}), varnel::Value(varnel::Dict{}), without("curves"), without("permute"),
      without("flip"), without("volume_size"), badCurve, textFlip,
  };
  for (const varnel::Value& v : refused) EXPECT_FALSE(DataProcessing::validate_curve(v));
  // A wrapped record is not itself a record.
  varnel::Dict wrapper;
  wrapper.set("curve", good);
  EXPECT_FALSE(DataProcessing::validate_curve(varnel::Value(wrapper)));
}

// The grey scaling of an integer scan (the AI run's preparation) looks at
// the stop of the calling thread as it goes: once asked, it ends with
// ReadCancelled, with the band given or found.
TEST(DataProcessingFused, GreyBandEndsAtTheStopOfItsThread) {
  const NdArray v(DType::UInt16, {4, 60, 8});
  for (const auto& band : {std::optional<std::pair<std::int64_t, std::int64_t>>{},
                           std::optional<std::pair<std::int64_t, std::int64_t>>{{10, 50}}}) {
    const varnel::ReadStop stop;
    // The Scope makes stop the calling thread's stop for as long as scope lives. Before request()
    // the call succeeds; after it the call throws, both when the band is found and when 10..50 is
    // given.
    const varnel::ReadStop::Scope scope(stop);
    EXPECT_NO_THROW(DataProcessing::resized_grey_band(v, {4, 60, 8}, band, {.min_height = 20}));
    stop.request();
    EXPECT_THROW(DataProcessing::resized_grey_band(v, {4, 60, 8}, band, {.min_height = 20}), varnel::ReadCancelled);
  }
}

// The one-pass roads of run_scan_studio must give exactly what the operations
// they stand for give one after the other.
TEST(DataProcessingFused, GreyBandAndBandResizeMatchTheStepByStepRoad) {
  struct Case {
    DType type;
    varnel::Shape from, to;
    std::optional<std::pair<std::int64_t, std::int64_t>> band;
    // A 32-bit state shifted right by 26 leaves 0..63, so speckle plus the tissue's 150 peaks at
    // 213. A shift of 24 gives 0..255, which with 150 added exceeds the UInt8 range.
    int speckleShift = 26;  // 24: speckle over the whole byte range (a saturated scan)
  };
  const std::vector<Case> cases = {
      {DType::UInt8, {6, 90, 10}, {3, 90, 5}, std::nullopt},
      {DType::UInt8, {5, 90, 7}, {5, 90, 7}, std::pair<std::int64_t, std::int64_t>{10, 70}},
      {DType::UInt16, {4, 80, 9}, {2, 80, 4}, std::nullopt},
      {DType::Int16, {4, 80, 9}, {2, 80, 4}, std::pair<std::int64_t, std::int64_t>{0, 80}},
      {DType::Float32, {4, 80, 9}, {2, 80, 4}, std::nullopt},
      {DType::UInt8, {8, 90, 40}, {4, 90, 20}, std::nullopt, 24},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(varnel::shapeText(c.from) + " -> " + varnel::shapeText(c.to));
    // Bright tissue rows 30..59 over speckle, so the automatic band has something to find.
    NdArray v(c.type, c.from);
    // A fixed linear congruential sequence seeded with 7 makes the speckle the same on every run.
    std::uint32_t state = 7;
    for (std::int64_t i = 0; i < v.size(); ++i) {
      state = state * 1664525u + 1013904223u;
      // The flat index i lies in row (i / columns) % rows of the row-major volume.
      const std::int64_t row = (i / c.from[2]) % c.from[1];
      // Int16 values are shifted down by 90, giving -90..123 with the default shift, so that
      // negative samples are scaled too.
      v.set(i, static_cast<double>((state >> c.speckleShift) + (row >= 30 && row < 60 ? 150 : 0)) - (c.type == DType::Int16 ? 90 : 0));
    }
    const StrataCropOptions options{.min_height = 40};
    // The step-by-step path resizes, scales to grey, then crops either to the given band or to the
    // band that cropping_data_for_strata finds.
    const NdArray grey = DataProcessing::mat2gray(DataProcessing::resize_3d(v, c.to));
    const varnel::StrataCrop expected =
        c.band ? varnel::StrataCrop{DataProcessing::crop_rows(grey, c.band->first, c.band->second), c.band->first,
                                    c.band->second}
               : DataProcessing::cropping_data_for_strata(grey, options);
    const varnel::StrataCrop fused = DataProcessing::resized_grey_band(v, c.to, c.band, options);
    EXPECT_EQ(fused.top, expected.top);
    EXPECT_EQ(fused.bottom, expected.bottom);
    EXPECT_EQ(fused.volume, expected.volume);

    // The band back in a zero volume of the full depth, resized to the input's frames and columns.
    const NdArray& band = fused.volume;
    // Band row r goes to row top + r of a zero volume with the resized depth, the form that
    // resize_3d_band is checked against.
    NdArray padded(band.dtype(), {band.dim(0), c.to[1], band.dim(2)});
    for (std::int64_t f = 0; f < band.dim(0); ++f)
      for (std::int64_t r = 0; r < band.dim(1); ++r)
        for (std::int64_t col = 0; col < band.dim(2); ++col)
          padded.set((f * c.to[1] + fused.top + r) * band.dim(2) + col, band.at(f, r, col));
    EXPECT_EQ(DataProcessing::resize_3d_band(band, fused.top, c.to[1], c.from), DataProcessing::resize_3d(padded, c.from));
  }
  const NdArray v(DType::UInt8, {2, 10, 3});
  // A band ending at row 11 runs past a depth of 10 rows.
  EXPECT_THROW(DataProcessing::resized_grey_band(v, {2, 10, 3}, std::pair<std::int64_t, std::int64_t>{4, 11}),
               std::invalid_argument);
  // A 4-row band placed at top 7 ends at row 11, past the stated depth of 10.
  EXPECT_THROW(DataProcessing::resize_3d_band(NdArray(DType::UInt8, {2, 4, 3}), 7, 10, {2, 10, 3}),
               std::invalid_argument);
}
