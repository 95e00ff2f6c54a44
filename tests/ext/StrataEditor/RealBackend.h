/*
 * Builds the real InferenceBackend from build-time package, model and library paths. Its
 * create_onnx_session is wrapped to count openings and record the last device id, GPU preference
 * and level. The call is then forwarded with GPU use off.
 */
#pragma once

#include <QString>

#include <filesystem>
#include <optional>
#include <string>

#include "varnel_ext_scan_studio/InferenceServices.h"
#include "varnel_ext_scan_studio/utils/ModelCipher.h"

namespace scan_studio::testing {

// The real model runner, stand-in models and ONNX Runtime, with session
// creation counted and its arguments kept.
struct RecordingBackend {
  int opened = 0;
  // Holds 99 until the first session is created.
  std::int64_t lastDeviceId = 99;
  bool lastPreferGpu = false;
  std::string lastLevel;
  InferenceBackend backend;

  RecordingBackend() {
    const std::filesystem::path package = SCANSTUDIO_PACKAGE_DIR;
    backend = InferenceBackend{
        .get_available_devices = &varnel::get_available_devices,
        // CPU only: tests must not depend on the machine's accelerators.
        .create_onnx_session =
            [this](const varnel::ModelBuffer& model, std::int64_t deviceId, bool preferGpu, const std::string& level) {
              ++opened;
              lastDeviceId = deviceId;
              lastPreferGpu = preferGpu;
              lastLevel = level;
              // preferGpu is forwarded as false, so lastPreferGpu records the request, not what
              // the runner received.
              return varnel::create_onnx_session(model, deviceId, false, level);
            },
        .get_model_file_path =
            [] { return std::optional(std::filesystem::path(SCANSTUDIO_MODEL_WORK_DIR) / "stratamodel.enc"); },
        .utils = loadModelRunner(QStringLiteral(SCANSTUDIO_LIB_DIR "/libscan_studio_utils.so")),
        .package_root = package,
        .model_key = [package] { return resolveModelKey(package / "extension.json"); },
    };
  }
  // The session lambda captures this, so a copy would keep updating the original's counters.
  RecordingBackend(const RecordingBackend&) = delete;
  RecordingBackend& operator=(const RecordingBackend&) = delete;
};

}  // namespace scan_studio::testing
