// The workspace's pictures computed without widgets: square display, grey
// cuts, the OCTA overlay, boundary rows with the flattening offset, height maps.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "host/core/CurveRecord.h"
#include "varnel_ext_scan_studio/StrataEditor/StrataEditorImages.h"

namespace scan_studio::testing {
namespace {

using varnel::DType;
using varnel::NdArray;
namespace si = strata_images;

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// An image whose pixel (r, c) holds r * 100 + c.
NdArray indexImage(std::int64_t rows, std::int64_t columns) {
  NdArray a(DType::Int32, {rows, columns});
  for (std::int64_t r = 0; r < rows; ++r)
    for (std::int64_t c = 0; c < columns; ++c) a.set(r * columns + c, static_cast<double>(r * 100 + c));
  return a;
}

std::vector<std::int64_t> rowsOf(const NdArray& squared) {
  std::vector<std::int64_t> rows;
  for (std::int64_t k = 0; k < squared.dim(0); ++k)
    rows.push_back(static_cast<std::int64_t>(squared.at(k, 0)) / 100);
  return rows;
}

TEST(NearestSquareUpsample, ShorterAxisIndicesRoundHalfToEven) {
  struct Case {
    std::int64_t rows, columns;
    std::vector<std::int64_t> rowIndices;
  };
  const std::vector<Case> cases{
      {2, 5, {0, 0, 0, 1, 1}},     // 0.25, 0.5, 0.75
      {3, 5, {0, 0, 1, 2, 2}},     // 0.5 -> 0, 1.5 -> 2
      {2, 4, {0, 0, 1, 1}},
      {2, 3, {0, 0, 1}},
      {1, 4, {0, 0, 0, 0}},        // one row repeats
  };
  for (const Case& c : cases) {
    const NdArray squared = _nearest_square_upsample(indexImage(c.rows, c.columns));
    ASSERT_EQ(squared.shape(), (varnel::Shape{c.columns, c.columns})) << c.rows << "x" << c.columns;
    EXPECT_EQ(rowsOf(squared), c.rowIndices) << c.rows << "x" << c.columns;
    for (std::int64_t l = 0; l < c.columns; ++l) EXPECT_EQ(squared.at(0, l), static_cast<double>(l));
  }
  // More frames than columns: columns are spread instead.
  const NdArray tall = _nearest_square_upsample(indexImage(5, 2));
  ASSERT_EQ(tall.shape(), (varnel::Shape{5, 5}));
  EXPECT_EQ(tall.at(4, 0), 400.0);
  EXPECT_EQ(tall.at(4, 2), 400.0);
  EXPECT_EQ(tall.at(4, 3), 401.0);
}

TEST(NearestSquareUpsample, ChannelsPassAndOtherArraysComeBackAsTheyAre) {
  NdArray rgba(DType::UInt8, {64, 256, 4});
  for (std::int64_t c = 0; c < 256; ++c)
    for (std::int64_t ch = 0; ch < 4; ++ch) rgba.set((63 * 256 + c) * 4 + ch, static_cast<double>(ch * 10 + 1));
  const NdArray squared = _nearest_square_upsample(rgba);
  ASSERT_EQ(squared.shape(), (varnel::Shape{256, 256, 4}));
  EXPECT_EQ(squared.dtype(), DType::UInt8);
  for (std::int64_t ch = 0; ch < 4; ++ch) EXPECT_EQ(squared.get((255 * 256 + 7) * 4 + ch), ch * 10 + 1);

  const NdArray square = indexImage(3, 3);
  EXPECT_TRUE(_nearest_square_upsample(square).sharesBufferWith(square));
  const NdArray fourD(DType::Float32, {2, 3, 4, 5});
  EXPECT_TRUE(_nearest_square_upsample(fourD).sharesBufferWith(fourD));
  const NdArray empty(DType::Float32, {0, 5});
  EXPECT_EQ(_nearest_square_upsample(empty).shape(), empty.shape());
}

TEST(GreyImages, FrameAndSlowCutAreScaledAgainstTheWindow) {
  // Voxel (f, r, c) = 10 f + r + 100 c on 3 frames x 2 rows x 4 columns.
  NdArray v(DType::UInt16, {3, 2, 4});
  for (std::int64_t f = 0; f < 3; ++f)
    for (std::int64_t r = 0; r < 2; ++r)
      for (std::int64_t c = 0; c < 4; ++c) v.set((f * 2 + r) * 4 + c, static_cast<double>(10 * f + r + 100 * c));
  const NdArray frame = si::greyFrame(v, 1, 0, 255);
  ASSERT_EQ(frame.shape(), (varnel::Shape{2, 4}));
  EXPECT_FLOAT_EQ(static_cast<float>(frame.at(1, 1)), 111.0f);
  EXPECT_FLOAT_EQ(static_cast<float>(frame.at(0, 3)), 255.0f);  // 310 is above the window

  const NdArray cut = si::greySlowCut(v, 1, 100, 150);
  ASSERT_EQ(cut.shape(), (varnel::Shape{2, 3}));  // rows x frames
  EXPECT_FLOAT_EQ(static_cast<float>(cut.at(1, 2)), 21.0f / 50.0f * 255.0f);
  EXPECT_THROW(si::greySlowCut(v, 4, 0, 255), std::out_of_range);
}

// A B-frame is scaled in one contiguous (vectorised) pass, the slow cut element
// by element: over rows long enough for the vector loop, with NaN and values
// outside the window, both must give the same grey for every voxel.
TEST(GreyImages, ContiguousFrameMatchesTheStridedCut) {
  const float values[] = {-40.0f, 0.0f, 12.5f, 99.9f, 100.0f, 250.0f, 1e9f, NAN};
  NdArray v(DType::Float32, {3, 5, 37});
  for (std::int64_t i = 0; i < v.size(); ++i) v.set(i, values[(i * 5) % 8]);
  for (std::int64_t f = 0; f < 3; ++f) {
    const NdArray frame = si::greyFrame(v, f, 10, 200);
    for (std::int64_t c = 0; c < 37; ++c) {
      const NdArray cut = si::greySlowCut(v, c, 10, 200);
      for (std::int64_t r = 0; r < 5; ++r) {
        const double a = frame.at(r, c), b = cut.at(r, f);
        EXPECT_TRUE(a == b || (std::isnan(a) && std::isnan(b))) << f << "," << r << "," << c << ": " << a << " vs " << b;
      }
    }
  }
}

TEST(OctaOverlay, ColourFromTheTableAndOpacityFromTheGreyValue) {
  QVector<QRgb> lut(256);
  for (int i = 0; i < 256; ++i) lut[i] = qRgb(i, 255 - i, 7);
  const NdArray grey = NdArray::fromVector<float>({1, 6}, {0.0f, 100.7f, 255.0f, 300.0f, -5.0f, NAN});
  const NdArray rgba = si::octaOverlay(grey, lut);
  ASSERT_EQ(rgba.shape(), (varnel::Shape{1, 6, 4}));
  const auto px = [&](int i) {
    std::vector<double> p;
    for (int ch = 0; ch < 4; ++ch) p.push_back(rgba.get(i * 4 + ch));
    return p;
  };
  EXPECT_EQ(px(0), (std::vector<double>{0, 255, 7, 0}));      // no signal: transparent
  EXPECT_EQ(px(1), (std::vector<double>{100, 155, 7, 101}));  // index truncated, opacity rounded
  EXPECT_EQ(px(2), (std::vector<double>{255, 0, 7, 255}));
  EXPECT_EQ(px(3), (std::vector<double>{255, 0, 7, 255}));    // clipped, not wrapped
  EXPECT_EQ(px(4), (std::vector<double>{0, 255, 7, 0}));
  EXPECT_EQ(px(5), (std::vector<double>{0, 0, 0, 0}));        // NaN: transparent

  // The same six values over a row long enough for the vector loop.
  std::vector<float> row(6 * 9);
  for (std::size_t i = 0; i < row.size(); ++i) row[i] = static_cast<float>(grey.get(static_cast<std::int64_t>(i % 6)));
  const NdArray wide = si::octaOverlay(NdArray::fromVector<float>({1, 6 * 9}, row), lut);
  for (std::int64_t i = 0; i < wide.size(); ++i) EXPECT_EQ(wide.get(i), rgba.get(i % 24)) << i;
}

TEST(BoundaryRows, RowsColumnsAndTheOffsetKeepGaps) {
  const NdArray curve = NdArray::fromVector<float>({2, 3}, {1, 2, 3, 4, 5, 6});
  EXPECT_EQ(si::curveRow(curve, 1), (std::vector<double>{4, 5, 6}));
  EXPECT_EQ(si::curveColumn(curve, 2), (std::vector<double>{3, 6}));
  EXPECT_THROW(si::curveRow(curve, 2), std::out_of_range);
  EXPECT_THROW(si::curveColumn(curve, 3), std::out_of_range);

  EXPECT_FALSE(si::takesFlattenOffset(std::vector<double>{0, 1, kNaN, -5}));
  EXPECT_TRUE(si::takesFlattenOffset(std::vector<double>{0, kNaN, 1.01}));

  // Values off a frame of 10 rows, and only those, are gaps: NaN, the infinities, beyond the last row, above the first.
  std::vector<double> onFrame{0, 10, 5.5, kNaN, INFINITY, -INFINITY, 10.01, -0.01, 3.4e38, -1e30};
  si::gapsOffFrame(onFrame, 10);
  for (std::size_t i = 0; i < onFrame.size(); ++i) EXPECT_EQ(std::isnan(onFrame[i]), i >= 3) << i;
  EXPECT_EQ(onFrame[2], 5.5);
  EXPECT_FALSE(si::takesFlattenOffset(NdArray::fromVector<float>({1, 3}, {0, 3.4e38f, 11}), 10));
  EXPECT_TRUE(si::takesFlattenOffset(NdArray::fromVector<float>({1, 3}, {0, 3.4e38f, 9}), 10));

  std::vector<double> row{4, kNaN, 6};
  si::addOffset(row, std::vector<double>{1, 1, -2});
  EXPECT_EQ(row[0], 5);
  EXPECT_TRUE(std::isnan(row[1]));  // a gap stays a gap
  EXPECT_EQ(row[2], 4);
  EXPECT_THROW(si::addOffset(row, std::vector<double>{1, 2}), std::invalid_argument);
}

TEST(BoundaryRows, PenFollowsTheLayerRow) {
  const varnel::CurvePen dashed = si::boundaryPen(QColor(1, 2, 3), 0, true);
  EXPECT_EQ(dashed.color, QColor(1, 2, 3));
  EXPECT_EQ(dashed.width, 3);
  EXPECT_EQ(dashed.style, Qt::DashLine);
  EXPECT_EQ(dashed.connect, "finite");
  EXPECT_TRUE(dashed.isVisible);
  EXPECT_EQ(si::boundaryPen(Qt::red, 1, false).style, Qt::SolidLine);
  EXPECT_FALSE(si::boundaryPen(Qt::red, 1, false).isVisible);
}

TEST(BoundaryHeight, SizeOfTheFirstPermutedAxisMinusTheDisplayedRow) {
  varnel::CurveRecord record;
  record.volume_size = {40, 50, 3};
  record.permute = "1,0,2";
  EXPECT_EQ(si::permutedSize(record), (std::array<std::int64_t, 3>{50, 40, 3}));
  EXPECT_EQ(si::frameRowsOf(record), 40);
  const NdArray curve = NdArray::fromVector<float>({2, 3}, {10, 20, NAN, 0, 0, 0});

  NdArray h = si::boundaryHeight(record, curve, false);
  EXPECT_EQ(h.at(0, 1), 30.0);
  EXPECT_TRUE(std::isnan(h.at(0, 2)));

  record.flatten_offset = 5.0;
  h = si::boundaryHeight(record, curve, true);
  EXPECT_EQ(h.at(0, 1), 25.0);
  EXPECT_EQ(h.at(1, 0), 45.0);  // the whole layer takes the offset
  record.flatten_offset = NdArray::fromVector<float>({2, 3}, {1, 2, 3, 4, 5, 6});
  h = si::boundaryHeight(record, curve, true);
  EXPECT_EQ(h.at(0, 1), 28.0);
  EXPECT_EQ(h.at(1, 2), 44.0);
  // A layer not traced yet (all zero, all gaps, or no row below 1 on the
  // frame) lies flat at s0 - row; a row off the frame is a gap.
  for (const NdArray& untraced :
       {NdArray(DType::Float32, {2, 3}), NdArray::full(DType::Float32, {2, 3}, kNaN),
        NdArray::fromVector<float>({2, 3}, {1, 0, NAN, 0.5f, 1, -3}),
        NdArray::fromVector<float>({2, 3}, {1, 40.5f, 3.4e38f, 0.5f, INFINITY, 1e5f})}) {
    h = si::boundaryHeight(record, untraced, true);
    for (std::int64_t i = 0; i < h.size(); ++i) {
      const double raw = untraced.get(i);
      if (!(raw >= 0 && raw <= 40))
        EXPECT_TRUE(std::isnan(h.get(i))) << i;
      else
        EXPECT_EQ(h.get(i), 50.0 - raw) << i;
    }
  }
  // One value below row 1 anywhere in the layer shifts all of it, rows of zeros included.
  EXPECT_EQ(si::boundaryHeight(record, NdArray::fromVector<float>({2, 3}, {0, 0, 0, 0, 0, 1.5f}), true).at(0, 0),
            49.0);

  record.flatten_offset = NdArray(DType::Float32, {3, 3});
  EXPECT_THROW(si::boundaryHeight(record, curve, true), std::invalid_argument);
  record.permute = "0,1";
  EXPECT_THROW(si::permutedSize(record), std::invalid_argument);
  record.permute = "0,1,7";
  EXPECT_THROW(si::permutedSize(record), std::invalid_argument);
}

TEST(InterpolationOverlay, MarkedCellsAreOpaqueMagenta) {
  const NdArray marks = NdArray::fromVector<std::uint8_t>({1, 2}, {1, 0});
  const NdArray rgba = si::interpolationOverlay(marks);
  ASSERT_EQ(rgba.shape(), (varnel::Shape{1, 2, 4}));
  EXPECT_EQ(rgba.toDoubles(), (std::vector<double>{255, 0, 255, 255, 0, 0, 0, 0}));
  EXPECT_EQ(si::transposed(marks).shape(), (varnel::Shape{2, 1}));
}

}  // namespace
}  // namespace scan_studio::testing
