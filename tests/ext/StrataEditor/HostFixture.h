#pragma once

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

#include "host/app/HostMainWindow.h"
#include "host/sdk/AppContext.h"
#include "varnel_ext_scan_studio/ScanStudio.h"
#include "varnel_ext_scan_studio/StrataEditor/StrataEditor.h"

namespace scan_studio::testing {

inline void pumpFor(int ms) {
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

// The host application, shown, with the extension loaded from PluginEntry and
// the demo phantom written by scan-studio make-demo; any error the host
// reports fails the test.
struct HostFixture {
  QTemporaryDir demo;
  std::unique_ptr<varnel::AppContext> context{varnel::AppContext::createDefault(QDir::tempPath())};
  varnel::HostMainWindow host{*context};
  ScanStudio* window = nullptr;

  // make-demo with these extra arguments, then the host with the extension; false (with a failure) if either fails.
  bool start(const QStringList& demoArguments = {}) {
    QProcess make;
    make.start(QStringLiteral(SCAN_STUDIO_EXE), QStringList{"make-demo", "-o", demo.path()} + demoArguments);
    if (!make.waitForFinished(120000) || make.exitCode() != 0) {
      ADD_FAILURE() << "make-demo: " << make.readAllStandardError().toStdString();
      return false;
    }
    host.setErrorReporter([](QWidget*, const QString& title, const QString& text) {
      ADD_FAILURE() << title.toStdString() << ": " << text.toStdString();
    });
    host.resize(1600, 1000);
    host.show();
    if (!host.loadExtension(QStringLiteral(PLUGIN_ENTRY_PATH))) return false;
    window = qobject_cast<ScanStudio*>(host.extensionWidget());
    pumpFor(200);
    if (!window || !window->StrataEditor) {
      ADD_FAILURE() << "the extension shows no workspace";
      return false;
    }
    window->dialogs.resolution = [](ScanStudio&) {};
    // A load over unsaved boundaries asks first; no test here expects it.
    window->dialogs.confirm = [](QWidget*, const QString& title, const QString& text) {
      ADD_FAILURE() << "asked: " << title.toStdString() << ": " << text.toStdString();
      return false;
    };
    return true;
  }

  // Load Data on the demo phantom (its OCTA and boundary files come along).
  void loadPhantom(int settleMs) {
    window->ui.lineEdit_OCTFilename->setText(demo.filePath("phantom.foct"));
    window->loadData();
    pumpFor(settleMs);
  }

  StrataEditor& ws() { return *window->StrataEditor; }
};

}  // namespace scan_studio::testing
