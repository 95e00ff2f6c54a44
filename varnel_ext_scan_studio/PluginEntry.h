#pragma once

#include <QString>
#include <QVariantMap>

#include <cstdint>
#include <memory>

#include "host/sdk/BaseExtension.h"
#include "varnel_ext_scan_studio/InferenceServices.h"

namespace scan_studio {

// Extension wrapper for ScanStudio toolbox.
class ScanStudioExtension : public varnel::BaseExtension {
 public:
  // Initialize the extension.
  explicit ScanStudioExtension(varnel::AppContext* context = nullptr);

  QString get_version() const override;      // "1.0.0"
  QString get_description() const override;
  QString get_category() const override;     // "Medical Imaging"
  // A new ScanStudio main window, owned by the caller; kwargs go to the window.
  QWidget* create_widget(QWidget* parent = nullptr, const QVariantMap& kwargs = {}) override;

  // Inference services for the host, usable without any window.
  static std::int64_t get_first_available_gpu();
  static std::unique_ptr<Ort::Session> get_model_session(const ModelSessionOptions& options = {});
  static SegmentationResult run_scan_studio(Ort::Session* session, const varnel::NdArrayPtr& input_volume_array,
                                            const SegmentationOptions& options = {});
  static CurveResult generate_curve(const varnel::NdArrayPtr& strataMat, const CurveOptions& options = {});
};

// The optional window-side classes, probed once when the entry loads.
// All are absent when any of them failed to load.
struct WindowSideGroup {
  bool StrataEditor = false;
  bool ComputeSpacing = false;
  bool SourceOptions = false;
  bool LoadVrnData = false;
};

// Loads the libraries that hold the window-side group from libraryDir
// (libScanStudio.so, libComputeSpacingMain.so, libSourceOptions.so,
// libloadVrnDataDlg.so), in order; at
// the first failure logs "Could not import some ScanStudio sub-modules: ..."
// and reports every piece absent.
WindowSideGroup probeWindowSideGroup(const QString& libraryDir);

}  // namespace scan_studio

// The factory the host resolves by name (VARNEL_EXTENSION_FACTORY_SYMBOL).
extern "C" varnel::BaseExtension* varnel_create_extension(varnel::AppContext* context);
