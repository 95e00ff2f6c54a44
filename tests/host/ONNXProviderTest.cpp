/*
 * Tests the ONNX provider helpers. The device list must end with the CPU entry at id -1, and every
 * entry must have a name. A session built from a model buffer in memory must have one input,
 * whichever GPU preference is given. An unknown fourth argument or an empty buffer throws
 * std::invalid_argument, and bytes that are not a model throw Ort::Exception.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "host/utils/ONNXProvider.h"

namespace {

varnel::ModelBuffer readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A missing file leaves the stream failed, so the two iterators meet at once and the buffer
  // comes back empty; the assertion below then reports the path.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

const std::string kPlainModel = std::string(SCANSTUDIO_MODEL_WORK_DIR) + "/stratamodel_sparse.onnx";

}  // namespace

TEST(ONNXProvider, ListsTheCpuLastWithAutomaticId) {
  const auto devices = varnel::get_available_devices();
  ASSERT_FALSE(devices.empty());
  EXPECT_EQ(devices.back().provider, std::optional<std::string>(varnel::kCpuProvider));
  EXPECT_EQ(devices.back().device_id, std::optional<std::int64_t>(-1));
  for (const auto& d : devices) EXPECT_TRUE(d.name.has_value());
}

TEST(ONNXProvider, CreatesSessionsFromMemoryAndRefusesBadInput) {
  const varnel::ModelBuffer model = readFile(kPlainModel);
  ASSERT_FALSE(model.empty()) << kPlainModel;
  // Preferring a GPU on a machine without one still gives a CPU session.
  for (bool preferGpu : {true, false}) {
    auto session = varnel::create_onnx_session(model, 0, preferGpu, "basic");
    ASSERT_TRUE(session);
    EXPECT_EQ(session->GetInputCount(), 1u);
  }
  EXPECT_THROW(varnel::create_onnx_session(model, 0, false, "fastest"), std::invalid_argument);
  EXPECT_THROW(varnel::create_onnx_session({}, 0, false), std::invalid_argument);
  EXPECT_THROW(varnel::create_onnx_session(varnel::ModelBuffer{1, 2, 3, 4}, 0, false), Ort::Exception);
}
