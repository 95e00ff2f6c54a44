#pragma once

#include <QDialog>
#include <QLoggingCategory>
#include <QString>

#include <optional>

#include "host/utils/FileIO.h"
#include "ui_SourceOptionsDlg.h"
#include "varnel_ext_scan_studio/DataLoaderSettings.h"
#include "varnel_ext_scan_studio/DialogSupport.h"

namespace scan_studio {

Q_DECLARE_LOGGING_CATEGORY(lcSourceOptions)

// The loader settings dialog: the user names a Python loader file (or a
// folder) and picks, for OCT, OCTA and segmentation data, the built-in reader
// ("default") or a module and function of that file. A loader file is run only
// on an explicit choice: the file chooser, or Enter in the path field.
class SourceOptions : public QDialog {
  Q_OBJECT

 public:
  // A record with loaded functions restores the dialog from it without
  // running the loader file again.
  explicit SourceOptions(QWidget* parentWindow = nullptr,
                         const std::optional<DataLoaderSettings>& data_loader_settings = std::nullopt,
                         DialogPrompts prompts = DialogPrompts::standard());

  // Runs the *.py file the path field names and offers its functions; a
  // folder is kept as the path and not read; anything else, or a loader file
  // that fails, is reported and the lists stay as they were.
  void load_loader_file();
  void on_browse_file();
  void on_browse_folder();
  void on_oct_module_changed(int index);
  void on_octa_module_changed(int index);
  void on_seg_module_changed(int index);
  // The record of the dialog's choices; none, after a warning, for an empty path.
  std::optional<DataLoaderSettings> get_loader_settings();
  // OK: stays open with the warning while the path is empty.
  void accept() override;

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
};

}  // namespace scan_studio
