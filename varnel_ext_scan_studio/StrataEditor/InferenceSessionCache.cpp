/*
 * Turns a device combo entry into a device choice, and loads and caches the segmentation session
 * opened for that choice and model variant. find hands back the kept session only when both the
 * device and the variant match. load builds a new session without reading or writing the cache, so
 * a caller that wants it reused passes it to keep afterwards. drop releases only the cache's own
 * reference.
 */
#include "varnel_ext_scan_studio/StrataEditor/InferenceSessionCache.h"

#include <filesystem>
#include <stdexcept>
#include <string>

#include "host/core/Errors.h"

namespace scan_studio {

DeviceChoice resolveDevice(int comboIndex, const std::vector<varnel::DeviceRecord>& available_devices) {
  if (comboIndex <= 0)
    return {.device_id = 0,
            .prefer_gpu = true,
            .logLine = QStringLiteral("Using AUTO device selection - best available device will be chosen")};
  // The combo is one entry longer than the record list because of the AUTO entry at 0. With two
  // records, index 2 maps to record 1, and index 3 throws here.
  if (static_cast<std::size_t>(comboIndex) > available_devices.size())
    throw std::invalid_argument("device entry " + std::to_string(comboIndex) + " has no device record");
  const varnel::DeviceRecord& record = available_devices[static_cast<std::size_t>(comboIndex - 1)];
  // Fields are checked in the order device_id, provider, name, and the message names the first one
  // missing.
  if (!record.device_id || !record.provider || !record.name)
    throw std::invalid_argument(std::string("the device record lacks \"") +
                                (!record.device_id ? "device_id" : !record.provider ? "provider" : "name") + "\"");
  return {.device_id = *record.device_id,
          .prefer_gpu = *record.provider != varnel::kCpuProvider,
          .logLine = QStringLiteral("Using device: %1 (provider: %2, device_id: %3)")
                         .arg(QString::fromStdString(*record.name), QString::fromStdString(*record.provider))
                         .arg(*record.device_id)};
}

// DeviceChoice equality compares device_id and prefer_gpu only, so two choices that differ only in
// logLine still match.
std::shared_ptr<Ort::Session> InferenceSessionCache::find(const DeviceChoice& device, bool sparse) const {
  return session_ && device_ == device && sparse_ == sparse ? session_ : nullptr;
}

std::shared_ptr<Ort::Session> InferenceSessionCache::load(const InferenceBackend& backend, const DeviceChoice& device,
                                                          bool sparse) {
  if (!backend.utils) throw std::runtime_error("the ScanStudio model runner (utils) is not loaded");
  std::filesystem::path path;
  if (sparse) {
    path = backend.package_root / "model" / "stratamodel_sparse.enc";
  } else {
    const std::optional<std::filesystem::path> provided = backend.get_model_file_path();
    if (!provided) throw std::runtime_error("the model store could not provide the segmentation model file");
    path = *provided;
  }
  std::error_code ec;
  // The error_code overload does not throw on a filesystem error. It yields false instead, so an
  // unreadable path is reported as not found.
  if (!std::filesystem::is_regular_file(path, ec)) throw varnel::FileNotFound("Model file not found at: " + path.string());
  const varnel::ModelBuffer model = backend.utils->loadDLModel(path.string(), backend.model_key());
  std::unique_ptr<Ort::Session> session = backend.create_onnx_session(model, device.device_id, device.prefer_gpu, "basic");
  if (!session) throw std::runtime_error("no session was created for the model");
  // The unique_ptr from create_onnx_session converts to the shared_ptr return type here, leaving
  // the caller as sole owner.
  return session;
}

void InferenceSessionCache::keep(std::shared_ptr<Ort::Session> session, const DeviceChoice& device, bool sparse) {
  session_ = std::move(session);
  device_ = device;
  sparse_ = sparse;
}

void InferenceSessionCache::drop() { session_.reset(); }

}  // namespace scan_studio
