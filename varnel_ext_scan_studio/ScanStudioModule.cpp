/*
 * Sets up the scan-studio module once per process. It defines the logging category and a
 * build-time flag for whether the host has VTK. loadScanStudioModule passes that flag to
 * runModuleSetup, which warns when VTK is missing and sets the plotting background.
 */
#include "varnel_ext_scan_studio/ScanStudioModule.h"

#include <mutex>

#include "host/gui/PlotKit.h"
#include "varnel_ext_scan_studio/DialogSupport.h"

namespace scan_studio {

Q_LOGGING_CATEGORY(lcScanStudio, "varnel_ext_scan_studio.ScanStudio")

#ifdef VARNEL_HAS_VTK
const bool VTK_AVAILABLE = true;
#else
const bool VTK_AVAILABLE = false;
#endif

void runModuleSetup(bool vtkAvailable, const QString& probeError) {
  if (!vtkAvailable) {
    qCWarning(lcScanStudio, "VTK modules not available: %s", qUtf8Printable(probeError));
    qCWarning(lcScanStudio, "VTK-related functionality will be disabled.");
  }
  varnel::PlotKit::setConfigOption(QStringLiteral("background"), plotBackground());
}

void loadScanStudioModule() {
  static std::once_flag once;
  // std::call_once makes concurrent first callers wait until the set-up has finished.
  std::call_once(once, [] {
    runModuleSetup(VTK_AVAILABLE, QStringLiteral("the host's gui library was built without VTK"));
  });
}

}  // namespace scan_studio
