#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <onnxruntime_cxx_api.h>

namespace varnel {

// An execution device as ONNX Runtime offers it on this machine. The CPU
// record carries device id -1, so an automatic choice passes over it. Fields
// are optional because callers also get records from other sources.
struct DeviceRecord {
  std::optional<std::string> provider;
  std::optional<std::int64_t> device_id;
  std::optional<std::string> name;
};

inline constexpr const char* kCpuProvider = "CPUExecutionProvider";

// The serialised ONNX model, as the model runner hands it over.
using ModelBuffer = std::vector<std::uint8_t>;

// The CUDA GPU when ONNX Runtime offers one, then the CPU.
std::vector<DeviceRecord> get_available_devices();

// A session built from the model bytes. optimization_level: "disable",
// "basic", "extended" or "all". An accelerator provider is appended only when
// prefer_gpu is set and ONNX Runtime offers one; otherwise the CPU runs it,
// with one intra-op thread per core. Throws std::invalid_argument for an
// unknown level or an empty buffer, Ort::Exception when ONNX Runtime refuses
// the model.
std::unique_ptr<Ort::Session> create_onnx_session(const ModelBuffer& model_buffer, std::int64_t device_id = 0,
                                                  bool prefer_gpu = true,
                                                  const std::string& optimization_level = "basic");

}  // namespace varnel
