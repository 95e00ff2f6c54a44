#include "varnel_ext_scan_studio/ScanStudio.h"

namespace scan_studio {

ScanStudio::ScanStudio(QWidget* parentWindow, varnel::AppContext* app_context, const QVariantMap& kwargs)
    : QMainWindow(nullptr),
      parentWindow(parentWindow),
      app_context(app_context),
      theme(kwargs.value(QStringLiteral("theme"), QStringLiteral("dark")).toString()) {
  setWindowTitle(QStringLiteral("ScanStudio"));
}

}  // namespace scan_studio
