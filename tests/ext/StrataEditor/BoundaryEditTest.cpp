#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "varnel_ext_scan_studio/StrataEditor/BoundaryEdit.h"

using varnel::CurveRecord;
using varnel::DType;
using varnel::NdArray;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kRows = 496;  // the frame's rows

// Two layers in an order other than the panel's: RPEBM first, then ILM; 3 frames x 4 columns.
CurveRecord twoLayers() {
  CurveRecord r;
  r.curves.emplace_back("RPEBM", NdArray::full(DType::Float32, {3, 4}, 300));
  r.curves.emplace_back("ILM", NdArray::full(DType::Float32, {3, 4}, 0));
  return r;
}

NdArray offsetMap() {
  return NdArray::fromVector<std::int32_t>({3, 4}, {0, 0, 0, 0, 1, 2, 3, 4, 9, 9, 9, 9});
}

struct ShiftCase {
  const char* name;
  bool flattened;
  std::variant<double, NdArray> offset;
  std::vector<double> shift;  // of frame 1
};

class EditedRow : public ::testing::TestWithParam<ShiftCase> {};

// Only gaps escape the shift, and a row shown, edited and stored comes back where it was drawn.
TEST_P(EditedRow, StoredMinusShiftWithGapsKept) {
  const ShiftCase& c = GetParam();
  CurveRecord r = twoLayers();
  r.flatten_offset = c.offset;
  const std::vector<double> drawn{0.5, kNaN, 250.25, 0};
  EXPECT_TRUE(scan_studio::storeEditedRow(r, "ILM", 1, drawn, c.flattened, kRows));
  const NdArray& ilm = *r.curve("ILM");
  for (std::size_t i = 0; i < drawn.size(); ++i) {
    const double stored = ilm.at(1, static_cast<std::int64_t>(i));
    if (std::isnan(drawn[i]))
      EXPECT_TRUE(std::isnan(stored));
    else
      EXPECT_FLOAT_EQ(stored, drawn[i] - c.shift[i]) << i;
  }
  const std::vector<double> shown = scan_studio::displayedRow(r, "ILM", 1, c.flattened);
  ASSERT_EQ(shown.size(), drawn.size());
  for (std::size_t i = 0; i < drawn.size(); ++i)
    if (!std::isnan(drawn[i])) {
      EXPECT_FLOAT_EQ(shown[i], drawn[i]) << i;
    }
  EXPECT_EQ(ilm.at(0, 0), 0.0) << "other frames keep their rows";
  EXPECT_EQ(ilm.at(2, 3), 0.0);

  // The row handed back as the editor draws it (float rows, the gap a NaN) changes no stored value: no edit.
  std::vector<double> again;
  for (double v : shown) again.push_back(static_cast<float>(v));
  const NdArray before = ilm.copy();
  EXPECT_FALSE(scan_studio::storeEditedRow(r, "ILM", 1, again, c.flattened, kRows));
  EXPECT_TRUE(ilm.equals(before));
  again[3] += 1;
  EXPECT_TRUE(scan_studio::storeEditedRow(r, "ILM", 1, again, c.flattened, kRows));
}

INSTANTIATE_TEST_SUITE_P(
    Shifts, EditedRow,
    ::testing::Values(ShiftCase{"NotFlattened", false, 5.0, {0, 0, 0, 0}},
                      ShiftCase{"NumberOffset", true, 5.0, {5, 5, 5, 5}},
                      ShiftCase{"OffsetMap", true, offsetMap(), {1, 2, 3, 4}},
                      ShiftCase{"OffsetMapNotFlattened", false, offsetMap(), {0, 0, 0, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

// The views draw a stored value off the frame (what a device stores where an
// A-scan has no boundary) as a gap; an edit elsewhere in the row hands that
// gap back, and the value stays as read. A drawn gap over a row on the frame
// is an erasure.
TEST(BoundaryEdit, AGapDrawnOverAValueOffTheFrameKeepsTheValue) {
  CurveRecord r = twoLayers();
  const std::vector<float> stored{std::numeric_limits<float>::max(), 1e30f, -1e30f, 100};
  for (std::int64_t c = 0; c < 4; ++c) r.curve("ILM")->data<float>()[4 + c] = stored[static_cast<std::size_t>(c)];
  scan_studio::storeEditedRow(r, "ILM", 1, std::vector<double>{kNaN, kNaN, 50, kNaN}, false, kRows);
  const NdArray& ilm = *r.curve("ILM");
  EXPECT_EQ(ilm.at(1, 0), stored[0]);
  EXPECT_EQ(ilm.at(1, 1), stored[1]);
  EXPECT_EQ(ilm.at(1, 2), 50);
  EXPECT_TRUE(std::isnan(ilm.at(1, 3)));
}

TEST(BoundaryEdit, LayerIndexFollowsTheRecordsOwnKeyOrder) {
  const CurveRecord r = twoLayers();
  EXPECT_EQ(scan_studio::layerKeyAt(r, 0), "RPEBM");
  EXPECT_EQ(scan_studio::layerKeyAt(r, 1), "ILM");
  EXPECT_THROW(scan_studio::layerKeyAt(r, 2), std::out_of_range);
}

TEST(BoundaryEdit, ARowThatCannotBeStoredChangesNothing) {
  CurveRecord r = twoLayers();
  r.flatten_offset = offsetMap();
  const NdArray before = r.curve("ILM")->copy();
  const std::vector<double> row{1, 2, 3, 4};
  EXPECT_THROW(scan_studio::storeEditedRow(r, "ILM", 3, row, false, kRows), std::invalid_argument);
  EXPECT_THROW(scan_studio::storeEditedRow(r, "ILM", -1, row, false, kRows), std::invalid_argument);
  EXPECT_THROW(scan_studio::storeEditedRow(r, "ILM", 0, std::vector<double>{1, 2, 3}, false, kRows), std::invalid_argument);
  EXPECT_THROW(scan_studio::storeEditedRow(r, "EZ", 0, row, false, kRows), std::invalid_argument);
  r.flatten_offset = NdArray(DType::Int32, {2, 4});  // a map of another record
  EXPECT_THROW(scan_studio::storeEditedRow(r, "ILM", 0, row, true, kRows), std::invalid_argument);
  EXPECT_TRUE(r.curve("ILM")->equals(before));
}

}  // namespace
