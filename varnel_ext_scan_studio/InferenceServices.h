#pragma once

#include <QLoggingCategory>
#include <QString>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/core/CurveRecord.h"
#include "host/core/NdArray.h"
#include "host/utils/ONNXProvider.h"
#include "varnel_ext_scan_studio/utils/utils.h"

namespace scan_studio {

// The entry module's logger; the inference services log through it too.
Q_DECLARE_LOGGING_CATEGORY(lcPluginEntry)

struct ModelSessionOptions {
  bool prefer_gpu = true;
  std::int64_t device_id = -1;  // -1: choose automatically
  std::int64_t input_channels = 3;
};

struct SegmentationOptions {
  std::int64_t input_channels = 3;
  std::string permute = "0,1,2";
  std::string flip = "None";
  std::int64_t flatten_offset = 0;
  std::int64_t flatten_baseline = -1;
  bool is_flatten = false;
  std::int64_t crop_top = 0;
  std::int64_t crop_bottom = 0;  // 0: automatic crop; else the band [crop_top, crop_bottom)
  bool fluid_mask = true;        // false: the result's fluid_mask is left empty (callers that keep only curves)
};

struct CurveOptions {
  std::string permute = "0,1,2";
  std::string flip = "None";
  std::int64_t flatten_offset = 0;
  std::int64_t flatten_baseline = -1;
  bool is_flatten = false;
  std::int64_t crop_top = 0;
};

struct SegmentationResult {
  varnel::CurveRecordPtr curve_data;
  varnel::NdArray fluid_mask;  // uint8, the input volume's shape; empty when not asked for
  varnel::NdArray strataMat;   // labels as the model gave them: cropped, halved when the volume was
};

// A volume made ready for the model (see prepare_segmentation): the grey band
// the model takes and where it lies in the volume.
struct PreparedVolume {
  varnel::NdArray band;                  // float32 grey values, halved when the volume was large
  std::int64_t crop_top = 0, crop_bottom = 0;
  std::array<std::int64_t, 3> raw_size{};  // the volume's shape
  bool resized = false;
};

// Everything the services use outside themselves.
struct InferenceBackend {
  std::function<std::vector<varnel::DeviceRecord>()> get_available_devices;
  std::function<std::unique_ptr<Ort::Session>(const varnel::ModelBuffer&, std::int64_t device_id, bool prefer_gpu,
                                              const std::string& optimization_level)>
      create_onnx_session;
  // The verified 3-channel model file, or nothing when none could be provided.
  std::function<std::optional<std::filesystem::path>()> get_model_file_path;
  std::shared_ptr<const ModelRunner> utils;  // null when the runner library did not load
  std::filesystem::path package_root;        // holds model/stratamodel_sparse.enc
  std::function<std::string()> model_key;    // never logged
};

// Device choice, session creation, volume segmentation and curve generation
// without any window. Value errors are std::invalid_argument; a missing model
// file is varnel::FileNotFound; other failures are std::runtime_error with a
// fixed prefix and the cause nested.
class InferenceServices {
 public:
  explicit InferenceServices(InferenceBackend backend);

  std::int64_t get_first_available_gpu() const;
  std::unique_ptr<Ort::Session> get_model_session(const ModelSessionOptions& options = {}) const;
  // The input is never changed.
  SegmentationResult run_scan_studio(Ort::Session* session, const varnel::NdArrayPtr& input_volume_array,
                                     const SegmentationOptions& options = {}) const;
  // run_scan_studio in two steps: the first needs no session, so it can run
  // while the model opens; the second takes the options given to the first.
  PreparedVolume prepare_segmentation(const varnel::NdArrayPtr& input_volume_array,
                                      const SegmentationOptions& options = {}) const;
  SegmentationResult segment_prepared(Ort::Session* session, PreparedVolume prepared,
                                      const SegmentationOptions& options = {}) const;
  CurveResult generate_curve(const varnel::NdArrayPtr& strataMat, const CurveOptions& options = {}) const;

  const InferenceBackend& backend() const { return backend_; }

  // The services of this process, built from the installed libraries on first use.
  static const InferenceServices& instance();

 private:
  InferenceBackend backend_;
};

// Loads the model runner library; on failure logs "Could not import ScanStudio
// utils: ..." and gives null.
std::shared_ptr<const ModelRunner> loadModelRunner(const QString& libraryPath);

// Folder of the installed libraries (the model runner and the window-side group lie there).
std::filesystem::path installedLibraryDir();

}  // namespace scan_studio
