// The load transaction of the main window: every road that brings data
// (the File tab, drops on the window and the Load Data button, the group
// dialog, the workspace lists and "ws." drops) builds a LoadRequest and runs
// it here. Reading and deciding need no window (ScanLoad.h); this side asks
// about unsaved edits and replaces the scan in one step.
#include <QFileInfo>
#include <QScopeGuard>
#include <QSignalBlocker>
#include <QTimer>

#include <chrono>
#include <optional>

#include "host/core/ReadStop.h"

#include "varnel_ext_scan_studio/DataIntake.h"
#include "varnel_ext_scan_studio/ScanStudio.h"
#include "varnel_ext_scan_studio/ScanStudioModule.h"
#include "varnel_ext_scan_studio/StepBox.h"
#include "varnel_ext_scan_studio/StepHold.h"
#include "varnel_ext_scan_studio/WorkerStep.h"

namespace scan_studio {

namespace {

using Shape3 = std::array<std::int64_t, 3>;

constexpr ScanRole kRoles[] = {ScanRole::OCT, ScanRole::OCTA, ScanRole::Seg};

// How long a step runs before its box opens: a small scan is prepared
// before a box could be seen.
constexpr std::chrono::milliseconds kStepBoxDelay(300);

Shape3 shapeOf(const varnel::NdArray& volume) { return {volume.dim(0), volume.dim(1), volume.dim(2)}; }

}  // namespace

bool ScanStudio::beginLoad(std::optional<StepHold>& hold) {
  if (refusedWhileBusy()) return false;
  hold.emplace(*this, QStringLiteral("Loading Data"));
  return true;
}

ScanStudio::LoadOutcome ScanStudio::loadScan(const LoadRequest& request) {
  std::optional<StepHold> hold;
  return loadScan(request, hold);
}

ScanStudio::LoadOutcome ScanStudio::loadScan(const LoadRequest& request, std::optional<StepHold>& held) {
  LoadOutcome out;
  // Every road loads through here: none starts inside a step.
  if (!held && !beginLoad(held)) {
    out.result = LoadOutcome::Result::Refused;
    out.reason = QStringLiteral("%1 is running").arg(step_->what());
    return out;
  }
  // One busy state covers the whole load, its reads included: a close of the
  // window in any phase stops the load, and the window closes once it has ended.
  const auto ends = qScopeGuard([&held] { held.reset(); });
  StepHold& hold = *held;
  ScanPlan plan;
  try {
    // Read and decide first: nothing of the scan changes before the question.
    const ScanReading reading = readScan(request, data_loader_settings, held_scan, out.unreadable);
    if (hold.stopAsked()) throw varnel::ReadCancelled("the load was stopped");
    plan = planScan(held_scan, request, reading);
    if (!plan.loadsNothing && !plan.refused) makeStore(plan, held_scan, request);
    const QString reasons = plan.unread.join(QLatin1String("; ")).replace(QLatin1Char('\n'), QStringLiteral("; "));
    if (!reasons.isEmpty()) out.details = QStringLiteral(" without ") + reasons;
    for (ScanRole role : kRoles)
      if (plan.next.role(role).volume && plan.next.role(role).volume == reading.of(role).volume)
        if (const QString note = intake::pickedVariableNote(
                role == ScanRole::OCT ? intake::DataKind::OCT : intake::DataKind::OCTA, reading.of(role).choice);
            !note.isEmpty())
          out.details += QStringLiteral("; ") + note;
    out.reason = reasons;
  } catch (const std::exception& e) {
    showHeldFiles();
    if (intake::isCancelled(e)) {
      // The user stopped a read: not a failure, and nothing changed.
      ui.statusbar->showMessage(intake::cancelledNote());
      out.result = LoadOutcome::Result::Cancelled;
      return out;
    }
    ui.statusbar->clearMessage();
    out.result = LoadOutcome::Result::Failed;
    out.reason = intake::errorText(e);
    return out;
  }

  if (plan.loadsNothing || plan.refused) {
    // Nothing changes: the fields name the held data before a box opens.
    showHeldFiles();
    // Read but refused by a check (which says so in its box), or nothing read at all.
    out.result = plan.loadsNothing && plan.refusal.isEmpty() ? LoadOutcome::Result::NothingRead
                                                             : LoadOutcome::Result::Refused;
    const bool said = request.required || !plan.loadsNothing;
    const QString head = said ? QStringLiteral("Nothing loaded") : QStringLiteral("No data was loaded");
    if (!plan.refusal.isEmpty()) {
      out.reason = plan.refusal.section(QLatin1Char('\n'), 0, 0);
      qCWarning(lcScanStudio, "%s", qUtf8Printable(plan.refusal));
      dialogs.message(this, QMessageBox::Warning, QStringLiteral("Data Mismatch"), plan.refusal);
    }
    if (out.reason.isEmpty())
      ui.statusbar->showMessage(head, 5000);
    else
      ui.statusbar->showMessage(head + (said ? QStringLiteral(": ") : QStringLiteral(". ")) + out.reason);
    return out;
  }
  if (!plan.keepsStore && !confirmDiscardCurves()) {
    showHeldFiles();
    out.result = LoadOutcome::Result::Declined;
    return out;
  }
  if (!plan.keepsStore && held_scan.store.unsaved) hold.willReplaceBoundaries();
  // The commit shows the scan in this orientation: the step makes its volumes so.
  const std::pair<QString, QString> orientation = orientationAfter(plan);
  const AxisOrder order = parseAxisOrder(orientation.first);
  const int flipAxis = flipAxisOf(orientation.second);
  ScanPreparation prepared;
  try {
    // The long data work runs on a worker while the window repaints; the scan changes after it, in one step.
    // The reading boxes have closed: a preparation long enough to be seen gets a box of its own.
    // The step owns its inputs: the next scan's shared volumes and records, the held volumes, the oriented ones.
    runBoxedStep(hold, QStringLiteral("Loading Data"), QStringLiteral("Preparing the scan..."),
                 [&prepared, next = plan.next, oct = oct_data_raw, octa = octa_data_raw, order, flipAxis,
                  shown = shownOriented_](const WorkerStep::Report& report) {
                   prepared = prepareScan(next, oct, octa, order, flipAxis, shown, report);
                 });
  } catch (const std::exception& e) {
    showHeldFiles();
    ui.statusbar->clearMessage();
    out.result = LoadOutcome::Result::Failed;
    out.reason = intake::errorText(e);
    return out;
  }
  // A close given while the scan was prepared, which cannot stop, stops the load before its commit.
  if (hold.stopAskedAfterPendingInput()) {
    showHeldFiles();
    ui.statusbar->showMessage(intake::cancelledNote());
    out.result = LoadOutcome::Result::Cancelled;
    return out;
  }
  commitScan(request, plan, prepared, orientation);
  out.result = LoadOutcome::Result::Loaded;
  for (const QString& text : plan.mismatches) {
    qCWarning(lcScanStudio, "%s", qUtf8Printable(text));
    dialogs.message(this, QMessageBox::Warning, QStringLiteral("Data Mismatch"), text);
    out.leftOut << text.section(QLatin1Char('\n'), 0, 0);
  }
  return out;
}

std::pair<QString, QString> ScanStudio::orientationAfter(const ScanPlan& plan) const {
  QComboBox* const permute = ui.comboBox_permute;
  QComboBox* const flip = ui.comboBox_flip;
  std::pair<QString, QString> shown = plan.newScan ? std::pair{permute->itemText(0), flip->itemText(0)}
                                                   : std::pair{permute->currentText(), flip->currentText()};
  const varnel::CurveRecordPtr& record = plan.next.role(ScanRole::Seg).record;
  if (!plan.newScan && (plan.keepsStore || !record)) return shown;
  const varnel::CurveRecordPtr& followed =
      plan.keepsStore ? gCurve_data : record ? record : plan.next.store.records->at("None_012");
  if (!followed) return shown;
  if (const QString text = QString::fromStdString(followed->permute); permute->findText(text) >= 0) shown.first = text;
  if (const QString text = QString::fromStdString(followed->flip); flip->findText(text) >= 0) shown.second = text;
  return shown;
}

void ScanStudio::commitScan(const LoadRequest& request, const ScanPlan& plan, const ScanPreparation& prepared,
                            const std::pair<QString, QString>& orientation) {
  // A new scan resets the window; the record shown of a store that stays is put back.
  const varnel::CurveRecordPtr keptRecord = gCurve_data;
  QString folder;
  for (ScanRole role : kRoles)
    if (const auto& source = request.source(role); source && !source->file.isEmpty() && plan.next.role(role).held())
      folder = intake::folderOf(source->file);
  {
    // Redraws asked for while the state is rewritten wait for the one at the end.
    StateUpdate update(*this);
    // A volume that stays through the reset (beside a workspace volume) keeps its range, which nothing prepared.
    const std::pair<varnel::NdArrayPtr, std::array<double, 2>> heldOct{oct_data_raw, oct_data_range},
        heldOcta{octa_data_raw, octa_data_range};
    if (plan.newScan) _reset_for_new_data(false);
    shownOriented_ = prepared.oriented;
    const auto take = [](const varnel::NdArrayPtr& volume, varnel::NdArrayPtr& data, varnel::NdArrayPtr& raw,
                         std::array<double, 2>& range, const std::array<double, 2>& preparedRange,
                         const std::pair<varnel::NdArrayPtr, std::array<double, 2>>& held) {
      if (raw == volume) return;
      data = raw = volume;
      range = volume && volume == held.first ? held.second : preparedRange;
    };
    take(plan.next.role(ScanRole::OCT).volume, oct_data, oct_data_raw, oct_data_range, prepared.octRange, heldOct);
    take(plan.next.role(ScanRole::OCTA).volume, octa_data, octa_data_raw, octa_data_range, prepared.octaRange,
         heldOcta);
    // A flattening made of other volumes is made again for these.
    oct_data_flatten = octa_data_flatten = oct_data_flatten_raw = octa_data_flatten_raw = nullptr;
    flatten_offset = 0.0;
    flatten_baseline = -1;
    const varnel::NdArrayPtr& shown = plan.next.shownVolume();
    const varnel::CurveRecordPtr& record = plan.next.role(ScanRole::Seg).record;
    // Boundaries without a volume size the scan.
    if (shown)
      volume_size = shapeOf(*shown);
    else if (record)
      volume_size = record->volume_size;
    const Shape3 frames = volume_size;
    if (!folder.isEmpty()) last_opened_dir = folder;
    held_scan = plan.next;
    if (plan.keepsStore)
      gCurve_data = keptRecord;
    else
      gCurve_data = record ? record : held_scan.store.records->at("None_012");
    // The lists name a variable only while its data is held.
    const std::pair<ScanRole, QComboBox*> lists[] = {
        {ScanRole::OCT, ui.comboBox_OCT}, {ScanRole::OCTA, ui.comboBox_OCTA}, {ScanRole::Seg, ui.comboBox_Seg}};
    for (const auto& [role, list] : lists)
      if (held_scan.role(role).origin != Origin::Workspace) {
        const QSignalBlocker quiet(list);
        list->setCurrentIndex(0);
      }
    // Before the resolution dialog or a box opens over the window.
    showHeldFiles();
    setFrameControls(frames);
    {
      // Quiet: the transforms run once, for the orientation the preparation made, and replace gCurve_data.
      const QSignalBlocker quietFlatten(ui.comboBox_flatten);
      const QSignalBlocker quietPermute(ui.comboBox_permute);
      const QSignalBlocker quietFlip(ui.comboBox_flip);
      ui.comboBox_flatten->setCurrentText(QStringLiteral("None"));
      ui.comboBox_permute->setCurrentText(orientation.first);
      ui.comboBox_flip->setCurrentText(orientation.second);
    }
    onTransform_changed();
    // Without a volume on show the transforms draw nothing: what the views show of the scan before goes all the same.
    if (!oct_data && !octa_data) onTabChanged(true);
    status_data_shape->setText(
        QStringLiteral("Data Shape: %1x%2x%3").arg(frames[0]).arg(frames[1]).arg(frames[2]));
  }
  ui.statusbar->showMessage(QStringLiteral("Data Loaded"), 5000);
}

void ScanStudio::runBoxedStep(const QString& title, const QString& label,
                              const std::function<void(const WorkerStep::Report& report)>& work) {
  StepHold hold(*this, title);
  runBoxedStep(hold, title, label, work);
}

void ScanStudio::runBoxedStep(StepHold& hold, const QString& title, const QString& label,
                              const std::function<void(const WorkerStep::Report& report)>& work) {
  std::optional<StepBox> box;
  int shown = 0;
  QTimer opener;
  opener.setSingleShot(true);
  connect(&opener, &QTimer::timeout, this, [&] {
    box.emplace(hold, title, label);
    box->setValue(shown);
  });
  opener.start(kStepBoxDelay);
  WorkerStep::run<bool>(
      [&work](const WorkerStep::Report& report) {
        work(report);
        return true;
      },
      [&](int value) {
        shown = value;
        if (box) box->setValue(value);
      });
}

bool ScanStudio::refusedWhileBusy() {
  if (!step_) return false;
  ui.statusbar->showMessage(QStringLiteral("Not started: %1 is running").arg(step_->what()), 5000);
  return true;
}

bool ScanStudio::confirmDiscardCurves() {
  if (!held_scan.store.unsaved) return true;
  if (dialogs.confirm(this, QStringLiteral("Unsaved Boundaries"), QStringLiteral("Discard unsaved boundary changes?")))
    return true;
  ui.statusbar->showMessage(QStringLiteral("Nothing loaded: the unsaved boundary changes are kept"), 5000);
  return false;
}

LoadRequest ScanStudio::fieldsRequest() const {
  const QString octPath = ui.lineEdit_OCTFilename->text();
  const QString octaPath = ui.lineEdit_OCTAFilename->text();
  const QString segPath = ui.lineEdit_SegFilename->text();
  const intake::Companions companions = QFileInfo(octPath).isFile()
                                            ? intake::findCompanions(octPath, data_extension_pairs, seg_file_extensions)
                                            : intake::Companions{};
  // A new OCT file starts a new scan: no workspace data stays with it.
  const bool newOct = !octPath.isEmpty() && octPath != held_scan.role(ScanRole::OCT).file;
  const auto source = [&](ScanRole role, const QString& path, Origin named) {
    const HeldRole& held = held_scan.role(role);
    RoleSource from{named, path};
    if (!path.isEmpty() && path == held.file) {
      // The held file named again: read again, but for what a group pick gave,
      // which the group file cannot give again.
      from = {held.origin, path};
      if (held.origin == Origin::GroupPick) from = {held.origin, path, held.volume, held.record};
      from.fresh = false;
    } else if (path.isEmpty() && held.origin == Origin::Workspace && !newOct) {
      // Workspace data names no file: it stays with the scan it was paired with.
      from = {held.origin, {}, held.volume, held.record};
      from.variable = held.variable;
      from.fresh = false;
    } else if (path.isEmpty()) {
      from.fresh = false;
    }
    return from;
  };
  LoadRequest request;
  request.wholeScan = true;
  request.oct = source(ScanRole::OCT, octPath, Origin::Chosen);
  request.octa = source(ScanRole::OCTA, octaPath,
                        !octaByHand_ && !octaPath.isEmpty() && octaPath == companions.octa ? Origin::Companion
                                                                                             : Origin::Chosen);
  request.seg = source(ScanRole::Seg, segPath,
                       !segPath.isEmpty() && segPath == companions.seg ? Origin::Companion : Origin::Chosen);
  return request;
}

}  // namespace scan_studio
