// "Run AI Segmentation" as users press it, with the real model runner and the stand-in models.
#include <QCheckBox>
#include <QCloseEvent>
#include <QFileInfo>
#include <QComboBox>
#include <QPointer>
#include <QProgressBar>
#include <QProgressDialog>
#include <QPushButton>
#include <QStatusBar>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <thread>

#include "host/core/ReadStop.h"
#include "host/gui/CurveEditorPlot.h"
#include "host/utils/FileIO.h"
#include "tests/ext/HeldStep.h"
#include "tests/ext/SegmentationAccuracy.h"
#include "tests/ext/StrataEditor/WorkspaceFixture.h"
#include "tests/support/LogCapture.h"
#include "varnel_ext_scan_studio/WorkerStep.h"

namespace scan_studio::testing {
namespace {

// The entry of the device combo that names the CPU record.
int cpuEntry(const StrataEditor& ws) {
  for (std::size_t i = 0; i < ws.available_devices.size(); ++i)
    if (ws.available_devices[i].provider == std::string(varnel::kCpuProvider)) return static_cast<int>(i) + 1;
  return -1;
}

void pressRun(StrataEditor& ws) {
  QPushButton* run = ws.controlPanel.pushButton_ai_seg;
  ASSERT_TRUE(run->isVisible());
  ASSERT_TRUE(run->isEnabled());
  QTest::mouseClick(run, Qt::LeftButton);
}

struct RunCase {
  const char* name;
  bool sparse;
  bool autoDevice;
};

class AISegmentationRun : public ::testing::TestWithParam<RunCase> {};

TEST_P(AISegmentationRun, StoresCurvesFluidAndCropRowsAndRedraws) {
  const RunCase c = GetParam();
  WorkspaceFixture f;
  const Phantom& p = smallPhantom();
  f.load(p.oct);
  f.w().ui.spinBox_roi_bot->setValue(0);  // crop automatically
  if (c.sparse) f.ws().controlPanel.checkBox_sparse->click();
  const int entry = c.autoDevice ? 0 : cpuEntry(f.ws());
  ASSERT_GE(entry, 0);
  f.ws().controlPanel.comboBox_gpu->setCurrentIndex(entry);
  const varnel::CurveRecordPtr before = f.w().gCurve_data;

  pressRun(f.ws());

  EXPECT_EQ(f.openProgressDialogs(), 0);
  EXPECT_TRUE(f.messages.isEmpty()) << f.messages.join('\n').toStdString();
  EXPECT_EQ(f.questions, 0) << "empty boundaries are overwritten without asking";
  EXPECT_EQ(f.statusText(), "Segmentation Done");
  EXPECT_EQ(f.backend.lastDeviceId, c.autoDevice ? 0 : -1);
  EXPECT_EQ(f.backend.lastPreferGpu, c.autoDevice);

  const varnel::CurveRecordPtr record = f.w().gCurve_data;
  ASSERT_TRUE(record);
  EXPECT_NE(record, before);
  EXPECT_EQ(record, f.w().held_scan.store.records->at("None_012"));
  expectBoundariesMatch(*record, *p.truth);
  EXPECT_EQ(record->volume_size, before->volume_size);

  ASSERT_TRUE(f.w().gRF_labelVolume);
  EXPECT_EQ(f.w().gRF_labelVolume, f.ws().all_fluid_data);
  EXPECT_EQ(f.w().gRF_labelVolume->shape(), p.oct.shape());
  const int top = f.w().ui.spinBox_roi_top->value(), bottom = f.w().ui.spinBox_roi_bot->value();
  EXPECT_GE(bottom - top, 416) << "the automatic crop shows in the ROI boxes";
  // The views were redrawn from the new record: B-frame B's editor holds its curves.
  EXPECT_EQ(f.ws().bframe_plot_b->curveCount(), static_cast<int>(record->curves.size()));

  // The run's boundaries are unsaved: Load Data of another scan asks first, and No keeps them.
  QStringList asked;
  f.w().dialogs.confirm = [&](QWidget*, const QString&, const QString& text) {
    asked << text;
    return false;
  };
  const QString other = f.root.filePath("other.foct");
  varnel::FileIO::write_volume_file(other.toStdString(), varnel::NdArray(varnel::DType::UInt8, {2, 16, 12}));
  f.w().ui.lineEdit_OCTFilename->setText(other);
  f.w().ui.pushButton_loadData->click();
  EXPECT_EQ(asked, QStringList{"Discard unsaved boundary changes?"});
  EXPECT_EQ(f.w().gCurve_data, record);
}

INSTANTIATE_TEST_SUITE_P(Runs, AISegmentationRun,
                         ::testing::Values(RunCase{"ThreeChannelsAuto", false, true},
                                           RunCase{"OneChannelAuto", true, true},
                                           RunCase{"ThreeChannelsCpu", false, false},
                                           RunCase{"OneChannelCpu", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AISegmentation, TheSessionIsReusedUntilTheDeviceOrTheModelVariantChanges) {
  WorkspaceFixture f;
  f.load(smallPhantom().oct);
  testsupport::LogCapture log;
  pressRun(f.ws());
  pressRun(f.ws());
  EXPECT_EQ(f.backend.opened, 1);

  f.ws().controlPanel.comboBox_gpu->setCurrentIndex(cpuEntry(f.ws()));
  EXPECT_TRUE(log.contains(QStringLiteral("Device selection changed to: ") + f.ws().controlPanel.comboBox_gpu->currentText()));
  pressRun(f.ws());
  EXPECT_EQ(f.backend.opened, 2);

  f.ws().controlPanel.checkBox_sparse->click();
  pressRun(f.ws());
  EXPECT_EQ(f.backend.opened, 3);
  EXPECT_EQ(f.statusText(), "Segmentation Done");
}

TEST(AISegmentation, AFailedModelLoadClosesTheDialogShowsTheCauseAndKeepsTheButton) {
  WorkspaceFixture f;
  f.load(smallPhantom().oct);
  const varnel::CurveRecordPtr before = f.w().gCurve_data;
  const auto provide = f.backend.backend.get_model_file_path;
  f.backend.backend.get_model_file_path = [] { return std::optional<std::filesystem::path>(); };
  testsupport::LogCapture log;

  pressRun(f.ws());
  EXPECT_EQ(f.openProgressDialogs(), 0);
  EXPECT_EQ(f.statusText(), "Failed to load AI Model");
  ASSERT_EQ(f.messages.size(), 1);
  EXPECT_TRUE(f.messages[0].contains("model store could not provide")) << f.messages[0].toStdString();
  EXPECT_TRUE(log.contains(QStringLiteral("model store could not provide")));
  EXPECT_TRUE(f.ws().controlPanel.pushButton_ai_seg->isEnabled());
  EXPECT_EQ(f.w().gCurve_data, before);

  // Once the model can be had, the same button runs.
  f.backend.backend.get_model_file_path = provide;
  pressRun(f.ws());
  EXPECT_EQ(f.statusText(), "Segmentation Done");
}

// Fails when the labels are turned into curves: after the model has run.
class FailingCurveRunner : public ModelRunner {
 public:
  explicit FailingCurveRunner(std::shared_ptr<const ModelRunner> inner) : inner_(std::move(inner)) {}
  varnel::ModelBuffer loadDLModel(const std::string& path, const std::string& key) const override {
    return inner_->loadDLModel(path, key);
  }
  varnel::NdArray runModel(Ort::Session* session, const varnel::NdArray& volume, const InputShape& shape) const override {
    return inner_->runModel(session, volume, shape);
  }
  CurveResult generateCurve(const varnel::NdArray&, const std::string&, const std::string&, const varnel::FlattenOffset&,
                            double, bool, std::int64_t) const override {
    throw std::runtime_error("labels out of range");
  }

 private:
  std::shared_ptr<const ModelRunner> inner_;
};

TEST(AISegmentation, AFailureAfterTheModelRanLeavesTheScanAsItWas) {
  WorkspaceFixture f;
  f.load(smallPhantom().oct);
  f.w().ui.spinBox_roi_bot->setValue(0);
  f.backend.backend.utils = std::make_shared<FailingCurveRunner>(f.backend.backend.utils);
  const varnel::CurveRecordPtr before = f.w().gCurve_data;

  pressRun(f.ws());
  EXPECT_EQ(f.openProgressDialogs(), 0);
  EXPECT_EQ(f.statusText(), "AI Segmentation failed");
  ASSERT_EQ(f.messages.size(), 1);
  EXPECT_TRUE(f.messages[0].contains("labels out of range"));
  EXPECT_EQ(f.w().gCurve_data, before);
  EXPECT_EQ(f.w().held_scan.store.records->at("None_012"), before);
  EXPECT_FALSE(f.w().gRF_labelVolume);
  EXPECT_FALSE(f.ws().all_fluid_data);
  EXPECT_EQ(f.w().ui.spinBox_roi_bot->value(), 0) << "the automatic crop is not shown for a failed run";
  EXPECT_TRUE(f.ws().controlPanel.pushButton_ai_seg->isEnabled());
}

// A slow model: before the model runs each time (or before its labels are
// turned into curves, in the curves phase), `during` runs on the GUI thread
// while the run's worker waits, as anything the window does meanwhile would.
class DuringTheModelRunner : public FailingCurveRunner {
 public:
  enum class Phase { Model, Curves, ModelAndCurves };
  DuringTheModelRunner(std::shared_ptr<const ModelRunner> inner, ScanStudio& window, std::function<void()> during,
                       Phase phase = Phase::Model)
      : FailingCurveRunner(inner), inner_(std::move(inner)), window_(window), during_(std::move(during)), phase_(phase) {}
  varnel::NdArray runModel(Ort::Session* session, const varnel::NdArray& volume, const InputShape& shape) const override {
    if (phase_ != Phase::Curves) runDuring();
    return inner_->runModel(session, volume, shape);
  }
  CurveResult generateCurve(const varnel::NdArray& labels, const std::string& permute, const std::string& flip,
                            const varnel::FlattenOffset& offset, double baseline, bool is_flatten,
                            std::int64_t top) const override {
    if (phase_ != Phase::Model) runDuring();
    try {
      return inner_->generateCurve(labels, permute, flip, offset, baseline, is_flatten, top);
    } catch (const varnel::ReadCancelled&) {
      curvesStopped = true;
      throw;
    }
  }
  // The curve generation itself ended at the stop.
  mutable std::atomic<bool> curvesStopped{false};

 private:
  void runDuring() const {
    if (QThread::currentThread() == window_.thread())
      during_();
    else
      QMetaObject::invokeMethod(&window_, during_, Qt::BlockingQueuedConnection);
  }

  std::shared_ptr<const ModelRunner> inner_;
  ScanStudio& window_;
  std::function<void()> during_;
  Phase phase_;
};

TEST(AISegmentation, ResultsForAScanNoLongerShownAreDiscarded) {
  WorkspaceFixture f;
  f.load(smallPhantom().oct);
  // The window's scan replaced while the model runs, as an event handled meanwhile could.
  f.backend.backend.utils = std::make_shared<DuringTheModelRunner>(f.backend.backend.utils, f.w(), [&w = f.w()] {
    w.oct_data = std::make_shared<const varnel::NdArray>(w.oct_data->copy());
  });
  const varnel::CurveRecordPtr before = f.w().gCurve_data;
  pressRun(f.ws());
  EXPECT_EQ(f.statusText(), "AI Segmentation discarded");
  EXPECT_EQ(f.openProgressDialogs(), 0);
  EXPECT_EQ(f.w().gCurve_data, before);
  EXPECT_FALSE(f.w().gRF_labelVolume);
}

// The model's loading and the run's data steps (preparation, model, curves)
// go on a worker: the dialog goes on painting meanwhile, and nothing of the
// scan changes before they are done. The first run holds at the model's
// loading, the second (its session cached) at the preparation.
TEST(AISegmentation, TheDialogStaysAliveWhileTheModelLoadsAndRuns) {
  WorkspaceFixture f;
  f.load(smallPhantom().oct);
  f.answer = true;
  for (const char* held : {"Loading AI model... 0", "Preparing data... 0"}) {
    SCOPED_TRACE(held);
    f.w().ui.spinBox_roi_bot->setValue(0);
    const varnel::CurveRecordPtr before = f.w().gCurve_data;
    QStringList boxes;
    bool unchanged = false;
    {
      testsupport::HeldStep step([&] {
        boxes = testsupport::boxesShown(f.w());
        unchanged = f.w().gCurve_data == before && f.w().ui.spinBox_roi_bot->value() == 0;
      });
      pressRun(f.ws());
      EXPECT_TRUE(step.looked()) << "the window's event loop turned while the step ran";
    }
    EXPECT_EQ(boxes.join(" | ").toStdString(), held);
    EXPECT_TRUE(unchanged) << "the scan changed before the run's work was done";
    EXPECT_EQ(f.statusText(), "Segmentation Done");
    EXPECT_NE(f.w().gCurve_data, before);
    EXPECT_EQ(f.openProgressDialogs(), 0);
  }
  EXPECT_EQ(f.backend.opened, 1);
}

// The workspace with a run done (its session cached) and the next run's model (or curves) slowed by `during`.
std::shared_ptr<DuringTheModelRunner> runOnceThenSlow(
    WorkspaceFixture& f, std::function<void()> during,
    DuringTheModelRunner::Phase phase = DuringTheModelRunner::Phase::Model) {
  f.load(smallPhantom().oct);
  pressRun(f.ws());
  EXPECT_EQ(f.statusText(), "Segmentation Done");
  EXPECT_FALSE(f.ws().ort_session.empty());
  auto runner = std::make_shared<DuringTheModelRunner>(f.backend.backend.utils, f.w(), std::move(during), phase);
  f.backend.backend.utils = runner;
  f.answer = true;
  return runner;
}

// The run holds the session, volume and records it uses: a device or model
// variant change (which drops the cached session) or a reset of the window
// while the model runs frees nothing under it. The run ends as it would
// have: done, or its results discarded for a scan no longer shown.
TEST(AISegmentation, ADeviceChangeOrAResetWhileTheModelRunsLeavesTheRunWhole) {
  struct Case {
    const char* name;
    std::function<void(WorkspaceFixture&)> during;
    const char* status;
    bool drops = true;  // the cached session
  };
  const Case cases[] = {
      {"device change", [](WorkspaceFixture& f) { f.ws().controlPanel.comboBox_gpu->setCurrentIndex(cpuEntry(f.ws())); },
       "Segmentation Done"},
      {"variant change", [](WorkspaceFixture& f) { f.ws().controlPanel.checkBox_sparse->click(); }, "Segmentation Done"},
      {"reset", [](WorkspaceFixture& f) { f.w()._reset_for_new_data(true); }, "AI Segmentation discarded", false},
      {"device change and reset",
       [](WorkspaceFixture& f) {
         f.ws().controlPanel.comboBox_gpu->setCurrentIndex(cpuEntry(f.ws()));
         f.w()._reset_for_new_data(true);
       },
       "AI Segmentation discarded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkspaceFixture f;
    bool dropped = false;
    runOnceThenSlow(f, [&] {
      c.during(f);
      dropped = f.ws().ort_session.empty();
    });
    f.messages.clear();
    pressRun(f.ws());
    EXPECT_EQ(dropped, c.drops) << "the cached session was dropped while the model ran";
    EXPECT_EQ(f.statusText(), c.status);
    EXPECT_EQ(f.openProgressDialogs(), 0);
    EXPECT_FALSE(f.w().busy());
  }
}

// Closing the run's box is a Cancel: the run stops before the model's next
// batch, the box stays until it has, and the boundaries are as they were.
TEST(AISegmentation, ClosingTheBoxStopsTheRunAndKeepsTheBoundaries) {
  const std::pair<const char*, std::function<void(QProgressDialog&)>> closings[] = {
      {"close button", [](QProgressDialog& box) { box.close(); }},
      {"Escape", [](QProgressDialog& box) { QTest::keyClick(&box, Qt::Key_Escape); }},
      {"Cancel", [](QProgressDialog& box) { testsupport::clickThroughWindow(box.findChild<QPushButton*>()); }},
  };
  for (const auto& [name, close] : closings) {
    SCOPED_TRACE(name);
    WorkspaceFixture f;
    bool stayed = false;
    runOnceThenSlow(f, [&] {
      QProgressDialog* box = f.w().findChild<QProgressDialog*>();
      ASSERT_TRUE(box);
      close(*box);
      QCoreApplication::processEvents();
      stayed = box->isVisible();
    });
    const varnel::CurveRecordPtr before = f.w().gCurve_data;
    const varnel::NdArrayPtr fluid = f.w().gRF_labelVolume;
    pressRun(f.ws());
    EXPECT_TRUE(stayed) << "the box went while its run went on";
    EXPECT_EQ(f.statusText(), "AI Segmentation stopped: the boundaries are as they were");
    EXPECT_TRUE(f.messages.isEmpty()) << f.messages.join('\n').toStdString();
    EXPECT_EQ(f.w().gCurve_data, before);
    EXPECT_EQ(f.w().held_scan.store.records->at("None_012"), before);
    EXPECT_EQ(f.w().gRF_labelVolume, fluid);
    EXPECT_EQ(f.openProgressDialogs(), 0);
  }
}

// The ways a user stops a run: its box's Cancel, a close of the window.
const std::pair<const char*, std::function<void(WorkspaceFixture&)>> kRunStops[] = {
    {"Cancel", [](WorkspaceFixture& f) {
       QProgressDialog* box = f.w().findChild<QProgressDialog*>();
       ASSERT_TRUE(box);
       testsupport::clickThroughWindow(box->findChild<QPushButton*>());
     }},
    {"close of the window", [](WorkspaceFixture& f) { f.w().close(); }},
};

// A stop given while the labels are turned into curves, the run's last
// phase, is honoured there: the curve generation ends at it, nothing of the
// run goes in, and the status says the boundaries are as they were. A close
// of the window (agreed) stops the run the same way and closes it after.
TEST(AISegmentation, AStopInTheCurvesPhaseEndsTheRunThereAndKeepsTheBoundaries) {
  for (const auto& [name, stop] : kRunStops) {
    SCOPED_TRACE(name);
    WorkspaceFixture f;
    int asked = 0;
    const auto runner = runOnceThenSlow(f, [&] { stop(f); }, DuringTheModelRunner::Phase::Curves);
    f.w().dialogs.confirm = [&](QWidget*, const QString&, const QString&) {
      ++asked;
      return true;
    };
    const varnel::CurveRecordPtr before = f.w().gCurve_data;
    const varnel::NdArrayPtr fluid = f.w().gRF_labelVolume;
    pressRun(f.ws());
    EXPECT_TRUE(runner->curvesStopped) << "the curve generation went on after the stop";
    EXPECT_EQ(f.statusText(), "AI Segmentation stopped: the boundaries are as they were");
    EXPECT_EQ(f.w().gCurve_data, before);
    EXPECT_EQ(f.w().held_scan.store.records->at("None_012"), before);
    EXPECT_EQ(f.w().gRF_labelVolume, fluid);
    EXPECT_EQ(f.openProgressDialogs(), 0);
    QCoreApplication::processEvents();
    EXPECT_EQ(f.w().isVisible(), std::string(name) == "Cancel");
    EXPECT_EQ(asked, std::string(name) == "Cancel" ? 0 : 1) << "the first run's boundaries are unsaved: asked once";
  }
}

// A Cancel, or a close of the window (agreed), queued as the run's work ends,
// after its last look at the stop, is honoured all the same: nothing of the
// run goes in, and the status says the boundaries are as they were.
TEST(AISegmentation, AStopQueuedAfterTheRunsLastLookIsHonoured) {
  for (const auto& [name, stop] : kRunStops) {
    SCOPED_TRACE(name);
    WorkspaceFixture f;
    runOnceThenSlow(f, [] {});  // the session cached: the run's one step is its data work
    f.w().dialogs.confirm = [](QWidget*, const QString&, const QString&) { return true; };
    int queued = 0;
    WorkerStep::setAfterStep([&f, &queued, stop = stop] {
      ++queued;
      QMetaObject::invokeMethod(&f.w(), [&f, stop] { stop(f); }, Qt::QueuedConnection);
    });
    const varnel::CurveRecordPtr before = f.w().gCurve_data;
    const varnel::NdArrayPtr fluid = f.w().gRF_labelVolume;
    pressRun(f.ws());
    WorkerStep::setAfterStep({});
    EXPECT_EQ(queued, 1);
    EXPECT_EQ(f.statusText(), "AI Segmentation stopped: the boundaries are as they were");
    EXPECT_EQ(f.w().gCurve_data, before);
    EXPECT_EQ(f.w().held_scan.store.records->at("None_012"), before);
    EXPECT_EQ(f.w().gRF_labelVolume, fluid);
    EXPECT_EQ(f.openProgressDialogs(), 0);
    EXPECT_EQ(f.w().isVisible(), std::string(name) == "Cancel");
  }
}

// A Cancel given while the scan is prepared for the model ("Preparing
// data...": its grey band, frame by frame) ends the preparation at its next
// frame: the model never runs and nothing goes in. The Cancel is given from
// the preparation's first look at the run's stop.
TEST(AISegmentation, ACancelWhileTheDataIsPreparedEndsThePreparationThere) {
  WorkspaceFixture f;
  int modelRuns = 0;
  runOnceThenSlow(f, [&] { ++modelRuns; });
  QString cancelledAt;
  std::atomic<bool> looked{false};
  varnel::ReadStop::onBind([&](const varnel::ReadStop& bound) {
    bound.onLook([&] {
      if (looked.exchange(true)) return;
      QMetaObject::invokeMethod(
          &f.w(),
          [&] {
            QProgressDialog* box = f.w().findChild<QProgressDialog*>();
            if (!box) return;
            cancelledAt = box->labelText();
            testsupport::clickThroughWindow(box->findChild<QPushButton*>());
          },
          Qt::BlockingQueuedConnection);
    });
  });
  const varnel::CurveRecordPtr before = f.w().gCurve_data;
  pressRun(f.ws());
  varnel::ReadStop::onBind({});
  EXPECT_EQ(cancelledAt, "Preparing data...");
  EXPECT_EQ(modelRuns, 0) << "the run went on to the model after the Cancel";
  EXPECT_EQ(f.statusText(), "AI Segmentation stopped: the boundaries are as they were");
  EXPECT_EQ(f.w().gCurve_data, before);
  EXPECT_EQ(f.openProgressDialogs(), 0);
}

// While the model runs, which says nothing of how far it has come, the run's
// box keeps moving: its bar is painted again and again. The model is held
// until the bar was painted three times (at most 20 s).
TEST(AISegmentation, TheBoxKeepsMovingWhileTheModelRuns) {
  WorkspaceFixture f;
  f.load(smallPhantom().oct);
  std::atomic<int> paints{0};
  std::atomic<bool> modelRuns{false};
  // Counts the paints of the box's bar while the model runs.
  struct PaintCount : QObject {
    std::atomic<int>* paints;
    std::atomic<bool>* modelRuns;
    bool eventFilter(QObject*, QEvent* event) override {
      if (event->type() == QEvent::Paint && *modelRuns) ++*paints;
      return false;
    }
  } count;
  count.paints = &paints;
  count.modelRuns = &modelRuns;
  QTimer watch;
  QPointer<QProgressBar> watched;
  QObject::connect(&watch, &QTimer::timeout, [&] {
    QProgressDialog* box = f.w().findChild<QProgressDialog*>();
    QProgressBar* bar = box ? box->findChild<QProgressBar*>() : nullptr;
    if (bar && bar != watched) {
      watched = bar;
      bar->installEventFilter(&count);
    }
  });
  watch.start(1);
  // The model waits on the worker, the GUI thread free, until the bar was painted three times.
  class HeldModel : public FailingCurveRunner {
   public:
    HeldModel(std::shared_ptr<const ModelRunner> inner, std::atomic<int>& paints, std::atomic<bool>& runs)
        : FailingCurveRunner(inner), inner_(std::move(inner)), paints_(paints), runs_(runs) {}
    varnel::NdArray runModel(Ort::Session* session, const varnel::NdArray& volume, const InputShape& shape) const override {
      runs_ = true;
      for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
           paints_ < 3 && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      runs_ = false;
      return inner_->runModel(session, volume, shape);
    }
    CurveResult generateCurve(const varnel::NdArray& labels, const std::string& permute, const std::string& flip,
                              const varnel::FlattenOffset& offset, double baseline, bool is_flatten,
                              std::int64_t top) const override {
      return inner_->generateCurve(labels, permute, flip, offset, baseline, is_flatten, top);
    }

   private:
    std::shared_ptr<const ModelRunner> inner_;
    std::atomic<int>& paints_;
    std::atomic<bool>& runs_;
  };
  f.backend.backend.utils = std::make_shared<HeldModel>(f.backend.backend.utils, paints, modelRuns);
  pressRun(f.ws());
  EXPECT_GE(paints, 3) << "the box did not move while the model ran";
  EXPECT_EQ(f.statusText(), "Segmentation Done");
}

// While the model runs the window takes no other work: a click on Load Data
// that the window system hands over does not reach the button (the scan stays
// the one segmented, its results go in), and the roads refuse.
TEST(AISegmentation, InputWhileTheModelRunsDoesNotAct) {
  WorkspaceFixture f;
  const QString other = f.root.filePath("other.foct");
  varnel::FileIO::write_volume_file(other.toStdString(), varnel::NdArray(varnel::DType::UInt8, {2, 16, 12}));
  int clicks = 0;
  QObject::connect(f.w().ui.pushButton_loadData, &QPushButton::clicked, [&] { ++clicks; });
  QStringList refused;
  runOnceThenSlow(f, [&] {
    f.w().ui.lineEdit_OCTFilename->setText(other);
    testsupport::clickThroughWindow(f.w().ui.pushButton_loadData);
    f.w().loadData();
    refused << f.statusText();
    f.ws().on_AISeg();
    refused << f.statusText();
  });
  const varnel::NdArrayPtr scan = f.w().oct_data;
  pressRun(f.ws());
  EXPECT_EQ(clicks, 0) << "the click reached Load Data while the model ran";
  EXPECT_EQ(refused, QStringList(2, "Not started: AI Layer Segmentation is running"));
  EXPECT_EQ(f.w().oct_data, scan);
  EXPECT_EQ(f.statusText(), "Segmentation Done");
}

// Closing the window while the model runs asks about unsaved boundaries as
// always; agreed, the run stops and the window closes once it has, asking
// nothing again. Declined, the run goes on, the window stays and the status
// says the run will still replace the boundaries, as the user agreed.
TEST(AISegmentation, ClosingTheWindowWhileTheModelRunsStopsTheRunThenCloses) {
  for (const bool agree : {true, false}) {
    SCOPED_TRACE(agree);
    WorkspaceFixture f;
    QStringList asked;
    bool closedAtOnce = true;
    QString said;
    runOnceThenSlow(f, [&] {
      closedAtOnce = f.w().close();
      said = f.statusText();
    });
    f.w().dialogs.confirm = [&](QWidget*, const QString&, const QString& text) {
      asked << text;
      return agree;
    };
    pressRun(f.ws());
    EXPECT_FALSE(closedAtOnce) << "the window closed under its run";
    EXPECT_EQ(asked, QStringList{"Discard unsaved boundary changes?"}) << "the first run's boundaries are unsaved";
    EXPECT_EQ(said.toStdString(), agree ? "Closing once AI Layer Segmentation has ended..."
                                        : "Not closed: AI Layer Segmentation goes on and will replace the boundaries");
    EXPECT_EQ(f.statusText(), agree ? "AI Segmentation stopped: the boundaries are as they were" : "Segmentation Done");
    QCoreApplication::processEvents();
    EXPECT_EQ(f.w().isVisible(), !agree);
    EXPECT_EQ(asked.size(), 1) << "asked once";
  }
}

TEST(AISegmentation, AnRoiBandOutsideTheRowsIsRefusedBeforeTheModelLoads) {
  WorkspaceFixture f;
  f.load(smallPhantom().oct);
  f.w().ui.spinBox_roi_top->setValue(300);
  f.w().ui.spinBox_roi_bot->setValue(200);
  pressRun(f.ws());
  EXPECT_EQ(f.backend.opened, 0);
  EXPECT_EQ(f.openProgressDialogs(), 0);
  ASSERT_EQ(f.messages.size(), 1);
  EXPECT_TRUE(f.messages[0].contains("ROI rows [300, 200)")) << f.messages[0].toStdString();
}

TEST(AISegmentation, ExistingBoundariesAreOverwrittenOnlyWhenTheUserSaysYes) {
  for (const char* key : {"ILM", "RPEBM"}) {
    WorkspaceFixture f;
    f.load(smallPhantom().oct);
    const varnel::CurveRecordPtr before = f.w().gCurve_data;
    before->curve(key)->set(5, std::numeric_limits<double>::quiet_NaN());  // NaN counts as a boundary
    f.answer = false;
    pressRun(f.ws());
    EXPECT_EQ(f.questions, 1) << key;
    EXPECT_EQ(f.backend.opened, 0);
    EXPECT_EQ(f.openProgressDialogs(), 0);
    EXPECT_EQ(f.w().gCurve_data, before);

    f.answer = true;
    pressRun(f.ws());
    EXPECT_EQ(f.questions, 2);
    EXPECT_NE(f.w().gCurve_data, before);
  }
}

// The run's boundaries are those of the orientation shown: a Save of another orientation leaves them unsaved.
TEST(AISegmentation, ARunStaysUnsavedWhenAnotherOrientationIsSaved) {
  WorkspaceFixture f;
  f.load(smallPhantom().oct);
  f.w().ui.comboBox_flip->setCurrentText("Left-Right");
  pressRun(f.ws());
  ASSERT_EQ(f.statusText(), "Segmentation Done");
  ASSERT_EQ(f.w().gCurve_data, f.w().held_scan.store.records->at("Left-Right_012"));
  f.w().ui.comboBox_flip->setCurrentText("None");
  const QString saved = f.root.filePath("identity.vrn");
  f.w().dialogs.saveFile = [&](QWidget*, const QString&, const QString&, const QString&, const QString&) {
    return SaveFileChoice{saved, QStringLiteral("VRN Files (*.vrn)")};
  };
  f.w().on_saveData();
  ASSERT_TRUE(QFileInfo::exists(saved));
  QStringList asked;
  f.w().dialogs.confirm = [&](QWidget*, const QString&, const QString& text) {
    asked << text;
    return false;
  };
  QCloseEvent close;
  QCoreApplication::sendEvent(&f.w(), &close);
  EXPECT_EQ(asked, QStringList{"Discard unsaved boundary changes?"}) << "the run's boundaries are in no file";
}

TEST(AISegmentation, AFlattenedScanIsSegmentedInStoredRowsAndItsFluidUnflattened) {
  WorkspaceFixture f;
  const Phantom& p = smallPhantom();
  f.load(p.oct, ownCopy(*p.truth));
  f.w().ui.comboBox_flatten->setCurrentText(QStringLiteral("RPE-BM"));
  ASSERT_TRUE(f.w().oct_data_flatten);
  ASSERT_TRUE(std::holds_alternative<varnel::NdArray>(f.w().flatten_offset));
  f.w().ui.spinBox_roi_bot->setValue(0);

  pressRun(f.ws());
  ASSERT_EQ(f.statusText(), "Segmentation Done") << f.messages.join('\n').toStdString();
  expectBoundariesMatch(*f.w().gCurve_data, *p.truth);
  const auto& kept = std::get<varnel::NdArray>(f.w().gCurve_data->flatten_offset);
  EXPECT_TRUE(kept.sharesBufferWith(std::get<varnel::NdArray>(f.w().flatten_offset)));

  // The fluid lies where the phantom's dark pocket is in the unflattened scan.
  const varnel::NdArray& fluid = *f.w().gRF_labelVolume;
  ASSERT_EQ(fluid.shape(), p.oct.shape());
  std::int64_t marked = 0, dark = 0;
  for (std::int64_t i = 0; i < fluid.size(); ++i)
    if (fluid.get(i) != 0) {
      ++marked;
      dark += std::abs(p.oct.get(i) - kPhantomFluidLevel) <= 12;
    }
  EXPECT_GT(marked, 0);
  EXPECT_GE(dark, marked * 9 / 10);
}

// What the user sees of a run: the status bar's messages, and the progress
// dialog's steps, each read while the run's worker waits for the GUI thread
// (however fast the run goes): as each of the run's steps starts (the
// model's loading, the data work), and before the model runs and before its
// labels are turned into curves, each step reported by then shown.
struct RunWatch {
  explicit RunWatch(WorkspaceFixture& f) : fixture(f), inner(f.backend.backend.utils) {
    QObject::connect(f.w().ui.statusbar, &QStatusBar::messageChanged, &context, [this](const QString& text) {
      if (!text.isEmpty()) statuses << text;
    });
    WorkerStep::setBeforeStep(
        [this] { QMetaObject::invokeMethod(&context, [this] { look(); }, Qt::BlockingQueuedConnection); });
    f.backend.backend.utils = std::make_shared<DuringTheModelRunner>(inner, f.w(), [this] { look(); },
                                                                     DuringTheModelRunner::Phase::ModelAndCurves);
  }
  ~RunWatch() {
    WorkerStep::setBeforeStep({});
    fixture.backend.backend.utils = inner;
  }
  // One step per text the dialog shows while its bar is busy (it cannot say
  // how far the run has come); the run done, it shows 100 before it closes.
  void look() {
    for (QProgressDialog* d : fixture.w().findChildren<QProgressDialog*>()) {
      if (!d->isVisible()) continue;
      if (QProgressBar* bar = d->findChild<QProgressBar*>(); bar && bar != watchedBar) {
        watchedBar = bar;
        QObject::connect(bar, &QProgressBar::valueChanged, &context, [this](int value) { finished = finished || value == 100; });
      }
      busy = busy && d->maximum() == 0;
      if (steps.isEmpty() || steps.last() != d->labelText()) steps << d->labelText();
    }
  }
  WorkspaceFixture& fixture;
  std::shared_ptr<const ModelRunner> inner;
  QObject context;
  QPointer<QProgressBar> watchedBar;
  QStringList statuses;
  QStringList steps;
  bool busy = true;
  bool finished = false;
};

TEST(AISegmentation, TheStatusBarAndTheProgressDialogFollowTheRun) {
  WorkspaceFixture f;
  {
    RunWatch watch(f);
    pressRun(f.ws());
    EXPECT_EQ(watch.statuses.join(" | ").toStdString(), "No OCT data to segment");
    EXPECT_TRUE(watch.steps.isEmpty());
    EXPECT_EQ(f.openProgressDialogs(), 0);
  }
  f.load(smallPhantom().oct);
  {
    RunWatch watch(f);
    pressRun(f.ws());
    EXPECT_EQ(watch.statuses.join(" | ").toStdString(),
              "Loading AI model... | AI model Loaded | Runing... | Segmentation Done");
    EXPECT_EQ(watch.steps.join(" | ").toStdString(),
              "Loading AI model... | Preparing data... |  Runing segmentation... |  Generating layer boundaries...");
    EXPECT_TRUE(watch.busy);
    EXPECT_TRUE(watch.finished);
    EXPECT_EQ(f.openProgressDialogs(), 0);
  }
  // The session is cached: no loading this time.
  f.answer = true;
  RunWatch watch(f);
  pressRun(f.ws());
  EXPECT_EQ(watch.statuses.join(" | ").toStdString(), "Runing... | Segmentation Done");
  EXPECT_EQ(watch.steps.join(" | ").toStdString(),
            "Preparing data... |  Runing segmentation... |  Generating layer boundaries...");
  EXPECT_TRUE(watch.busy);
  EXPECT_TRUE(watch.finished);
}

// The window keeps the offset map of its last flattening after Flatten goes back
// to "None"; a run on the plain scan in another axis order does not use it.
TEST(AISegmentation, AnUnflattenedScanRunsAfterAnEarlierFlatteningInAnyAxisOrder) {
  for (const char* permute : {"2,1,0", "0,2,1"}) {
    WorkspaceFixture f;
    const Phantom& p = smallPhantom();
    f.load(p.oct, ownCopy(*p.truth));
    f.w().ui.comboBox_flatten->setCurrentText(QStringLiteral("RPE-BM"));
    ASSERT_TRUE(std::holds_alternative<varnel::NdArray>(f.w().flatten_offset));
    f.w().ui.comboBox_flatten->setCurrentText(QStringLiteral("None"));
    f.w().ui.comboBox_permute->setCurrentText(QString::fromLatin1(permute));
    ASSERT_EQ(f.w().oct_data->shape(), (varnel::Shape{p.oct.dim(permute[0] - '0'), p.oct.dim(permute[2] - '0'),
                                                      p.oct.dim(permute[4] - '0')}));
    f.answer = true;

    pressRun(f.ws());
    EXPECT_TRUE(f.messages.isEmpty()) << permute << ": " << f.messages.join('\n').toStdString();
    EXPECT_EQ(f.statusText(), "Segmentation Done") << permute;
    ASSERT_TRUE(f.w().gRF_labelVolume) << permute;
    EXPECT_EQ(f.w().gRF_labelVolume->shape(), f.w().oct_data->shape()) << permute;
  }
}

}  // namespace
}  // namespace scan_studio::testing
