// The data work a load does on its worker before it commits: value ranges,
// and the volumes in the orientation its commit shows; and the transforms
// taking a volume made ahead.
#include "varnel_ext_scan_studio/ScanPreparation.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

namespace scan_studio {
namespace {

varnel::NdArrayPtr ramp(std::int64_t base) {
  varnel::NdArray a(varnel::DType::UInt16, {3, 4, 5});
  for (std::int64_t i = 0; i < a.size(); ++i) a.set(i, static_cast<double>(base + i));
  return std::make_shared<const varnel::NdArray>(std::move(a));
}

varnel::CurveRecordPtr boundaries(const std::string& permute, const std::string& flip) {
  auto record = std::make_shared<varnel::CurveRecord>();
  record->permute = permute;
  record->flip = flip;
  return record;
}

HeldScan scanOf(const varnel::NdArrayPtr& oct, const varnel::NdArrayPtr& octa, const varnel::CurveRecordPtr& record) {
  HeldScan scan;
  scan.role(ScanRole::OCT).volume = oct;
  scan.role(ScanRole::OCTA).volume = octa;
  scan.role(ScanRole::Seg).record = record;
  return scan;
}

TEST(ScanPreparation, RangesOfTheNewVolumesReportedInOrder) {
  const auto oct = ramp(10), octa = ramp(3);
  std::vector<int> reported;
  const ScanPreparation p = prepareScan(scanOf(oct, octa, nullptr), nullptr, nullptr, {0, 1, 2}, -1, {},
                                        [&](int value) { reported.push_back(value); });
  EXPECT_EQ(p.octRange, (std::array<double, 2>{10, 69}));
  EXPECT_EQ(p.octaRange, (std::array<double, 2>{3, 62}));
  EXPECT_EQ(reported, (std::vector<int>{80, 90}));
  EXPECT_TRUE(p.oriented.empty()) << "the scan as read is shown as it is";

  // A volume held already keeps its range, but is shown in the new orientation too.
  const ScanPreparation kept =
      prepareScan(scanOf(oct, octa, boundaries("1,0,2", "None")), oct, nullptr, {1, 0, 2}, -1, {}, [](int) {});
  EXPECT_EQ(kept.octRange, (std::array<double, 2>{0, 1}));
  EXPECT_EQ(kept.octaRange, (std::array<double, 2>{3, 62}));
  ASSERT_EQ(kept.oriented.size(), 2u);
  EXPECT_EQ(kept.oriented[0].source, oct);
  EXPECT_EQ(kept.oriented[1].source, octa);
}

// The volumes are made in the orientation given, as the transforms would
// make them (the boundaries' own orientation is the window's to follow);
// none for the scan as read.
TEST(ScanPreparation, VolumesInTheOrientationGiven) {
  struct Case {
    AxisOrder order;
    int flipAxis;
    bool made;
  };
  const Case cases[] = {
      {{1, 0, 2}, 1, true}, {{2, 1, 0}, -1, true}, {{0, 1, 2}, 2, true}, {{0, 1, 2}, -1, false}};
  const auto oct = ramp(0), octa = ramp(7);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.order[0] << c.order[1] << c.order[2] << " flip " << c.flipAxis);
    const ScanPreparation p =
        prepareScan(scanOf(oct, octa, boundaries("0,1,2", "None")), nullptr, nullptr, c.order, c.flipAxis, {}, [](int) {});
    if (!c.made) {
      EXPECT_TRUE(p.oriented.empty());
      continue;
    }
    ASSERT_EQ(p.oriented.size(), 2u);
    for (const OrientedVolume& made : p.oriented) {
      EXPECT_EQ(made.order, c.order);
      EXPECT_EQ(made.flipAxis, c.flipAxis);
      EXPECT_TRUE(made.volume->equals(*orientVolume(made.source, c.order, c.flipAxis)));
    }
    EXPECT_EQ(p.oriented[0].source, oct);
    EXPECT_EQ(p.oriented[1].source, octa);
  }
}

// A volume already shown in the orientation is taken as shown, not made again.
TEST(ScanPreparation, AVolumeShownInTheOrientationIsTakenAsIs) {
  const auto oct = ramp(0), octa = ramp(7);
  const auto shownOct = orientVolume(oct, {2, 1, 0}, 1);
  const std::vector<OrientedVolume> shown{{oct, {2, 1, 0}, 1, shownOct}};
  const ScanPreparation p = prepareScan(scanOf(oct, octa, nullptr), oct, nullptr, {2, 1, 0}, 1, shown, [](int) {});
  ASSERT_EQ(p.oriented.size(), 2u);
  EXPECT_EQ(p.oriented[0].volume, shownOct);
  EXPECT_TRUE(p.oriented[1].volume->equals(*orientVolume(octa, {2, 1, 0}, 1)));
  // In another orientation it is made anew; only what the scan holds is made.
  const ScanPreparation other = prepareScan(scanOf(oct, nullptr, nullptr), oct, nullptr, {2, 1, 0}, -1, shown, [](int) {});
  ASSERT_EQ(other.oriented.size(), 1u);
  EXPECT_NE(other.oriented[0].volume, shownOct);
}

// The transforms take a volume made ahead only for its very source and orientation.
TEST(ScanPreparation, TheTransformsTakeAVolumeMadeAheadForItsOwnSourceAndOrientation) {
  const auto source = ramp(0), twin = ramp(0);
  const auto made = orientVolume(source, {1, 0, 2}, 1);
  const std::vector<OrientedVolume> ahead{{source, {1, 0, 2}, 1, made}};
  EXPECT_EQ(orientVolume(source, {1, 0, 2}, 1, ahead), made);
  for (const auto& [volume, order, flip] :
       {std::tuple{twin, AxisOrder{1, 0, 2}, 1}, std::tuple{source, AxisOrder{2, 0, 1}, 1},
        std::tuple{source, AxisOrder{1, 0, 2}, 2}}) {
    const auto oriented = orientVolume(volume, order, flip, ahead);
    EXPECT_NE(oriented, made);
    EXPECT_TRUE(oriented->equals(*orientVolume(volume, order, flip)));
  }
  EXPECT_EQ(orientVolume(nullptr, {1, 0, 2}, 1, ahead), nullptr);

  // Several at once, in order; only a source neither made nor shown as it is needs making.
  const std::vector<OrientedVolume> all = orientVolumes({source, nullptr, twin}, {1, 0, 2}, 1, ahead);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].volume, made);
  EXPECT_EQ(all[1].volume, nullptr);
  EXPECT_EQ(all[2].source, twin);
  EXPECT_TRUE(all[2].volume->equals(*made));
  EXPECT_FALSE(orientsAnew({source, nullptr}, {1, 0, 2}, 1, ahead));
  EXPECT_TRUE(orientsAnew({source, twin}, {1, 0, 2}, 1, ahead));
  EXPECT_TRUE(orientsAnew({source}, {1, 0, 2}, -1, ahead));
  EXPECT_FALSE(orientsAnew({twin}, {0, 1, 2}, -1, {}));
}

}  // namespace
}  // namespace scan_studio
