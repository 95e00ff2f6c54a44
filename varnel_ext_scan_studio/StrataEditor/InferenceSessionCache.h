#pragma once

#include <QString>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "host/utils/ONNXProvider.h"
#include "varnel_ext_scan_studio/InferenceServices.h"

namespace scan_studio {

// The device a session is opened for, as the device combo selects it.
struct DeviceChoice {
  std::int64_t device_id = 0;
  bool prefer_gpu = true;
  QString logLine;  // what the run logs about its choice

  bool operator==(const DeviceChoice& other) const {
    return device_id == other.device_id && prefer_gpu == other.prefer_gpu;
  }
};

// Entry 0 of the device combo is "AUTO": device 0 with the GPU preferred, the
// host then picks the best device. Entry i >= 1 is device record i - 1; the
// GPU is preferred unless its provider is the CPU. Throws
// std::invalid_argument for an index without a record or a record that lacks
// "device_id", "provider" or "name".
DeviceChoice resolveDevice(int comboIndex, const std::vector<varnel::DeviceRecord>& available_devices);

// The one segmentation session of a workspace, remembered together with the
// device and model variant it was opened for, so that a run never uses a
// session opened for another device or channel count. A run holds the session
// it uses itself: dropping the cache (a device or variant change, a reset)
// never frees a session a run is using. The cache lives on the GUI thread;
// load touches no cache and runs on a run's worker.
class InferenceSessionCache {
 public:
  // The cached session when it was opened for this device and variant, else null.
  std::shared_ptr<Ort::Session> find(const DeviceChoice& device, bool sparse) const;

  // Loads the model of the variant (sparse: the 1-channel file in the
  // package's "model" folder; else the file the model store provides) and
  // opens a session on the device. Throws with the cause:
  // varnel::FileNotFound for a missing model file, std::runtime_error otherwise.
  static std::shared_ptr<Ort::Session> load(const InferenceBackend& backend, const DeviceChoice& device, bool sparse);

  // Caches session, opened for this device and variant, in place of any earlier one.
  void keep(std::shared_ptr<Ort::Session> session, const DeviceChoice& device, bool sparse);
  void drop();
  bool empty() const { return !session_; }

 private:
  std::shared_ptr<Ort::Session> session_;
  DeviceChoice device_;
  bool sparse_ = false;
};

// The channel count of a model variant.
inline std::int64_t modelChannels(bool sparse) { return sparse ? 1 : 3; }

}  // namespace scan_studio
