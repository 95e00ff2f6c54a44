// The AI segmentation run with its execution device and cached session.
#include <QApplication>
#include <QMessageBox>
#include <QStatusBar>

#include <cmath>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "host/core/ReadStop.h"

#include "varnel_ext_scan_studio/DataIntake.h"
#include "varnel_ext_scan_studio/ScanStudio.h"
#include "varnel_ext_scan_studio/StepBox.h"
#include "varnel_ext_scan_studio/StepHold.h"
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
  if (w.refusedWhileBusy()) return;
  if (!w.oct_data) {
    status->showMessage(QStringLiteral("No OCT data to segment"), 5000);
    return;
  }
  const QString cover = QStringLiteral("Do you want to cover the current curve data?");
  if (holdsBoundaries(w.gCurve_data) &&
      !(ask_question ? ask_question(this, kRunTitle, cover) : w.dialogs.confirm(this, kRunTitle, cover)))
    return;
  const bool sparse = controlPanel.checkBox_sparse->isChecked();
  const bool flattened = w.ui.comboBox_flatten->currentText() != QLatin1String("None");

  // Everything the run needs is checked before the model is loaded or run,
  // and taken as its own: the window may drop or replace its state meanwhile.
  const varnel::NdArrayPtr source = flattened ? w.oct_data_flatten : w.oct_data;
  const varnel::ReadStop stop;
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
                                     .curve_data_dict = w.held_scan.store.records.value_or(varnel::CurveDict{}),
                                     .stop = stop});
  } catch (const std::exception& e) {
    _reportRunFailure(QStringLiteral("Cannot run AI Segmentation"), intake::errorText(e));
    return;
  }

  std::optional<SegmentationRunResult> result;
  std::optional<std::pair<QString, QString>> failure;  // the status and its cause, said once the box has gone
  bool stopped = false;
  {
    // Input is held back until the run has ended; its box's Cancel (or a close of the window) stops it.
    StepHold hold(w, QStringLiteral("AI Layer Segmentation"), [stop] { stop.request(); });
    // Run to its end, it replaces the boundaries shown, as the user agreed above.
    hold.willReplaceBoundaries();
    StepBox box(hold, QStringLiteral("AI Layer Segmentation"), QStringLiteral("Loading AI model..."));
    // No phase reports how far it has come: a busy bar keeps moving while each runs.
    box.showBusy();
    const InferenceBackend backend = _inferenceBackend();
    std::shared_ptr<Ort::Session> session;
    try {
      const DeviceChoice device = resolveDevice(controlPanel.comboBox_gpu->currentIndex(), available_devices);
      session = ort_session.find(device, sparse);
      if (!session) {
        // The session of another device or variant goes before the new one loads.
        ort_session.drop();
        status->showMessage(QStringLiteral("Loading AI model..."), 5000);
        box.setLabel(QStringLiteral("Loading AI model..."));
        qCInfo(lcStrataEditor, "%s", qUtf8Printable(device.logLine));
        session = WorkerStep::run<std::shared_ptr<Ort::Session>>(
            [backend, device, sparse](const WorkerStep::Report&) {
              return InferenceSessionCache::load(backend, device, sparse);
            });
        ort_session.keep(session, device, sparse);
        status->showMessage(QStringLiteral("AI model Loaded"), 5000);
      }
    } catch (const std::exception& e) {
      failure.emplace(QStringLiteral("Failed to load AI Model"), intake::errorText(e));
    }

    if (!failure) {
      try {
        box.setLabel(QStringLiteral("Preparing data..."));
        status->showMessage(QStringLiteral("Runing..."));
        // The run's data steps go on a worker that holds the session, the run and the model runner;
        // each looks at the stop between its pieces.
        result = WorkerStep::run<SegmentationRunResult>(
            [run = std::move(*run), utils = backend.utils, session](const WorkerStep::Report& report) mutable {
              run.prepare();
              report(40);
              run.segment(*utils, *session);
              report(90);
              return run.finish(*utils);
            },
            [&](int value) { box.setLabel(value == 40 ? kRunningText : QStringLiteral(" Generating layer boundaries...")); });
      } catch (const varnel::ReadCancelled&) {
        stopped = true;
      } catch (const std::exception& e) {
        failure.emplace(QStringLiteral("AI Segmentation failed"), intake::errorText(e));
      }
    }
    if (result && !stopped) box.finish();
    // The decision to commit, taken once a Cancel or a close given as the run ended has been handled.
    stopped = hold.stopAskedAfterPendingInput() || stopped;
  }
  if (stopped) {
    status->showMessage(QStringLiteral("AI Segmentation stopped: the boundaries are as they were"), 5000);
    return;
  }
  if (failure) {
    _reportRunFailure(failure->first, failure->second);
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
  (*w.held_scan.store.records)[result->key] = result->record;
  w.gCurve_data = result->record;
  w.held_scan.store.edited(result->record);
  all_fluid_data = result->fluid;
  w.gRF_labelVolume = all_fluid_data;
  if (result->autoRoi) {
    w.ui.spinBox_roi_top->setValue(result->autoRoi->first);
    w.ui.spinBox_roi_bot->setValue(result->autoRoi->second);
  }
  status->showMessage(QStringLiteral("Segmentation Done"), 5000);
  _refreshGUI(UpdateUIItems::all());
}

}  // namespace scan_studio
