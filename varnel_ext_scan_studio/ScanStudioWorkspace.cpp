// The main window and the host workspace: the data-source lists and their
// picks, a variable dropped on the window as "ws.<name>", and the export of
// volumes and boundaries under the names of the "Save to WS" page.
#include <QDropEvent>
#include <QSignalBlocker>

#include "host/sdk/AppContext.h"
#include "host/sdk/HostWindow.h"
#include "host/utils/DataProcessing.h"
#include "host/utils/Utils.h"
#include "varnel_ext_scan_studio/DataIntake.h"
#include "varnel_ext_scan_studio/ScanStudio.h"
#include "varnel_ext_scan_studio/ScanStudioModule.h"

namespace scan_studio {

namespace {

using dp = varnel::DataProcessing;

const QString kNoWorkspaceTitle = QStringLiteral("Workspace Not Available");
const QString kNoWorkspaceText = QStringLiteral("Cannot access workspace data.");
const QString kSelectDataType = QStringLiteral("Select Data Type");
const QString kLoadSegmentation = QStringLiteral("Load Segmentation Data");
// The source name handed to the workspace with every export, whether it goes through the manager
// or the host window.
constexpr const char* kExportSource = "StrataEditor";

QString shapeText(const varnel::NdArray& array) { return QString::fromStdString(varnel::shapeText(array.shape())); }

// Only arrays of exactly three dimensions count as volumes. Such a variable is offered in both the
// OCT and the OCTA list.
bool isVolumeShaped(const varnel::Value& value) { return value.isArray() && value.asArray().ndim() == 3; }

// A copy that shares no array buffer with the value: later edits of either leave the other alone.
varnel::Value deepCopy(const varnel::Value& value) {
  // Arrays are the only leaves copied. Lists and dicts are rebuilt item by item, so a nested array
  // is copied at any depth, and any other kind is returned unchanged.
  if (value.isArray()) return value.asArray().copy();
  if (value.isList()) {
    varnel::List items;
    for (const auto& item : value.asList()) items.push_back(deepCopy(item));
    return items;
  }
  if (value.isDict()) {
    varnel::Dict entries;
    for (const auto& [key, item] : value.asDict()) entries.appendNew(key, deepCopy(item));
    return entries;
  }
  return value;
}

// This is null when the parent is not a HostWindow, and also when parentWindow itself is null.
varnel::HostWindow* hostWindow(QWidget* parentWindow) { return dynamic_cast<varnel::HostWindow*>(parentWindow); }

}  // namespace

// A context that holds no "workspace_manager" of the right type leaves both the manager and the
// data empty. The host window is not tried as a fallback in that case.
ScanStudio::WorkspaceAccess ScanStudio::readWorkspace() const {
  WorkspaceAccess access;
  if (app_context) {
    // With a context, its manager is the workspace; the host window is not asked.
    access.manager = qobject_cast<varnel::WorkspaceManager*>(app_context->get_component(QStringLiteral("workspace_manager")));
    // qobject_cast gives null for a missing or differently typed component, so data is read only
    // from a real manager.
    if (access.manager) access.data = access.manager->get_workspace_data();
  } else if (const varnel::HostWindow* host = hostWindow(parentWindow)) {
    access.data = host->get_workspace_data();
  }
  return access;
}

// ---------------------------------------------------------------- the data-source lists

void ScanStudio::_update_datasource_dropdown() {
  // The three lists are emptied and refilled without emitting change signals.
  const QSignalBlocker oct(ui.comboBox_OCT), octa(ui.comboBox_OCTA), seg(ui.comboBox_Seg);
  ui.comboBox_OCT->clear();
  ui.comboBox_OCT->addItem(QStringLiteral("Select OCT Data"));
  ui.comboBox_OCTA->clear();
  ui.comboBox_OCTA->addItem(QStringLiteral("Select OCTA Data"));
  ui.comboBox_Seg->clear();
  ui.comboBox_Seg->addItem(QStringLiteral("Select Segmentation Data"));
  const WorkspaceAccess workspace = readWorkspace();
  // With no parent window the lists keep only their prompts, even when a context could supply
  // data.
  if (!parentWindow) return;
  // Each variable lands in at most one kind of list. A 3-D array goes to OCT and OCTA; otherwise
  // it goes to Seg if it is a curve record, either as it stands or once unwrapped.
  for (const auto& [name, value] : workspace.data) {
    const QString item = QString::fromStdString(name);
    if (isVolumeShaped(value)) {
      ui.comboBox_OCT->addItem(item);
      ui.comboBox_OCTA->addItem(item);
    } else if (const varnel::Value& inner = varnel::unwrapCurveRecord(value);
               dp::validate_curve(value) || (&inner != &value && dp::validate_curve(inner))) {
      ui.comboBox_Seg->addItem(item);
    }
  }
}

// Both volume lists share pickVolume; the flag picks the role, and with it the data member cleared
// on the prompt.
void ScanStudio::_on_OCTData_changed() { pickVolume(ui.comboBox_OCT, true); }
void ScanStudio::_on_OCTAData_changed() { pickVolume(ui.comboBox_OCTA, false); }

// Builds a request that fills only the given role, then reports whether loadScan ended in Loaded.
bool ScanStudio::loadWorkspaceData(ScanRole role, const QString& variable, const varnel::NdArrayPtr& volume,
                                   const varnel::CurveRecordPtr& record) {
  // Workspace records are held whatever their size; the redraw leaves out what does not fit.
  LoadRequest request;
  request.holdsMisfits = true;
  // A workspace source names no file. The volume and record travel in the request itself, so
  // loadScan has nothing to read from disk for this role.
  request.source(role) = RoleSource{Origin::Workspace, {}, volume, record};
  // The variable name goes along so that the held role keeps it. commitScan leaves the lists alone
  // for roles that came from the workspace.
  request.source(role)->variable = variable;
  // The role is marked required only when something was handed over. An empty call, as from the
  // Seg prompt, is not required, and loadScan then words any "nothing read" message more softly.
  if (volume || record) request.required = role;
  return loadScan(request).loaded();
}

void ScanStudio::pickVolume(QComboBox* list, bool isOCT) {
  // Index 0 is the prompt, and -1 means the list is empty; both are handled like the prompt.
  if (list->currentIndex() <= 0) {
    // The loaded volume stays: the transforms show it again with the other modality.
    (isOCT ? oct_data : octa_data) = nullptr;
    onTransform_changed();
    return;
  }
  const QString name = list->currentText();
  // The variable is fetched again by name at pick time, so the list text may be out of date. Any
  // exception from the lookup propagates to the caller.
  const varnel::Value value = varnel::Utils::get_var_from_ws_with_var_name(readWorkspace().data, name.toStdString());
  // Checked before anything changes, so a variable that is no longer a volume leaves the scan as it is.
  if (!value.isArray())
    throw std::invalid_argument("workspace variable '" + name.toStdString() + "' is no longer a 3-D volume");
  // volumeProblem returns a message only when the array cannot be used as a volume. The message
  // becomes the exception text.
  if (const auto problem = intake::volumeProblem(value.asArray()))
    throw std::invalid_argument("workspace variable '" + name.toStdString() + "' " + *problem);
  const varnel::NdArray& array = value.asArray();
  const ScanRole role = isOCT ? ScanRole::OCT : ScanRole::OCTA;
  // The list goes back to the prompt both when the volume is refused for its shape and when
  // loadScan does not load it.
  if (refuseMismatchedVolume(array, isOCT, QStringLiteral("'%1'").arg(name)) ||
      !loadWorkspaceData(role, name, std::make_shared<const varnel::NdArray>(array), nullptr)) {
    // The list names what is shown: no variable of this pick.
    const QSignalBlocker quiet(list);
    list->setCurrentIndex(0);
    return;
  }
  // The status line changes only when some boundaries do not fit. Otherwise the "Data Loaded"
  // message from commitScan stays.
  if (const QString misfit = curvesMisfitNote(); !misfit.isEmpty())
    ui.statusbar->showMessage(QStringLiteral("Loaded %1 data from '%2'").arg(QLatin1String(isOCT ? "OCT" : "OCTA"), name) +
                              misfit);
}

void ScanStudio::_on_SegData_changed() {
  if (ui.comboBox_Seg->currentIndex() <= 0) {
    // The list's prompt empties the boundaries: a zero store for what is shown.
    loadWorkspaceData(ScanRole::Seg, {}, nullptr, nullptr);
    return;
  }
  const varnel::Value value =
      varnel::Utils::get_var_from_ws_with_var_name(readWorkspace().data, ui.comboBox_Seg->currentText().toStdString());
  if (&varnel::unwrapCurveRecord(value) != &value)
    qCDebug(lcScanStudio, "Extracted curve data from 'curve' wrapper in _on_SegData_changed");
  // The current volume_size is passed along with the raw, possibly wrapped, value.
  const varnel::CurveRecordPtr record = intake::curveRecordFromValue(value, volume_size);
  // A load that does not happen (refused, declined, cancelled or failed) resets the list to its
  // prompt without a change signal.
  if (!loadWorkspaceData(ScanRole::Seg, ui.comboBox_Seg->currentText(), nullptr, record)) {
    const QSignalBlocker quiet(ui.comboBox_Seg);
    ui.comboBox_Seg->setCurrentIndex(0);
    return;
  }
  if (const QString misfit = curvesMisfitNote(); !misfit.isEmpty())
    ui.statusbar->showMessage(QStringLiteral("Loaded segmentation data from '%1'").arg(ui.comboBox_Seg->currentText()) +
                              misfit);
}

// ---------------------------------------------------------------- export

void ScanStudio::exportName(QLineEdit* field, const char* fallback) {
  // validate_variable_name returns a usable name, using the given fallback where needed. The field
  // is rewritten only when that name differs from what was typed.
  const QString name = QString::fromStdString(dp::validate_variable_name(field->text().toStdString(), fallback));
  // Signals stay live: the valid name comes back unchanged, so the second pass
  // ends here (and typing a valid name keeps the cursor where it is).
  if (name != field->text()) field->setText(name);
}

// Each export field has its own fallback name.
void ScanStudio::on_octNameChanged() { exportName(ui.lineEdit_transfer_oct_name, "oct_data"); }
void ScanStudio::on_octaNameChanged() { exportName(ui.lineEdit_transfer_octa_name, "octa_data"); }
void ScanStudio::on_segNameChanged() { exportName(ui.lineEdit_transfer_seg_name, "seg_data"); }

void ScanStudio::on_transferData(const QString& data_type) {
  // Refused while a step runs, and the status line says which step.
  if (refusedWhileBusy()) return;
  WorkspaceAccess workspace = readWorkspace();
  varnel::Value exported;
  QLineEdit* field = nullptr;
  if (data_type == QLatin1String("OCT")) {
    if (!oct_data_raw) {
      ui.statusbar->showMessage(QStringLiteral("No OCT data to transfer"), 5000);
      return;
    }
    // The exported array is a copy, so later edits in the window do not reach the workspace
    // variable.
    exported = oct_data_raw->copy();
    field = ui.lineEdit_transfer_oct_name;
  } else if (data_type == QLatin1String("OCTA")) {
    if (!octa_data_raw) {
      ui.statusbar->showMessage(QStringLiteral("No OCTA data to transfer"), 5000);
      return;
    }
    exported = octa_data_raw->copy();
    field = ui.lineEdit_transfer_octa_name;
  } else if (data_type == QLatin1String("Seg")) {
    if (!gCurve_data) {
      ui.statusbar->showMessage(QStringLiteral("No segmentation data to transfer"), 5000);
      return;
    }
    // The record's arrays are edited in place later; the workspace keeps what was exported.
    exported = deepCopy(gCurve_data->toValue());
    field = ui.lineEdit_transfer_seg_name;
  } else {
    // Any type other than "OCT", "OCTA" or "Seg" exports nothing.
    return;
  }
  workspace.data.set(field->text().toStdString(), std::move(exported));
  // The manager is preferred, the host window comes next, and without either a warning is shown
  // and nothing is recorded.
  if (workspace.manager) {
    workspace.manager->update_workspace_data(workspace.data, QString::fromLatin1(kExportSource));
  } else if (varnel::HostWindow* host = hostWindow(parentWindow)) {
    host->update_workspace_data(workspace.data, QString::fromLatin1(kExportSource));
  } else {
    qCWarning(lcScanStudio, "No host workspace to export the %s data to", qUtf8Printable(data_type));
    dialogs.message(this, QMessageBox::Warning, kNoWorkspaceTitle, kNoWorkspaceText);
    return;
  }
  // Only a Seg export is recorded in the held scan, under the store key of the record currently
  // shown.
  if (data_type == QLatin1String("Seg")) held_scan.exported(field->text(), held_scan.store.keyOf(gCurve_data));
  // The refresh button is pressed in code after each successful export.
  ui.pushButton_refreshDatalist->click();
}

// ---------------------------------------------------------------- a workspace variable dropped on the window

void ScanStudio::dropWorkspaceVariable(QDropEvent* event, const QString& text) {
  ui.statusbar->clearMessage();
  // Only drops whose text starts with "ws." are taken; anything else is ignored for other
  // handlers.
  if (!text.startsWith(QLatin1String("ws."))) {
    event->ignore();
    return;
  }
  // Strips the three-character prefix, so "ws.volume1" becomes "volume1".
  const QString name = text.mid(3);
  try {
    const WorkspaceAccess workspace = readWorkspace();
    // An empty workspace is reported the same way as one that cannot be reached.
    if (workspace.data.empty()) {
      dialogs.message(this, QMessageBox::Warning, kNoWorkspaceTitle, kNoWorkspaceText);
      return;
    }
    varnel::Value value;
    // The lookup gets its own try so that a missing name shows "Variable Not Found" instead of the
    // generic load error.
    try {
      value = varnel::Utils::get_var_from_ws_with_var_name(workspace.data, name.toStdString());
    } catch (const std::exception& e) {
      dialogs.message(this, QMessageBox::Warning, QStringLiteral("Variable Not Found"),
                      QStringLiteral("Variable '%1' not found in workspace.\n%2").arg(name, QString::fromUtf8(e.what())));
      event->ignore();
      return;
    }
    // Dicts go to segmentation before any array check is made.
    if (value.isDict()) {
      loadVariableAsSegmentation(event, name, value);
      return;
    }
    // Arrays of the wrong rank are reported with their dimension count and shape.
    if (value.isArray() && value.asArray().ndim() != 3) {
      dialogs.message(this, QMessageBox::Warning, QStringLiteral("Invalid Array Dimensions"),
                      QStringLiteral("Variable '%1' is not a 3D array.\nExpected: 3D array (frames, rows, cols)\n"
                                     "Got: %2D array with shape %3")
                          .arg(name)
                          .arg(value.asArray().ndim())
                          .arg(shapeText(value.asArray())));
      event->ignore();
      return;
    }
    // Only non-dict, non-array kinds reach this point, and they are named by their kind.
    if (!value.isArray()) {
      dialogs.message(this, QMessageBox::Warning, QStringLiteral("Invalid Data Type"),
                      QStringLiteral("Variable '%1' has unsupported type.\nExpected: numpy.ndarray (3D) or dict "
                                     "(segmentation)\nGot: %2")
                          .arg(name, QString::fromLatin1(varnel::Value::kindName(value.kind()))));
      event->ignore();
      return;
    }
    const varnel::NdArray& array = value.asArray();
    const int choice = dialogs.choose(
        this, QMessageBox::Question, kSelectDataType,
        QStringLiteral("Variable '%1' is a 3D numpy array.\nShape: %2\nData type: %3\n\nWhich type of data is this?")
            .arg(name, shapeText(array), QString::fromStdString(varnel::dtypeName(array.dtype()))),
        {QStringLiteral("OCT"), QStringLiteral("OCTA"), QStringLiteral("Strata")}, QMessageBox::AcceptRole);
    // The button index picks the load. Any other result ignores the drop.
    switch (choice) {
      case 0: loadVariableAsVolume(event, name, array, true); break;
      case 1: loadVariableAsVolume(event, name, array, false); break;
      case 2: convertVariableToCurves(event, name, array); break;
      default: event->ignore(); break;
    }
  } catch (const std::exception& e) {
    const QString reason = intake::errorText(e);
    qCCritical(lcScanStudio, "Failed to load dropped variable '%s': %s", qUtf8Printable(name), qUtf8Printable(reason));
    dialogs.message(this, QMessageBox::Critical, QStringLiteral("Load Error"),
                    QStringLiteral("Failed to load variable '%1':\n%2").arg(name, reason));
    event->ignore();
  }
}

void ScanStudio::loadVariableAsSegmentation(QDropEvent* event, const QString& name, const varnel::Value& value) {
  const varnel::Value& record = varnel::unwrapCurveRecord(value);
  if (&record != &value)
    qCDebug(lcScanStudio, "Extracted curve data from 'curve' wrapper for '%s'", qUtf8Printable(name));
  // The unwrapped record is the one validated, so a wrapped dict passes when its inner record is
  // valid.
  if (!dp::validate_curve(record)) {
    dialogs.message(this, QMessageBox::Warning, QStringLiteral("Invalid Segmentation Data"),
                    QStringLiteral("Variable '%1' is a dict but not valid segmentation data.\nMissing required "
                                   "fields for segmentation.")
                        .arg(name));
    event->ignore();
    return;
  }
  // The record is built against the current volume_size before the user is asked.
  const varnel::CurveRecordPtr curves = intake::curveRecordFromValue(record, volume_size);
  // Answering no skips the load entirely, and a load that does not happen also ignores the drop.
  if (!dialogs.question(this, kLoadSegmentation,
                        QStringLiteral("Variable '%1' is segmentation data.\n\nLoad as segmentation?").arg(name)) ||
      !loadWorkspaceData(ScanRole::Seg, name, nullptr, curves)) {
    event->ignore();
    return;
  }
  // The export field takes the variable's name, so a later export writes back under the same name.
  ui.lineEdit_transfer_seg_name->setText(name);
  {
    const QSignalBlocker quiet(ui.comboBox_Seg);
    // setCurrentText selects the name only if the list already holds it, and the blocker keeps the
    // pick handler from loading it a second time.
    ui.comboBox_Seg->setCurrentText(name);
  }
  showStatus(QStringLiteral("Loaded segmentation data from '%1'").arg(name), curvesMisfitNote(), 3000);
  qCInfo(lcScanStudio, "Loaded segmentation data from variable: %s", qUtf8Printable(name));
  event->acceptProposedAction();
}

void ScanStudio::loadVariableAsVolume(QDropEvent* event, const QString& name, const varnel::NdArray& array, bool isOCT) {
  // The exception is caught and shown by dropWorkspaceVariable.
  if (const auto problem = intake::volumeProblem(array))
    throw std::invalid_argument("'" + name.toStdString() + "' " + *problem);
  const char* kind = isOCT ? "OCT" : "OCTA";
  // The held scan stays whole: a volume that cannot be shown with it is refused.
  if (refuseMismatchedVolume(array, isOCT, QStringLiteral("'%1'").arg(name)) ||
      !loadWorkspaceData(isOCT ? ScanRole::OCT : ScanRole::OCTA, name,
                         std::make_shared<const varnel::NdArray>(array.copy()), nullptr)) {
    event->ignore();
    return;
  }
  (isOCT ? ui.lineEdit_transfer_oct_name : ui.lineEdit_transfer_octa_name)->setText(name);
  {
    QComboBox* list = isOCT ? ui.comboBox_OCT : ui.comboBox_OCTA;
    const QSignalBlocker quiet(list);
    list->setCurrentText(name);
  }
  showStatus(QStringLiteral("Loaded %1 data from '%2'").arg(QLatin1String(kind), name), curvesMisfitNote(), 3000);
  qCInfo(lcScanStudio, "Loaded %s data from variable: %s, shape: %s", kind, qUtf8Printable(name),
         qUtf8Printable(shapeText(array)));
  event->acceptProposedAction();
}

void ScanStudio::convertVariableToCurves(QDropEvent* event, const QString& name, const varnel::NdArray& labels) {
  try {
    const std::string permute = ui.comboBox_permute->currentText().toStdString();
    const std::string flip = ui.comboBox_flip->currentText().toStdString();
    // The labels are the volume as shown; the scan it belongs to has their extents in loaded order.
    const std::array<int, 3> axes = varnel::parseAxisOrder(permute);
    std::array<std::int64_t, 3> loaded{};
    // Shown axis i is treated as loaded axis axes[i]. For example, with axes {2,0,1} and labels of
    // shape (a,b,c), loaded becomes (b,c,a).
    for (int i = 0; i < 3; ++i) loaded[static_cast<std::size_t>(axes[static_cast<std::size_t>(i)])] = labels.dim(i);
    if (labels.empty()) throw std::invalid_argument("the label volume has no voxels");
    // OCT is preferred over OCTA for the check. With neither held, any shape is accepted.
    const varnel::NdArrayPtr& held = oct_data_raw ? oct_data_raw : octa_data_raw;
    if (held && held->shape() != varnel::Shape(loaded.begin(), loaded.end()))
      throw std::invalid_argument("the label volume of shape " + varnel::shapeText(labels.shape()) +
                                  " does not fit the loaded volume of shape " + varnel::shapeText(held->shape()) +
                                  " shown in the axis order " + permute);
    // The labels go in with their axes reversed, together with the loaded extents. The current
    // permute and flip are stored on the record, and orientationAfter later reads them back.
    const varnel::CurveRecordPtr record = dp::convert_array_to_curve_dict(
        labels.permuted({2, 1, 0}), loaded[0], loaded[1], loaded[2], {.permute = permute, .flip = flip});
    // If the load does not happen, the lists and fields stay as they were.
    if (!loadWorkspaceData(ScanRole::Seg, name, nullptr, record)) {
      event->ignore();
      return;
    }
    ui.lineEdit_transfer_seg_name->setText(name);
    {
      const QSignalBlocker quiet(ui.comboBox_Seg);
      ui.comboBox_Seg->setCurrentText(name);
    }
    ui.statusbar->showMessage(QStringLiteral("Converted layer segmentation '%1' to curve data").arg(name), 5000);
    qCInfo(lcScanStudio, "Converted variable '%s' (3D array) to curve data and loaded into StrataEditor",
           qUtf8Printable(name));
    event->acceptProposedAction();
  } catch (const std::exception& e) {
    const QString reason = intake::errorText(e);
    qCCritical(lcScanStudio, "Failed to convert 3D array to curve data: %s", qUtf8Printable(reason));
    dialogs.message(this, QMessageBox::Critical, QStringLiteral("Conversion Error"),
                    QStringLiteral("Failed to convert variable '%1' to curve data:\n%2").arg(name, reason));
    event->ignore();
  }
}

}  // namespace scan_studio
