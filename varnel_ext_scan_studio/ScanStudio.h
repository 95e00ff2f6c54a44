#pragma once

#include <QMainWindow>
#include <QString>
#include <QVariantMap>

namespace varnel {
class AppContext;
}

namespace scan_studio {

// The ScanStudio main window.
class ScanStudio : public QMainWindow {
  Q_OBJECT
 public:
  // kwargs: "theme" ("dark" unless given); other keys are ignored. The window
  // has no Qt parent: parentWindow is the host window it reports to.
  explicit ScanStudio(QWidget* parentWindow = nullptr, varnel::AppContext* app_context = nullptr,
                      const QVariantMap& kwargs = {});

  QWidget* parentWindow;
  varnel::AppContext* app_context;
  QString theme;
};

}  // namespace scan_studio
