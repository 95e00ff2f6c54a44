// Loading one file dropped on the Load Data button, or the selection picked
// in a group file, and the scan-state steps the drop and workspace roads share.
#include <QLabel>
#include <QScopeGuard>
#include <QSignalBlocker>

#include <exception>
#include <stdexcept>

#include "host/utils/DataProcessing.h"
#include "varnel_ext_scan_studio/DataIntake.h"
#include "varnel_ext_scan_studio/ScanStudio.h"
#include "varnel_ext_scan_studio/ScanStudioModule.h"

namespace scan_studio {

namespace {

using dp = varnel::DataProcessing;
using Shape3 = std::array<std::int64_t, 3>;

Shape3 shapeOf(const varnel::NdArray& volume) { return {volume.dim(0), volume.dim(1), volume.dim(2)}; }

void setPathQuietly(QLineEdit* field, const QString& path) {
  // The OCT field's own handler would look for companions of the path.
  const QSignalBlocker block(field);
  field->setText(path);
}

// A group entry picked as a volume, or none when it is not one the window can
// show. A 2-D image is one frame, as the .mat reader gives it.
varnel::NdArrayPtr groupVolume(const varnel::Value& value, const char* role) {
  if (value.isNone()) return nullptr;
  if (value.isArray()) {
    const varnel::NdArray& picked = value.asArray();
    varnel::NdArray volume = picked.ndim() == 2 ? picked.reshaped({1, picked.dim(0), picked.dim(1)}) : picked;
    if (!intake::volumeProblem(volume)) return std::make_shared<const varnel::NdArray>(std::move(volume));
  }
  qCWarning(lcScanStudio, "The group entry picked as %s is no image or volume; it is not loaded", role);
  return nullptr;
}

// The zero store for the volume size a record names; a size no volume has is the record's fault.
varnel::CurveDict zeroStoreForRecord(const varnel::CurveRecord& record) {
  const Shape3& size = record.volume_size;
  try {
    return dp::create_zero_curve_dict(size[0], size[1], size[2]);
  } catch (const std::exception&) {
    std::throw_with_nested(std::invalid_argument("The boundaries' volume size " + varnel::shapeText({size[0], size[1], size[2]}) +
                                                 " is no volume shape"));
  }
}

}  // namespace

void ScanStudio::load_droped_file(const QString& file_path, const QString& file_type,
                                  const std::optional<GroupSelection>& group_data) {
  ui.statusbar->showMessage(QStringLiteral("Loading Data..."));
  ui.statusbar->repaint();
  static const QStringList kinds{QStringLiteral("oct"), QStringLiteral("octa"), QStringLiteral("seg"),
                                 QStringLiteral("group")};
  if (!kinds.contains(file_type) || (file_type == QLatin1String("group") && !group_data)) {
    ui.statusbar->showMessage(QStringLiteral("Invalid file type"), 5000);
    return;
  }
  // Whatever happens, the fields end naming the files of the data held.
  const auto showHeld = qScopeGuard([this] { showHeldFiles(); });
  try {
    // Everything is read and checked before the scan on show is given up.
    DroppedData data = readDropped(file_path, file_type, group_data);
    if (data.empty()) {
      ui.statusbar->showMessage(QStringLiteral("No data was loaded"), 5000);
      if (!data.problem.isEmpty())
        dialogs.message(this, QMessageBox::Critical, QStringLiteral("Load Error"),
                        QStringLiteral("Failed to load %1:\n%2").arg(file_path, data.problem));
      return;
    }
    planDropped(file_type, data);
    if (dropReplacesCurves(file_type, data) && !confirmDiscardCurves()) return;
    Shape3 shape;
    {
      StateUpdate update(*this);
      shape = commitDropped(file_path, file_type, data);
      flatten_offset = 0.0;
      flatten_baseline = -1;
      ui.comboBox_flatten->setCurrentText(QStringLiteral("None"));
      onTransform_changed();
    }
    // Boundaries of another volume size are held but not drawn: said until replaced.
    showStatus(QStringLiteral("Data Loaded"), curvesMisfitNote(), 5000);
    status_data_shape->setText(QStringLiteral("Data Shape: %1x%2x%3").arg(shape[0]).arg(shape[1]).arg(shape[2]));
  } catch (const std::exception& e) {
    if (intake::isCancelled(e)) return ui.statusbar->showMessage(intake::cancelledNote());
    ui.statusbar->clearMessage();
    const QString reason = intake::errorText(e);
    qCCritical(lcScanStudio, "Loading the dropped file %s failed: %s", qUtf8Printable(file_path), qUtf8Printable(reason));
    dialogs.message(this, QMessageBox::Critical, QStringLiteral("Load Error"),
                    QStringLiteral("Failed to load %1:\n%2").arg(file_path, reason));
  }
}

ScanStudio::DroppedData ScanStudio::readDropped(const QString& file_path, const QString& file_type,
                                                const std::optional<GroupSelection>& group) const {
  DroppedData data;
  if (file_type == QLatin1String("oct")) {
    data.oct = intake::readVolume(intake::DataKind::OCT, data_loader_settings, file_path, nullptr, &data.problem);
  } else if (file_type == QLatin1String("octa")) {
    data.octa = intake::readVolume(intake::DataKind::OCTA, data_loader_settings, file_path, nullptr, &data.problem);
  } else if (file_type == QLatin1String("seg")) {
    intake::CurveReading reading = intake::readCurveRecord(data_loader_settings, file_path, volume_size);
    data.record = std::move(reading.record);
    data.problem = reading.problem;
  } else {
    data.oct = groupVolume(group->oct, "OCT");
    data.octa = groupVolume(group->octa, "OCTA");
    // The OCT volume wins over an OCTA volume of another shape.
    if (data.oct && data.octa && data.oct->shape() != data.octa->shape()) {
      qCWarning(lcScanStudio, "The group's OCTA volume of shape %s does not match its OCT volume of shape %s; it is not loaded",
                varnel::shapeText(data.octa->shape()).c_str(), varnel::shapeText(data.oct->shape()).c_str());
      data.octa = nullptr;
    }
    if (!group->seg.isNone()) {
      const varnel::NdArrayPtr& shown = data.oct ? data.oct : data.octa;
      try {
        data.record = intake::curveRecordFromValue(group->seg, shown ? shapeOf(*shown) : Shape3{1, 1, 1});
      } catch (const std::invalid_argument& e) {
        qCWarning(lcScanStudio, "The group entry picked as segmentation is not loaded: %s", e.what());
      }
    }
  }
  return data;
}

void ScanStudio::planDropped(const QString& file_type, DroppedData& data) const {
  if (file_type == QLatin1String("oct")) {
    const Shape3 shape = shapeOf(*data.oct);
    data.store = dp::create_zero_curve_dict(shape[0], shape[1], shape[2]);
  } else if (file_type == QLatin1String("octa")) {
    // The OCT volume stays when it has the OCTA volume's shape, and with it a store made for that shape.
    const bool keepsOct = oct_data_raw && oct_data_raw->shape() == data.octa->shape();
    data.store = storeForShape(shapeOf(keepsOct ? *oct_data_raw : *data.octa));
  } else if (file_type == QLatin1String("seg")) {
    data.store = storeWithRecord(data.record);
  } else {
    // The window is reset first: no store is held.
    if (data.record) {
      data.store = zeroStoreForRecord(*data.record);
      (*data.store)[dp::generate_curve_dict_key(data.record->permute, data.record->flip)] = data.record;
    } else {
      const Shape3 size = shapeOf(data.oct ? *data.oct : *data.octa);
      data.store = dp::create_zero_curve_dict(size[0], size[1], size[2]);
    }
  }
}

bool ScanStudio::dropReplacesCurves(const QString& file_type, const DroppedData& data) const {
  if (!curve_data_dict) return false;
  // An OCTA volume that keeps the store keeps its records; every other kind replaces the current one.
  return file_type != QLatin1String("octa") || data.store.has_value();
}

Shape3 ScanStudio::commitDropped(const QString& file_path, const QString& file_type, const DroppedData& data) {
  const QString folder = intake::folderOf(file_path);
  if (file_type == QLatin1String("oct")) {
    _reset_for_new_data(false);
    takeVolume(data.oct, true, data.store);
    held_.oct = file_path;
    last_opened_dir = folder;
    setFrameControls(volume_size);
    ui.comboBox_flatten->setCurrentText(QStringLiteral("None"));
    // The resolution dialog opens over the window: the fields already name what it holds.
    showHeldFiles();
    updateResolutionDlg();
    return volume_size;
  }
  if (file_type == QLatin1String("octa")) {
    takeVolume(data.octa, false, data.store);
    held_.octa = file_path;
    held_.octaFromGroup = false;
    // An OCT volume of another shape went; a new store holds none of the records loaded before.
    if (!oct_data_raw) {
      held_.oct.clear();
      held_.octFromGroup = false;
    }
    if (data.store) {
      held_.seg.clear();
      held_.groupRecord = nullptr;
    }
    last_opened_dir = folder;
    setFrameControls(volume_size);
    return volume_size;
  }
  if (file_type == QLatin1String("seg")) {
    installStore(*data.store, data.record);
    held_.seg = file_path;
    held_.groupRecord = nullptr;
    last_opened_dir = folder;
    const varnel::NdArrayPtr& held = oct_data_raw ? oct_data_raw : octa_data_raw;
    const Shape3 shape = held ? shapeOf(*held) : data.record->volume_size;
    setFrameControls(shape);
    followRecordOrientation();
    return shape;
  }

  _reset_for_new_data(false);
  last_opened_dir = folder;
  // The reset emptied held_: the group file stands for what was picked in it, and only for that.
  if (data.oct) {
    takeVolume(data.oct, true, std::nullopt);
    held_.oct = file_path;
    held_.octFromGroup = true;
  }
  if (data.octa) {
    takeVolume(data.octa, false, std::nullopt);
    held_.octa = file_path;
    held_.octaFromGroup = true;
  }
  if (data.record) {
    if (!data.oct && !data.octa) volume_size = data.record->volume_size;
    held_.seg = file_path;
    held_.groupRecord = data.record;
  }
  installStore(*data.store, data.record);
  setFrameControls(volume_size);
  if (data.record) followRecordOrientation();
  ui.comboBox_flatten->setCurrentText(QStringLiteral("None"));
  showHeldFiles();
  if (data.oct || data.octa) updateResolutionDlg();
  return volume_size;
}

// ---------------------------------------------------------------- shared scan-state steps

void ScanStudio::takeVolume(const varnel::NdArrayPtr& volume, bool isOCT, std::optional<varnel::CurveDict> store) {
  varnel::NdArrayPtr& data = isOCT ? oct_data : octa_data;
  varnel::NdArrayPtr& raw = isOCT ? oct_data_raw : octa_data_raw;
  const Shape3 shape = shapeOf(*volume);
  std::array<double, 2>& range = isOCT ? oct_data_range : octa_data_range;
  range = {volume->minValue().value_or(0), volume->maxValue().value_or(0)};
  data = raw = volume;
  (isOCT ? oct_data_flatten : octa_data_flatten) = nullptr;
  (isOCT ? oct_data_flatten_raw : octa_data_flatten_raw) = nullptr;
  // Shown frame by frame together, the other modality must have this shape.
  varnel::NdArrayPtr& otherRaw = isOCT ? octa_data_raw : oct_data_raw;
  if (otherRaw && otherRaw->shape() != volume->shape()) {
    qCWarning(lcScanStudio, "The %s volume of shape %s is dropped for the new %s volume of shape %s",
              isOCT ? "OCTA" : "OCT", varnel::shapeText(otherRaw->shape()).c_str(), isOCT ? "OCT" : "OCTA",
              varnel::shapeText(volume->shape()).c_str());
    otherRaw = nullptr;
    (isOCT ? octa_data : oct_data) = nullptr;
    (isOCT ? octa_data_flatten : oct_data_flatten) = nullptr;
    (isOCT ? octa_data_flatten_raw : oct_data_flatten_raw) = nullptr;
  }
  // A flattening made of other volumes is made again for these.
  flatten_offset = 0.0;
  flatten_baseline = -1;
  volume_size = shape;
  if (store) installStore(std::move(*store));
}

std::optional<varnel::CurveDict> ScanStudio::storeForShape(const Shape3& shape) const {
  if (curve_data_dict && curve_data_dict->volume_size == shape) return std::nullopt;
  return dp::create_zero_curve_dict(shape[0], shape[1], shape[2]);
}

varnel::CurveDict ScanStudio::storeWithRecord(const varnel::CurveRecordPtr& record) const {
  varnel::CurveDict store = curve_data_dict && curve_data_dict->volume_size == record->volume_size
                                ? *curve_data_dict
                                : zeroStoreForRecord(*record);
  store[dp::generate_curve_dict_key(record->permute, record->flip)] = record;
  return store;
}

void ScanStudio::installStore(varnel::CurveDict store, const varnel::CurveRecordPtr& record) {
  curve_data_dict = std::move(store);
  gCurve_data = record ? record : curve_data_dict->at("None_012");
  curves_unsaved = false;
}

bool ScanStudio::confirmDiscardCurves() {
  if (!curves_unsaved || discardConfirmed_) return true;
  if (!discardDeclined_ &&
      dialogs.confirm(this, QStringLiteral("Unsaved Boundaries"), QStringLiteral("Discard unsaved boundary changes?")))
    return true;
  if (rememberDiscardAnswer_) discardDeclined_ = true;
  ui.statusbar->showMessage(QStringLiteral("Nothing loaded: the unsaved boundary changes are kept"), 5000);
  return false;
}

bool ScanStudio::refuseMismatchedVolume(const varnel::NdArray& volume, bool isOCT, const QString& what) {
  const varnel::NdArrayPtr& other = isOCT ? octa_data_raw : oct_data_raw;
  if (!other || other->shape() == volume.shape()) return false;
  const QString text = QStringLiteral("The %1 volume %2 of shape %3 does not match the %4 volume of shape %5; "
                                      "it is not loaded.")
                           .arg(QLatin1String(isOCT ? "OCT" : "OCTA"), what,
                                QString::fromStdString(varnel::shapeText(volume.shape())),
                                QLatin1String(isOCT ? "OCTA" : "OCT"),
                                QString::fromStdString(varnel::shapeText(other->shape())));
  qCWarning(lcScanStudio, "%s", qUtf8Printable(text));
  dialogs.message(this, QMessageBox::Warning, QStringLiteral("Data Mismatch"), text);
  return true;
}

QString ScanStudio::curvesMisfitNote() const {
  const varnel::NdArrayPtr& held = oct_data_raw ? oct_data_raw : octa_data_raw;
  if (!held || !gCurve_data || intake::recordFitsVolume(*gCurve_data, shapeOf(*held))) return {};
  const Shape3& size = gCurve_data->volume_size;
  return QStringLiteral("; the boundaries of volume size %1 do not fit this scan of shape %2 and are not drawn")
      .arg(QString::fromStdString(varnel::shapeText({size[0], size[1], size[2]})),
           QString::fromStdString(varnel::shapeText(held->shape())));
}

void ScanStudio::showStatus(const QString& text, const QString& note, int timeout) {
  ui.statusbar->showMessage(text + note, note.isEmpty() ? timeout : 0);
}

void ScanStudio::showHeldFiles() {
  setPathQuietly(ui.lineEdit_OCTFilename, held_.oct);
  setPathQuietly(ui.lineEdit_OCTAFilename, held_.octa);
  setPathQuietly(ui.lineEdit_SegFilename, held_.seg);
}

void ScanStudio::followRecordOrientation() {
  // Both read before either selector runs the transforms, which replace gCurve_data.
  const QString permute = QString::fromStdString(gCurve_data->permute);
  const QString flip = QString::fromStdString(gCurve_data->flip);
  ui.comboBox_permute->setCurrentText(permute);
  ui.comboBox_flip->setCurrentText(flip);
}

void ScanStudio::setFrameControls(const Shape3& shape) {
  ui.lineEdit_totalFrame->setText(QString::number(shape[0]));
  ui.spinBox_frameIdx->setMaximum(static_cast<int>(shape[0]));
  ui.spinBox_roi_top->setMaximum(static_cast<int>(shape[1] - 1));
  ui.spinBox_roi_bot->setMaximum(static_cast<int>(shape[1]));
}

}  // namespace scan_studio
