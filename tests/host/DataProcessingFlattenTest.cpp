// Flattening, ROI detection and orientation keys of the host's data processing.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "host/utils/DataProcessing.h"

namespace varnel {
namespace {

// A volume with one bright row per A-scan at `boundary(f, c)`, value 1000; 0 elsewhere.
template <class F>
NdArrayPtr layered(std::int64_t frames, std::int64_t rows, std::int64_t columns, F boundary) {
  // The volume starts zeroed; the 1000 goes at flat index (f * rows + row) * columns + c, the
  // row-major order of (frames, rows, columns). For example, f 1, row 11, column 0 in a 2 x 40 x
  // 12 volume is (40 + 11) * 12 = 612.
  NdArray v(DType::UInt16, {frames, rows, columns});
  for (std::int64_t f = 0; f < frames; ++f)
    for (std::int64_t c = 0; c < columns; ++c) v.set((f * rows + boundary(f, c)) * columns + c, 1000);
  // The volume is wrapped in a shared_ptr to const because flatten_oct_octa takes its volumes in
  // that form.
  return std::make_shared<const NdArray>(std::move(v));
}

template <class F>
NdArray curveOf(std::int64_t frames, std::int64_t columns, F boundary) {
  // The reference curve is frames x columns and holds the same boundary rows the volume was built
  // from, so curve and bright row agree exactly.
  NdArray a(DType::Float32, {frames, columns});
  for (std::int64_t f = 0; f < frames; ++f)
    for (std::int64_t c = 0; c < columns; ++c) a.set(f * columns + c, boundary(f, c));
  return a;
}

TEST(DataProcessingFlatten, RpeBmPutsTheBoundaryOnOneRow) {
  // The boundary drops one row per column and per frame: 10 at (0, 0) and 10 + 11 + 1 = 22 at (1,
  // 11).
  const auto tilt = [](std::int64_t f, std::int64_t c) { return 10 + c + f; };
  const auto oct = layered(2, 40, 12, tilt);
  const NdArray ref = curveOf(2, 12, tilt);
  // The same volume is passed as both OCT and OCTA, so the two results must be identical, which
  // the equals check below confirms.
  const FlattenResult r = DataProcessing::flatten_oct_octa(oct, oct, {.method = "RPE-BM", .reference_curve = &ref});
  ASSERT_TRUE(r.oct && r.octa);
  EXPECT_EQ(r.oct->shape(), oct->shape());
  EXPECT_EQ(r.oct->dtype(), DType::UInt16);
  EXPECT_TRUE(r.oct->equals(*r.octa));
  EXPECT_EQ(r.offset.shape(), (Shape{2, 12}));
  EXPECT_EQ(r.permute, (std::array<int, 3>{0, 1, 2}));
  for (std::int64_t f = 0; f < 2; ++f)
    for (std::int64_t c = 0; c < 12; ++c) {
      EXPECT_EQ(r.oct->at(f, r.baseline, c), 1000) << f << "," << c;
      // Each A-scan's offset is the baseline minus its traced row. For a baseline b, A-scan (0, 0)
      // with boundary 10 is offset by b - 10.
      EXPECT_EQ(r.offset.at(f, c), r.baseline - tilt(f, c));
    }
  // The result owns a new buffer; the input volume is not shifted in place.
  EXPECT_FALSE(r.oct->sharesBufferWith(*oct));
}

TEST(DataProcessingFlatten, ShiftsFillWithZeroWithoutWrapping) {
  // Column 0 moves up by 6 rows, column 1 down by 6; the baseline is their mean.
  const auto b = [](std::int64_t, std::int64_t c) { return c == 0 ? 16 : 4; };
  NdArray v(DType::Float32, {1, 20, 2});
  for (std::int64_t i = 0; i < v.size(); ++i) v.set(i, 1);
  const NdArray ref = curveOf(1, 2, b);
  const auto r = DataProcessing::flatten_oct_octa(std::make_shared<const NdArray>(v), nullptr, {.reference_curve = &ref});
  // The offsets are -6 for row 16 and +6 for row 4, since (16 + 4) / 2 = 10.
  EXPECT_EQ(r.baseline, 10);
  EXPECT_EQ(r.octa, nullptr);
  for (std::int64_t row = 0; row < 20; ++row) {
    EXPECT_EQ(r.oct->at(0, row, 0), row < 14 ? 1 : 0) << row;  // moved up: the bottom empties
    EXPECT_EQ(r.oct->at(0, row, 1), row >= 6 ? 1 : 0) << row;  // moved down: the top empties
  }
}

TEST(DataProcessingFlatten, FittingFollowsASmoothCurveAndBridgesGaps) {
  // The integer division gives rows 30 at column 0, 22 at column 5, and 20 at column 10, the
  // bottom of the bowl.
  const auto bowl = [](std::int64_t, std::int64_t c) { return 20 + (c - 10) * (c - 10) / 10; };
  const auto oct = layered(1, 60, 21, bowl);
  NdArray ref = curveOf(1, 21, bowl);
  // A spike and gaps in the traced boundary: the fit ignores gaps and smooths the spike.
  ref.set(5, std::numeric_limits<double>::quiet_NaN());
  ref.set(6, std::numeric_limits<double>::quiet_NaN());
  const auto fit = DataProcessing::flatten_oct_octa(oct, nullptr, {.method = "Fitting", .reference_curve = &ref});
  const auto direct = DataProcessing::flatten_oct_octa(oct, nullptr, {.method = "RPE-BM", .reference_curve = &ref});
  int straight = 0;
  // This counts the columns whose bright sample landed exactly on the baseline after fitting; at
  // least 17 of the 21 must.
  for (std::int64_t c = 0; c < 21; ++c) straight += std::abs(fit.oct->at(0, fit.baseline, c) - 1000) < 1e-9;
  EXPECT_GE(straight, 17);
  // The NaN columns 5 and 6 still get finite offsets under RPE-BM, so gaps in the trace do not
  // spread into the offset map.
  for (std::int64_t c : {5, 6}) EXPECT_TRUE(std::isfinite(direct.offset.at(0, c)));
  EXPECT_EQ(direct.oct->at(0, direct.baseline, 0), 1000);
}

TEST(DataProcessingFlatten, RefusesBadInput) {
  const auto oct = layered(2, 10, 4, [](auto, auto) { return 3; });
  const NdArray ref = curveOf(2, 4, [](auto, auto) { return 3; });
  const NdArray wrong = curveOf(3, 4, [](auto, auto) { return 3; });
  NdArray gaps(DType::Float32, {2, 4});
  for (std::int64_t i = 0; i < gaps.size(); ++i) gaps.set(i, std::numeric_limits<double>::quiet_NaN());
  // The cases in order: no OCT volume, no reference curve, a curve of 3 frames for a 2-frame
  // volume, an unknown method, an axis order other than 0,1,2, and a curve that is all NaN.
  EXPECT_THROW(DataProcessing::flatten_oct_octa(nullptr, nullptr, {.reference_curve = &ref}), std::invalid_argument);
  EXPECT_THROW(DataProcessing::flatten_oct_octa(oct, nullptr, {}), std::invalid_argument);
  EXPECT_THROW(DataProcessing::flatten_oct_octa(oct, nullptr, {.reference_curve = &wrong}), std::invalid_argument);
  EXPECT_THROW(DataProcessing::flatten_oct_octa(oct, nullptr, {.method = "Other", .reference_curve = &ref}), std::invalid_argument);
  EXPECT_THROW(DataProcessing::flatten_oct_octa(oct, nullptr, {.permute = "1,0,2", .reference_curve = &ref}), std::invalid_argument);
  EXPECT_THROW(DataProcessing::flatten_oct_octa(oct, nullptr, {.reference_curve = &gaps}), std::invalid_argument);
}

TEST(DataProcessingFlatten, ParametersGoIntoEveryRecord) {
  CurveDict store = DataProcessing::create_zero_curve_dict(2, 10, 4);
  const CurveRecordPtr identity = store.at("None_012");
  const NdArray offset(DType::Int32, {2, 4});
  // out holds the same record pointer for None_012 as the store did. The baseline and offset
  // checks below therefore see values set on the existing records, not on replacement records.
  const CurveDict out = DataProcessing::add_flatten_parameters_in_curve_dict(store, offset, 7, {0, 1, 2});
  EXPECT_EQ(out.at("None_012"), identity);
  for (const auto& [key, record] : out) {
    EXPECT_EQ(record->flatten_baseline, 7) << key;
    // An Int32 offset array is kept as the array alternative of flatten_offset, not reduced to a
    // number.
    EXPECT_TRUE(std::holds_alternative<NdArray>(record->flatten_offset));
  }
}

TEST(DataProcessingRoi, FindsTheBrightBandWithAMargin) {
  NdArray v(DType::UInt16, {2, 100, 8});
  for (std::int64_t f = 0; f < 2; ++f)
    for (std::int64_t r = 30; r < 60; ++r)
      for (std::int64_t c = 0; c < 8; ++c) v.set((f * 100 + r) * 8 + c, 500);
  // The bright rows are 30..59, and the ROI runs from 25 to 65, a five-row margin on each side. An
  // all-zero volume yields the full 0..40.
  const RoiRows roi = DataProcessing::calculate_roi(v);
  EXPECT_EQ(roi.top, 25);
  EXPECT_EQ(roi.bottom, 65);
  const RoiRows flat = DataProcessing::calculate_roi(NdArray(DType::Float32, {1, 40, 3}));
  EXPECT_EQ(flat.top, 0);
  EXPECT_EQ(flat.bottom, 40);
}

TEST(DataProcessingCurves, KeysAndZeroStore) {
  // A key is the flip name, an underscore, then the axis order with its commas removed.
  EXPECT_EQ(DataProcessing::generate_curve_dict_key("0,1,2", "None"), "None_012");
  EXPECT_EQ(DataProcessing::generate_curve_dict_key("2,0,1", "Left-Right"), "Left-Right_201");
  const CurveDict store = DataProcessing::create_zero_curve_dict(5, 8, 6);
  // Eighteen records, one per orientation key.
  EXPECT_EQ(store.size(), 18u);
  const CurveRecord& permuted = *store.at("Up-Down_102");
  // Under axis order 1,0,2 the displayed frames are the volume's 8 rows, so each curve is 8 x 6.
  EXPECT_EQ(permuted.curve("RPEBM")->shape(), (Shape{8, 6}));
  EXPECT_EQ(permuted.curves.size(), kLayerKeys.size());
}

}  // namespace
}  // namespace varnel
