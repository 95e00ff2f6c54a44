/*
 * Runs the shipped segmentation model end to end on synthetic phantom volumes and checks
 * boundaries and fluid mask against the phantom's truth. It covers 1- and 3-channel models on
 * sizes that are and are not halved. A second test opens both shipped models through the default
 * InferenceServices instance, with the model store cache pointed at a fresh folder.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "tests/ext/SegmentationAccuracy.h"
#include "tools/scan-studio/Phantom.h"
#include "varnel_ext_scan_studio/InferenceServices.h"
#include "varnel_ext_scan_studio/utils/ModelCipher.h"

using varnel::NdArray;

namespace {

const std::filesystem::path kPackage = SCANSTUDIO_PACKAGE_DIR;

// Uses the real device listing, ONNX session and runner library. The model key is resolved from
// the package's extension.json.
scan_studio::InferenceServices realServices() {
  return scan_studio::InferenceServices({
      .get_available_devices = &varnel::get_available_devices,
      .create_onnx_session = &varnel::create_onnx_session,
      // The whole sealed file as the model store would hand it out after reassembly.
      .get_model_file_path = [] { return std::optional(std::filesystem::path(SCANSTUDIO_MODEL_WORK_DIR) / "stratamodel.enc"); },
      .utils = scan_studio::loadModelRunner(QStringLiteral(SCANSTUDIO_LIB_DIR "/libscan_studio_utils.so")),
      .package_root = kPackage,
      .model_key = [] { return scan_studio::resolveModelKey(kPackage / "extension.json"); },
  });
}

struct Road {
  std::int64_t channels;
  bool halved;
};

class SegmentationEndToEnd : public ::testing::TestWithParam<Road> {
 protected:
  // Function-local statics, so each phantom is built once on first use and shared by every
  // parameter that needs it. Under the halving rule (frames and columns both at least 640), 640 x
  // 640 becomes 320 x 320 while 40 x 120 stays whole.
  static const scan_studio::Phantom& phantom(bool halved) {
    // 640 x 496 x 640 is halved; the small one is not.
    static const scan_studio::Phantom big = scan_studio::makePhantom({.frames = 640, .rows = 496, .columns = 640});
    static const scan_studio::Phantom small = scan_studio::makePhantom({.frames = 40, .rows = 496, .columns = 120});
    return halved ? big : small;
  }
};

}  // namespace

TEST_P(SegmentationEndToEnd, BoundariesWithinTwoRowsOfTheTruth) {
  const Road road = GetParam();
  const scan_studio::Phantom& p = phantom(road.halved);
  const auto services = realServices();
  // Runs on CPU only, and the channel count picks the model file.
  auto session = services.get_model_session({.prefer_gpu = false, .input_channels = road.channels});
  ASSERT_TRUE(session);

  const auto volume = std::make_shared<const NdArray>(p.oct);
  const auto result = services.run_scan_studio(session.get(), volume, {.input_channels = road.channels});
  // On halved roads, the 640 frames reach the model as 320.
  EXPECT_EQ(result.strataMat.dim(0), road.halved ? p.oct.dim(0) / 2 : p.oct.dim(0));
  EXPECT_EQ(result.fluid_mask.shape(), p.oct.shape());
  EXPECT_EQ(result.curve_data->volume_size, p.truth->volume_size);
  scan_studio::testing::expectBoundariesMatch(*result.curve_data, *p.truth);

  // The fluid mask marks the dark pocket and little else.
  const std::uint8_t* mask = result.fluid_mask.data<std::uint8_t>();
  const std::uint8_t* oct = p.oct.data<std::uint8_t>();
  // Counts the marked voxels and, of those, the ones within 12 of the phantom's fluid level. At
  // least nine tenths must be dark, and marked * 9 / 10 rounds down.
  std::int64_t marked = 0, dark = 0;
  for (std::int64_t i = 0; i < p.oct.size(); ++i)
    if (mask[i]) {
      ++marked;
      dark += std::abs(static_cast<int>(oct[i]) - scan_studio::kPhantomFluidLevel) <= 12;
    }
  EXPECT_GT(marked, 0);
  EXPECT_GE(dark, marked * 9 / 10);
}

INSTANTIATE_TEST_SUITE_P(Roads, SegmentationEndToEnd,
                         ::testing::Values(Road{1, false}, Road{3, false}, Road{1, true}, Road{3, true}),
                         [](const auto& info) {
                           // Produces names such as "1channelsFullSize" and "3channelsHalved".
                           return std::to_string(info.param.channels) + "channels" +
                                  (info.param.halved ? "Halved" : "FullSize");
                         });

TEST(DefaultServices, OpenBothShippedModels) {
  // The model store reassembles the 3-channel model from the package's chunks into this cache.
  const auto cache = std::filesystem::temp_directory_path() / "scanstudio_e2e_cache";
  // Starts from an empty cache, so the file checked at the end must have been written by this
  // test's reassembly.
  std::filesystem::remove_all(cache);
  qputenv("VARNEL_EXT_MODEL_CACHE_DIR", QByteArray::fromStdString(cache.string()));
  const scan_studio::InferenceServices& services = scan_studio::InferenceServices::instance();
  ASSERT_TRUE(services.backend().utils);
  EXPECT_EQ(services.backend().package_root, kPackage);
  // Each session's input has the channel count as its last dimension, showing that the right model
  // was opened for 1 and for 3.
  for (std::int64_t channels : {1, 3}) {
    auto session = services.get_model_session({.input_channels = channels});
    ASSERT_TRUE(session);
    const auto shape = session->GetInputTypeInfo(0).GetTensorTypeAndShapeInfo().GetShape();
    EXPECT_EQ(shape.back(), channels);
  }
  EXPECT_TRUE(std::filesystem::is_regular_file(cache / "stratamodel" / "stratamodel.enc"));
  std::filesystem::remove_all(cache);
}
