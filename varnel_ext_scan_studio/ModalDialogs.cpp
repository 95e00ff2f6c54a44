/*
 * Builds the production set of interactions the main window calls. These are the message and file
 * prompts reused from DialogPrompts, Yes/No questions, a button chooser, a save dialog, the
 * resolution, loader settings and group import dialogs, and a non-modal progress box. Each
 * dialog's outcome comes back as a plain value: a bool, an index, a choice struct or an optional.
 */
#include "varnel_ext_scan_studio/ModalDialogs.h"

#include <QProgressDialog>
#include <QPushButton>
#include <QFileDialog>
#include <QFileInfo>

#include "host/core/ReadStop.h"
#include "varnel_ext_scan_studio/BundleImportDlg/BundleImportMain.h"
#include "varnel_ext_scan_studio/DialogSupport.h"
#include "varnel_ext_scan_studio/FirstPaintGuard.h"
#include "varnel_ext_scan_studio/ResolutionHelper/ComputeSpacingMain.h"
#include "varnel_ext_scan_studio/ScanStudio.h"
#include "varnel_ext_scan_studio/SourceOptionsDlg/SourceOptions.h"

namespace scan_studio {

ModalDialogs ModalDialogs::standard() {
  const DialogPrompts prompts = DialogPrompts::standard();
  ModalDialogs d;
  d.message = prompts.message;
  // A question defaults to Yes. A confirm, below, defaults to No, so Return alone does not approve
  // it. Closing either dialog any other way than Yes gives false.
  d.question = [](QWidget* parent, const QString& title, const QString& text) {
    QMessageBox box(QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No, parent);
    box.setTextFormat(Qt::PlainText);
    box.setDefaultButton(QMessageBox::Yes);
    return box.exec() == QMessageBox::Yes;
  };
  d.confirm = [](QWidget* parent, const QString& title, const QString& text) {
    QMessageBox box(QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No, parent);
    box.setTextFormat(Qt::PlainText);
    box.setDefaultButton(QMessageBox::No);
    return box.exec() == QMessageBox::Yes;
  };
  d.choose = [](QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text,
                const QStringList& choices, QMessageBox::ButtonRole role) {
    QMessageBox box(icon, title, text, QMessageBox::NoButton, parent);
    box.setTextFormat(Qt::PlainText);
    QList<QPushButton*> buttons;
    for (const QString& choice : choices) buttons.append(box.addButton(choice, role));
    QPushButton* cancel = box.addButton(QMessageBox::Cancel);
    box.setEscapeButton(cancel);
    box.setDefaultButton(cancel);
    box.exec();
    // The result is the index of the clicked choice. Cancel and Escape click a button that is not
    // in the list, so they give -1. Example: with choices ["A","B"], clicking B gives 1.
    return static_cast<int>(buttons.indexOf(qobject_cast<QPushButton*>(box.clickedButton())));
  };
  d.openFile = prompts.openFile;
  d.saveFile = [](QWidget* parent, const QString& title, const QString& startPath, const QString& filter,
                  const QString& defaultSuffix) {
    QFileDialog dialog(parent, title, QString(), filter);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setDefaultSuffix(defaultSuffix);
    const QFileInfo start(startPath);
    // Only a path with a '/' sets the folder. Example: "/data/scan.mat" opens in /data with
    // "scan.mat" filled in, while a bare "scan.mat" keeps the dialog's default folder.
    if (startPath.contains(QLatin1Char('/'))) dialog.setDirectory(start.absolutePath());
    dialog.selectFile(start.fileName());
    // On cancel, a default SaveFileChoice is returned.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return SaveFileChoice{};
    // The chosen name filter is returned with the path so the caller can tell which format was
    // picked.
    return SaveFileChoice{dialog.selectedFiles().first(), dialog.selectedNameFilter()};
  };
  d.resolution = [](ScanStudio& window) {
    ComputeSpacing dialog(
        ScanResolution{
            .oct_data = window.oct_data,
            .scan_width_mm = window.scan_width_mm,
            .scan_height_mm = window.scan_height_mm,
            .resolution_width = window.resolution_width,
            .resolution_height = window.resolution_height,
            .resolution_depth = window.resolution_depth,
            .updateResolution = [&window](const std::array<ScanNumber, 3>& resolution,
                                          const std::array<double, 2>& scanSize) {
              // The window is captured by reference. That holds because exec blocks while the
              // window is alive.
              window.updateResolution(resolution, scanSize);
            },
        },
        &window);
    // Opened right after a load: the 3-D view's owed frames wait for its first paint.
    const FirstPaintGuard paintFirst(&dialog);
    dialog.exec();
  };
  d.loaderSettings = [](ScanStudio& window, const std::optional<DataLoaderSettings>& current) {
    SourceOptions dialog(&window, current);
    LoaderSettingsChoice choice;
    choice.accepted = dialog.exec() == QDialog::Accepted;
    // Settings are read only on accept; a rejected dialog leaves them at their default.
    if (choice.accepted) choice.settings = dialog.get_loader_settings();
    return choice;
  };
  d.groupImport = [](ScanStudio& window, const QString& filePath) -> std::optional<GroupSelection> {
    BundleImportClass dialog(&window, filePath);
    // A cancelled first read throws instead of returning nullopt, so the caller can tell a stopped
    // read from a rejected dialog.
    if (dialog.firstReadCancelled()) throw varnel::ReadCancelled("Reading " + filePath.toStdString() + " was cancelled");
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    return GroupSelection{dialog.selected_oct_data, dialog.selected_octa_data, dialog.selected_seg_data,
                          dialog.listedFile()};
  };
  d.progress = [](QWidget* parent, const QString& title, const QString& label) {
    // A null cancel text gives a box with no cancel button. The range is 0 to 100, and the box is
    // parented to parent, so Qt deletes it with the parent.
    auto* box = new QProgressDialog(label, QString(), 0, 100, parent);
    box->setWindowTitle(title);
    box->setWindowModality(Qt::NonModal);
    // Closed by its step, never on reaching the maximum.
    box->setAutoClose(false);
    // Without auto-reset, the box stays at its value after reaching the maximum instead of going
    // back to the start.
    box->setAutoReset(false);
    return box;
  };
  return d;
}

}  // namespace scan_studio
