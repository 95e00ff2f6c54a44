// What an earlier load leaves for the next one: a group import's record gives
// way to a boundary file dropped later, and a status message with a note
// stays until something replaces it. Driven through drops on the window only.
#include <QCoreApplication>
#include <QStatusBar>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include "tests/ext/ScanStudio/DropTestSupport.h"

namespace scan_studio::testing {
namespace {

using varnel::DType;
using varnel::NdArray;

class LaterDrops : public ::testing::Test, public HostedWindow {
 protected:
  void dropOnButton(const QString& path) { dragAndDrop(w().ui.pushButton_loadData, *urlPayload({path})); }
  void dropOnWindow(const QString& path) { dragAndDrop(w().ui.centralwidget, *urlPayload({path})); }
  double ilmAt(std::int64_t i) const { return window->gCurve_data->curve("ILM")->get(i); }
  // The time of every message shown for a while runs out now.
  void runOutStatusTimes() {
    for (QTimer* timer : w().ui.statusbar->findChildren<QTimer*>())
      if (timer->isActive()) timer->start(0);
    for (int turn = 0; turn < 3; ++turn) QCoreApplication::processEvents();
  }
};

TEST_F(LaterDrops, ABoundaryFileDroppedAfterAGroupImportIsTaken) {
  dialogs.groupAnswer = GroupSelection{phantomVolume(2, 16, 12), {}, phantomRecord(2, 16, 12).toValue()};
  dropOnButton(files.record("bundle.vrn", phantomRecord(2, 16, 12)));
  ASSERT_NE(w().gCurve_data, nullptr) << "the group brought boundaries";
  ASSERT_NE(ilmAt(1), 7.0);

  varnel::CurveRecord marked = phantomRecord(2, 16, 12);
  marked.setCurve("ILM", NdArray::full(DType::Float32, {2, 12}, 7.0));
  const QString boundaries = files.bytes("marked.json", recordJson(marked));
  dropOnWindow(boundaries);
  EXPECT_EQ(w().ui.lineEdit_SegFilename->text(), boundaries);
  ASSERT_NE(w().gCurve_data, nullptr);
  EXPECT_EQ(ilmAt(1), 7.0) << "the dropped file's boundaries, not the group's";
  EXPECT_EQ(*w().oct_data_raw, phantomVolume(2, 16, 12)) << "the group's scan stays";
}

// A plain message goes after a few seconds; one with a note to read stays
// until the next message replaces it.
TEST_F(LaterDrops, AStatusMessageWithANoteStaysUntilReplaced) {
  dropOnWindow(files.volume("eye.foct", phantomVolume(2, 16, 12)));
  dropOnButton(files.bytes("larger.json", recordJson(phantomRecord(3, 16, 12))));
  const QString noted = status();
  ASSERT_TRUE(noted.startsWith("Data Loaded; the boundaries of volume size (3, 16, 12) do not fit")) << noted.toStdString();
  runOutStatusTimes();
  EXPECT_EQ(status().toStdString(), noted.toStdString());

  dropOnButton(files.bytes("fits.json", recordJson(phantomRecord(2, 16, 12))));
  EXPECT_EQ(status().toStdString(), "Data Loaded");
  runOutStatusTimes();
  EXPECT_EQ(status().toStdString(), "") << "a plain message goes";
}

}  // namespace
}  // namespace scan_studio::testing
