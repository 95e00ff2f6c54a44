// Data intake of the main window: the readers, Load Data, the path fields,
// saving and the resolution and loader-settings hooks.
#include <QDir>
#include <QFileInfo>
#include <QSignalBlocker>

#include <filesystem>

#include "host/utils/FileIO.h"
#include "varnel_ext_scan_studio/DataIntake.h"
#include "varnel_ext_scan_studio/ScanStudio.h"
#include "varnel_ext_scan_studio/ScanStudioModule.h"

namespace scan_studio {

namespace {

const QString kLoadErrorTitle = QStringLiteral("Load Error");
const QString kSaveErrorTitle = QStringLiteral("Save Error");

}  // namespace

// ---------------------------------------------------------------- readers

varnel::NdArrayPtr ScanStudio::loadOCTFile(const QString& filePath) { return intake::loadOCTFile(filePath); }
varnel::NdArrayPtr ScanStudio::loadOCTAFile(const QString& filePath) { return intake::loadOCTAFile(filePath); }
varnel::CurveRecordPtr ScanStudio::loadCurveFile(const QString& filePath) { return intake::loadCurveFile(filePath); }

void ScanStudio::loadDataFromFolder(const QString& folderPath) {
  qCInfo(lcScanStudio, "Loading Data from Folder %s", qUtf8Printable(folderPath));
}

// ---------------------------------------------------------------- Load Data

void ScanStudio::loadData() {
  const QString octPath = ui.lineEdit_OCTFilename->text();
  const QString octaPath = ui.lineEdit_OCTAFilename->text();
  const QString segPath = ui.lineEdit_SegFilename->text();
  if (!QFileInfo(octPath).isFile() && !QFileInfo(octaPath).isFile() && !QFileInfo(segPath).isFile()) {
    showHeldFiles();
    ui.statusbar->showMessage(QStringLiteral("Invalid file path"), 5000);
    return;
  }
  ui.statusbar->showMessage(QStringLiteral("Loading Data..."));
  ui.statusbar->repaint();
  // A long read shows its own box, with Cancel; no other box goes over it.
  const LoadOutcome outcome = loadScan(fieldsRequest());
  if (outcome.result == LoadOutcome::Result::Failed) {
    qCCritical(lcScanStudio, "Load Data failed: %s", qUtf8Printable(outcome.reason));
    dialogs.message(this, QMessageBox::Critical, kLoadErrorTitle, QStringLiteral("Loading failed.\n") + outcome.reason);
    return;
  }
  if (!outcome.loaded()) return;
  // Kept until replaced, shown before the resolution dialog opens over the window.
  if (!outcome.details.isEmpty()) ui.statusbar->showMessage(QStringLiteral("Data Loaded") + outcome.details);
  // The resolution is that of an OCT volume; without one the status keeps saying what was loaded.
  if (oct_data) updateResolutionDlg();
}

// ---------------------------------------------------------------- path fields

void ScanStudio::_on_OCTFile_changed() {
  QString path = ui.lineEdit_OCTFilename->text();
  // Quotes come from pasted paths; a file whose name holds them keeps them.
  // The text is written back only when that changed it: setText would move
  // the cursor to the end and clear the undo history of every keystroke.
  if (!QFileInfo(path).isFile() && path.contains(QLatin1Char('"'))) {
    path.remove(QLatin1Char('"'));
    const QSignalBlocker block(ui.lineEdit_OCTFilename);
    ui.lineEdit_OCTFilename->setText(path);
  }
  const QString notFound = QStringLiteral("File not found");
  if (!QFileInfo(path).isFile()) {
    ui.statusbar->showMessage(notFound, 5000);
    return;
  }
  // Said of the path while it was being typed; it names a file now.
  if (ui.statusbar->currentMessage() == notFound) ui.statusbar->clearMessage();
  const intake::Companions companions = intake::findCompanions(path, data_extension_pairs, seg_file_extensions);
  // A new OCT brings its own companions or none: an OCTA path that came with
  // the previous one goes, one the user put in by hand stays in view.
  const QSignalBlocker quiet(ui.lineEdit_OCTAFilename);
  if (!companions.octa.isEmpty()) {
    ui.lineEdit_OCTAFilename->setText(companions.octa);
    octaByHand_ = false;
  } else if (!octaByHand_) {
    ui.lineEdit_OCTAFilename->clear();
  }
  ui.lineEdit_SegFilename->setText(companions.seg);
}

void ScanStudio::on_openFileDialog(const QString& fileType) {
  QString title;
  QString filter;
  QLineEdit* field = nullptr;
  if (fileType == QLatin1String("OCT")) {
    title = QStringLiteral("Open OCT File");
    filter = oct_file_filters;
    field = ui.lineEdit_OCTFilename;
  } else if (fileType == QLatin1String("OCTA")) {
    title = QStringLiteral("Open OCTA File");
    filter = octa_file_filters;
    field = ui.lineEdit_OCTAFilename;
  } else if (fileType == QLatin1String("Seg")) {
    title = QStringLiteral("Open Segmentation File");
    filter = seg_file_filters;
    field = ui.lineEdit_SegFilename;
  } else {
    return;
  }
  const QString chosen = dialogs.openFile(this, title, last_opened_dir, filter);
  if (chosen.isEmpty()) return;
  // A choice is a change even of the same text (setText then signals
  // nothing): a chosen OCT fills its companions, a chosen OCTA counts as named by hand.
  if (field->text() == chosen)
    emit field->textChanged(chosen);
  else
    field->setText(chosen);
}

// ---------------------------------------------------------------- saving

void ScanStudio::on_saveData() {
  if (refusedWhileBusy()) return;
  // Volumes alone give the writer nothing to write.
  if (!gCurve_data) {
    ui.statusbar->showMessage(QStringLiteral("No data to save"), 5000);
    return;
  }
  // Boundaries of another scan, held but drawn nowhere: said before anything is written.
  const QString misfit = curvesMisfit();
  if (!misfit.isEmpty() &&
      !dialogs.question(this, QStringLiteral("Save Data"),
                        misfit.front().toUpper() + misfit.mid(1) +
                            QStringLiteral(".\nSave them all the same, under a name not of this scan?"))) {
    ui.statusbar->showMessage(QStringLiteral("Not saved: ") + misfit, 5000);
    return;
  }
  const QString name = saveName(held_scan, misfit.isEmpty());
  const QString start = last_opened_dir.isEmpty() ? name : QDir(last_opened_dir).filePath(name);
  const SaveFileChoice choice = dialogs.saveFile(this, QStringLiteral("Save Data"), start,
                                                 QStringLiteral("VRN Files (*.vrn)"), QStringLiteral("vrn"));
  QString path = choice.path;
  if (path.isEmpty()) return;
  if (!path.endsWith(QLatin1String(".vrn"))) {
    if (!choice.filter.startsWith(QLatin1String("VRN Files"))) {
      ui.statusbar->showMessage(QStringLiteral("Invalid file type"), 5000);
      return;
    }
    path += QStringLiteral(".vrn");
    // The dialog asked about the name it was given, not about this one.
    if (QFileInfo::exists(path) &&
        !dialogs.question(this, QStringLiteral("Save Data"),
                          QStringLiteral("%1 already exists.\nDo you want to replace it?").arg(QFileInfo(path).fileName())))
      return;
  }
  const std::filesystem::path target(path.toStdString());
  if (!target.has_parent_path() || !std::filesystem::is_directory(target.parent_path())) {
    ui.statusbar->showMessage(QStringLiteral("Invalid file path"), 5000);
    return;
  }
  try {
    varnel::FileIO::write_curve_vrn_file(target, *gCurve_data, {.compression = "gzip"});
    // Only the record shown is in the file; that of another orientation Save wrote there before is not.
    held_scan.filed(held_scan.store.keyOf(gCurve_data), QFileInfo(path).canonicalFilePath());
    // The boundaries shown are now those of this file: a later Load Data reads them, not the ones loaded before.
    held_scan.role(ScanRole::Seg) = {nullptr, gCurve_data, path, Origin::Chosen, {}};
    showHeldFiles();
  } catch (const std::exception& e) {
    // The writer replaces a file only once the new one is complete: an existing file is intact.
    const QString reason = intake::errorText(e);
    qCCritical(lcScanStudio, "Saving %s failed: %s", qUtf8Printable(path), qUtf8Printable(reason));
    dialogs.message(this, QMessageBox::Critical, kSaveErrorTitle,
                    QStringLiteral("The boundaries could not be saved to\n%1\n%2").arg(path, reason));
  }
}

// ---------------------------------------------------------------- resolution and loader settings

void ScanStudio::_on_Load_Settings() {
  if (!dialogs.loaderSettings) {
    qCDebug(lcScanStudio, "_on_Load_Settings: no loader settings dialog in this build");
    return;
  }
  LoaderSettingsChoice choice = dialogs.loaderSettings(*this, data_loader_settings);
  if (choice.accepted) data_loader_settings = std::move(choice.settings);
}

void ScanStudio::updateResolutionDlg() {
  if (!oct_data) {
    const bool holdsData = held_scan.shownVolume() || held_scan.role(ScanRole::Seg).held();
    ui.statusbar->showMessage(holdsData ? QStringLiteral("No OCT volume is loaded") : QStringLiteral("No data is loaded"),
                              5000);
    return;
  }
  if (!dialogs.resolution) {
    qCDebug(lcScanStudio, "updateResolutionDlg: no resolution dialog in this build");
    return;
  }
  dialogs.resolution(*this);
}

void ScanStudio::updateResolution(const std::array<ScanNumber, 3>& resolution, const std::array<double, 2>& scan_size) {
  resolution_width = resolution[0];
  resolution_height = resolution[1];
  resolution_depth = resolution[2];
  scan_width_mm = scan_size[0];
  scan_height_mm = scan_size[1];
}

}  // namespace scan_studio
