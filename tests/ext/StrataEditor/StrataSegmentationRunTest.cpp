/*
 * Drives StrataSegmentationRun through its three steps (prepare, segment with a model runner and
 * session, then finish) and checks what reaches the runner and what comes back. FakeRunner records
 * the model input shape, channel count, flattening baseline and offset shape, and returns all-ones
 * labels and fluid. This lets tests trace halving, cropping, padding and shifting by shape and
 * value. Other tests cover inputs refused in the constructor, a stop that cancels at the next
 * step, and a real backend run on a phantom. A further test covers the real model runner's own
 * stop check.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "host/core/ReadStop.h"
#include "host/utils/DataProcessing.h"
#include "tests/ext/SegmentationAccuracy.h"
#include "tests/ext/StrataEditor/RealBackend.h"
#include "tools/scan-studio/Phantom.h"
#include "varnel_ext_scan_studio/StrataEditor/InferenceSessionCache.h"
#include "varnel_ext_scan_studio/StrataEditor/StrataSegmentationRun.h"

using scan_studio::SegmentationRunInput;
using scan_studio::SegmentationRunResult;
using scan_studio::StrataSegmentationRun;
using varnel::CurveRecord;
using varnel::DType;
using varnel::NdArray;
using varnel::Shape;

namespace {

// A store with one zero record under the identity orientation, its volume_size marked so a test can tell it.
varnel::CurveDict storeFor(std::int64_t frames, std::int64_t columns) {
  // The record has 8 rows, matching the 8-row test volumes. The volume_size and baseline values
  // are markers that a test can find again in the result.
  auto record = varnel::DataProcessing::create_zero_curve(frames, 8, columns);
  record->volume_size = {7, 7, 7};
  record->flatten_baseline = 123;
  varnel::CurveDict store;
  store["None_012"] = record;
  return store;
}

// Records what the run hands the model runner; every label is region 1, every pixel of the fluid band fluid.
class FakeRunner : public scan_studio::ModelRunner {
 public:
  // The fields are mutable because the runner's overrides are const.
  mutable Shape modelInput;
  mutable std::int64_t channels = 0;
  mutable double baseline = 0;
  mutable Shape offsetShape;
  // Runs while the model runs; stopSeen: the stop of the model's thread was asked by then.
  std::function<void()> during;
  mutable bool stopSeen = false;

  varnel::ModelBuffer loadDLModel(const std::string&, const std::string&) const override {
    throw std::logic_error("not used");
  }
  // The channel count is read from the third entry of the input shape, with 0 when it is unset.
  // The stop is sampled after during() runs, so a stop requested inside during() is seen.
  NdArray runModel(Ort::Session*, const NdArray& volume, const scan_studio::InputShape& shape) const override {
    modelInput = volume.shape();
    channels = shape[2].value_or(0);
    if (during) during();
    stopSeen = varnel::ReadStop::current().requested();
    return NdArray::full(DType::UInt8, volume.shape(), 1);
  }
  // The ILM curve spans the strata's frames and columns (dims 0 and 2), and every value is
  // crop_top + 1. A test can then read back which crop top the run passed in. offsetShape stays
  // empty when the offset holds something other than an array.
  scan_studio::CurveResult generateCurve(const NdArray& strata, const std::string& permute, const std::string& flip,
                                         const varnel::FlattenOffset& offset, double flatten_baseline, bool,
                                         std::int64_t crop_top) const override {
    baseline = flatten_baseline;
    offsetShape = std::holds_alternative<NdArray>(offset) ? std::get<NdArray>(offset).shape() : Shape{};
    auto record = std::make_shared<CurveRecord>();
    record->curves.emplace_back("ILM", NdArray::full(DType::Float32, {strata.dim(0), strata.dim(2)},
                                                     static_cast<double>(crop_top) + 1));
    record->permute = permute;
    record->flip = flip;
    return {record, NdArray::full(DType::UInt8, strata.shape(), 1), NdArray()};
  }
};

// A null session is enough because FakeRunner never touches it. The steps must run in this order.
SegmentationRunResult runThrough(StrataSegmentationRun& run, const FakeRunner& runner) {
  Ort::Session none{nullptr};
  run.prepare();
  run.segment(runner, none);
  return run.finish(runner);
}

struct SizeCase {
  std::int64_t frames, columns, modelFrames, modelColumns;
};

class Halving : public ::testing::TestWithParam<SizeCase> {};

// Frames and columns are halved only when both are at least 640, and odd sizes round down: 700 by
// 641 runs at 350 by 320. The curve and fluid come back at the scan's full size, under the store's
// key.
TEST_P(Halving, LargeScansRunAtHalfSizeAndComeBackWhole) {
  const SizeCase c = GetParam();
  const auto volume = std::make_shared<const NdArray>(NdArray::full(DType::UInt8, {c.frames, 8, c.columns}, 50));
  const varnel::CurveDict store = storeFor(c.frames, c.columns);
  FakeRunner runner;
  StrataSegmentationRun run({.source = volume, .curve_data_dict = store});
  const SegmentationRunResult result = runThrough(run, runner);
  EXPECT_EQ(runner.modelInput, (Shape{c.modelFrames, 8, c.modelColumns}));
  EXPECT_EQ(result.record->curve("ILM")->shape(), (Shape{c.frames, c.columns}));
  EXPECT_EQ(result.fluid->shape(), (Shape{c.frames, 8, c.columns}));
  EXPECT_EQ(result.key, "None_012");
}

INSTANTIATE_TEST_SUITE_P(Sizes, Halving,
                         ::testing::Values(SizeCase{640, 640, 320, 320}, SizeCase{640, 639, 640, 639},
                                           SizeCase{639, 640, 639, 640}, SizeCase{700, 641, 350, 320}));

// Every case must throw from the constructor, before prepare or any model call. The band is
// half-open, [top, bottom), so top equal to bottom is empty, and bottom 9 exceeds the 8 rows. When
// flattening, the offset must be frames by columns, 4 by 6 here, so 4 by 5 fails. The last case
// has a store, but only under another orientation's key.
TEST(StrataSegmentationRun, BadInputIsRefusedBeforeAnyModelWork) {
  const auto volume = std::make_shared<const NdArray>(NdArray::full(DType::UInt8, {4, 8, 6}, 50));
  const varnel::CurveDict store = storeFor(4, 6);
  const varnel::CurveDict otherOrientation{{"None_021", store.at("None_012")}};
  const std::vector<std::pair<const char*, SegmentationRunInput>> cases{
      {"no volume", {.source = nullptr, .curve_data_dict = store}},
      {"2-D volume", {.source = std::make_shared<const NdArray>(DType::UInt8, Shape{8, 6}), .curve_data_dict = store}},
      {"empty band", {.source = volume, .roi_top = 5, .roi_bottom = 5, .curve_data_dict = store}},
      {"top below bottom", {.source = volume, .roi_top = 6, .roi_bottom = 5, .curve_data_dict = store}},
      {"negative top", {.source = volume, .roi_top = -1, .roi_bottom = 5, .curve_data_dict = store}},
      {"bottom past the rows", {.source = volume, .roi_top = 0, .roi_bottom = 9, .curve_data_dict = store}},
      {"offset of another size",
       {.source = volume, .is_flatten = true, .flatten_offset = NdArray(DType::Int32, {4, 5}), .curve_data_dict = store}},
      {"no curve store", {.source = volume}},
      {"no record for the orientation", {.source = volume, .curve_data_dict = otherOrientation}},
  };
  for (const auto& [name, input] : cases) EXPECT_THROW(StrataSegmentationRun{input}, std::invalid_argument) << name;
}

// The window keeps the map of its last flattening, perhaps of another axis
// order; a run on the plain scan does not use it, so it need not fit.
TEST(StrataSegmentationRun, AnUnflattenedRunTakesAnyOffsetMapOfTheWindow) {
  // The 6-by-4 offset has the transposed shape. It is still accepted here because is_flatten is
  // false, and the fluid stays in rows 2 to 5 unshifted.
  const auto volume = std::make_shared<const NdArray>(NdArray::full(DType::UInt8, {4, 8, 6}, 50));
  const varnel::CurveDict store = storeFor(4, 6);
  const NdArray offset = NdArray::full(DType::Int32, {6, 4}, 2);
  FakeRunner runner;
  StrataSegmentationRun run({.source = volume, .flatten_offset = offset, .roi_top = 2, .roi_bottom = 6,
                             .curve_data_dict = store});
  const SegmentationRunResult result = runThrough(run, runner);
  for (std::int64_t r = 0; r < 8; ++r) EXPECT_EQ(result.fluid->at(0, r, 0), (r >= 2 && r < 6) ? 1 : 0) << r;
  EXPECT_THROW(StrataSegmentationRun({.source = volume, .is_flatten = true, .flatten_offset = offset,
                                      .curve_data_dict = store}),
               std::invalid_argument)
      << "a flattened run refuses it";
}

// Cropping rows 2 to 6 gives the model 4 of the 8 rows. Sparse mode sends one channel. The ILM
// value 3 is crop_top 2 plus 1 from the fake, so the run adds no further shift. autoRoi stays
// empty because the band was given.
TEST(StrataSegmentationRun, AGivenBandIsCroppedExactlyAndTheFluidPaddedWithZeros) {
  const auto volume = std::make_shared<const NdArray>(NdArray::full(DType::UInt8, {4, 8, 6}, 50));
  const varnel::CurveDict store = storeFor(4, 6);
  FakeRunner runner;
  StrataSegmentationRun run({.source = volume, .roi_top = 2, .roi_bottom = 6, .sparse = true, .curve_data_dict = store});
  const SegmentationRunResult result = runThrough(run, runner);
  EXPECT_EQ(runner.modelInput, (Shape{4, 4, 6}));
  EXPECT_EQ(runner.channels, 1);
  EXPECT_EQ(runner.baseline, 123) << "the baseline of the record being replaced";
  EXPECT_FALSE(result.autoRoi);
  for (std::int64_t r = 0; r < 8; ++r) EXPECT_EQ(result.fluid->at(3, r, 5), (r >= 2 && r < 6) ? 1 : 0) << r;
  EXPECT_EQ(result.record->curve("ILM")->at(0, 0), 3.0);
  EXPECT_EQ(result.record->volume_size, (std::array<std::int64_t, 3>{7, 7, 7}));
}

// The 640 scan is halved, so the runner sees a 320-by-320 offset. The fluid in band rows 2 to 5 is
// shifted up by the offset of 2 into rows 0 to 3 at full size. The record holds the window's own
// offset buffer, not the halved one.
TEST(StrataSegmentationRun, FlattenedFluidIsShiftedBackAndTheRecordKeepsTheWindowsOffset) {
  const auto volume = std::make_shared<const NdArray>(NdArray::full(DType::UInt8, {640, 8, 640}, 50));
  const varnel::CurveDict store = storeFor(640, 640);
  const NdArray offset = NdArray::full(DType::Int32, {640, 640}, 2);
  FakeRunner runner;
  StrataSegmentationRun run({.source = volume,
                                     .is_flatten = true,
                                     .flatten_offset = offset,
                                     .roi_top = 2,
                                     .roi_bottom = 6,
                                     .curve_data_dict = store});
  const SegmentationRunResult result = runThrough(run, runner);
  EXPECT_EQ(runner.offsetShape, (Shape{320, 320})) << "the runner sees the halved offset";
  for (std::int64_t r = 0; r < 8; ++r) EXPECT_EQ(result.fluid->at(639, r, 639), r < 4 ? 1 : 0) << r;
  const auto* kept = std::get_if<NdArray>(&result.record->flatten_offset);
  ASSERT_NE(kept, nullptr);
  EXPECT_TRUE(kept->sharesBufferWith(offset));
  EXPECT_EQ(offset.at(0, 0), 2.0) << "the window's offset is never changed";
}

// A stop asked ends the run at its next step, and the model runner runs
// under it, so that it can end between its batches.
TEST(StrataSegmentationRun, AStopEndsTheRunAtItsNextStep) {
  const auto volume = std::make_shared<const NdArray>(NdArray::full(DType::UInt8, {4, 8, 6}, 50));
  for (int asked = 0; asked < 3; ++asked) {
    SCOPED_TRACE(asked);
    const varnel::ReadStop stop;
    FakeRunner runner;
    Ort::Session none{nullptr};
    StrataSegmentationRun run({.source = volume, .curve_data_dict = storeFor(4, 6), .stop = stop});
    const std::function<void()> steps[] = {[&] { run.prepare(); }, [&] { run.segment(runner, none); },
                                           [&] { run.finish(runner); }};
    for (int i = 0; i < asked; ++i) steps[i]();
    stop.request();
    EXPECT_THROW(steps[asked](), varnel::ReadCancelled);
  }
  // Here the stop arrives while the model is running. segment returns normally, the fake sees the
  // stop as its thread's current stop, and finish then cancels.
  const varnel::ReadStop stop;
  FakeRunner runner;
  runner.during = [&] { stop.request(); };
  Ort::Session none{nullptr};
  StrataSegmentationRun run({.source = volume, .curve_data_dict = storeFor(4, 6), .stop = stop});
  run.prepare();
  run.segment(runner, none);
  EXPECT_TRUE(runner.stopSeen) << "the model runs under the run's stop";
  EXPECT_THROW(run.finish(runner), varnel::ReadCancelled);
}

class RealModel : public ::testing::TestWithParam<bool> {};

// The stand-in model on the phantom, both variants, with the automatic crop.
TEST_P(RealModel, FindsThePhantomsBoundaries) {
  // The phantom is static, so both parameter values share one build. Boundaries are compared with
  // its truth, the automatic band must be at least 416 rows tall, and every nonzero fluid pixel
  // must fall inside the band.
  const bool sparse = GetParam();
  static const scan_studio::Phantom p = scan_studio::makePhantom({.frames = 24, .rows = 496, .columns = 96});
  const auto volume = std::make_shared<const NdArray>(p.oct);
  varnel::CurveDict store;
  store["None_012"] = varnel::DataProcessing::create_zero_curve(24, 496, 96);
  store["None_012"]->volume_size = {24, 496, 96};

  scan_studio::testing::RecordingBackend backend;
  const auto session = scan_studio::InferenceSessionCache::load(
      backend.backend, {.device_id = -1, .prefer_gpu = false, .logLine = {}}, sparse);
  StrataSegmentationRun run({.source = volume, .sparse = sparse, .curve_data_dict = store});
  run.prepare();
  run.segment(*backend.backend.utils, *session);
  const SegmentationRunResult result = run.finish(*backend.backend.utils);

  scan_studio::testing::expectBoundariesMatch(*result.record, *p.truth);
  ASSERT_TRUE(result.autoRoi);
  const auto [top, bottom] = *result.autoRoi;
  EXPECT_GE(bottom - top, 416);
  EXPECT_EQ(result.fluid->shape(), p.oct.shape());
  std::int64_t outside = 0, inside = 0;
  for (std::int64_t f = 0; f < 24; ++f)
    for (std::int64_t r = 0; r < 496; ++r)
      for (std::int64_t c = 0; c < 96; ++c) (r < top || r >= bottom ? outside : inside) += result.fluid->at(f, r, c) != 0;
  EXPECT_EQ(outside, 0);
  EXPECT_GT(inside, 0) << "the phantom's fluid pocket";
}

// true means sparse, which runs with one channel, as the cropping test shows. false runs the
// three-channel variant.
INSTANTIATE_TEST_SUITE_P(Variants, RealModel, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "OneChannel" : "ThreeChannels"; });

// The model runner looks at its thread's stop before each batch: asked, it runs none.
TEST(ModelRunnerStop, AnAskedStopEndsTheModelBeforeItsNextBatch) {
  // The Scope makes stop current for this thread for as long as scope lives, which is where
  // runModel looks. The same crop runs once normally and then throws once the stop is requested.
  scan_studio::testing::RecordingBackend backend;
  const auto session = scan_studio::InferenceSessionCache::load(
      backend.backend, {.device_id = -1, .prefer_gpu = false, .logLine = {}}, true);
  const NdArray crop = NdArray::full(DType::Float32, {2, 416, 96}, 0.5);
  const varnel::ReadStop stop;
  const varnel::ReadStop::Scope scope(stop);
  EXPECT_EQ(backend.backend.utils->runModel(session.get(), crop, {}).shape(), crop.shape()) << "runs unless asked";
  stop.request();
  EXPECT_THROW(backend.backend.utils->runModel(session.get(), crop, {}), varnel::ReadCancelled);
}

}  // namespace
