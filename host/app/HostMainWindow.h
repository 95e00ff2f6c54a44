#pragma once

#include <QMainWindow>
#include <QPointer>

#include <functional>
#include <memory>

#include "host/sdk/BaseExtension.h"
#include "host/sdk/HostWindow.h"

class QActionGroup;
class QDockWidget;

namespace varnel {

class AppContext;
class ThemeManager;
class WorkspaceManager;
class WorkspacePanel;

// The host's main window: shows one extension's widget as its central widget,
// the workspace panel as a dock and a dark/light theme switch. Extensions
// receive it as their parentWindow and reach the workspace through HostWindow.
class HostMainWindow : public QMainWindow, public HostWindow {
  Q_OBJECT
 public:
  // Shows a blocking problem to the user; tests replace it so nothing waits for a click.
  using ErrorReporter = std::function<void(QWidget* parent, const QString& title, const QString& text)>;

  // context must outlive the window (the extension's widget holds on to it).
  explicit HostMainWindow(AppContext& context, QWidget* parent = nullptr);
  ~HostMainWindow() override;

  void setErrorReporter(ErrorReporter reporter) { reportError_ = std::move(reporter); }

  // Loads the extension library, constructs its entry object and shows its
  // widget. On failure reports the reason through the error reporter and keeps
  // the window as it was; returns whether the extension is shown. Meant to be
  // called once per window.
  bool loadExtension(const QString& libraryPath);

  BaseExtension* extension() const { return extension_.get(); }
  QWidget* extensionWidget() const { return extensionWidget_; }
  WorkspacePanel* workspacePanel() const { return workspacePanel_; }

  Dict get_workspace_data() const override;
  void update_workspace_data(const Dict& vars, const QString& source) override;

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  WorkspaceManager* workspace() const;  // null when the context has none
  ThemeManager* themes() const;
  void buildThemeMenu();
  void switchTheme(const QString& themeId);
  void showTheme(const QString& themeId);
  // Puts a panel that the user has just floated beside the window's panels.
  void placeFloatingPanel(QDockWidget* panel);

  AppContext& context_;
  ErrorReporter reportError_;
  WorkspacePanel* workspacePanel_;
  QActionGroup* themeActions_;
  std::unique_ptr<BaseExtension> extension_;
  QPointer<QWidget> extensionWidget_;
};

}  // namespace varnel
