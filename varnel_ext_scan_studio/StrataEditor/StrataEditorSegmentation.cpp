// The AI segmentation run with its execution device and cached session.
#include <QApplication>
#include <QMessageBox>
#include <QProgressDialog>
#include <QScopeGuard>
#include <QStatusBar>

#include <cmath>
#include <exception>
#include <optional>

#include "varnel_ext_scan_studio/DataIntake.h"
#include "varnel_ext_scan_studio/ScanStudio.h"
#include "varnel_ext_scan_studio/StrataEditor/StrataEditor.h"
#include "varnel_ext_scan_studio/StrataEditor/StrataSegmentationRun.h"
#include "varnel_ext_scan_studio/WorkerStep.h"

namespace scan_studio {

namespace {

const QString kRunTitle = QStringLiteral("AI Segmentation");
const QString kRunningText = QStringLiteral(" Runing segmentation...");

// Whether the record holds boundaries a run would overwrite: any non-zero
// value (NaN included) in RPEBM, or else in ILM.
bool holdsBoundaries(const varnel::CurveRecordPtr& record) {
  if (!record) return false;
  for (const char* key : {"RPEBM", "ILM"}) {
    const varnel::NdArray* curve = record->curve(key);
    if (!curve) continue;
    for (std::int64_t i = 0; i < curve->size(); ++i)
      if (curve->get(i) != 0 || std::isnan(curve->get(i))) return true;
  }
  return false;
}

bool askNoByDefault(QWidget* parent, const QString& title, const QString& text) {
  return QMessageBox::question(parent, title, text, QMessageBox::Yes | QMessageBox::No, QMessageBox::No) ==
         QMessageBox::Yes;
}

}  // namespace

void StrataEditor::onGPU_changed() {
  ort_session.drop();
  qCInfo(lcStrataEditor, "Device selection changed to: %s", qUtf8Printable(controlPanel.comboBox_gpu->currentText()));
}

void StrataEditor::onSparseCheckBoxChanged() { ort_session.drop(); }

const InferenceBackend& StrataEditor::_inferenceBackend() const {
  return inference_backend ? *inference_backend : InferenceServices::instance().backend();
}

void StrataEditor::_reportRunFailure(const QString& status, const QString& cause) {
  qCWarning(lcStrataEditor, "%s: %s", qUtf8Printable(status), qUtf8Printable(cause));
  parentWindow->ui.statusbar->showMessage(status, 5000);
  parentWindow->dialogs.message(this, QMessageBox::Critical, kRunTitle, status + QStringLiteral("\n\n") + cause);
}

void StrataEditor::on_AISeg() {
  ScanStudio& w = *parentWindow;
  QStatusBar* status = w.ui.statusbar;
  if (!w.oct_data) {
    status->showMessage(QStringLiteral("No OCT data to segment"), 5000);
    return;
  }
  const QString cover = QStringLiteral("Do you want to cover the current curve data?");
  if (holdsBoundaries(w.gCurve_data) &&
      !(ask_question ? ask_question(this, kRunTitle, cover) : askNoByDefault(this, kRunTitle, cover)))
    return;
  const bool sparse = controlPanel.checkBox_sparse->isChecked();
  const bool flattened = w.ui.comboBox_flatten->currentText() != QLatin1String("None");

  // Everything the run needs is checked before the model is loaded or run.
  const varnel::NdArrayPtr source = flattened ? w.oct_data_flatten : w.oct_data;
  std::optional<StrataSegmentationRun> run;
  try {
    run.emplace(SegmentationRunInput{.source = source,
                                     .is_flatten = flattened,
                                     .flatten_offset = w.flatten_offset,
                                     .flatten_baseline = static_cast<double>(flatten_baseline),
                                     .roi_top = w.ui.spinBox_roi_top->value(),
                                     .roi_bottom = w.ui.spinBox_roi_bot->value(),
                                     .sparse = sparse,
                                     .permute = w.ui.comboBox_permute->currentText().toStdString(),
                                     .flip = w.ui.comboBox_flip->currentText().toStdString(),
                                     .curve_data_dict = w.held_scan.store.records ? &*w.held_scan.store.records : nullptr});
  } catch (const std::exception& e) {
    _reportRunFailure(QStringLiteral("Cannot run AI Segmentation"), intake::errorText(e));
    return;
  }

  QPointer<QProgressDialog> progress =
      _create_progress_dialog(QStringLiteral("AI Layer Segmentation"), QStringLiteral("Loading AI model..."));
  // Closed on every way out; the normal end closes it by reaching 100.
  const auto closeProgress = qScopeGuard([&] {
    if (progress) progress->close();
  });

  const InferenceBackend& backend = _inferenceBackend();
  Ort::Session* session = nullptr;
  try {
    const DeviceChoice device = resolveDevice(controlPanel.comboBox_gpu->currentIndex(), available_devices);
    session = ort_session.find(device, sparse);
    if (!session) {
      status->showMessage(QStringLiteral("Loading AI model..."), 5000);
      status->repaint();
      _update_progress_dialog(progress, 10, QStringLiteral("Loading AI model..."));
      qCInfo(lcStrataEditor, "%s", qUtf8Printable(device.logLine));
      session = &ort_session.open(backend, device, sparse);
      status->showMessage(QStringLiteral("AI model Loaded"), 5000);
    }
  } catch (const std::exception& e) {
    _update_progress_dialog(progress, 99, QStringLiteral("Load AI model failed!"));
    _reportRunFailure(QStringLiteral("Failed to load AI Model"), intake::errorText(e));
    return;
  }

  // Loading pumped events: the scan may have been closed meanwhile.
  if (!w.oct_data) {
    status->showMessage(QStringLiteral("No OCT data to segment"), 5000);
    return;
  }
  SegmentationRunResult result;
  try {
    _update_progress_dialog(progress, 30, QStringLiteral("Preparing data..."));
    status->showMessage(QStringLiteral("Runing..."));
    status->repaint();
    // The run's data steps go on a worker; the dialog follows them.
    result = WorkerStep::run<SegmentationRunResult>(
        [&run, &utils = *backend.utils, session](const WorkerStep::Report& report) {
          run->prepare();
          report(40);
          run->segment(utils, *session);
          report(90);
          return run->finish(utils);
        },
        [&](int value) {
          _update_progress_dialog(progress, value,
                                  value == 40 ? kRunningText : QStringLiteral(" Generating layer boundaries..."));
        });
  } catch (const std::exception& e) {
    _reportRunFailure(QStringLiteral("AI Segmentation failed"), intake::errorText(e));
    return;
  }

  // The event loop ran meanwhile: results for a scan that is no longer
  // shown are not written into another one's state.
  const varnel::NdArrayPtr shown =
      w.ui.comboBox_flatten->currentText() != QLatin1String("None") ? w.oct_data_flatten : w.oct_data;
  if (shown != source || !w.held_scan.store.records) {
    _reportRunFailure(QStringLiteral("AI Segmentation discarded"),
                      QStringLiteral("The scan on display changed while the model ran."));
    return;
  }
  // The results go in together, before the ROI boxes move: the redraws
  // those ask for already see the whole new state.
  (*w.held_scan.store.records)[result.key] = result.record;
  w.gCurve_data = result.record;
  w.held_scan.store.edited(result.record);
  all_fluid_data = result.fluid;
  w.gRF_labelVolume = all_fluid_data;
  if (result.autoRoi) {
    w.ui.spinBox_roi_top->setValue(result.autoRoi->first);
    w.ui.spinBox_roi_bot->setValue(result.autoRoi->second);
  }
  _update_progress_dialog(progress, 100, kRunningText);
  status->showMessage(QStringLiteral("Segmentation Done"), 5000);
  _refreshGUI(UpdateUIItems::all());
}

QProgressDialog* StrataEditor::_create_progress_dialog(const QString& title, const QString& text, bool,
                                                       std::function<void()> cancle_callback) {
  auto* dialog = new QProgressDialog(text, QString(), 0, 100, this);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowTitle(title);
  dialog->setWindowModality(Qt::WindowModal);
  dialog->setMinimumDuration(0);
  if (cancle_callback)
    connect(dialog, &QProgressDialog::canceled, this,
            [this, cb = std::move(cancle_callback)] { guarded("cancle_callback", cb); });
  dialog->show();
  QPointer<QProgressDialog> guard(dialog);
  QCoreApplication::processEvents();
  if (guard) guard->setValue(0);
  return guard;
}

void StrataEditor::_update_progress_dialog(QProgressDialog* msg, int value, const std::optional<QString>& text) {
  parentWindow->_update_progress_dialog(msg, value, text);
}

}  // namespace scan_studio
