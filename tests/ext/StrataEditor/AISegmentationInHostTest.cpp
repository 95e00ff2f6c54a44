// The AI run as users meet it: the host application loads the extension, the
// demo phantom is loaded through Load Data with its boundary file, and Run AI
// Segmentation uses the extension's own inference services and model store.
// With SCANSTUDIO_AI_SCREENSHOT set, a screenshot of the host after the run is saved there.
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include "host/app/Screenshot.h"
#include "host/core/CurveRecord.h"
#include "host/gui/CurveEditorPlot.h"
#include "host/utils/FileIO.h"
#include "tests/ext/HeldStep.h"
#include "tests/ext/SegmentationAccuracy.h"
#include "tests/ext/StrataEditor/HostFixture.h"

namespace scan_studio::testing {
namespace {

TEST(AISegmentationInHost, ThePhantomIsSegmentedWithTheShippedModel) {
  QTemporaryDir cache;
  // The model store reassembles the 3-channel model from the package's chunks here.
  qputenv("VARNEL_EXT_MODEL_CACHE_DIR", cache.path().toLocal8Bit());
  HostFixture f;
  ASSERT_TRUE(f.start({"--shape", "32,496,128"}));
  ScanStudio* window = f.window;
  StrataEditor& ws = f.ws();
  QStringList shown;
  window->dialogs.message = [&](QWidget*, QMessageBox::Icon, const QString& title, const QString& text) {
    shown << title + ": " + text;
  };
  int asked = 0;
  ws.ask_question = [&](QWidget*, const QString& title, const QString& text) {
    ++asked;
    EXPECT_EQ(title, "AI Segmentation");
    EXPECT_EQ(text, "Do you want to cover the current curve data?");
    return true;
  };

  f.loadPhantom(500);
  ASSERT_TRUE(window->gCurve_data) << "the boundary file beside the scan is loaded";
  const varnel::CurveRecord truth = *varnel::FileIO::read_curve_vrn_file(f.demo.filePath("phantom.vrn").toStdString());
  window->ui.spinBox_roi_bot->setValue(0);

  QTest::mouseClick(ws.controlPanel.pushButton_ai_seg, Qt::LeftButton);
  pumpFor(200);
  EXPECT_TRUE(shown.isEmpty()) << shown.join('\n').toStdString();
  EXPECT_EQ(asked, 1) << "the loaded boundaries are only covered after asking";
  EXPECT_EQ(window->ui.statusbar->currentMessage(), "Segmentation Done");
  ASSERT_TRUE(window->gCurve_data);
  expectBoundariesMatch(*window->gCurve_data, truth);
  EXPECT_EQ(ws.bframe_plot_b->curveCount(), 14);
  ASSERT_TRUE(window->gRF_labelVolume);
  EXPECT_EQ(window->gRF_labelVolume->shape(), window->oct_data->shape());

  const QByteArray shotPath = qgetenv("SCANSTUDIO_AI_SCREENSHOT");
  if (!shotPath.isEmpty()) {
    EXPECT_TRUE(varnel::saveScreenshot(QString::fromLocal8Bit(shotPath)));
  }
  // The traced boundaries are not saved: closing the host asks first, and No keeps it open.
  QStringList discards;
  bool discard = false;
  window->dialogs.confirm = [&](QWidget*, const QString&, const QString& text) {
    discards << text;
    return discard;
  };
  EXPECT_FALSE(f.host.close());
  EXPECT_TRUE(f.host.isVisible());
  EXPECT_EQ(discards, QStringList{"Discard unsaved boundary changes?"});
  discard = true;
  EXPECT_TRUE(f.host.close());
  EXPECT_FALSE(f.host.isVisible());
}

// Closing the host while the run's model loads stops the run, and the host
// closes as soon as the run has ended: the close is neither lost nor made to
// wait for the model.
TEST(AISegmentationInHost, ClosingTheHostDuringARunStopsItAndCloses) {
  QTemporaryDir cache;
  qputenv("VARNEL_EXT_MODEL_CACHE_DIR", cache.path().toLocal8Bit());
  HostFixture f;
  ASSERT_TRUE(f.start({"--shape", "32,496,128"}));
  f.ws().ask_question = [](QWidget*, const QString&, const QString&) { return true; };
  f.loadPhantom(500);
  const varnel::CurveRecordPtr before = f.window->gCurve_data;
  ASSERT_TRUE(before);
  bool closedAtOnce = true;
  {
    testsupport::HeldStep held([&] { closedAtOnce = f.host.close(); });
    QTest::mouseClick(f.ws().controlPanel.pushButton_ai_seg, Qt::LeftButton);
    ASSERT_TRUE(held.looked());
  }
  EXPECT_FALSE(closedAtOnce) << "the host closed under the run";
  EXPECT_EQ(f.window->ui.statusbar->currentMessage(), "AI Segmentation stopped: the boundaries are as they were");
  EXPECT_EQ(f.window->gCurve_data, before);
  QCoreApplication::processEvents();
  EXPECT_FALSE(f.host.isVisible()) << "the close was lost";
}

}  // namespace
}  // namespace scan_studio::testing
