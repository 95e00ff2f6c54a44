#pragma once

#include <QDialog>
#include <QLoggingCategory>
#include <QString>

#include <chrono>
#include <optional>

#include "host/utils/FileIO.h"
#include "ui_SourceOptionsDlg.h"
#include "varnel_ext_scan_studio/DataLoaderSettings.h"
#include "varnel_ext_scan_studio/DialogSupport.h"

namespace scan_studio {

Q_DECLARE_LOGGING_CATEGORY(lcSourceOptions)

// The loader settings dialog: the user names a Python loader file (or a
// folder) and picks, for OCT, OCTA and segmentation data, the built-in reader
// ("default") or a module and function of that file. A loader file is run on
// an explicit choice (the file chooser, Enter in the path field, OK on a path
// not read yet) and again when the dialog reopens on it. The user's code runs
// while a progress box with Cancel keeps the program responsive; code that
// does not stop can be left running in the background.
class SourceOptions : public QDialog {
  Q_OBJECT

 public:
  // A record with loaded functions restores the dialog from it, reading the
  // loader file again when it is still there.
  explicit SourceOptions(QWidget* parentWindow = nullptr,
                         const std::optional<DataLoaderSettings>& data_loader_settings = std::nullopt,
                         DialogPrompts prompts = DialogPrompts::standard());

  // Runs the *.py file the path field names and offers its functions; a
  // folder is kept as the path and not read; anything else, a loader file
  // that fails or one that defines no function is reported and the lists
  // stay as they were.
  void load_loader_file();
  void on_browse_file();
  void on_browse_folder();
  void on_oct_module_changed(int index);
  void on_octa_module_changed(int index);
  void on_seg_module_changed(int index);
  // The record of the dialog's choices; none, after a warning, for an empty path.
  std::optional<DataLoaderSettings> get_loader_settings();
  // OK: stays open with the warning while the path is empty, and with the
  // report while the file it names cannot be read.
  void accept() override;

  // How long the user's code may go on after Cancel before the progress box
  // offers to leave it running (5 seconds unless set).
  static void setStopGracePeriod(std::chrono::milliseconds period);

  QWidget* parentWindow;
  std::optional<DataLoaderSettings> data_loader_settings;  // as handed in
  std::optional<varnel::LoadedFunctions> loaded_functions;  // none until a loader file was read
  Ui_SourceOptionsDlg ui;
  DialogPrompts prompts;

 private:
  void setupUI();
  // Row 0 OCT, 1 OCTA, 2 segmentation.
  void onModuleChanged(int row);
  // "default" and then the modules of loaded_functions in each module list, "default" selected.
  void fillModuleLists();
  void warn(const QString& text);

  QString loadedPath_;  // the file loaded_functions came from
};

}  // namespace scan_studio
