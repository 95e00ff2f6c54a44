#include <QApplication>
#include <QDir>
#include <QSurfaceFormat>
#include <QTimer>

#include <cstdio>
#include <memory>

#include "host/app/HostMainWindow.h"
#include "host/app/HostOptions.h"
#include "host/app/Screenshot.h"
#include "host/sdk/AppContext.h"
#ifdef VARNEL_HAS_VTK
#include "host/gui/VtkOpenGLWidget.h"
#endif

namespace {

// Time for the extension's deferred set-up (tabs built one event-loop turn at a
// time, first OpenGL frames) before the screenshot is taken.
constexpr int kScreenshotDelayMs = 1500;

}  // namespace

int main(int argc, char** argv) {
#ifdef VARNEL_HAS_VTK
  // The extension's 3-D views need VTK's context format; it must be the default before the application exists.
  QSurfaceFormat::setDefaultFormat(varnel::VtkOpenGLWidget::defaultFormat());
#endif
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("varnel"));
  QApplication::setApplicationVersion(QStringLiteral(VARNEL_VERSION));

  const varnel::HostOptions options =
      varnel::parseHostArguments(QApplication::arguments(), QApplication::applicationDirPath());
  if (!options.error.isEmpty()) {
    std::fprintf(stderr, "varnel: %s\n", qPrintable(options.error));
    return 2;
  }

  // The installation root (the folder holding bin/ and lib/) is what extensions see as root_path.
  const QString rootPath = QDir::cleanPath(QDir(QApplication::applicationDirPath()).filePath(QStringLiteral("..")));
  const std::unique_ptr<varnel::AppContext> context(varnel::AppContext::createDefault(rootPath));
  varnel::HostMainWindow window(*context);
  window.show();

  // The screenshot is taken a while after the extension is up; the timer also
  // runs while an error message waits for a click, so a headless run always ends.
  auto* screenshotTimer = new QTimer(&window);
  screenshotTimer->setSingleShot(true);
  screenshotTimer->setInterval(kScreenshotDelayMs);
  QObject::connect(screenshotTimer, &QTimer::timeout, &window, [&options] {
    QApplication::exit(varnel::saveScreenshot(options.screenshotPath) ? 0 : 1);
  });
  const bool takeScreenshot = !options.screenshotPath.isEmpty();
  if (takeScreenshot) screenshotTimer->start();

  // Loaded from the event loop, so the window is on screen behind any error message.
  QTimer::singleShot(0, &window, [&window, &options, screenshotTimer, takeScreenshot] {
    if (window.loadExtension(options.extensionPath) && takeScreenshot) screenshotTimer->start();
  });
  return QApplication::exec();
}
