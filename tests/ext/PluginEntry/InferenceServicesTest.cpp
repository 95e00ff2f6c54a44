/*
 * Checks InferenceServices against a fake backend and a fake model runner: device choice and its
 * log lines, which model file a session loads and how its failures surface, input checks, halving
 * of large volumes, manual and automatic row cropping, and curve generation. Each test builds
 * fresh services through the fixture's services(). Its backend lambdas write what they receive
 * into fixture fields: the devices listed, the session call and the model path. The runner records
 * the shapes and crop it was handed. LogCapture counts messages under the plugin's log category,
 * so each check pins both the thrown error and how often it was logged.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "host/core/Errors.h"
#include "tests/support/LogCapture.h"
#include "varnel_ext_scan_studio/InferenceServices.h"

using scan_studio::InferenceBackend;
using scan_studio::InferenceServices;
using varnel::DeviceRecord;
using varnel::DType;
using varnel::NdArray;

namespace {

// The services log under this category, and the counts below filter on it so messages from
// elsewhere do not disturb them.
const QString kCategory = QStringLiteral("varnel_ext_scan_studio.PluginEntry");

// Records what the services hand it; labels all zero, fluid all one.
class FakeRunner : public scan_studio::ModelRunner {
 public:
  // The fields are mutable because the overridden runner methods are const. modelInput stays empty
  // until runModel is reached, which the input-check test uses to prove that no model ran.
  mutable varnel::Shape modelInput;
  mutable scan_studio::InputShape inputShape;
  // Stays -1 until generateCurve runs, then holds the crop_top it was given, so tests can tell
  // whether the caller's crop or an automatic one arrived.
  mutable std::int64_t cropTop = -1;
  // Kept so a test can check that generate_curve hands back this very record by pointer.
  mutable scan_studio::CurveResult returned;
  bool failRun = false;

  // Returns the key's bytes instead of reading the file, so the buffer that create_onnx_session
  // records equals the model key ("9876"), not the file's "sealed" text.
  varnel::ModelBuffer loadDLModel(const std::string&, const std::string& key) const override {
    return varnel::ModelBuffer(key.begin(), key.end());
  }
  // Throws when failRun is set. Otherwise it records the shape it received and returns an all-zero
  // UInt8 label volume of that shape.
  NdArray runModel(Ort::Session*, const NdArray& volume, const scan_studio::InputShape& shape) const override {
    if (failRun) throw std::runtime_error("model exploded");
    modelInput = volume.shape();
    inputShape = shape;
    return NdArray(DType::UInt8, volume.shape());
  }
  scan_studio::CurveResult generateCurve(const NdArray& strataMat, const std::string& permute, const std::string& flip,
                                         const varnel::FlattenOffset&, double, bool, std::int64_t crop_top) const override {
    cropTop = crop_top;
    auto record = std::make_shared<varnel::CurveRecord>();
    record->permute = permute;
    record->flip = flip;
    // One ILM curve of frames by columns of the matrix it got, e.g. (320, 320) for a halved
    // 640x20x640 volume, which the services must scale back. The mask is all ones over the matrix,
    // so any row the services add around it reads 0.
    record->curves.emplace_back("ILM", NdArray(DType::Float32, {strataMat.dim(0), strataMat.dim(2)}));
    returned = {record, NdArray::full(DType::UInt8, strataMat.shape(), 1), NdArray(DType::Float32, {1})};
    return returned;
  }
};

// Records one create_onnx_session call. The id starts at -99, which no case expects, so a call
// that never set it fails the check.
struct SessionCall {
  std::int64_t device_id = -99;
  bool prefer_gpu = false;
  std::string level;
  std::string buffer;
};

class InferenceServicesTest : public ::testing::Test {
 protected:
  // Creates both model files the services may look for. The fake runner never reads their text, so
  // only whether each exists matters, and one test removes the sparse one.
  InferenceServicesTest() : packageRoot_(std::filesystem::temp_directory_path() / "scanstudio_services_test") {
    std::filesystem::create_directories(packageRoot_ / "model");
    writeModel(packageRoot_ / "model" / "stratamodel_sparse.enc");
    writeModel(packageRoot_ / "stratamodel.enc");
  }
  // The directory path is fixed, so it is removed after every test and the next fixture recreates
  // it.
  ~InferenceServicesTest() override { std::filesystem::remove_all(packageRoot_); }

  static void writeModel(const std::filesystem::path& p) { std::ofstream(p) << "sealed"; }

  // Passing nullptr as utils gives services without a runner, which the failure tests use.
  InferenceServices services(std::shared_ptr<const scan_studio::ModelRunner> utils) {
    return InferenceServices(InferenceBackend{
        .get_available_devices =
            [this] {
              // Counted so a test can prove that an explicit device id skips the device listing.
              ++deviceListings_;
              return devices_;
            },
        .create_onnx_session =
            [this](const varnel::ModelBuffer& buffer, std::int64_t id, bool gpu, const std::string& level) {
              session_ = {id, gpu, level, std::string(buffer.begin(), buffer.end())};
              // A null session is enough, because the fake runner ignores the session pointer.
              return std::unique_ptr<Ort::Session>();
            },
        .get_model_file_path = [this] { return modelPath_; },
        .utils = std::move(utils),
        .package_root = packageRoot_,
        .model_key = [] { return std::string("9876"); },
    });
  }
  InferenceServices services() { return services(runner_); }

  std::filesystem::path packageRoot_;
  std::vector<DeviceRecord> devices_;
  int deviceListings_ = 0;
  std::optional<SessionCall> session_;
  // Initialised from packageRoot_, which works only because packageRoot_ is declared above it.
  // Tests set this to nullopt to act out a store that gives no path.
  std::optional<std::filesystem::path> modelPath_ = packageRoot_ / "stratamodel.enc";
  std::shared_ptr<FakeRunner> runner_ = std::make_shared<FakeRunner>();
};

DeviceRecord cpu(std::int64_t id) { return {varnel::kCpuProvider, id, "CPU"}; }
// gpu() can leave the id unset, the case the services must reject when making a session.
DeviceRecord gpu(std::optional<std::int64_t> id) { return {"CUDAExecutionProvider", id, "CUDA GPU"}; }

// Returns the message of the exception nested in e, or an empty string when e wraps none.
std::string nestedCause(const std::exception& e) {
  try {
    std::rethrow_if_nested(e);
  } catch (const std::exception& cause) {
    return cause.what();
  }
  return {};
}

}  // namespace

// Per case, the test checks the device get_first_available_gpu reports, the session's device and
// GPU preference, and each log line's count. For {cpu(0)} no GPU is reported (-1), yet the session
// uses device 0 with prefer_gpu true. For {cpu(-1), gpu(1)} both calls pick 1.
TEST_F(InferenceServicesTest, DeviceChoiceFollowsTheListOrder) {
  struct Case {
    const char* name;
    std::vector<DeviceRecord> devices;
    std::int64_t firstGpu;
    std::int64_t sessionDevice;
    bool sessionPrefersGpu;
  };
  const Case cases[] = {
      {"empty list", {}, -1, 0, false},
      {"CPU with id 0 counts for the session only", {cpu(0)}, -1, 0, true},
      {"CPU -1 then accelerator", {cpu(-1), gpu(1)}, 1, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    devices_ = c.devices;
    // A new capture for each case keeps the counts from adding up across cases.
    testsupport::LogCapture log;
    EXPECT_EQ(services().get_first_available_gpu(), c.firstGpu);
    services().get_model_session();
    ASSERT_TRUE(session_);
    EXPECT_EQ(session_->device_id, c.sessionDevice);
    EXPECT_EQ(session_->prefer_gpu, c.sessionPrefersGpu);
    EXPECT_EQ(session_->level, "basic");
    EXPECT_EQ(session_->buffer, "9876") << "the model key reaches the runner";
    // Exactly one auto-detect line per case, though both get_first_available_gpu and
    // get_model_session ran.
    EXPECT_EQ(log.count(kCategory, QtInfoMsg, "device_id=-1 specified. Auto-detecting first available GPU..."), 1);
    EXPECT_EQ(log.count(kCategory, QtWarningMsg, "No GPU detected. Falling back to CPU execution."),
              c.devices.empty() ? 1 : 0);
    EXPECT_EQ(log.count(kCategory, QtWarningMsg, "No GPU accelerator detected. Will fall back to CPU."),
              c.firstGpu == -1 ? 1 : 0);
    EXPECT_FALSE(log.contains("9876")) << "the model key is never logged";
  }
  // Outside the loop, with a CPU of id 0 listed first, the session logs it as the auto-detected
  // device.
  devices_ = {cpu(0)};
  testsupport::LogCapture log;
  services().get_model_session();
  EXPECT_EQ(log.count(kCategory, QtInfoMsg, "Auto-detected GPU: CPU (device_id: 0)"), 1);
}

TEST_F(InferenceServicesTest, AcceleratorWithoutIdAndExplicitDevice) {
  // An accelerator listed without an id counts as device 0 for get_first_available_gpu, but making
  // a session from it throws.
  devices_ = {gpu(std::nullopt)};
  EXPECT_EQ(services().get_first_available_gpu(), 0);
  try {
    services().get_model_session();
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Failed to create model session: a device record has no \"device_id\"");
  }

  // Reset so the check below sees only listings made by the explicit-device call.
  deviceListings_ = 0;
  services().get_model_session({.prefer_gpu = false, .device_id = 2});
  EXPECT_EQ(deviceListings_, 0);
  EXPECT_EQ(session_->device_id, 2);
  EXPECT_FALSE(session_->prefer_gpu);
}

TEST_F(InferenceServicesTest, ModelFileChoiceAndItsFailures) {
  devices_ = {cpu(-1)};
  // Channels other than 1 go to the model store; 1 uses the package's sparse model.
  for (std::int64_t channels : {2, 3, 4}) {
    // With no store path, each channel count other than 1 gets a runtime_error carrying the
    // reinstall text, logged once as critical.
    modelPath_ = std::nullopt;
    testsupport::LogCapture log;
    try {
      services().get_model_session({.input_channels = channels});
      FAIL() << "no error";
    } catch (const varnel::FileNotFound&) {
      FAIL() << "a missing store path is not a missing file";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(),
                   "Failed to create model session: Failed to load model file. The model may not have been properly "
                   "reassembled from chunks. Please reinstall the package.");
    }
    EXPECT_EQ(log.count(kCategory, QtCriticalMsg), 1);
  }

  // With the sparse model gone, channels 1 fails with FileNotFound naming that path. The log puts
  // a "Model file not found: " prefix before the same text.
  std::filesystem::remove(packageRoot_ / "model" / "stratamodel_sparse.enc");
  testsupport::LogCapture log;
  const std::string expected =
      "Model file not found at: " + (packageRoot_ / "model" / "stratamodel_sparse.enc").string();
  try {
    services().get_model_session({.input_channels = 1});
    FAIL() << "no error";
  } catch (const varnel::FileNotFound& e) {
    EXPECT_EQ(e.what(), expected);
  }
  EXPECT_EQ(log.count(kCategory, QtCriticalMsg, QString::fromStdString("Model file not found: " + expected)), 1);

  // Runner absent: the session cannot be made.
  modelPath_ = packageRoot_ / "stratamodel.enc";
  try {
    services(nullptr).get_model_session();
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    // rfind from position 0 returns 0 only when the message starts with the prefix.
    EXPECT_EQ(std::string(e.what()).rfind("Failed to create model session: ", 0), 0u);
    EXPECT_FALSE(nestedCause(e).empty());
  }
}

// Bad inputs throw invalid_argument before the runner is called and before anything is logged.
TEST_F(InferenceServicesTest, InputChecksComeFirstAndAreNotLogged) {
  testsupport::LogCapture log;
  try {
    services().run_scan_studio(nullptr, nullptr);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Input volume array cannot be None");
  }
  try {
    services().run_scan_studio(nullptr, std::make_shared<NdArray>(DType::UInt8, varnel::Shape{4, 5}));
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Input volume must be 3D, got shape: (4, 5)");
  }
  try {
    services().generate_curve(nullptr);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Layer segmentation matrix cannot be None");
  }
  EXPECT_THROW(services().generate_curve(std::make_shared<NdArray>(DType::UInt8, varnel::Shape{4})),
               std::invalid_argument);
  // Manual bands outside the rows are refused before any work.
  const auto volume = std::make_shared<NdArray>(DType::UInt8, varnel::Shape{2, 50, 3});
  // Each pair is tested against the 50 rows of dimension 1. A negative top, an empty band
  // (10..10), a reversed band (20..10), a bottom past the last row (51) and a negative bottom are
  // all refused.
  for (auto [top, bottom] : {std::pair{-1, 10}, std::pair{10, 10}, std::pair{20, 10}, std::pair{0, 51}, std::pair{0, -5}}) {
    EXPECT_THROW(services().run_scan_studio(nullptr, volume, {.crop_top = top, .crop_bottom = bottom}),
                 std::invalid_argument)
        << top << ".." << bottom;
  }
  // modelInput is still empty, so no call reached runModel.
  EXPECT_TRUE(runner_->modelInput.empty());
  EXPECT_TRUE(log.messages().isEmpty());
}

// Dimensions 0 and 2 are halved only when both are at least 640: 641 rounds down to 320 and 1000
// becomes 500, while 639 with 1024 leaves both whole. The mask, volume_size and ILM curve come
// back at input size, while strataMat keeps the model's size.
TEST_F(InferenceServicesTest, HalvingThresholds) {
  struct Case {
    varnel::Shape input;
    varnel::Shape modelSees;
  };
  const Case cases[] = {
      {{640, 20, 640}, {320, 20, 320}},
      {{639, 20, 1024}, {639, 20, 1024}},
      {{1024, 20, 639}, {1024, 20, 639}},
      {{641, 20, 1000}, {320, 20, 500}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(varnel::shapeText(c.input));
    const auto volume = std::make_shared<NdArray>(DType::UInt8, c.input);
    const auto result = services().run_scan_studio(nullptr, volume, {.input_channels = 1});
    EXPECT_EQ(runner_->modelInput, c.modelSees);
    // Only the channel slot of the input shape is set, to the requested 1.
    EXPECT_EQ(runner_->inputShape[2], std::optional<std::int64_t>(1));
    EXPECT_FALSE(runner_->inputShape[0] || runner_->inputShape[1]);
    EXPECT_EQ(result.fluid_mask.shape(), c.input);
    EXPECT_EQ(result.strataMat.shape(), c.modelSees);
    EXPECT_EQ(result.curve_data->volume_size, (std::array<std::int64_t, 3>{c.input[0], c.input[1], c.input[2]}));
    EXPECT_EQ(result.curve_data->curve("ILM")->shape(), (varnel::Shape{c.input[0], c.input[2]}));
  }
}

TEST_F(InferenceServicesTest, ManualAndAutomaticCrop) {
  // A manual band of 100..400 out of 496 rows means the model sees 300 rows and the runner gets
  // crop_top 100. Row 399 lies inside the band and row 400 outside, so crop_bottom is exclusive.
  const auto volume = std::make_shared<NdArray>(DType::UInt8, varnel::Shape{3, 496, 4});
  auto manual = services().run_scan_studio(nullptr, volume, {.flatten_offset = 7, .crop_top = 100, .crop_bottom = 400});
  EXPECT_EQ(runner_->modelInput, (varnel::Shape{3, 300, 4}));
  EXPECT_EQ(runner_->cropTop, 100);
  // The fake marks every band row as fluid: zero rows before and after it.
  EXPECT_EQ(manual.fluid_mask.shape(), (varnel::Shape{3, 496, 4}));
  EXPECT_EQ(manual.fluid_mask.at(2, 99, 3), 0.0);
  EXPECT_EQ(manual.fluid_mask.at(2, 100, 3), 1.0);
  EXPECT_EQ(manual.fluid_mask.at(2, 399, 3), 1.0);
  EXPECT_EQ(manual.fluid_mask.at(2, 400, 3), 0.0);
  // The flatten offset travels into the curve record as a double.
  EXPECT_EQ(std::get<double>(manual.curve_data->flatten_offset), 7.0);
  // A caller that keeps only the curves gets the same curves and no mask.
  auto curvesOnly = services().run_scan_studio(
      nullptr, volume, {.flatten_offset = 7, .crop_top = 100, .crop_bottom = 400, .fluid_mask = false});
  EXPECT_TRUE(curvesOnly.fluid_mask.empty());
  EXPECT_TRUE(curvesOnly.curve_data->curve("ILM")->equals(*manual.curve_data->curve("ILM")));

  // Automatic: a bright band in rows 300..349 decides; the caller's crop_top is ignored.
  auto bright = std::make_shared<NdArray>(DType::UInt8, varnel::Shape{3, 496, 4});
  // The flat index (f * 496 + r) * 4 + c addresses frame f, row r and column c in row-major order.
  for (std::int64_t f = 0; f < 3; ++f)
    for (std::int64_t r = 300; r < 350; ++r)
      for (std::int64_t c = 0; c < 4; ++c) bright->set((f * 496 + r) * 4 + c, 200);
  auto automatic = services().run_scan_studio(nullptr, bright, {.crop_top = 50});
  // Without crop_bottom the band is chosen automatically: 416 rows starting at or above the bright
  // band, and the caller's 50 is not used.
  EXPECT_EQ(runner_->modelInput, (varnel::Shape{3, 416, 4}));
  EXPECT_NE(runner_->cropTop, 50);
  EXPECT_LE(runner_->cropTop, 300);
  // The padded mask starts exactly at the chosen top: 1 there, and 0 in the row above when one
  // exists.
  EXPECT_EQ(automatic.fluid_mask.at(0, runner_->cropTop, 0), 1.0);
  if (runner_->cropTop > 0) {
    EXPECT_EQ(automatic.fluid_mask.at(0, runner_->cropTop - 1, 0), 0.0);
  }
}

TEST_F(InferenceServicesTest, InputUnchangedAfterSuccessAndFailure) {
  // At 640 x 3 x 640 the volume is large enough to be halved. Every 97th voxel gets i % 4000, so a
  // change to the input would show in equals().
  auto volume = std::make_shared<NdArray>(DType::UInt16, varnel::Shape{640, 3, 640});
  for (std::int64_t i = 0; i < volume->size(); i += 97) volume->set(i, static_cast<double>(i % 4000));
  const NdArray before = volume->copy();
  services().run_scan_studio(nullptr, volume);
  EXPECT_TRUE(volume->equals(before));

  // With a failing runner, the error wraps the runner's exception and adds the "Layer segmentation
  // failed: " prefix. It is logged once as critical and the input is still left untouched.
  runner_->failRun = true;
  testsupport::LogCapture log;
  try {
    services().run_scan_studio(nullptr, volume);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Layer segmentation failed: model exploded");
    EXPECT_EQ(nestedCause(e), "model exploded");
  }
  EXPECT_EQ(log.count(kCategory, QtCriticalMsg, "Layer segmentation failed: model exploded"), 1);
  EXPECT_TRUE(volume->equals(before));
}

// generate_curve passes crop_top and permute to the runner and returns its record unchanged.
// volume_size keeps the record's own {1, 1, 1}, and the mask is not padded by the 9 crop rows.
TEST_F(InferenceServicesTest, GenerateCurveHandsBackTheRunnerResults) {
  const auto labels = std::make_shared<NdArray>(DType::UInt8, varnel::Shape{2, 5, 3});
  const auto result = services().generate_curve(labels, {.permute = "2,1,0", .flip = "Left-Right", .crop_top = 9});
  EXPECT_EQ(result.curve_data, runner_->returned.curve_data);
  EXPECT_EQ(result.curve_data->volume_size, (std::array<std::int64_t, 3>{1, 1, 1})) << "no volume_size is added";
  EXPECT_EQ(result.fluid_mask.shape(), labels->shape()) << "no rows are added";
  EXPECT_EQ(runner_->cropTop, 9);
  EXPECT_EQ(result.curve_data->permute, "2,1,0");
}

TEST_F(InferenceServicesTest, RunnerAbsent) {
  // Without a runner, each call fails with its own step's prefix and logs one critical line.
  const auto volume = std::make_shared<NdArray>(DType::UInt8, varnel::Shape{2, 10, 3});
  testsupport::LogCapture log;
  try {
    services(nullptr).run_scan_studio(nullptr, volume);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Layer segmentation failed: ", 0), 0u);
  }
  try {
    services(nullptr).generate_curve(volume);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Curve generation failed: ", 0), 0u);
  }
  EXPECT_EQ(log.count(kCategory, QtCriticalMsg, "Layer segmentation failed: "), 1);
  EXPECT_EQ(log.count(kCategory, QtCriticalMsg, "Curve generation failed: "), 1);
}
