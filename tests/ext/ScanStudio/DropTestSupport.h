#pragma once

#include <QCoreApplication>
#include <QDragEnterEvent>
#include <QDragLeaveEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QStatusBar>
#include <QUrl>
#include <QWidget>

#include <memory>
#include <utility>
#include <vector>

#include "host/sdk/AppContext.h"
#include "host/sdk/HostWindow.h"
#include "tests/ext/ScanStudio/IntakeFixture.h"
#include "tests/ext/ScanStudio/ScanStudioFixture.h"

namespace scan_studio::testing {

// The host window an extension is handed: its own workspace, and a record of what it was sent.
class FakeHostWindow : public QWidget, public varnel::HostWindow {
 public:
  varnel::Dict data;
  std::vector<std::pair<varnel::Dict, QString>> updates;

  varnel::Dict get_workspace_data() const override { return data; }
  void update_workspace_data(const varnel::Dict& vars, const QString& source) override {
    updates.emplace_back(vars, source);
    for (const auto& [name, value] : vars) data.set(name, value);
  }
};

inline std::unique_ptr<QMimeData> urlPayload(const QStringList& paths) {
  auto mime = std::make_unique<QMimeData>();
  QList<QUrl> urls;
  for (const QString& p : paths) urls << QUrl::fromLocalFile(p);
  mime->setUrls(urls);
  return mime;
}

inline std::unique_ptr<QMimeData> textPayload(const QString& text) {
  auto mime = std::make_unique<QMimeData>();
  mime->setText(text);
  return mime;
}

// What a drag that ends in a drop on the target left behind.
struct DropResult {
  bool enterAccepted = false;
  bool dropAccepted = false;
};

// A drag entering the target and dropped there, as Qt delivers it.
inline DropResult dragAndDrop(QWidget* target, const QMimeData& mime) {
  QDragEnterEvent enter(QPoint(2, 2), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  enter.setAccepted(false);
  QCoreApplication::sendEvent(target, &enter);
  QDropEvent drop(QPointF(2, 2), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  drop.setAccepted(false);
  QCoreApplication::sendEvent(target, &drop);
  return {enter.isAccepted(), drop.isAccepted()};
}

// A window in a host: a context with a workspace manager, a host window, recorded dialogs and phantom files.
struct HostedWindow {
  QTemporaryDir root;
  std::unique_ptr<varnel::AppContext> context{varnel::AppContext::createDefault(root.path())};
  FakeHostWindow host;
  std::unique_ptr<TestWindow> window = std::make_unique<TestWindow>(&host, context.get());
  DialogRecorder dialogs{*window};
  PhantomFolder files;

  HostedWindow() {
    // The lists a window has without settings.ini, which the drop roads are specified against.
    w().oct_file_extensions = {".foct", ".dcm", ".img", ".mat"};
    w().octa_file_extensions = {".ssada", ".dcm", ".img", ".mat"};
    w().seg_file_extensions = {".json"};
    w().data_extension_pairs = {{".foct", ".ssada"}};
    QCoreApplication::processEvents();
  }
  TestWindow& w() { return *window; }
  RecordingStrataEditor& ws() { return *window->workspace(); }
  QString status() const { return window->ui.statusbar->currentMessage(); }
  varnel::WorkspaceManager& workspace() {
    return *qobject_cast<varnel::WorkspaceManager*>(context->get_component("workspace_manager"));
  }
  void setVariable(const std::string& name, varnel::Value value) {
    varnel::Dict vars;
    vars.set(name, std::move(value));
    workspace().update_workspace_data(vars, "test");
  }
};

}  // namespace scan_studio::testing
