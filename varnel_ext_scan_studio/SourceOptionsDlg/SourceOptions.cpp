/*
 * Builds the loader dialog around three loader rows, each a module box, a function box and a dot
 * label, all reached through the kRows table of member pointers so that setup, filling, restoring
 * and the record share one loop. Reading a file goes through load_loader_file, which runs the
 * user's code under a Cancel box, wraps each returned function with responsive, records
 * loadedPath_ and refills the module lists. Each module change refills that row's function list.
 * accept compares the path with loadedPath_ to decide whether the file must still be read.
 */
#include "varnel_ext_scan_studio/SourceOptionsDlg/SourceOptions.h"

#include <QFileInfo>
#include <QPointer>
#include <QSignalBlocker>

#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "host/gui/PlotKit.h"
#include "varnel_ext_scan_studio/BackgroundRead.h"

namespace scan_studio {

Q_LOGGING_CATEGORY(lcSourceOptions, "varnel_ext_scan_studio.SourceOptionsDlg.SourceOptions")

namespace {

// Item 0 of every module box and the choice for the built-in reader; onModuleChanged hides the
// function box for it.
const QString kDefault = QStringLiteral("default");

// The widgets of one loader row and where its choice goes in the record.
struct Row {
  QComboBox* Ui_SourceOptionsDlg::*module;
  QComboBox* Ui_SourceOptionsDlg::*function;
  QLabel* Ui_SourceOptionsDlg::*dot;
  LoaderChoice DataLoaderSettings::*choice;
};

// Order matters: index 0 is OCT, 1 OCTA and 2 segmentation, matching on_*_module_changed and the
// loop to 3 in fillModuleLists.
const Row kRows[] = {
    {&Ui_SourceOptionsDlg::comboBox_oct_module, &Ui_SourceOptionsDlg::comboBox_oct_func, &Ui_SourceOptionsDlg::label_5,
     &DataLoaderSettings::oct_loader},
    {&Ui_SourceOptionsDlg::comboBox_octa_module, &Ui_SourceOptionsDlg::comboBox_octa_func,
     &Ui_SourceOptionsDlg::label_6, &DataLoaderSettings::octa_loader},
    {&Ui_SourceOptionsDlg::comboBox_seg_module, &Ui_SourceOptionsDlg::comboBox_seg_func, &Ui_SourceOptionsDlg::label_7,
     &DataLoaderSettings::seg_loader},
};

// call_once sets the plot background option once per process, however many dialogs are built.
void loadModule() {
  static std::once_flag once;
  std::call_once(once, [] { varnel::PlotKit::setConfigOption(QStringLiteral("background"), plotBackground()); });
}

// A text not in the box leaves the selection as it was, so a stored choice absent from a re-read
// file stays at index 0.
void selectText(QComboBox* box, const QString& text) {
  if (const int index = box->findText(text); index >= 0) box->setCurrentIndex(index);
}

// Runs the user's Python code through BackgroundRead: a loader file that
// loops at import, or a function that never returns, can be stopped with
// Cancel (Python raises KeyboardInterrupt in it), after which the call ends
// with a LoaderStopped; code that ignores the stop can be left running, naming
// the code as `what` in the LoaderStopped that says so.
template <class Result>
Result runLoaderCode(QWidget* parent, const QString& text, const std::string& what, std::function<Result()> call) {
  const BackgroundRead::Work work{
      .title = QStringLiteral("Loader"),
      .label = text,
      .stopping = QStringLiteral("Stopping the loader..."),
      .stuck = QStringLiteral("The loader does not stop.\nLeave it running in the background? The program goes on, "
                              "and what the loader gives when it ends is thrown away."),
      .what = what,
      .stop =
          [] {
            try {
              // A failing interrupt is only logged, so the stop callback never lets an exception
              // escape into the Cancel handling.
              varnel::FileIO::interrupt_loaders();
            } catch (const std::exception& e) {
              qCWarning(lcSourceOptions, "Cannot stop the loader code: %s", e.what());
            }
          },
      .cancelled = [](const std::string& message) { return std::make_exception_ptr(varnel::LoaderStopped(message)); }};
  return BackgroundRead::run<Result>(parent, work, std::move(call));
}

// The loader functions, each called through runLoaderCode with parent.
varnel::LoadedFunctions responsive(varnel::LoadedFunctions loaded, QPointer<QWidget> parent) {
  // Every function of every module is replaced in place by a wrapper; loaded is taken by value, so
  // the caller's map is moved in and handed back wrapped.
  for (auto& [module, functions] : loaded)
    for (auto& [name, function] : functions)
      function = [parent, function, label = QString::fromStdString(module + "." + name)](const std::string& path) {
        return runLoaderCode<varnel::Value>(parent, QStringLiteral("Running the loader function %1...").arg(label),
                                            "The loader function " + label.toStdString(),
                                            [function, path] { return function(path); });
      };
  return loaded;
}

}  // namespace

SourceOptions::SourceOptions(QWidget* window, const std::optional<DataLoaderSettings>& settings,
                             DialogPrompts dialogPrompts)
    : QDialog(window), parentWindow(window), data_loader_settings(settings), prompts(std::move(dialogPrompts)) {
  loadModule();
  setupUI();
  // A record whose function map is empty takes the else branch, which clears the path field even
  // when the record has one.
  if (settings && !settings->loaded_functions.empty()) {
    loaded_functions = settings->loaded_functions;
    loadedPath_ = settings->path;
    ui.lineEdit_path->setText(settings->path);
    // The lists are first filled from the record's functions, so they stay on offer when the
    // re-read below fails and leaves loaded_functions untouched.
    fillModuleLists();
    // The file may have changed since: its functions are read afresh. When it
    // is gone or now fails, the record's functions stay on offer.
    if (QFileInfo(settings->path).isFile()) load_loader_file();
    for (const Row& row : kRows) {
      const LoaderChoice& choice = (*settings).*row.choice;
      // The module is selected first: its currentIndexChanged fills the function box, which the
      // next line then selects from.
      selectText(ui.*row.module, QString::fromStdString(choice.module));
      selectText(ui.*row.function, QString::fromStdString(choice.function));
    }
  } else {
    ui.lineEdit_path->setText(QString());
    fillModuleLists();
  }
}

void SourceOptions::setupUI() {
  ui.setupUi(this);
  connect(ui.pushButton_select_file, &QPushButton::clicked, this, [this] { on_browse_file(); });
  connect(ui.pushButton_select_folder, &QPushButton::clicked, this, [this] { on_browse_folder(); });
  connect(ui.comboBox_oct_module, &QComboBox::currentIndexChanged, this, [this](int i) { on_oct_module_changed(i); });
  connect(ui.comboBox_octa_module, &QComboBox::currentIndexChanged, this, [this](int i) { on_octa_module_changed(i); });
  connect(ui.comboBox_seg_module, &QComboBox::currentIndexChanged, this, [this](int i) { on_seg_module_changed(i); });
  // Enter in the path field loads the file instead of pressing OK.
  onEnterKey(ui.lineEdit_path, [this] { load_loader_file(); });
  for (const Row& row : kRows) {
    (ui.*row.function)->hide();
    (ui.*row.dot)->hide();
  }
  // Equal minimum and maximum fix the dialog at the size the form gave it.
  setMinimumSize(size());
  setMaximumSize(size());
}

void SourceOptions::load_loader_file() {
  const QString path = ui.lineEdit_path->text();
  const QFileInfo info(path);
  // A folder is a valid path that is never read, so it returns without a warning, as does an empty
  // field.
  if (path.isEmpty() || info.isDir()) return;
  if (!info.isFile()) return warn(QStringLiteral("There is no loader file\n%1").arg(path));
  // The suffix test is case-insensitive: "Load.PY" passes.
  if (info.suffix().toLower() != QLatin1String("py"))
    return warn(QStringLiteral("A loader file is a Python file (*.py):\n%1").arg(path));
  varnel::LoadedFunctions loaded;
  try {
    // A Cancel surfaces here as a thrown LoaderStopped and is reported like any other load
    // failure.
    loaded = runLoaderCode<varnel::LoadedFunctions>(
        this, QStringLiteral("Running the loader file %1...").arg(info.fileName()), "The loader file " + path.toStdString(),
        [file = path.toStdString()] { return varnel::FileIO::load_functions(file); });
  } catch (const std::exception& e) {
    qCWarning(lcSourceOptions, "Cannot load the loader file %s: %s", qUtf8Printable(path), e.what());
    prompts.message(this, QMessageBox::Critical, QStringLiteral("Loader Error"),
                    QStringLiteral("The loader file could not be loaded:\n%1").arg(QString::fromUtf8(e.what())));
    return;
  }
  // all_of on an empty map is true, so a file yielding no modules counts as defining no function;
  // loaded_functions and loadedPath_ stay as they were.
  if (std::all_of(loaded.begin(), loaded.end(), [](const auto& module) { return module.second.empty(); })) {
    prompts.message(this, QMessageBox::Critical, QStringLiteral("Loader Error"),
                    QStringLiteral("The loader file defines no function:\n%1\nA loader function is a function the "
                                   "file defines itself, its name not beginning with \"_\".")
                        .arg(path));
    return;
  }
  // The wrappers get parentWindow rather than this, so the boxes of later loader calls are
  // parented to that window instead of to this dialog.
  loaded_functions = responsive(std::move(loaded), parentWindow);
  // Set only on success; accept relies on this to tell whether the file it just asked for was
  // read.
  loadedPath_ = path;
  fillModuleLists();
}

void SourceOptions::fillModuleLists() {
  for (const Row& row : kRows) {
    QComboBox* box = ui.*row.module;
    {
      // The blocker keeps clear and addItem from firing onModuleChanged for each item; the rows
      // are refreshed once, after all three are filled.
      const QSignalBlocker blocker(box);
      box->clear();
      box->addItem(kDefault);
      if (loaded_functions)
        for (const auto& [module, functions] : *loaded_functions) box->addItem(QString::fromStdString(module));
      box->setCurrentIndex(0);
    }
  }
  for (int row = 0; row < 3; ++row) onModuleChanged(row);
}

void SourceOptions::on_browse_file() {
  const QString chosen =
      prompts.openFile(this, QStringLiteral("Select file"), QString(), QStringLiteral("Python (*.py);;All Files (*)"));
  if (chosen.isEmpty()) return;
  ui.lineEdit_path->setText(chosen);
  load_loader_file();
}

void SourceOptions::on_browse_folder() {
  const QString chosen = prompts.openFolder(this, QStringLiteral("Select Folder"));
  // Only the path changes: loadedPath_ and the lists keep what the last file gave, and accept does
  // not read a folder.
  if (!chosen.isEmpty()) ui.lineEdit_path->setText(chosen);
}

void SourceOptions::on_oct_module_changed(int) { onModuleChanged(0); }
void SourceOptions::on_octa_module_changed(int) { onModuleChanged(1); }
void SourceOptions::on_seg_module_changed(int) { onModuleChanged(2); }

void SourceOptions::onModuleChanged(int which) {
  const Row& row = kRows[which];
  QComboBox* functionBox = ui.*row.function;
  const QString module = (ui.*row.module)->currentText();
  // An empty text arises when the box has no items.
  if (module.isEmpty() || module == kDefault) {
    functionBox->clear();
    functionBox->hide();
    (ui.*row.dot)->hide();
    return;
  }
  functionBox->show();
  (ui.*row.dot)->show();
  const auto* functions = loaded_functions ? varnel::findNamed(*loaded_functions, module.toStdString()) : nullptr;
  // A module not among the loaded functions leaves the function box shown with whatever items it
  // already had.
  if (!functions) return;
  functionBox->clear();
  for (const auto& [name, function] : *functions) functionBox->addItem(QString::fromStdString(name));
  functionBox->setCurrentIndex(0);
}

std::optional<DataLoaderSettings> SourceOptions::get_loader_settings() {
  if (ui.lineEdit_path->text().isEmpty()) {
    warn(QStringLiteral("Please select a file or folder."));
    return std::nullopt;
  }
  DataLoaderSettings settings;
  settings.path = ui.lineEdit_path->text();
  if (loaded_functions) settings.loaded_functions = *loaded_functions;
  for (const Row& row : kRows)
    settings.*row.choice = {(ui.*row.module)->currentText().toStdString(), (ui.*row.function)->currentText().toStdString()};
  return settings;
}

void SourceOptions::accept() {
  const QString path = ui.lineEdit_path->text();
  if (path.isEmpty()) return warn(QStringLiteral("Please select a file or folder."));
  // The record pairs the path with the functions: a file named but not read
  // yet (typed without Enter, or one that failed) is read now, and a failure
  // keeps the dialog open with its report.
  if (path != loadedPath_ && !QFileInfo(path).isDir()) {
    // Comparing again after the attempt tells whether it worked, since loadedPath_ changes only on
    // success; a failure was already reported to the user.
    load_loader_file();
    if (path != loadedPath_) return;
  }
  QDialog::accept();
}

void SourceOptions::setStopGracePeriod(std::chrono::milliseconds period) { BackgroundRead::setStopGracePeriod(period); }

void SourceOptions::warn(const QString& text) {
  prompts.message(this, QMessageBox::Warning, QStringLiteral("Warning"), text);
}

}  // namespace scan_studio
