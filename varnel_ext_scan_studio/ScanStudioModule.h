#pragma once

#include <QLoggingCategory>
#include <QString>

namespace scan_studio {

Q_DECLARE_LOGGING_CATEGORY(lcScanStudio)

// True when the host was built with its 3-D toolkit.
extern const bool VTK_AVAILABLE;

// One-time set-up of the main window module: reports a missing 3-D toolkit
// and sets the plotting kit's background. Runs once per process; later calls do nothing.
void loadScanStudioModule();

// The set-up itself, for a given probe outcome (error text when the toolkit is missing).
void runModuleSetup(bool vtkAvailable, const QString& probeError);

}  // namespace scan_studio
