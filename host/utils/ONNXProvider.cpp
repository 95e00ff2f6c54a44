#include "host/utils/ONNXProvider.h"

#include <algorithm>
#include <stdexcept>
#include <thread>

#include <onnxruntime_session_options_config_keys.h>

namespace varnel {

namespace {

// One ONNX Runtime environment for the whole process; sessions must not outlive it.
Ort::Env& environment() {
  static Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "varnel");
  return env;
}

// The accelerator this Linux host can append (NVIDIA GPUs).
constexpr const char* kCudaProvider = "CUDAExecutionProvider";

bool offered(const std::vector<std::string>& providers, const char* name) {
  return std::find(providers.begin(), providers.end(), name) != providers.end();
}

GraphOptimizationLevel optimizationLevel(const std::string& level) {
  if (level == "disable") return ORT_DISABLE_ALL;
  if (level == "basic") return ORT_ENABLE_BASIC;
  if (level == "extended") return ORT_ENABLE_EXTENDED;
  if (level == "all") return ORT_ENABLE_ALL;
  throw std::invalid_argument("unknown optimization level \"" + level + "\"");
}

}  // namespace

std::vector<DeviceRecord> get_available_devices() {
  const std::vector<std::string> providers = Ort::GetAvailableProviders();
  std::vector<DeviceRecord> devices;
  if (offered(providers, kCudaProvider)) devices.push_back({kCudaProvider, 0, "CUDA GPU 0"});
  devices.push_back({kCpuProvider, -1, "CPU"});
  return devices;
}

std::unique_ptr<Ort::Session> create_onnx_session(const ModelBuffer& model_buffer, std::int64_t device_id,
                                                  bool prefer_gpu, const std::string& optimization_level) {
  if (model_buffer.empty()) throw std::invalid_argument("the model buffer is empty");
  Ort::SessionOptions options;
  options.SetGraphOptimizationLevel(optimizationLevel(optimization_level));
  options.SetIntraOpNumThreads(static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
  options.SetInterOpNumThreads(1);
  options.SetExecutionMode(ExecutionMode::ORT_SEQUENTIAL);
  // Idle intra-op threads sleep instead of spinning between a batch's
  // operators: spinning burns cores the packing threads and the rest of the
  // machine need, for no measurable gain on these models.
  options.AddConfigEntry(kOrtSessionOptionsConfigAllowIntraOpSpinning, "0");
  options.AddConfigEntry(kOrtSessionOptionsConfigAllowInterOpSpinning, "0");

  if (prefer_gpu && offered(Ort::GetAvailableProviders(), kCudaProvider)) {
    OrtCUDAProviderOptions cuda{};
    cuda.device_id = static_cast<int>(std::max<std::int64_t>(0, device_id));
    options.AppendExecutionProvider_CUDA(cuda);
  }
  return std::make_unique<Ort::Session>(environment(), model_buffer.data(), model_buffer.size(), options);
}

}  // namespace varnel
