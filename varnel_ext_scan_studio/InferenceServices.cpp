/*
 * Runs the ScanStudio inference steps over an injected backend. These are choosing a device,
 * opening an ONNX session from a model file read by the model runner with the backend's key,
 * segmenting a volume and turning a label matrix into curves. Segmentation runs in two stages.
 * prepare_segmentation checks the volume and writes the grey band the model takes.
 * segment_prepared runs the model through the runner and maps the fluid mask and curves back to
 * the volume's full size. The process-wide instance builds its backend once, from the installed
 * library folder and the package root.
 */
#include "varnel_ext_scan_studio/InferenceServices.h"

#include <QLibrary>

#include <exception>
#include <stdexcept>

#include "host/core/Errors.h"
#include "host/core/LibraryFolder.h"
#include "host/utils/DataProcessing.h"
#include "host/core/Parallel.h"
#include "varnel_ext_scan_studio/utils/ModelCipher.h"
#include "varnel_ext_scan_studio/utils/blob_stitcher.h"

namespace scan_studio {

Q_LOGGING_CATEGORY(lcPluginEntry, "varnel_ext_scan_studio.PluginEntry")

using varnel::DataProcessing;

namespace {

// Thrown when the backend gives no stored path for a model with other than one input channel.
constexpr const char* kReinstallMessage =
    "Failed to load model file. The model may not have been properly reassembled from chunks. "
    "Please reinstall the package.";

QString text(const std::string& s) { return QString::fromStdString(s); }

// A field of a device record that the caller cannot do without.
template <class T>
const T& required(const std::optional<T>& field, const char* name) {
  // A device record that lacks a needed field fails the whole call with std::invalid_argument
  // rather than skipping that device.
  if (!field) throw std::invalid_argument(std::string("a device record has no \"") + name + "\"");
  return *field;
}

const ModelRunner& runner(const std::shared_ptr<const ModelRunner>& utils) {
  // The runner is null when its library failed to load. Every step that needs it then throws here,
  // and the caller's handler adds its prefix.
  if (!utils) throw std::runtime_error("the ScanStudio model runner (utils) is not loaded");
  return *utils;
}

// A failure under its fixed prefix, logged, with the cause nested.
[[noreturn]] void failWithCause(const char* prefix, const std::exception& e) {
  const std::string message = prefix + std::string(e.what());
  qCCritical(lcPluginEntry).noquote() << QString::fromStdString(message);
  // The thrown error carries e nested, so a caller can reach the original cause with
  // std::rethrow_if_nested.
  std::throw_with_nested(std::runtime_error(message));
}

}  // namespace

InferenceServices::InferenceServices(InferenceBackend backend) : backend_(std::move(backend)) {}

std::int64_t InferenceServices::get_first_available_gpu() const {
  // Devices are taken in backend order. The first one whose provider is not the CPU wins, and its
  // id counts as 0 when unset. Example: [CPU, GPU with id 1] gives 1, and a list with only CPU
  // devices gives -1.
  for (const varnel::DeviceRecord& device : backend_.get_available_devices()) {
    if (required(device.provider, "provider") == varnel::kCpuProvider) continue;
    const std::int64_t id = device.device_id.value_or(0);
    qCInfo(lcPluginEntry).noquote() << QStringLiteral("GPU accelerator available: %1 (device_id: %2)")
                                           .arg(text(required(device.name, "name")))
                                           .arg(id);
    return id;
  }
  qCWarning(lcPluginEntry) << "No GPU accelerator detected. Will fall back to CPU.";
  return -1;
}

std::unique_ptr<Ort::Session> InferenceServices::get_model_session(const ModelSessionOptions& options) const {
  try {
    std::int64_t deviceId = options.device_id;
    bool preferGpu = options.prefer_gpu;
    // Auto-detection here takes the first device whose device_id is not -1, whatever its provider.
    // When none qualifies, the session falls back to device 0 with the GPU preference turned off.
    if (deviceId == -1) {
      qCInfo(lcPluginEntry) << "device_id=-1 specified. Auto-detecting first available GPU...";
      const std::vector<varnel::DeviceRecord> devices = backend_.get_available_devices();
      const varnel::DeviceRecord* chosen = nullptr;
      for (const varnel::DeviceRecord& device : devices)
        if (required(device.device_id, "device_id") != -1) {
          chosen = &device;
          break;
        }
      if (chosen) {
        deviceId = *chosen->device_id;
        qCInfo(lcPluginEntry).noquote()
            << QStringLiteral("Auto-detected GPU: %1 (device_id: %2)").arg(text(required(chosen->name, "name"))).arg(deviceId);
      } else {
        qCWarning(lcPluginEntry) << "No GPU detected. Falling back to CPU execution.";
        deviceId = 0;
        preferGpu = false;
      }
    }

    std::filesystem::path path;
    // A one-channel model is the fixed file under the package root. Any other channel count uses
    // the path the backend gives, and with no such path the reinstall message is thrown.
    if (options.input_channels == 1) {
      path = std::filesystem::absolute(backend_.package_root / "model" / "stratamodel_sparse.enc");
    } else {
      const std::optional<std::filesystem::path> stored = backend_.get_model_file_path();
      if (!stored) throw std::runtime_error(kReinstallMessage);
      path = *stored;
    }
    // With the error_code overload, a path that cannot be checked counts as missing instead of
    // throwing filesystem_error.
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) throw varnel::FileNotFound("Model file not found at: " + path.string());

    qCInfo(lcPluginEntry).noquote() << QStringLiteral("Loading layer segmentation model from: %1").arg(text(path.string()));
    // The key is fetched only here and passed straight to the runner.
    const varnel::ModelBuffer model = runner(backend_.utils).loadDLModel(path.string(), backend_.model_key());
    qCInfo(lcPluginEntry).noquote() << QStringLiteral("Creating ONNX inference session (prefer_gpu=%1, device_id=%2)")
                                           .arg(preferGpu ? "True" : "False")
                                           .arg(deviceId);
    auto session = backend_.create_onnx_session(model, deviceId, preferGpu, "basic");
    qCInfo(lcPluginEntry) << "Model session created successfully";
    return session;
  } catch (const varnel::FileNotFound& e) {
    qCCritical(lcPluginEntry).noquote() << QStringLiteral("Model file not found: %1").arg(QString::fromUtf8(e.what()));
    throw;
  } catch (const std::exception& e) {
    const std::string message = std::string("Failed to create model session: ") + e.what();
    qCCritical(lcPluginEntry).noquote() << QString::fromStdString(message);
    std::throw_with_nested(std::runtime_error(message));
  }
}

SegmentationResult InferenceServices::run_scan_studio(Ort::Session* session, const varnel::NdArrayPtr& input,
                                                      const SegmentationOptions& options) const {
  // Both stages take the same options, so the crop and flatten settings match.
  return segment_prepared(session, prepare_segmentation(input, options), options);
}

PreparedVolume InferenceServices::prepare_segmentation(const varnel::NdArrayPtr& input,
                                                       const SegmentationOptions& options) const {
  // Checks stay outside the try block, so std::invalid_argument reaches the caller unwrapped.
  if (!input) throw std::invalid_argument("Input volume array cannot be None");
  if (input->ndim() != 3)
    throw std::invalid_argument("Input volume must be 3D, got shape: " + varnel::shapeText(input->shape()));
  const std::array<std::int64_t, 3> rawSize{input->dim(0), input->dim(1), input->dim(2)};
  // A band outside the rows would pad the fluid mask by a negative count.
  if (options.crop_bottom != 0 && !(0 <= options.crop_top && options.crop_top < options.crop_bottom &&
                                    options.crop_bottom <= rawSize[1]))
    throw std::invalid_argument("Crop band must satisfy 0 <= crop_top < crop_bottom <= " + std::to_string(rawSize[1]) +
                                ", got crop_top=" + std::to_string(options.crop_top) +
                                ", crop_bottom=" + std::to_string(options.crop_bottom));
  try {
    qCInfo(lcPluginEntry).noquote()
        << QStringLiteral("Running layer segmentation on volume with shape: %1").arg(text(varnel::shapeText(input->shape())));
    // The caller's array is only ever read. Halving, grey scaling and the
    // crop are one pass that writes the band the model takes.
    const bool resized = rawSize[0] >= 640 && rawSize[2] >= 640;
    const varnel::Shape workingShape = resized ? varnel::Shape{rawSize[0] / 2, rawSize[1], rawSize[2] / 2}
                                               : varnel::Shape{rawSize[0], rawSize[1], rawSize[2]};
    std::optional<std::pair<std::int64_t, std::int64_t>> manualBand;
    if (options.crop_bottom != 0) manualBand = std::pair{options.crop_top, options.crop_bottom};
    // Without a manual band, the band is chosen by resized_grey_band with a minimum height of 416
    // rows.
    varnel::StrataCrop crop = DataProcessing::resized_grey_band(
        *input, workingShape, manualBand,
        {.min_height = 416,
         .is_flatten = options.is_flatten,
         .flatten_baseline = static_cast<double>(options.flatten_baseline),
         .flatten_offset = static_cast<double>(options.flatten_offset)});
    // The raw size and the halving flag are kept so segment_prepared can restore the full size.
    return {std::move(crop.volume), crop.top, crop.bottom, rawSize, resized};
  } catch (const std::exception& e) {
    failWithCause("Layer segmentation failed: ", e);
  }
}

SegmentationResult InferenceServices::segment_prepared(Ort::Session* session, PreparedVolume prepared,
                                                       const SegmentationOptions& options) const {
  try {
    const std::array<std::int64_t, 3> rawSize = prepared.raw_size;
    const std::int64_t cropTop = prepared.crop_top, cropBottom = prepared.crop_bottom;

    qCInfo(lcPluginEntry) << "Running model inference...";
    const ModelRunner& utils = runner(backend_.utils);
    // The runner turns each batch's labels into curves while the model runs the next.
    auto [strataMat, curves] = utils.runModelToCurves(
        session, prepared.band, {std::nullopt, std::nullopt, options.input_channels}, options.permute, options.flip,
        static_cast<double>(options.flatten_offset), static_cast<double>(options.flatten_baseline), options.is_flatten,
        cropTop);
    // The band was taken by value and is no longer needed after inference, so it is freed off this
    // thread.
    varnel::releaseInBackground(std::move(prepared.band));
    qCInfo(lcPluginEntry) << "Generating layer boundaries...";

    // Zero rows above and below the band bring the mask back to the full
    // depth, in the same pass that brings it back to the full size.
    const varnel::NdArray& band = curves.fluid_mask;
    // The mask must span exactly the band's rows. Example: band 100 to 516 needs 416 rows.
    if (band.dim(1) != cropBottom - cropTop)
      throw std::runtime_error("the fluid mask has " + std::to_string(band.dim(1)) + " rows for a band of " +
                               std::to_string(cropBottom - cropTop));
    varnel::NdArray fluid;
    // When the mask is not asked for, fluid stays an empty array and resizing is skipped.
    if (options.fluid_mask)
      fluid = DataProcessing::resize_3d_band(band, cropTop, rawSize[1], {rawSize[0], rawSize[1], rawSize[2]});
    varnel::releaseInBackground(std::move(curves.fluid_mask));

    varnel::CurveRecordPtr record = curves.curve_data;
    // The record is given the full volume size before resize_curve_data, which replaces it with a
    // copy scaled to rawSize when the volume was halved.
    record->volume_size = rawSize;
    record->flatten_offset = static_cast<double>(options.flatten_offset);
    if (prepared.resized) record = DataProcessing::resize_curve_data(*record, rawSize);
    qCInfo(lcPluginEntry) << "Layer segmentation completed successfully";
    return {std::move(record), std::move(fluid), std::move(strataMat)};
  } catch (const std::exception& e) {
    // Any failure in this block, a std::invalid_argument included, is rethrown under the fixed
    // prefix.
    failWithCause("Layer segmentation failed: ", e);
  }
}

CurveResult InferenceServices::generate_curve(const varnel::NdArrayPtr& strataMat, const CurveOptions& options) const {
  // As in prepare_segmentation, the argument checks throw before the wrapping try.
  if (!strataMat) throw std::invalid_argument("Layer segmentation matrix cannot be None");
  if (strataMat->ndim() != 3)
    throw std::invalid_argument("Layer segmentation matrix must be 3D, got shape: " +
                                varnel::shapeText(strataMat->shape()));
  try {
    qCInfo(lcPluginEntry).noquote() << QStringLiteral("Generating curves from segmentation matrix with shape: %1")
                                           .arg(text(varnel::shapeText(strataMat->shape())));
    // crop_top tells the runner where the label matrix's first row lies in the volume.
    CurveResult result = runner(backend_.utils)
                             .generateCurve(*strataMat, options.permute, options.flip,
                                            static_cast<double>(options.flatten_offset),
                                            static_cast<double>(options.flatten_baseline), options.is_flatten,
                                            options.crop_top);
    qCInfo(lcPluginEntry) << "Curve generation completed successfully";
    return result;
  } catch (const std::exception& e) {
    failWithCause("Curve generation failed: ", e);
  }
}

std::shared_ptr<const ModelRunner> loadModelRunner(const QString& libraryPath) {
  QLibrary library(libraryPath);
  // Resolving the symbol loads the library. A missing file or symbol gives null here.
  auto factory = reinterpret_cast<ScanStudioCreateModelRunnerFn>(library.resolve(SCAN_STUDIO_MODEL_RUNNER_FACTORY));
  if (!factory) {
    qCWarning(lcPluginEntry).noquote() << QStringLiteral("Could not import ScanStudio utils: %1").arg(library.errorString());
    return nullptr;
  }
  // The library stays loaded for the life of the process (QLibrary does not unload on destruction).
  return std::shared_ptr<const ModelRunner>(factory());
}

std::filesystem::path installedLibraryDir() {
  // The folder is found from this function's own address, that is, the library holding this code.
  const auto folder = varnel::libraryFolderOf(reinterpret_cast<const void*>(&installedLibraryDir));
  if (!folder) throw std::runtime_error("cannot locate the ScanStudio libraries");
  return *folder;
}

const InferenceServices& InferenceServices::instance() {
  // A function-local static is initialised once and thread-safely. If initialisation throws, for
  // example because the folder cannot be found, the next call tries again.
  static const InferenceServices services([] {
    const std::filesystem::path libraryDir = installedLibraryDir();
    const std::filesystem::path packageRoot = blob_stitcher::package_root();
    return InferenceBackend{
        .get_available_devices = &varnel::get_available_devices,
        .create_onnx_session = &varnel::create_onnx_session,
        .get_model_file_path = [] { return blob_stitcher::get_model_file_path(); },
        .utils = loadModelRunner(QString::fromStdString((libraryDir / "libscan_studio_utils.so").string())),
        .package_root = packageRoot,
        .model_key = [packageRoot] { return resolveModelKey(packageRoot / "extension.json"); },
    };
  }());
  return services;
}

}  // namespace scan_studio
