/*
 * Tests two pieces of the inference setup. The first is resolveDevice, which turns a device-combo
 * index into a DeviceChoice. The second is InferenceSessionCache, which holds one opened model
 * session keyed by device and variant. Sessions come from the static load over a RecordingBackend,
 * which counts opens and records the last device, GPU preference and level it was given. A caller
 * loads, then hands the session to keep, and looks it up later with find.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "host/core/Errors.h"
#include "tests/ext/StrataEditor/RealBackend.h"
#include "varnel_ext_scan_studio/StrataEditor/InferenceSessionCache.h"

using scan_studio::DeviceChoice;
using scan_studio::InferenceSessionCache;
using scan_studio::resolveDevice;
using varnel::DeviceRecord;

namespace {

// Index 0 means automatic selection, and index n reads entry n-1. So 1 gives the GPU 1 record, 2
// gives the CPU record, 3 gives the unnamed entry and 4 lies past the end.
const std::vector<DeviceRecord> kDevices{
    {.provider = "CUDAExecutionProvider", .device_id = 1, .name = "GPU 1"},
    {.provider = "CPUExecutionProvider", .device_id = -1, .name = "CPU"},
    {.provider = "CUDAExecutionProvider", .device_id = 2, .name = std::nullopt},
};

TEST(ResolveDevice, AutoHandsOverDeviceZeroWithTheGpuPreferred) {
  // Auto does not consult the list: an empty list gives device 0 as well.
  const DeviceChoice autoChoice = resolveDevice(0, kDevices);
  EXPECT_EQ(autoChoice.device_id, 0);
  EXPECT_TRUE(autoChoice.prefer_gpu);
  EXPECT_EQ(autoChoice.logLine, "Using AUTO device selection - best available device will be chosen");
  EXPECT_EQ(resolveDevice(0, {}).device_id, 0);
}

TEST(ResolveDevice, RecordsGiveTheirIdAndPreferTheGpuUnlessTheyAreTheCpu) {
  const DeviceChoice gpu = resolveDevice(1, kDevices);
  EXPECT_EQ(gpu.device_id, 1);
  EXPECT_TRUE(gpu.prefer_gpu);
  EXPECT_EQ(gpu.logLine, "Using device: GPU 1 (provider: CUDAExecutionProvider, device_id: 1)");
  const DeviceChoice cpu = resolveDevice(2, kDevices);
  // The CPU record passes on its own id of -1 and turns the GPU preference off.
  EXPECT_EQ(cpu.device_id, -1);
  EXPECT_FALSE(cpu.prefer_gpu);
  EXPECT_THROW(resolveDevice(3, kDevices), std::invalid_argument) << "a record without a name";
  EXPECT_THROW(resolveDevice(4, kDevices), std::invalid_argument) << "no record behind the entry";
}

class SessionCache : public ::testing::Test {
 protected:
  scan_studio::testing::RecordingBackend backend;
  InferenceSessionCache cache;
  // The log lines are left empty because the cache tests only compare device and variant.
  const DeviceChoice cpu{.device_id = -1, .prefer_gpu = false, .logLine = {}};
  const DeviceChoice autoChoice{.device_id = 0, .prefer_gpu = true, .logLine = {}};
};

TEST_F(SessionCache, ASessionServesOnlyTheDeviceAndVariantItWasOpenedFor) {
  EXPECT_EQ(cache.find(cpu, true), nullptr);
  // Here true asks for the sparse variant, whose model input ends in a dimension of 1. The full
  // variant's input ends in 3.
  const std::shared_ptr<Ort::Session> sparse = InferenceSessionCache::load(backend.backend, cpu, true);
  ASSERT_TRUE(sparse);
  EXPECT_TRUE(cache.empty()) << "loading leaves the cache alone";
  cache.keep(sparse, cpu, true);
  EXPECT_EQ(backend.opened, 1);
  EXPECT_EQ(backend.lastDeviceId, -1);
  EXPECT_FALSE(backend.lastPreferGpu);
  EXPECT_EQ(backend.lastLevel, "basic");
  EXPECT_EQ(sparse->GetInputTypeInfo(0).GetTensorTypeAndShapeInfo().GetShape().back(), 1);
  EXPECT_EQ(cache.find(cpu, true), sparse);
  EXPECT_EQ(cache.find(cpu, false), nullptr);
  EXPECT_EQ(cache.find(autoChoice, true), nullptr);

  const std::shared_ptr<Ort::Session> full = InferenceSessionCache::load(backend.backend, autoChoice, false);
  cache.keep(full, autoChoice, false);
  EXPECT_EQ(full->GetInputTypeInfo(0).GetTensorTypeAndShapeInfo().GetShape().back(), 3);
  EXPECT_EQ(backend.lastDeviceId, 0);
  EXPECT_TRUE(backend.lastPreferGpu);
  // The cache holds a single session, so keeping the auto/full one evicts the CPU/sparse one.
  EXPECT_EQ(cache.find(cpu, true), nullptr) << "the newer session replaced the older one";
  cache.drop();
  EXPECT_TRUE(cache.empty());
}

// A run holds the session it uses: dropping the cache (a device change) lets
// go of the cache's share only, and the run's session still runs.
TEST_F(SessionCache, ADropLeavesAHeldSessionAlive) {
  cache.keep(InferenceSessionCache::load(backend.backend, cpu, true), cpu, true);
  const std::shared_ptr<Ort::Session> held = cache.find(cpu, true);
  // The weak_ptr shows whether any share of the session outlives the drop.
  const std::weak_ptr<Ort::Session> watched = held;
  cache.drop();
  EXPECT_TRUE(cache.empty());
  ASSERT_FALSE(watched.expired());
  EXPECT_EQ(held->GetInputCount(), 1u);
}

TEST_F(SessionCache, AFailedLoadThrowsItsCause) {
  // A backend with no model path fails before any file is touched.
  backend.backend.get_model_file_path = [] { return std::optional<std::filesystem::path>(); };
  EXPECT_THROW(InferenceSessionCache::load(backend.backend, cpu, false), std::runtime_error);

  backend.backend.get_model_file_path = [] { return std::optional(std::filesystem::path("/nonexistent/model.enc")); };
  EXPECT_THROW(InferenceSessionCache::load(backend.backend, cpu, false), varnel::FileNotFound);

  backend.backend.model_key = [] { return std::string("0000"); };
  EXPECT_THROW(InferenceSessionCache::load(backend.backend, cpu, true), std::runtime_error) << "a wrong model key";
  // None of the three failures counts as an opened session.
  EXPECT_EQ(backend.opened, 0);
}

}  // namespace
