/*
 * Builds the host-facing extension and, once per process, the shared inference services and the
 * probe of the optional window-side libraries. The exported factory runs that one-time setup
 * before it creates each extension. The extension's static inference methods forward to the same
 * services, so they work without any window.
 */
#include "varnel_ext_scan_studio/PluginEntry.h"

#include <QDir>
#include <QLibrary>

#include "varnel_ext_scan_studio/ScanStudio.h"

namespace scan_studio {

namespace {

// What loading the entry gathers once per process: the inference services
// (with the optional model runner) and the optional window-side group.
struct EntryModule {
  // Holds a reference to the object that InferenceServices::instance returns.
  const InferenceServices& services;
  WindowSideGroup windowSide;
};

// This is a function-local static, so it is built on the first call only, and C++ makes that first
// construction thread-safe. Every later call returns the same object.
const EntryModule& entryModule() {
  static const EntryModule module{
      InferenceServices::instance(),
      probeWindowSideGroup(QString::fromStdString(installedLibraryDir().string())),
  };
  return module;
}

}  // namespace

WindowSideGroup probeWindowSideGroup(const QString& libraryDir) {
  // The library that holds each piece, in load order: the workspace (linked
  // into the main window's library), the resolution dialog, the loader
  // settings dialog and the host's .vrn import dialog.
  static const char* const kLibraries[] = {"ScanStudio", "ComputeSpacingMain", "SourceOptions", "loadVrnDataDlg"};
  // Order matters here. The first library that fails to load stops the probe, and the libraries
  // after it are never tried.
  for (const char* name : kLibraries) {
    // For example, the name SourceOptions in libraryDir dir gives dir/libSourceOptions.so.
    QLibrary library(QDir(libraryDir).filePath(QStringLiteral("lib%1.so").arg(QLatin1String(name))));
    if (!library.load()) {
      qCWarning(lcPluginEntry).noquote()
          << QStringLiteral("Could not import some ScanStudio sub-modules: %1").arg(library.errorString());
      // Returns an empty group, so every piece is reported absent even if earlier libraries
      // loaded.
      return {};
    }
  }
  return {true, true, true, true};
}

ScanStudioExtension::ScanStudioExtension(varnel::AppContext* context)
    : BaseExtension({QStringLiteral("ScanStudio"), QStringLiteral("ScanStudio developers")}, context) {
  qCInfo(lcPluginEntry).noquote() << QStringLiteral("[ScanStudio] Extension initialized with ID: %1").arg(id());
}

QString ScanStudioExtension::get_version() const { return QStringLiteral("1.0.0"); }

QString ScanStudioExtension::get_description() const {
  return QStringLiteral("Comprehensive scan studio tool with automated analysis and quantitative features");
}

QString ScanStudioExtension::get_category() const { return QStringLiteral("Medical Imaging"); }

QWidget* ScanStudioExtension::create_widget(QWidget* parent, const QVariantMap& kwargs) {
  return new ScanStudio(parent, app_context(), kwargs);
}

std::int64_t ScanStudioExtension::get_first_available_gpu() {
  return entryModule().services.get_first_available_gpu();
}

std::unique_ptr<Ort::Session> ScanStudioExtension::get_model_session(const ModelSessionOptions& options) {
  return entryModule().services.get_model_session(options);
}

SegmentationResult ScanStudioExtension::run_scan_studio(Ort::Session* session,
                                                        const varnel::NdArrayPtr& input_volume_array,
                                                        const SegmentationOptions& options) {
  return entryModule().services.run_scan_studio(session, input_volume_array, options);
}

CurveResult ScanStudioExtension::generate_curve(const varnel::NdArrayPtr& strataMat, const CurveOptions& options) {
  return entryModule().services.generate_curve(strataMat, options);
}

}  // namespace scan_studio

extern "C" __attribute__((visibility("default"))) varnel::BaseExtension* varnel_create_extension(
    varnel::AppContext* context) {
  // Runs the one-time setup now. The library probe and its warning then happen when the host first
  // creates the extension, not at the first static inference call.
  scan_studio::entryModule();
  return new scan_studio::ScanStudioExtension(context);
}
