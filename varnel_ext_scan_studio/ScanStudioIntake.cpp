// Data intake of the main window: the readers, Load Data, the path fields,
// saving and the resolution and loader-settings hooks.
#include <QDir>
#include <QFileInfo>
#include <QProgressDialog>
#include <QScopeGuard>
#include <QSignalBlocker>

#include <filesystem>

#include "host/utils/DataProcessing.h"
#include "host/utils/FileIO.h"
#include "varnel_ext_scan_studio/DataIntake.h"
#include "varnel_ext_scan_studio/ScanStudio.h"
#include "varnel_ext_scan_studio/ScanStudioModule.h"

namespace scan_studio {

namespace {

using dp = varnel::DataProcessing;

const QString kLoadErrorTitle = QStringLiteral("Load Error");
const QString kMismatchTitle = QStringLiteral("Data Mismatch");
const QString kSaveErrorTitle = QStringLiteral("Save Error");

QString shapeText(const varnel::NdArray& volume) { return QString::fromStdString(varnel::shapeText(volume.shape())); }

}  // namespace

// ---------------------------------------------------------------- readers

varnel::NdArrayPtr ScanStudio::loadOCTFile(const QString& filePath) { return intake::loadOCTFile(filePath); }
varnel::NdArrayPtr ScanStudio::loadOCTAFile(const QString& filePath) { return intake::loadOCTAFile(filePath); }
varnel::CurveRecordPtr ScanStudio::loadCurveFile(const QString& filePath) { return intake::loadCurveFile(filePath); }

void ScanStudio::loadDataFromFolder(const QString& folderPath) {
  qCInfo(lcScanStudio, "Loading Data from Folder %s", qUtf8Printable(folderPath));
}

// ---------------------------------------------------------------- Load Data

void ScanStudio::loadData() { loadFromFields(nullptr); }

void ScanStudio::loadFromFields(QLineEdit* required) {
  lastLoad_ = {};
  // Whatever happens, the fields end naming the files of the data held.
  const auto showHeld = qScopeGuard([this] { showHeldFiles(); });
  const QString octPath = ui.lineEdit_OCTFilename->text();
  const QString octaPath = ui.lineEdit_OCTAFilename->text();
  const QString segPath = ui.lineEdit_SegFilename->text();
  if (!QFileInfo(octPath).isFile() && !QFileInfo(octaPath).isFile() && !QFileInfo(segPath).isFile()) {
    ui.statusbar->showMessage(QStringLiteral("Invalid file path"), 5000);
    return;
  }
  ui.statusbar->showMessage(QStringLiteral("Loading Data..."));
  ui.statusbar->repaint();
  QPointer<QProgressDialog> progress =
      _create_progress_dialog(QStringLiteral("Loading Data"), QStringLiteral("Loading Data..."), 100);
  const auto closeProgress = qScopeGuard([&] {
    if (progress) progress->close();
  });

  QStringList mismatches;
  QString details;
  try {
    // Everything is read before the scan on show is given up. What was picked
    // in a group file is taken as held: reading the group file would give its
    // first entry. A group file dropped again is read as any dropped file is.
    const auto heldFromGroup = [&](bool fromGroup, const QString& heldPath, const QString& path,
                                   const varnel::NdArrayPtr& held, const QLineEdit* field) {
      return fromGroup && held && path == heldPath && field != required ? held : nullptr;
    };
    QString octProblem, octaProblem;
    varnel::MatVolumeChoice octChoice, octaChoice;
    varnel::NdArrayPtr oct = heldFromGroup(held_.octFromGroup, held_.oct, octPath, oct_data_raw, ui.lineEdit_OCTFilename);
    const bool octKept = oct != nullptr;
    if (!oct) oct = intake::readVolume(intake::DataKind::OCT, data_loader_settings, octPath, &octChoice, &octProblem);
    _update_progress_dialog(progress, 30);
    varnel::NdArrayPtr octa =
        heldFromGroup(held_.octaFromGroup, held_.octa, octaPath, octa_data_raw, ui.lineEdit_OCTAFilename);
    const bool octaKept = octa != nullptr;
    if (!octa)
      octa = intake::readVolume(intake::DataKind::OCTA, data_loader_settings, octaPath, &octaChoice, &octaProblem);
    _update_progress_dialog(progress, 60);
    // Files named but not read: the user learns why, not only the log.
    QStringList unread;
    if (!octProblem.isEmpty()) unread << QStringLiteral("OCT: ") + octProblem;
    if (!octaProblem.isEmpty()) unread << QStringLiteral("OCTA: ") + octaProblem;
    // The file a window drop brought is refused, and the load with it, when it cannot be shown.
    const bool octaRequired = required == ui.lineEdit_OCTAFilename;
    const bool recordRequired = required == ui.lineEdit_SegFilename;
    QString refusal;
    if (oct && octa && oct->shape() != octa->shape()) {
      // Indexed frame by frame with the OCT volume, it would run out of range.
      const QString text = QStringLiteral("The OCTA volume of shape %1 does not match the OCT volume of shape %2; %3.\n%4")
                               .arg(shapeText(*octa), shapeText(*oct),
                                    octaRequired ? QStringLiteral("it is not loaded")
                                                 : QStringLiteral("the OCT volume is loaded without it"),
                                    octaPath);
      (octaRequired ? refusal : mismatches.emplace_back()) = text;
      octa = nullptr;
    }
    const varnel::NdArrayPtr& shown = octa ? octa : oct;
    intake::VolumeShape shape{1, 1, 1};
    if (shown) shape = {shown->dim(0), shown->dim(1), shown->dim(2)};
    intake::CurveReading boundaries;
    const bool recordKept = held_.groupRecord && segPath == held_.seg;
    if (recordKept)
      boundaries.record = held_.groupRecord;
    else
      boundaries = intake::readCurveRecord(data_loader_settings, segPath, shape);
    varnel::CurveRecordPtr record = boundaries.record;
    _update_progress_dialog(progress, 70);
    if (record && shown && !intake::recordFitsVolume(*record, shape)) {
      const QString text = QStringLiteral("The boundaries of volume size %1 do not fit the volume of shape %2; %3.\n%4")
                               .arg(QString::fromStdString(varnel::shapeText(
                                        {record->volume_size[0], record->volume_size[1], record->volume_size[2]})),
                                    shapeText(*shown),
                                    recordRequired ? QStringLiteral("they are not loaded")
                                                   : QStringLiteral("empty boundaries are used instead"),
                                    segPath);
      (recordRequired ? refusal : mismatches.emplace_back()) = text;
      record = nullptr;
    }
    if (!boundaries.problem.isEmpty()) unread << QStringLiteral("boundaries: ") + boundaries.problem;
    const QString reasons = unread.join(QLatin1String("; ")).replace(QLatin1Char('\n'), QStringLiteral("; "));
    // A dropped file that gives nothing to show changes nothing: the scan,
    // its unsaved boundaries and the fields stay as they were.
    const bool refused = (required == ui.lineEdit_OCTFilename && !oct) || (octaRequired && !octa) ||
                         (recordRequired && !record);
    if (refused || (!oct && !octa && !record)) {
      _update_progress_dialog(progress, 100);
      const QString head = refused ? QStringLiteral("Nothing loaded") : QStringLiteral("No data was loaded");
      if (refused && !refusal.isEmpty()) {
        qCWarning(lcScanStudio, "%s", qUtf8Printable(refusal));
        dialogs.message(this, QMessageBox::Warning, kMismatchTitle, refusal);
        ui.statusbar->showMessage(head + QStringLiteral(": ") + refusal.section(QLatin1Char('\n'), 0, 0));
      } else if (reasons.isEmpty()) {
        ui.statusbar->showMessage(head, 5000);
      } else {
        ui.statusbar->showMessage(head + (refused ? QStringLiteral(": ") : QStringLiteral(". ")) + reasons);
      }
      return;
    }
    if (!confirmDiscardCurves()) {
      _update_progress_dialog(progress, 100);
      return;
    }
    commitLoadedScan(oct, octa, record, {octPath, octaPath, segPath}, progress);
    lastLoad_ = {oct ? octPath : QString(), octa ? octaPath : QString(), record ? segPath : QString(), true, {}};
    held_ = {lastLoad_.oct, lastLoad_.octa, lastLoad_.seg, oct && octKept, octa && octaKept,
             record && recordKept ? record : nullptr};
    // Before the resolution dialog opens over the window.
    showHeldFiles();
    if (!reasons.isEmpty()) details = QStringLiteral(" without ") + reasons;
    for (const QString& note : {oct ? intake::pickedVariableNote(intake::DataKind::OCT, octChoice) : QString(),
                                octa ? intake::pickedVariableNote(intake::DataKind::OCTA, octaChoice) : QString()})
      if (!note.isEmpty()) details += QStringLiteral("; ") + note;
    lastLoad_.details = details;
  } catch (const std::exception& e) {
    if (progress) progress->close();
    if (intake::isCancelled(e)) return ui.statusbar->showMessage(intake::cancelledNote());
    ui.statusbar->clearMessage();
    const QString reason = intake::errorText(e);
    qCCritical(lcScanStudio, "Load Data failed: %s", qUtf8Printable(reason));
    dialogs.message(this, QMessageBox::Critical, kLoadErrorTitle, QStringLiteral("Loading failed.\n") + reason);
    return;
  }
  for (const QString& text : mismatches) {
    qCWarning(lcScanStudio, "%s", qUtf8Printable(text));
    dialogs.message(this, QMessageBox::Warning, kMismatchTitle, text);
  }
  // Kept until replaced, shown before the resolution dialog opens over the
  // window, and again after the note it leaves when there is no OCT volume.
  const QString loadNote = details.isEmpty() ? QString() : QStringLiteral("Data Loaded") + details;
  if (!loadNote.isEmpty()) ui.statusbar->showMessage(loadNote);
  updateResolutionDlg();
  if (!loadNote.isEmpty() && !oct_data) ui.statusbar->showMessage(loadNote);
}

void ScanStudio::commitLoadedScan(const varnel::NdArrayPtr& oct, const varnel::NdArrayPtr& octa,
                                  const varnel::CurveRecordPtr& record, const QStringList& paths,
                                  QProgressDialog* progress) {
  // The store is made before anything is given up: a failure leaves the scan on show.
  const varnel::NdArrayPtr& shaping = octa ? octa : oct;
  std::array<std::int64_t, 3> shape{1, 1, 1};
  if (shaping) shape = {shaping->dim(0), shaping->dim(1), shaping->dim(2)};
  varnel::CurveDict store = dp::create_zero_curve_dict(shape[0], shape[1], shape[2]);
  if (record) store[dp::generate_curve_dict_key(record->permute, record->flip)] = record;
  {
    // Redraws asked for while the state is rewritten wait for the one at the end.
    StateUpdate update(*this);
    _reset_for_new_data(false);
    const auto take = [&](const varnel::NdArrayPtr& volume, varnel::NdArrayPtr& data, varnel::NdArrayPtr& raw,
                          std::array<double, 2>& range, const QString& path, int progressValue) {
      data = raw = volume;
      range = {volume->minValue().value_or(0), volume->maxValue().value_or(0)};
      volume_size = {volume->dim(0), volume->dim(1), volume->dim(2)};
      _update_progress_dialog(progress, progressValue);
      last_opened_dir = intake::folderOf(path);
    };
    if (oct) take(oct, oct_data, oct_data_raw, oct_data_range, paths[0], 80);
    if (octa) take(octa, octa_data, octa_data_raw, octa_data_range, paths[1], 90);

    if (record) last_opened_dir = intake::folderOf(paths[2]);
    installStore(std::move(store), record);
    flatten_offset = 0.0;
    flatten_baseline = -1;

    ui.lineEdit_totalFrame->setText(QString::number(shape[0]));
    ui.spinBox_frameIdx->setMaximum(static_cast<int>(shape[0]));
    // Both read before either combo runs the transforms, which replace gCurve_data.
    const QString permute = QString::fromStdString(gCurve_data->permute);
    const QString flip = QString::fromStdString(gCurve_data->flip);
    ui.comboBox_permute->setCurrentText(permute);
    ui.comboBox_flip->setCurrentText(flip);
    ui.comboBox_flatten->setCurrentText(QStringLiteral("None"));
    onTransform_changed();
    status_data_shape->setText(QStringLiteral("Data Shape: %1x%2x%3").arg(shape[0]).arg(shape[1]).arg(shape[2]));
  }
  _update_progress_dialog(progress, 100);
  ui.statusbar->showMessage(QStringLiteral("Data Loaded"), 5000);
}

// ---------------------------------------------------------------- path fields

void ScanStudio::_on_OCTFile_changed() {
  QString path = ui.lineEdit_OCTFilename->text();
  // Quotes come from pasted paths; a file whose name holds them keeps them.
  if (!QFileInfo(path).isFile()) {
    path.remove(QLatin1Char('"'));
    const QSignalBlocker block(ui.lineEdit_OCTFilename);
    ui.lineEdit_OCTFilename->setText(path);
  }
  if (!QFileInfo(path).isFile()) {
    ui.statusbar->showMessage(QStringLiteral("File not found"), 5000);
    return;
  }
  const intake::Companions companions = intake::findCompanions(path, data_extension_pairs, seg_file_extensions);
  // An OCTA path the user chose stays when the scan has no companion; one
  // found for the previous OCT file, and a boundary file of it, do not.
  if (!companions.octa.isEmpty())
    ui.lineEdit_OCTAFilename->setText(companions.octa);
  else if (!discoveredOcta_.isEmpty() && ui.lineEdit_OCTAFilename->text() == discoveredOcta_)
    ui.lineEdit_OCTAFilename->clear();
  discoveredOcta_ = companions.octa;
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
  if (!chosen.isEmpty()) field->setText(chosen);
}

// ---------------------------------------------------------------- saving

void ScanStudio::on_saveData() {
  // Volumes alone give the writer nothing to write.
  if (!gCurve_data) {
    ui.statusbar->showMessage(QStringLiteral("No data to save"), 5000);
    return;
  }
  const QString name = intake::defaultSaveName(ui.lineEdit_OCTFilename->text(), ui.lineEdit_OCTAFilename->text());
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
    curves_unsaved = false;
    if (curves_exported_unfiled == gCurve_data) curves_exported_unfiled = nullptr;
    // The boundaries shown are now those of this file: a later Load Data reads them, not the ones loaded before.
    held_.seg = path;
    held_.groupRecord = nullptr;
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
    ui.statusbar->showMessage(QStringLiteral("No data is loaded"), 5000);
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
