// The data work a load does on its worker before it commits: value ranges,
// and the volumes in the orientation the brought boundaries name; and the
// transforms taking a volume made ahead.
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
  const ScanPreparation p = prepareScan(scanOf(oct, octa, nullptr), nullptr, nullptr,
                                        [&](int value) { reported.push_back(value); });
  EXPECT_EQ(p.octRange, (std::array<double, 2>{10, 69}));
  EXPECT_EQ(p.octaRange, (std::array<double, 2>{3, 62}));
  EXPECT_EQ(reported, (std::vector<int>{80, 90}));
  EXPECT_TRUE(p.oriented.empty());

  // A volume held already keeps its range: nothing is made for it.
  const ScanPreparation kept = prepareScan(scanOf(oct, octa, boundaries("1,0,2", "None")), oct, nullptr, [](int) {});
  EXPECT_EQ(kept.octRange, (std::array<double, 2>{0, 1}));
  ASSERT_EQ(kept.oriented.size(), 1u);
  EXPECT_EQ(kept.oriented[0].source, octa);
}

// The volumes are made in the orientation of the boundaries brought, as the
// transforms would make them; none for the scan as read or an axis order no
// selector offers.
TEST(ScanPreparation, VolumesInTheBoundariesOrientation) {
  struct Case {
    const char* permute;
    const char* flip;
    bool made;
    AxisOrder order;
    int flipAxis;
  };
  const Case cases[] = {{"1,0,2", "Up-Down", true, {1, 0, 2}, 1}, {"2,1,0", "None", true, {2, 1, 0}, -1},
                        {"0,1,2", "Left-Right", true, {0, 1, 2}, 2}, {"0,1,2", "None", false, {}, -1},
                        {"0,1,1", "Up-Down", false, {}, -1}};
  const auto oct = ramp(0), octa = ramp(7);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.permute) + " " + c.flip);
    const ScanPreparation p = prepareScan(scanOf(oct, octa, boundaries(c.permute, c.flip)), nullptr, nullptr, [](int) {});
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
  EXPECT_TRUE(prepareScan(scanOf(oct, octa, nullptr), nullptr, nullptr, [](int) {}).oriented.empty());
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
}

}  // namespace
}  // namespace scan_studio
