// Loading one file dropped on the Load Data button, or the selection picked
// in a group file, and the scan-state steps the roads share.
#include <QSignalBlocker>

#include <stdexcept>

#include "varnel_ext_scan_studio/DataIntake.h"
#include "varnel_ext_scan_studio/ScanStudio.h"
#include "varnel_ext_scan_studio/ScanStudioModule.h"
#include "varnel_ext_scan_studio/StepHold.h"

namespace scan_studio {

namespace {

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

}  // namespace

void ScanStudio::load_droped_file(const QString& file_path, const QString& file_type,
                                  const std::optional<GroupSelection>& group_data) {
  std::optional<StepHold> hold;
  load_droped_file(file_path, file_type, group_data, hold);
}

void ScanStudio::load_droped_file(const QString& file_path, const QString& file_type,
                                  const std::optional<GroupSelection>& group_data, std::optional<StepHold>& hold) {
  ui.statusbar->showMessage(QStringLiteral("Loading Data..."));
  ui.statusbar->repaint();
  static const QStringList kinds{QStringLiteral("oct"), QStringLiteral("octa"), QStringLiteral("seg"),
                                 QStringLiteral("group")};
  if (!kinds.contains(file_type) || (file_type == QLatin1String("group") && !group_data)) {
    ui.statusbar->showMessage(QStringLiteral("Invalid file type"), 5000);
    return;
  }
  // The file dropped names its one role; a group file the roles picked in it.
  // Boundaries of another size are held, and the status says they are not drawn.
  LoadRequest request;
  request.holdsMisfits = true;
  if (file_type == QLatin1String("oct")) {
    request.oct = RoleSource{Origin::Drop, file_path};
    request.required = ScanRole::OCT;
  } else if (file_type == QLatin1String("octa")) {
    request.octa = RoleSource{Origin::Drop, file_path};
    request.required = ScanRole::OCTA;
  } else if (file_type == QLatin1String("seg")) {
    request.seg = RoleSource{Origin::Drop, file_path};
    request.required = ScanRole::Seg;
  } else {
    // A group file stands for a whole scan; the fields name the file the picks were made in.
    request.wholeScan = true;
    const QString& group = group_data->file.isEmpty() ? file_path : group_data->file;
    const varnel::NdArrayPtr oct = groupVolume(group_data->oct, "OCT");
    varnel::NdArrayPtr octa = groupVolume(group_data->octa, "OCTA");
    // The OCT volume wins over an OCTA volume of another shape.
    if (oct && octa && oct->shape() != octa->shape()) {
      qCWarning(lcScanStudio, "The group's OCTA volume of shape %s does not match its OCT volume of shape %s; it is not loaded",
                varnel::shapeText(octa->shape()).c_str(), varnel::shapeText(oct->shape()).c_str());
      octa = nullptr;
    }
    if (oct) request.oct = RoleSource{Origin::GroupPick, group, oct};
    if (octa) request.octa = RoleSource{Origin::GroupPick, group, octa};
    if (!group_data->seg.isNone()) {
      const varnel::NdArrayPtr& shown = octa ? octa : oct;
      try {
        // Read as the same record in a boundary file is read.
        const auto record = std::make_shared<varnel::CurveRecord>(varnel::storedCurveRecord(group_data->seg));
        record->completeVolumeSize(shown ? shapeOf(*shown) : Shape3{1, 1, 1});
        request.seg = RoleSource{Origin::GroupPick, group, nullptr, record};
      } catch (const std::invalid_argument& e) {
        qCWarning(lcScanStudio, "The group entry picked as segmentation is not loaded: %s", e.what());
      }
    }
  }
  const LoadOutcome outcome = loadScan(request, hold);
  switch (outcome.result) {
    case LoadOutcome::Result::Failed:
      qCCritical(lcScanStudio, "Loading the dropped file %s failed: %s", qUtf8Printable(file_path),
                 qUtf8Printable(outcome.reason));
      dialogs.message(this, QMessageBox::Critical, QStringLiteral("Load Error"),
                      QStringLiteral("Failed to load %1:\n%2").arg(file_path, outcome.reason));
      return;
    // A file that gave nothing (a loader's None, no reader for it) is no
    // failure: the load's status names the role and why, as on every road.
    case LoadOutcome::Result::NothingRead:
    case LoadOutcome::Result::Refused:
    case LoadOutcome::Result::Declined:
    case LoadOutcome::Result::Cancelled: return;
    case LoadOutcome::Result::Loaded: break;
  }
  if (request.oct || (request.wholeScan && request.octa)) updateResolutionDlg();
  // Boundaries of another volume size are held but not drawn: said until replaced.
  showStatus(QStringLiteral("Data Loaded"), curvesMisfitNote(), 5000);
}

// ---------------------------------------------------------------- shared scan-state steps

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

QString ScanStudio::heldRecordMisfit() const {
  const varnel::NdArrayPtr& held = oct_data_raw ? oct_data_raw : octa_data_raw;
  return held && gCurve_data ? intake::recordMisfit(*gCurve_data, shapeOf(*held)) : QString();
}

varnel::CurveRecordPtr ScanStudio::drawnRecord() const { return heldRecordMisfit().isEmpty() ? gCurve_data : nullptr; }

QString ScanStudio::curvesMisfit() const {
  const QString misfit = heldRecordMisfit();
  if (misfit.isEmpty()) return {};
  const varnel::NdArrayPtr& held = oct_data_raw ? oct_data_raw : octa_data_raw;
  return QStringLiteral("the %1 do not fit this scan of shape %2")
      .arg(misfit, QString::fromStdString(varnel::shapeText(held->shape())));
}

QString ScanStudio::curvesMisfitNote() const {
  const QString misfit = curvesMisfit();
  return misfit.isEmpty() ? QString() : QStringLiteral("; ") + misfit + QStringLiteral(" and are not drawn");
}

void ScanStudio::showStatus(const QString& text, const QString& note, int timeout) {
  ui.statusbar->showMessage(text + note, note.isEmpty() ? timeout : 0);
}

void ScanStudio::showHeldFiles() {
  setPathQuietly(ui.lineEdit_OCTFilename, held_scan.role(ScanRole::OCT).file);
  setPathQuietly(ui.lineEdit_OCTAFilename, held_scan.role(ScanRole::OCTA).file);
  setPathQuietly(ui.lineEdit_SegFilename, held_scan.role(ScanRole::Seg).file);
  octaByHand_ = false;
}

void ScanStudio::setFrameControls(const Shape3& shape) {
  ui.lineEdit_totalFrame->setText(QString::number(shape[0]));
  ui.spinBox_frameIdx->setMaximum(static_cast<int>(shape[0]));
  ui.spinBox_roi_top->setMaximum(static_cast<int>(shape[1] - 1));
  ui.spinBox_roi_bot->setMaximum(static_cast<int>(shape[1]));
}

}  // namespace scan_studio
