// What the status bar and the boxes say after a drop or a typed path: the
// reason each file was left out, a damaged file passed over for a readable
// one, the road a group file takes, and no box a road has no cause to open.
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "host/core/VrnCodec.h"
#include "tests/ext/ScanStudio/DropTestSupport.h"

namespace scan_studio::testing {
namespace {

using varnel::CurveRecord;

// A record told apart from the others by one value.
CurveRecord markedRecord(int mark) {
  CurveRecord r = phantomRecord(2, 16, 12);
  r.curve("ILM")->set(1, 100.0 + mark);
  return r;
}

// The lab's OCT loader function: "nothing" gives None, "raises" fails.
DataLoaderSettings octLoader(const char* function) {
  DataLoaderSettings lab;
  lab.loaded_functions = {{"lab",
                           {{"nothing", [](const std::string&) { return varnel::Value(); }},
                            {"raises", [](const std::string&) -> varnel::Value {
                               throw std::runtime_error("the scan is locked");
                             }}}}};
  lab.oct_loader = {"lab", function};
  return lab;
}

class DropMessages : public ::testing::Test, public HostedWindow {
 protected:
  double mark() { return w().gCurve_data->curve("ILM")->get(1); }
  void ageBy(const QString& file, int seconds) {
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    ASSERT_TRUE(f.setFileTime(QDateTime::currentDateTime().addSecs(-seconds), QFileDevice::FileModificationTime));
  }
};

TEST_F(DropMessages, AFolderSaysWhyEachFileOfTheScanWasLeftOut) {
  w().seg_file_extensions = {".json", ".vrn", "_seg.vrn"};
  QDir(files.dir.path()).mkdir("R");
  files.volume("R/R.foct", phantomVolume(2, 16, 12, 0));
  files.volume("R/R.ssada", phantomVolume(2, 16, 12, 100));
  files.volume("R/R.octa", phantomVolume(2, 16, 12, 200));
  ageBy(files.bytes("R/R.json", recordJson(markedRecord(1))), 3600);
  files.record("R/R_seg.vrn", markedRecord(2));
  files.bytes("R/S.json", recordJson(markedRecord(3)));

  dragAndDrop(w().ui.centralwidget, *urlPayload({files.path("R")}));
  ASSERT_EQ(*w().octa_data_raw, phantomVolume(2, 16, 12, 100));
  EXPECT_EQ(mark(), 102.0) << "the newest boundary file";
  const QString said = status();
  for (const char* left : {"R.json (older than R_seg.vrn)", "R.octa (another OCTA of R.foct; took R.ssada)",
                           "S.json (not of R.foct)"})
    EXPECT_TRUE(said.contains(left)) << left << " in " << said.toStdString();
}

// Without an OCT, the first OCTA that can be read is taken, with its own boundaries.
TEST_F(DropMessages, ADamagedOctaIsPassedOverForAReadableOne) {
  QDir(files.dir.path()).mkdir("Y");
  const QString damaged = files.bytes("X.ssada", "not a volume");
  files.volume("Y/Y.ssada", phantomVolume(2, 16, 12, 300));
  files.bytes("Y/Y.json", recordJson(markedRecord(4)));

  // The damaged file first, then the folder: the order the window tries them in.
  dragAndDrop(w().ui.centralwidget, *urlPayload({damaged, files.path("Y")}));
  ASSERT_NE(w().octa_data_raw, nullptr);
  EXPECT_EQ(*w().octa_data_raw, phantomVolume(2, 16, 12, 300));
  EXPECT_EQ(mark(), 104.0);
  EXPECT_EQ(w().ui.lineEdit_OCTAFilename->text(), files.path("Y/Y.ssada"));
  const QString said = status();
  EXPECT_TRUE(said.startsWith("Loaded 1 of 2 OCTA file(s)")) << said.toStdString();
  EXPECT_TRUE(said.contains("took Y.ssada; left out: X.ssada (cannot be read: damaged")) << said.toStdString();
  EXPECT_FALSE(said.contains("Y.json (")) << said.toStdString();
  EXPECT_TRUE(dialogs.messages.empty());

  // In one folder, whichever the folder lists first.
  QDir(files.dir.path()).mkdir("XY");
  files.bytes("XY/X.ssada", "not a volume");
  files.volume("XY/Y.ssada", phantomVolume(2, 16, 12, 400));
  files.bytes("XY/Y.json", recordJson(markedRecord(5)));
  dragAndDrop(w().ui.centralwidget, *urlPayload({files.path("XY")}));
  ASSERT_NE(w().octa_data_raw, nullptr);
  EXPECT_EQ(*w().octa_data_raw, phantomVolume(2, 16, 12, 400));
  EXPECT_EQ(mark(), 105.0);
  EXPECT_TRUE(status().contains("X.ssada (")) << status().toStdString();

  // Nothing readable: nothing changes, and the status says why for each.
  QDir(files.dir.path()).mkdir("bad");
  files.bytes("bad/A.ssada", "not a volume");
  files.bytes("bad/B.ssada", "not a volume either");
  dialogs.messages.clear();
  dragAndDrop(w().ui.centralwidget, *urlPayload({files.path("bad")}));
  EXPECT_EQ(*w().octa_data_raw, phantomVolume(2, 16, 12, 400));
  EXPECT_TRUE(status().startsWith("Nothing loaded: ")) << status().toStdString();
  for (const char* name : {"A.ssada", "B.ssada"}) EXPECT_TRUE(status().contains(name)) << status().toStdString();
  EXPECT_EQ(dialogs.messages.size(), 1u);
}

TEST_F(DropMessages, AGroupVrnOnTheWindowPointsToLoadData) {
  w().seg_file_extensions = {".json", ".vrn"};
  varnel::Dict tree;
  tree.set("oct", phantomVolume(2, 16, 12));
  tree.set("octa", phantomVolume(2, 16, 12, 100));
  const QString group = files.path("group.vrn");
  varnel::vrn::writeFile(group.toStdString(), tree);
  const DropResult result = dragAndDrop(w().ui.centralwidget, *urlPayload({group}));
  EXPECT_FALSE(result.dropAccepted);
  EXPECT_EQ(status(), "No supported files found in dropped items; skipped: group.vrn (a group file: drop it on "
                      "Load Data to pick what to load)");
  EXPECT_TRUE(dialogs.messages.empty());
  EXPECT_EQ(w().oct_data_raw, nullptr);
}

TEST_F(DropMessages, AnExistingPathTypedIntoTheOctFieldIsNotCalledMissing) {
  const QString eye = files.volume("eye.foct", phantomVolume(2, 16, 12));
  QTest::keyClicks(w().ui.lineEdit_OCTFilename, eye);
  ASSERT_EQ(w().ui.lineEdit_OCTFilename->text(), eye);
  EXPECT_NE(status(), "File not found");
  // A path that names no file still says so.
  QTest::keyClick(w().ui.lineEdit_OCTFilename, Qt::Key_X);
  EXPECT_EQ(status(), "File not found");
}

// The Scan Resolution box belongs to a new OCT: drops of the other roles leave it shut, on either target.
TEST_F(DropMessages, OnlyANewOctOpensTheResolutionBox) {
  const QString oct = files.volume("eye.foct", phantomVolume(2, 16, 12));
  const QString octa = files.volume("flow.ssada", phantomVolume(2, 16, 12, 100));
  const QString seg = files.bytes("lines.json", recordJson(markedRecord(6)));
  for (QWidget* target : {static_cast<QWidget*>(w().ui.centralwidget), static_cast<QWidget*>(w().ui.pushButton_loadData)}) {
    SCOPED_TRACE(target->objectName().toStdString());
    dialogs.resolutionRuns = 0;
    dragAndDrop(target, *urlPayload({oct}));
    EXPECT_EQ(dialogs.resolutionRuns, 1);
    dragAndDrop(target, *urlPayload({octa}));
    ASSERT_EQ(*w().octa_data_raw, phantomVolume(2, 16, 12, 100));
    dragAndDrop(target, *urlPayload({seg}));
    ASSERT_EQ(mark(), 106.0);
    EXPECT_EQ(dialogs.resolutionRuns, 1);
  }
}

// A loader function's None is no failure, whatever road the file took: no
// box opens, the status names the role and the None alike, the scan stays.
TEST_F(DropMessages, ALoadersNoneIsNamedAlikeOnEveryRoad) {
  loadScan(w(), indexVolume(3, 10, 8));
  const varnel::NdArrayPtr held = w().oct_data_raw;
  w().data_loader_settings = octLoader("nothing");
  const QString eye = files.volume("eye.foct", phantomVolume(2, 16, 12));
  // No MAT file inside: the button takes it as its listed kind, the OCT, read by the loader function.
  const QString bundle = files.bytes("bundle.mat", "lab bundle");
  const auto drop = [&](QWidget* target, const QString& file) { dragAndDrop(target, *urlPayload({file})); };
  const struct {
    const char* road;
    QString file;
    std::function<void()> load;
  } roads[] = {
      {"File tab", eye,
       [&] {
         w().ui.lineEdit_OCTFilename->setText(eye);
         w().ui.pushButton_loadData->click();
       }},
      {"window drop", eye, [&] { drop(w().ui.centralwidget, eye); }},
      {"Load Data drop", eye, [&] { drop(w().ui.pushButton_loadData, eye); }},
      {"Load Data drop of a bundle", bundle, [&] { drop(w().ui.pushButton_loadData, bundle); }},
  };
  for (const auto& road : roads) {
    SCOPED_TRACE(road.road);
    dialogs.messages.clear();
    road.load();
    EXPECT_TRUE(dialogs.messages.empty()) << dialogs.messages.front().title.toStdString();
    EXPECT_TRUE(status().endsWith("OCT: The OCT loader function lab.nothing gave None for \"" + road.file + "\""))
        << status().toStdString();
    EXPECT_EQ(w().oct_data_raw, held);
    EXPECT_EQ(w().ui.lineEdit_OCTFilename->text(), QString()) << "the field names the data held";
  }
}

// A drop that loads nothing tells its source it was not taken, whether the
// loader function failed (a box says why) or gave None; one that loads was taken.
TEST_F(DropMessages, ADropThatLoadsNothingIsNotAccepted) {
  const QString eye = files.volume("eye.foct", phantomVolume(2, 16, 12));
  for (QWidget* target : {static_cast<QWidget*>(w().ui.centralwidget), static_cast<QWidget*>(w().ui.pushButton_loadData)}) {
    for (const char* function : {"raises", "nothing"}) {
      SCOPED_TRACE(target->objectName().toStdString() + " " + function);
      w().data_loader_settings = octLoader(function);
      dialogs.messages.clear();
      const DropResult result = dragAndDrop(target, *urlPayload({eye}));
      EXPECT_TRUE(result.enterAccepted);
      EXPECT_FALSE(result.dropAccepted);
      EXPECT_EQ(w().oct_data_raw, nullptr);
      const bool raises = std::string(function) == "raises";
      ASSERT_EQ(dialogs.messages.size(), raises ? 1u : 0u);
      if (raises) {
        EXPECT_EQ(dialogs.messages[0].title, "Load Error");
      }
    }
  }
  w().data_loader_settings.reset();
  EXPECT_TRUE(dragAndDrop(w().ui.centralwidget, *urlPayload({eye})).dropAccepted);
  EXPECT_NE(w().oct_data_raw, nullptr);
}

}  // namespace
}  // namespace scan_studio::testing
