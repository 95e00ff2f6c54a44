/*
 * Tests the scan-studio model runner library, which is loaded from a shared object at run time,
 * together with the model cipher, model-key lookup and batch sizing. The runner is loaded once per
 * suite, and each ModelRunnerTest test asserts that it exists. Label volumes are built by hand
 * from boundary rows, or come from running sealed models or tiny Python-written ONNX graphs on a
 * phantom. The tests then check curve positions, fluid masks and that streamed results equal
 * runModel followed by generateCurve byte for byte. Bad keys, files, shapes, sessions and offset
 * maps must throw.
 */
#include <gtest/gtest.h>

#include <QProcess>
#include <QTemporaryDir>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>

#include "host/core/Errors.h"
#include "host/utils/DataProcessing.h"
#include "tests/ext/SegmentationAccuracy.h"
#include "tools/scan-studio/Phantom.h"
#include "varnel_ext_scan_studio/InferenceServices.h"
#include "varnel_ext_scan_studio/utils/ModelCipher.h"

using scan_studio::kFluidLabel;
using varnel::DType;
using varnel::NdArray;

namespace {

// Both folders come from build-time macros. The shipped sparse model lives under the package,
// while the three-channel model and the plain .onnx references live under the work folder.
const std::filesystem::path kPackage = SCANSTUDIO_PACKAGE_DIR;
const std::filesystem::path kWork = SCANSTUDIO_MODEL_WORK_DIR;

// Reads the whole file into bytes; a missing file leaves the stream failed, so the result is an
// empty vector rather than an error.
std::vector<std::uint8_t> readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Creates or truncates the file; nothing checks that the write succeeded.
void writeFile(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The key is resolved through the same function the ModelKey test checks, so an environment
// override also applies here.
std::string modelKey() { return scan_studio::resolveModelKey(kPackage / "extension.json"); }

class ModelRunnerTest : public ::testing::Test {
 protected:
  // Loads the library once for the whole suite; a null runner then fails each test in SetUp
  // instead of crashing on the first dereference.
  static void SetUpTestSuite() {
    runner_ = scan_studio::loadModelRunner(QStringLiteral(SCANSTUDIO_LIB_DIR "/libscan_studio_utils.so"));
  }
  void SetUp() override { ASSERT_TRUE(runner_) << "model runner library did not load"; }
  static std::shared_ptr<const scan_studio::ModelRunner> runner_;
};
std::shared_ptr<const scan_studio::ModelRunner> ModelRunnerTest::runner_;

// Labels of one A-scan per column, region k between given boundary rows.
NdArray labelsFromBoundaries(std::int64_t rows, const std::vector<std::vector<int>>& boundsPerColumn) {
  // Builds a 1 x rows x columns UInt8 volume in row-major order, so (r, c) sits at r * columns +
  // c. In each column, region counts how many boundaries row r has reached. With kBounds, rows 0-4
  // get 0, row 5 gets 1, rows 9-11 get 2, and rows 58-63 get 14.
  const auto columns = static_cast<std::int64_t>(boundsPerColumn.size());
  NdArray labels(DType::UInt8, {1, rows, columns});
  for (std::int64_t c = 0; c < columns; ++c) {
    int region = 0;
    for (std::int64_t r = 0; r < rows; ++r) {
      const auto& b = boundsPerColumn[static_cast<std::size_t>(c)];
      while (region < static_cast<int>(b.size()) && r >= b[static_cast<std::size_t>(region)]) ++region;
      labels.set(r * columns + c, region);
    }
  }
  return labels;
}

// Fourteen ascending boundary rows, one per layer curve, all below 64, so a 64-row column holds
// every region 0 to 14.
const std::vector<int> kBounds = {5, 9, 12, 15, 20, 24, 30, 33, 36, 40, 44, 47, 52, 58};

}  // namespace

// Sealing the same bytes with the same key twice must give identical output, and opening with that
// key must return the original bytes.
TEST(ModelCipher, SealedModelsOpenOnlyWithTheirKeyAndIntact) {
  const std::vector<std::uint8_t> onnx(1000, 42);
  const auto sealed = scan_studio::sealModel(onnx, "1234");
  EXPECT_EQ(scan_studio::sealModel(onnx, "1234"), sealed) << "sealing is reproducible";
  EXPECT_EQ(scan_studio::openModel(sealed, "1234"), onnx);

  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::string key;
  };
  // Copies the sealed bytes and flips the low bit of one byte, so each case damages exactly one
  // position.
  auto flipped = [&](std::size_t at) {
    auto b = sealed;
    b[at] ^= 0x01;
    return b;
  };
  // A wrong or empty key, one changed byte at each named offset, a 40-byte truncation and empty
  // input must each raise ModelFileError, never return bytes.
  const Case refused[] = {
      {"wrong key", sealed, "1235"},
      {"no key", sealed, ""},
      {"ciphertext byte", flipped(100), "1234"},
      {"salt byte", flipped(10), "1234"},
      {"tag byte", flipped(sealed.size() - 1), "1234"},
      {"magic", flipped(0), "1234"},
      {"version", flipped(8), "1234"},
      {"truncated", std::vector<std::uint8_t>(sealed.begin(), sealed.begin() + 40), "1234"},
      {"empty", {}, "1234"},
  };
  for (const Case& c : refused) EXPECT_THROW(scan_studio::openModel(c.bytes, c.key), scan_studio::ModelFileError) << c.name;
}

TEST(ModelCipher, LengthsOpenSslCannotTakeAreRefusedNotWrapped) {
  // Sizes up to INT_MAX pass through unchanged as int. Anything larger must throw with a message
  // naming the size and the limit, instead of being cast into a negative or small int.
  constexpr std::size_t kIntMax = static_cast<std::size_t>(std::numeric_limits<int>::max());
  EXPECT_EQ(scan_studio::cipherLength(0, "the model"), 0);
  EXPECT_EQ(scan_studio::cipherLength(kIntMax, "the model"), std::numeric_limits<int>::max());
  for (const std::size_t bytes : {kIntMax + 1, std::size_t{4} << 30, std::numeric_limits<std::size_t>::max()}) {
    try {
      scan_studio::cipherLength(bytes, "the model file");
      ADD_FAILURE() << bytes << " bytes were let through";
    } catch (const scan_studio::ModelFileError& e) {
      EXPECT_EQ(std::string(e.what()), "the model file is too large: " + std::to_string(bytes) +
                                           " bytes (at most 2147483647)");
    }
  }
}

TEST(ModelKey, ComesFromTheEnvironmentOrTheManifest) {
  const auto dir = std::filesystem::temp_directory_path() / "scanstudio_key_test";
  std::filesystem::create_directories(dir);
  // The manifest key carries surrounding spaces; the expected "2468" shows that it is trimmed.
  std::ofstream(dir / "extension.json") << R"({"model_key": " 2468 "})";
  std::ofstream(dir / "nokey.json") << R"({"model_download_url": "https://example.org"})";

  // With the variable unset, the key comes from the manifest. A manifest without model_key, or a
  // missing file, throws runtime_error.
  qunsetenv(scan_studio::kModelKeyEnv);
  EXPECT_EQ(scan_studio::resolveModelKey(dir / "extension.json"), "2468");
  EXPECT_THROW(scan_studio::resolveModelKey(dir / "nokey.json"), std::runtime_error);
  EXPECT_THROW(scan_studio::resolveModelKey(dir / "missing.json"), std::runtime_error);
  // A whitespace-only variable falls back to the manifest, while a non-blank one wins even when
  // the manifest is missing.
  qputenv(scan_studio::kModelKeyEnv, "   ");
  EXPECT_EQ(scan_studio::resolveModelKey(dir / "extension.json"), "2468") << "a blank variable does not count";
  qputenv(scan_studio::kModelKeyEnv, "1357");
  EXPECT_EQ(scan_studio::resolveModelKey(dir / "missing.json"), "1357");
  // Unsets the variable and removes the folder, so later tests resolve keys without an override.
  qunsetenv(scan_studio::kModelKeyEnv);
  std::filesystem::remove_all(dir);
}

// Opening each shipped sealed model with the resolved key must give exactly the plain ONNX bytes
// kept in the work folder.
TEST_F(ModelRunnerTest, LoadsTheShippedModelsAndRefusesBadFiles) {
  EXPECT_EQ(runner_->loadDLModel((kPackage / "model" / "stratamodel_sparse.enc").string(), modelKey()),
            readFile(kWork / "stratamodel_sparse.onnx"));
  EXPECT_EQ(runner_->loadDLModel((kWork / "stratamodel.enc").string(), modelKey()), readFile(kWork / "stratamodel.onnx"));

  EXPECT_THROW(runner_->loadDLModel((kWork / "missing.enc").string(), modelKey()), varnel::FileNotFound);
  EXPECT_THROW(runner_->loadDLModel((kWork / "stratamodel.enc").string(), "0000"), scan_studio::ModelFileError);
  const auto damagedPath = std::filesystem::temp_directory_path() / "scanstudio_damaged.enc";
  auto bytes = readFile(kWork / "stratamodel.enc");
  // Flipping the top bit of the middle byte damages the sealed body; loading must detect it rather
  // than hand back altered model bytes.
  bytes[bytes.size() / 2] ^= 0x80;
  writeFile(damagedPath, bytes);
  EXPECT_THROW(runner_->loadDLModel(damagedPath.string(), modelKey()), scan_studio::ModelFileError);
  std::filesystem::remove(damagedPath);
}

TEST_F(ModelRunnerTest, CurvesSitWhereTheLabelsChange) {
  // Column 0 clean, column 1 with stray labels and a fluid pocket, column 2 without its last region.
  std::vector<int> shallow = kBounds;
  // The last boundary moves to 64, the row count, so region 14 never starts in column 2 and
  // CHOROID has no row there; it must come out NaN.
  shallow.back() = 64;  // CHOROID below the band: only labels <= 13 in that column
  NdArray labels = labelsFromBoundaries(64, {kBounds, kBounds, shallow});
  // The volume is 1 x 64 x 3, so (r, c) is at r * 3 + c.
  auto set = [&](std::int64_t r, std::int64_t c, int label) { labels.set(r * 3 + c, label); };
  set(2, 1, 9);     // stray labels well away from their layers
  set(50, 1, 3);
  // Rows 25 to 28 lie in region 6 (rows 24-29). The fluid mask must mark them, yet boundaries 5
  // and 6 must stay at 24 and 30.
  for (int r = 25; r < 29; ++r) set(r, 1, kFluidLabel);  // fluid inside region 6

  // Arguments: permute "1,0,2", flip "Up-Down", offset 0, baseline 17, not flattened, and 100. The
  // expected values show that every curve comes out 100 rows below its label boundary, e.g. curve
  // 0 at 5 + 100 = 105.
  const auto result = runner_->generateCurve(labels, "1,0,2", "Up-Down", 0.0, 17, false, 100);
  const auto& record = *result.curve_data;
  ASSERT_EQ(record.curves.size(), 14u);
  for (std::size_t k = 0; k < 14; ++k) {
    const NdArray& curve = record.curves[k].second;
    // Curves are listed in kLayerKeys order, one per boundary.
    EXPECT_EQ(record.curves[k].first, varnel::kLayerKeys[k]);
    // Column 1's stray labels at rows 2 and 50 and its fluid pocket must move no boundary away
    // from column 0's.
    EXPECT_EQ(curve.at(0, 0), kBounds[k] + 100) << k;
    EXPECT_EQ(curve.at(0, 1), kBounds[k] + 100) << k;
    if (k < 13) {
      EXPECT_EQ(curve.at(0, 2), kBounds[k] + 100) << k;
    }
  }
  EXPECT_TRUE(std::isnan(record.curve("CHOROID")->at(0, 2)));
  EXPECT_EQ(record.permute, "1,0,2");
  EXPECT_EQ(record.flip, "Up-Down");
  EXPECT_EQ(record.flatten_baseline, 17);
  // 164 is the 64 label rows plus the 100.
  EXPECT_EQ(record.volume_size, (std::array<std::int64_t, 3>{1, 164, 3}));
  EXPECT_EQ(result.fluid_mask.shape(), labels.shape());
  EXPECT_EQ(result.fluid_mask.at(0, 26, 1), 1.0);
  EXPECT_EQ(result.fluid_mask.at(0, 26, 0), 0.0);
  // The 14 curves stacked as boundaries x frames x columns.
  EXPECT_EQ(result.curve_array.shape(), (varnel::Shape{14, 1, 3}));
  EXPECT_EQ(result.curve_array.at(4, 0, 1), kBounds[4] + 100);  // boundary 4 of A-scan (0, 1)

  // Label 16 is above every region label and the fluid label, so generateCurve must refuse the
  // volume.
  labels.set(0, 16);
  EXPECT_THROW(runner_->generateCurve(labels, "0,1,2", "None", 0.0, -1, false, 0), std::invalid_argument);
}

TEST_F(ModelRunnerTest, FlattenedRowsGoBackByTheirShift) {
  const NdArray labels = labelsFromBoundaries(64, {kBounds, kBounds});
  // A 1 x 2 map, one shift per A-scan. When flattened, each row moves back by its shift: ILM in
  // column 0 is 9 + 10 - 3 = 16, and in column 1 it is 9 + 10 + 2 = 21.
  const NdArray shifts = NdArray::fromVector<double>({1, 2}, {3, -2});
  const auto flat = runner_->generateCurve(labels, "0,1,2", "None", shifts, 40, true, 10);
  EXPECT_EQ(flat.curve_data->curve("ILM")->at(0, 0), kBounds[1] + 10 - 3);
  EXPECT_EQ(flat.curve_data->curve("ILM")->at(0, 1), kBounds[1] + 10 + 2);
  // The per-A-scan map is kept in the record as an array, not reduced to a scalar.
  EXPECT_TRUE(std::holds_alternative<NdArray>(flat.curve_data->flatten_offset));
  // Not flattened: the offset is recorded but not applied.
  const auto plain = runner_->generateCurve(labels, "0,1,2", "None", 5.0, -1, false, 0);
  EXPECT_EQ(plain.curve_data->curve("ILM")->at(0, 0), kBounds[1]);
  // A 2 x 2 map does not match the 1 x 2 A-scan grid and must be refused.
  EXPECT_THROW(runner_->generateCurve(labels, "0,1,2", "None", NdArray(DType::Float64, {2, 2}), 40, true, 0),
               std::invalid_argument);
}

TEST_F(ModelRunnerTest, StandInModelsSegmentThePhantom) {
  // A 12-frame phantom with known boundaries; mat2gray rescales its intensities before the model
  // sees them.
  const scan_studio::Phantom phantom = scan_studio::makePhantom({.frames = 12, .rows = 496, .columns = 96});
  const NdArray grey = varnel::DataProcessing::mat2gray(phantom.oct);
  // The sparse shipped model takes one channel and the work-folder model three; the third
  // InputShape field gives that count.
  for (const auto& [file, channels] : {std::pair{kPackage / "model" / "stratamodel_sparse.enc", 1},
                                       std::pair{kWork / "stratamodel.enc", 3}}) {
    SCOPED_TRACE(channels);
    auto session = varnel::create_onnx_session(runner_->loadDLModel(file.string(), modelKey()), 0, false);
    // Labels must keep the volume's shape as UInt8, and the curves drawn from them must match the
    // phantom's true boundaries within expectBoundariesMatch's checks.
    const NdArray labels = runner_->runModel(session.get(), grey, {std::nullopt, std::nullopt, channels});
    EXPECT_EQ(labels.shape(), grey.shape());
    EXPECT_EQ(labels.dtype(), DType::UInt8);
    const auto curves = runner_->generateCurve(labels, "0,1,2", "None", 0.0, -1, false, 0);
    scan_studio::testing::expectBoundariesMatch(*curves.curve_data, *phantom.truth);
    EXPECT_GT(curves.fluid_mask.maxValue().value_or(0), 0.0) << "the fluid pocket is found";

    // 4 - channels asks for the other model's count (3 for 1, 1 for 3), which the session must
    // refuse. A single frame instead of a volume is refused too.
    EXPECT_THROW(runner_->runModel(session.get(), grey, {std::nullopt, std::nullopt, 4 - channels}),
                 std::invalid_argument);
    EXPECT_THROW(runner_->runModel(session.get(), grey.frame(0), {}), std::invalid_argument);
  }
  // A null session is refused rather than dereferenced.
  EXPECT_THROW(runner_->runModel(nullptr, grey, {}), std::invalid_argument);
}

// Curves made batch by batch while the model runs are those of the labels
// turned into curves afterwards: several batches, a crop offset and a
// flattening map, bit for bit.
TEST_F(ModelRunnerTest, CurvesMadeWhileTheModelRunsMatchCurvesMadeAfter) {
  const scan_studio::Phantom phantom = scan_studio::makePhantom({.frames = 45, .rows = 496, .columns = 96});
  const NdArray grey = varnel::DataProcessing::mat2gray(phantom.oct);
  // Frames per batch for 45 frames of 496 x 96 pixels with three channels. The assertion makes
  // sure there are at least two batch seams to check.
  const std::int64_t batch = scan_studio::modelBatchFrames(45, 496 * 96, 3, 1);
  ASSERT_LT(2 * batch, 45) << "the volume spans three batches or more";
  NdArray shifts(DType::Float64, {45, 96});
  // Shifts cycle through -3 to 3 along the flat index, so neighbouring A-scans, and the frames on
  // each side of a seam, get different shifts.
  for (std::int64_t i = 0; i < shifts.size(); ++i) shifts.set(i, static_cast<double>(i % 7) - 3);
  auto session = varnel::create_onnx_session(runner_->loadDLModel((kWork / "stratamodel.enc").string(), modelKey()), 0, false);
  const scan_studio::InputShape shape{std::nullopt, std::nullopt, 3};

  const NdArray labels = runner_->runModel(session.get(), grey, shape);
  const auto after = runner_->generateCurve(labels, "1,0,2", "Up-Down", shifts, 40, true, 12);
  // Labels and curves in one call; the streamed labels must equal runModel's, and each output must
  // equal the two-step result.
  const auto [streamed, during] = runner_->runModelToCurves(session.get(), grey, shape, "1,0,2", "Up-Down", shifts, 40, true, 12);
  // Compares shape, dtype and raw bytes, so NaN curve entries count as equal where EXPECT_EQ on
  // values would fail.
  const auto same = [](const NdArray& a, const NdArray& b) {
    return a.shape() == b.shape() && a.dtype() == b.dtype() && std::memcmp(a.bytes(), b.bytes(), a.byteSize()) == 0;
  };
  EXPECT_TRUE(same(streamed, labels));
  EXPECT_TRUE(same(during.fluid_mask, after.fluid_mask));
  EXPECT_TRUE(same(during.curve_array, after.curve_array));
  ASSERT_EQ(during.curve_data->curves.size(), after.curve_data->curves.size());
  for (std::size_t k = 0; k < after.curve_data->curves.size(); ++k) {
    EXPECT_EQ(during.curve_data->curves[k].first, after.curve_data->curves[k].first);
    EXPECT_TRUE(same(during.curve_data->curves[k].second, after.curve_data->curves[k].second));
  }
  // The serialised record also covers the metadata fields, not only the arrays.
  EXPECT_EQ(during.curve_data->toValue(), after.curve_data->toValue());

  // Failures are those of the two calls.
  EXPECT_THROW(runner_->runModelToCurves(nullptr, grey, shape, "0,1,2", "None", 0.0, -1, false, 0), std::invalid_argument);
  EXPECT_THROW(runner_->runModelToCurves(session.get(), grey, shape, "0,1,2", "None", NdArray(DType::Float64, {2, 2}), 40,
                                         true, 0),
               std::invalid_argument);
}

// A 3-channel model whose label is before + 5 * frame + 25 * after of each
// pixel, so that the labels show which frame went into which channel.
constexpr const char* kWeighModelScript = R"(
import sys
import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper
x = helper.make_tensor_value_info("x", TensorProto.FLOAT, ["N", "H", "W", 3])
y = helper.make_tensor_value_info("y", TensorProto.INT64, ["N", "H", "W", 1])
w = numpy_helper.from_array(np.array([1, 5, 25], dtype=np.float32), "w")
axes = numpy_helper.from_array(np.array([3], dtype=np.int64), "axes")
nodes = [helper.make_node("Mul", ["x", "w"], ["m"]),
         helper.make_node("ReduceSum", ["m", "axes"], ["s"], keepdims=1),
         helper.make_node("Cast", ["s"], ["y"], to=TensorProto.INT64)]
graph = helper.make_graph(nodes, "weigh", [x], [y], [w, axes])
onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]), sys.argv[1])
)";

// Writes a model with Debian's onnx module and opens a session on it.
std::unique_ptr<Ort::Session> scriptedSession(const QTemporaryDir& dir, const char* script) {
  // Runs python3 with the script text, passing the model path as argv[1]. It waits up to two
  // minutes and reports stderr on a non-zero exit. The checks are EXPECT, so a failed script goes
  // on to read a missing file, which gives empty bytes.
  const QString model = dir.filePath(QStringLiteral("model.onnx"));
  QProcess python;
  python.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral("-c"), QString::fromLatin1(script), model});
  EXPECT_TRUE(python.waitForFinished(120000));
  EXPECT_EQ(python.exitCode(), 0) << python.readAllStandardError().toStdString();
  return varnel::create_onnx_session(readFile(model.toStdString()), 0, false);
}

// Batches count every tensor of a frame, so a 1-channel model does not get
// three times the frames (and the peak memory) of a 3-channel one.
TEST(ModelBatchFrames, OneAndThreeChannelBatchesHoldAboutTheSameFrames) {
  // For three frame sizes, the one-channel batch may exceed the three-channel one by at most a
  // quarter plus one frame. For example, if three is 8, one may be 8 to 11.
  for (const std::int64_t pixels : {416 * 320, 496 * 640, 1024 * 400}) {
    const std::int64_t one = scan_studio::modelBatchFrames(1000, pixels, 1, 1);
    const std::int64_t three = scan_studio::modelBatchFrames(1000, pixels, 3, 1);
    EXPECT_GE(one, three) << pixels;
    EXPECT_LE(one, three + three / 4 + 1) << pixels;  // a quarter more, or one frame
  }
  // The count is capped at the volume's frames and is at least 1, even for 4096 x 4096 frames.
  EXPECT_EQ(scan_studio::modelBatchFrames(3, 10, 3, 1), 3) << "never more frames than the volume has";
  EXPECT_EQ(scan_studio::modelBatchFrames(1000, 4096 * 4096, 3, 8), 1) << "at least one frame";
}

// Each pixel of every frame gets its neighbours in the right channels, the
// ends clamped, across several packing chunks and batches (packed while the
// batch before runs).
TEST_F(ModelRunnerTest, ThreeChannelInputHoldsEachFrameWithItsNeighbours) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  auto session = scriptedSession(dir, kWeighModelScript);
  // 40 frames of 300 x 300; the assertion requires at least three batches, so packing overlaps a
  // running batch.
  constexpr std::int64_t frames = 40, rows = 300, columns = 300, pixels = rows * columns;
  ASSERT_LE(scan_studio::modelBatchFrames(frames, pixels, 3, 1) * 2, frames - 1) << "at least three batches";
  NdArray volume = NdArray::uninitialized(DType::Float32, {frames, rows, columns});
  // Values 0 to 3 act as base-5 digits. The label before + 5 * frame + 25 * after therefore names
  // each triple uniquely and stays at most 93, which fits a byte.
  auto value = [](std::int64_t f, std::int64_t p) { return static_cast<float>((f + p) % 4); };
  for (std::int64_t f = 0; f < frames; ++f)
    for (std::int64_t p = 0; p < pixels; ++p) volume.data<float>()[f * pixels + p] = value(f, p);
  const NdArray labels = runner_->runModel(session.get(), volume, {});
  std::int64_t wrong = 0;
  for (std::int64_t f = 0; f < frames; ++f)
    for (std::int64_t p = 0; p < pixels; ++p) {
      // The ends are clamped: frame 0 is its own predecessor and frame 39 its own successor. For
      // example, f = 0 and p = 0 give 0 + 0 + 25 * 1 = 25.
      const float expected = value(std::max<std::int64_t>(f - 1, 0), p) + 5 * value(f, p) +
                             25 * value(std::min(f + 1, frames - 1), p);
      wrong += labels.data<std::uint8_t>()[f * pixels + p] != expected;
    }
  EXPECT_EQ(wrong, 0);
}

// A model whose labels are its input cast to int64, written with Debian's onnx module.
constexpr const char* kCastModelScript = R"(
import sys
import onnx
from onnx import TensorProto, helper
x = helper.make_tensor_value_info("x", TensorProto.FLOAT, ["N", "H", "W", 1])
y = helper.make_tensor_value_info("y", TensorProto.INT64, ["N", "H", "W", 1])
graph = helper.make_graph([helper.make_node("Cast", ["x"], ["y"], to=TensorProto.INT64)], "cast", [x], [y])
onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]), sys.argv[1])
)";

TEST_F(ModelRunnerTest, LabelsBeyondOneByteAreRefusedNotWrapped) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  auto session = scriptedSession(dir, kCastModelScript);

  // A 1 x 2 x 3 volume of 3.0; the cast model must return 3 unchanged at element 4.
  NdArray volume = NdArray::full(DType::Float32, {1, 2, 3}, 3.0);
  EXPECT_EQ(runner_->runModel(session.get(), volume, {}).get(4), 3.0);
  // 271 would wrap to 15, which reads as fluid; -1 to 255.
  for (const double outside : {271.0, -1.0}) {
    // The same element is overwritten on each pass, so the second run holds -1 and no longer 271.
    volume.set(4, outside);
    EXPECT_THROW(runner_->runModel(session.get(), volume, {}), std::runtime_error) << outside;
  }
}
