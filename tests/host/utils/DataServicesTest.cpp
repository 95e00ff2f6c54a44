/*
 * Checks four host utilities against small built inputs: variable-name mending, conversion of a
 * label volume into boundary curves, DataDict's reading of records and stores from dictionaries,
 * and workspace lookup by name. The label volumes come from layeredLabels, whose labels rise one
 * per row, so each boundary's expected row is known in advance.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "host/utils/DataDict.h"
#include "host/utils/DataProcessing.h"
#include "host/utils/Utils.h"

namespace varnel {
namespace {

// Spaces and punctuation each become an underscore, a leading digit gets one in front, and a run
// of two non-ASCII bytes becomes a single underscore. A name with nothing usable left takes the
// fallback. The second call checks that a mended name passes unchanged.
TEST(ValidateVariableName, ValidNamesUnchangedOthersMendedOrFallback) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"oct_volume", "oct_volume"}, {"_x9", "_x9"},      {"my scan", "my_scan"},  {"3d", "_3d"},
      {"r\xC3\xA9tine", "r_tine"},  {"a-b.c", "a_b_c"},  {"", "oct_data"},       {"   ", "oct_data"},
      {"___", "oct_data"},          {"\xC3\xA9", "oct_data"}};
  for (const auto& [name, expected] : cases) {
    const std::string once = DataProcessing::validate_variable_name(name, "oct_data");
    EXPECT_EQ(once, expected) << name;
    EXPECT_EQ(DataProcessing::validate_variable_name(once, "oct_data"), once) << "a valid name stays";
  }
}

// A label volume (frames, rows, columns) with boundary k at row base + k in
// every A-scan, fluid in one pixel, and one A-scan that never reaches the last regions.
NdArray layeredLabels(std::int64_t frames, std::int64_t rows, std::int64_t columns, std::int64_t base) {
  NdArray labels(DType::UInt8, {frames, rows, columns});
  for (std::int64_t f = 0; f < frames; ++f)
    for (std::int64_t r = 0; r < rows; ++r)
      for (std::int64_t c = 0; c < columns; ++c)
        labels.set((f * rows + r) * columns + c, static_cast<double>(std::clamp<std::int64_t>(r - base + 1, 0, 14)));
  return labels;
}

TEST(ConvertArrayToCurveDict, BoundariesFromLabelsInTheShownOrientation) {
  const std::int64_t frames = 2, rows = 20, columns = 3;
  NdArray labels = layeredLabels(frames, rows, columns, 3);
  labels.set((0 * rows + 0) * columns + 1, 15);  // fluid is neither above nor below any boundary
  // The volume is passed with its axes reversed, as (columns, rows, frames), while the sizes stay
  // in (frames, rows, columns) order.
  const auto record = DataProcessing::convert_array_to_curve_dict(labels.permuted({2, 1, 0}), frames, rows, columns);
  EXPECT_EQ(record->volume_size, (std::array<std::int64_t, 3>{frames, rows, columns}));
  ASSERT_EQ(record->curves.size(), kLayerKeys.size());
  for (std::size_t k = 0; k < kLayerKeys.size(); ++k) {
    const NdArray* curve = record->curve(kLayerKeys[k]);
    ASSERT_EQ(curve->shape(), (Shape{frames, columns}));
    // With base 3, key k's boundary lies at row 3 + k in every A-scan, so each (frames, columns)
    // curve is constant. The label 15 at row 0 moves none of them.
    for (std::int64_t i = 0; i < curve->size(); ++i) EXPECT_EQ(curve->get(i), 3.0 + k) << kLayerKeys[k];
  }

  // Shown as "1,0,2": frames are the loaded rows.
  const NdArray shown = layeredLabels(rows, frames, columns, 0);
  // The first two axes are swapped here: 20 along the first and 2 along the second. With permute
  // "1,0,2", curves come out (rows, columns), and the record keeps both option strings.
  const auto permuted = DataProcessing::convert_array_to_curve_dict(shown.permuted({2, 1, 0}), frames, rows, columns,
                                                                    {.permute = "1,0,2", .flip = "Up-Down"});
  EXPECT_EQ(permuted->permute, "1,0,2");
  EXPECT_EQ(permuted->flip, "Up-Down");
  EXPECT_EQ(permuted->curve("PVD")->shape(), (Shape{rows, columns}));
  EXPECT_EQ(permuted->curve("ILM")->get(0), 1.0);
  EXPECT_TRUE(std::isnan(permuted->curve("CHOROID")->get(0))) << "only 2 rows: the deep boundaries are gaps";
}

TEST(ConvertArrayToCurveDict, RefusesWhatDoesNotFit) {
  const NdArray labels = layeredLabels(2, 20, 3, 3).permuted({2, 1, 0});
  // 21 rows do not match the array's 20; the other two permutes repeat an axis or lack commas.
  EXPECT_THROW(DataProcessing::convert_array_to_curve_dict(labels, 2, 21, 3), std::invalid_argument);
  EXPECT_THROW(DataProcessing::convert_array_to_curve_dict(labels, 2, 20, 3, {.permute = "0,0,2"}), std::invalid_argument);
  EXPECT_THROW(DataProcessing::convert_array_to_curve_dict(labels, 2, 20, 3, {.permute = "012"}), std::invalid_argument);
}

Value recordValue(const char* permute) {
  CurveRecord r;
  r.setCurve("ILM", NdArray::full(DType::Float32, {1, 2}, 5));
  r.permute = permute;
  return r.toValue();
}

TEST(DataDict, RecordsAndStoresFromDictionaries) {
  // recordValue sets no flip, and the read record reports "None"; a plain number is not a record
  // and is refused.
  const auto record = DataDict::from_dict(recordValue("2,1,0"));
  EXPECT_EQ(record->permute, "2,1,0");
  EXPECT_EQ(record->flip, "None");
  EXPECT_THROW(DataDict::from_dict(Value(5)), std::invalid_argument);

  Dict mapping;
  mapping.set("None_012", recordValue("0,1,2"));
  mapping.set("volume_size", List{1, 40, 2});
  const CurveDict store = DataDict::from_mapping(mapping);
  // volume_size is read as the store's size, not as a record, so the store holds one entry.
  EXPECT_EQ(store.size(), 1u);
  EXPECT_EQ(store.at("None_012")->curve("ILM")->get(1), 5.0);
  EXPECT_EQ(store.volume_size, (std::array<std::int64_t, 3>{1, 40, 2}));
  // An entry holding a plain number makes the whole mapping fail.
  mapping.set("None_021", 3);
  EXPECT_THROW(DataDict::from_mapping(mapping), std::invalid_argument);
}

TEST(Utils, WorkspaceLookUp) {
  Dict ws;
  ws.set("oct", NdArray(DType::UInt8, {1, 2, 2}));
  ws.set("nothing", Value());
  EXPECT_TRUE(Utils::get_var_from_ws_with_var_name(ws, "oct").isArray());
  EXPECT_TRUE(Utils::get_var_from_ws_with_var_name(ws, "nothing").isNone());
  // A missing name throws out_of_range with a message quoting the name as given, newline included;
  // a stored empty Value is still found.
  try {
    Utils::get_var_from_ws_with_var_name(ws, "oct\n");
    FAIL();
  } catch (const std::out_of_range& e) {
    EXPECT_EQ(std::string(e.what()), "No variable named 'oct\n' in the workspace");
  }
}

}  // namespace
}  // namespace varnel
