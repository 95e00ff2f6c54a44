// Boundaries in another axis order or flip show the scan in their
// orientation: on every road that brings them, the volumes are made so on the
// load's worker, and the commit takes them as made.
#include <functional>

#include <gtest/gtest.h>

#include "tests/ext/ScanStudio/DropTestSupport.h"

namespace scan_studio::testing {
namespace {

class LoadOrientation : public ::testing::Test, public HostedWindow {
 public:
  // A new scan as read, OCT and OCTA 2 x 16 x 12, through Load Data: nothing of the one held stays.
  void loadAsRead() {
    const QString stem = QStringLiteral("eye%1").arg(++scans_);
    w().ui.lineEdit_OCTFilename->setText(files.volume(stem + ".foct", phantomVolume(2, 16, 12)));
    w().ui.lineEdit_OCTAFilename->setText(files.volume(stem + ".ssada", phantomVolume(2, 16, 12, 5)));
    w().ui.lineEdit_SegFilename->clear();
    w().loadData();
    ASSERT_EQ(w().oct_data, w().oct_data_raw);
    ASSERT_EQ(w().ui.comboBox_permute->currentText(), "0,1,2");
  }
  QString rotatedFile() const { return files.bytes("rotated.json", recordJson(phantomRecord(2, 16, 12, "2,1,0", "Up-Down"))); }
  void expectShownRotated() {
    EXPECT_EQ(w().ui.comboBox_permute->currentText(), "2,1,0");
    EXPECT_EQ(w().ui.comboBox_flip->currentText(), "Up-Down");
    for (const auto& [shown, raw] : {std::pair{w().oct_data, w().oct_data_raw}, std::pair{w().octa_data, w().octa_data_raw}}) {
      ASSERT_TRUE(shown && raw);
      ASSERT_EQ(shown->shape(), (varnel::Shape{12, 16, 2}));
      // Shown (i, j, k) is read (k, rows - 1 - j, i).
      for (const auto& [i, j, k] : {std::array<std::int64_t, 3>{0, 0, 0}, {3, 5, 1}, {11, 15, 1}})
        EXPECT_EQ(shown->at(i, j, k), raw->at(k, 15 - j, i));
    }
  }

 private:
  int scans_ = 0;
};

// Each road that brings boundaries of another orientation to a scan shown as
// read (its volumes held, so nothing but the orientation is new): both
// volumes are made on the worker, none on the GUI thread.
TEST_F(LoadOrientation, BoundariesOfAnotherOrientationAreShownWithVolumesMadeOnTheWorker) {
  const std::pair<const char*, std::function<void(LoadOrientation&)>> roads[] = {
      {"Load Data", [](LoadOrientation& t) {
         t.w().ui.lineEdit_SegFilename->setText(t.rotatedFile());
         t.w().loadData();
       }},
      {"a drop on the window",
       [](LoadOrientation& t) { dragAndDrop(t.w().ui.centralwidget, *urlPayload({t.rotatedFile()})); }},
      {"a workspace pick", [](LoadOrientation& t) {
         t.setVariable("rotated", phantomRecord(2, 16, 12, "2,1,0", "Up-Down").toValue());
         t.w().ui.pushButton_refreshDatalist->click();
         t.w().ui.comboBox_Seg->setCurrentText("rotated");
       }},
      {"a workspace variable dropped", [](LoadOrientation& t) {
         t.setVariable("rotated", phantomRecord(2, 16, 12, "2,1,0", "Up-Down").toValue());
         dragAndDrop(t.w().ui.centralwidget, *textPayload("ws.rotated"));
       }},
  };
  for (const auto& [name, road] : roads) {
    SCOPED_TRACE(name);
    loadAsRead();
    const auto oct = w().oct_data_raw;
    OrientCount count;
    road(*this);
    EXPECT_EQ(count.gui, 0) << "volumes oriented on the GUI thread";
    EXPECT_EQ(count.worker, 2);
    EXPECT_EQ(w().held_scan.role(ScanRole::Seg).record->permute, "2,1,0") << qPrintable(status());
    expectShownRotated();
    if (QString(name) != "Load Data") {
      EXPECT_EQ(w().oct_data_raw, oct) << "the scan stayed";
    }
  }
}

// A volume brought to a scan shown rotated is made on the worker; what is
// shown already in that orientation is taken as it is, not made again.
TEST_F(LoadOrientation, AVolumeBroughtToARotatedViewIsMadeOnTheWorkerAndTheOtherKept) {
  loadAsRead();
  dragAndDrop(w().ui.centralwidget, *urlPayload({rotatedFile()}));
  expectShownRotated();
  const auto oct = w().oct_data;
  OrientCount count;
  setVariable("vol", phantomVolume(2, 16, 12, 9));
  w().ui.pushButton_refreshDatalist->click();
  w().ui.comboBox_OCTA->setCurrentText("vol");
  EXPECT_EQ(count.gui, 0) << "volumes oriented on the GUI thread";
  EXPECT_EQ(count.worker, 1);
  EXPECT_TRUE(w().octa_data_raw->sharesBufferWith(workspace().get_workspace_data().at("vol").asArray()));
  EXPECT_EQ(w().oct_data, oct);
  expectShownRotated();

  // The list's prompt shows the held volumes again: nothing is made.
  w().ui.comboBox_OCTA->setCurrentIndex(0);
  EXPECT_EQ(count.gui + count.worker, 1);
  EXPECT_EQ(w().oct_data, oct);

  // Boundaries of the orientation shown make nothing either.
  dragAndDrop(w().ui.centralwidget, *urlPayload({rotatedFile()}));
  EXPECT_EQ(count.gui + count.worker, 1);
  EXPECT_EQ(w().oct_data, oct);
  expectShownRotated();

  // Nor do they after the selectors chose their orientation.
  w().ui.comboBox_flip->setCurrentText("None");
  EXPECT_EQ(count.gui + count.worker, 3);
  const auto shown = w().oct_data;
  dragAndDrop(w().ui.centralwidget,
              *urlPayload({files.bytes("unflipped.json", recordJson(phantomRecord(2, 16, 12, "2,1,0")))}));
  EXPECT_EQ(w().gCurve_data->flip, "None");
  EXPECT_EQ(count.gui + count.worker, 3);
  EXPECT_EQ(w().oct_data, shown);
}

}  // namespace
}  // namespace scan_studio::testing
