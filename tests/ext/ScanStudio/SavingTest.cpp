// Saving the current curve record to a .vrn file.
#include <QDir>
#include <QFile>
#include <QPushButton>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "tests/ext/ScanStudio/DropTestSupport.h"
#include "tests/support/LogCapture.h"

namespace scan_studio::testing {
namespace {

// Tests on_saveData on a window holding a 2 x 8 x 6 index volume. A DialogRecorder stands in for
// the save, question and message dialogs, and saved() reads a written .vrn back as a Value for
// comparison. The cases cover: no current record, the proposed start name and folder, the shown
// orientation's record, adding the .vrn suffix and asking before replacing, refused names, a
// failed write, and a failure coming through the side panel. SaveAndReopen loads the shipped
// settings ini, so a later session can check which boundaries a reopened scan picks.
class Saving : public ::testing::Test, public WindowFixture {
 protected:
  // DialogRecorder is built on w(), which comes from the WindowFixture base; that base is built
  // before these members, so the window exists when they are made.
  Saving() { loadScan(w(), indexVolume(2, 8, 6)); }

  PhantomFolder files;
  DialogRecorder dialogs{w()};
  QString status() const { return window->ui.statusbar->currentMessage(); }
  // read_curve_vrn_file's result is dereferenced, so each test calls saved() only for a file it
  // expects was written.
  varnel::Value saved(const QString& name) const { return varnel::FileIO::read_curve_vrn_file(files.fs(name))->toValue(); }
};

TEST_F(Saving, NothingToSaveWithoutACurrentRecord) {
  // Volumes stay loaded; only the lack of a record must stop the save before any dialog opens.
  w().gCurve_data = nullptr;  // volumes, but no record
  w().on_saveData();
  EXPECT_EQ(status(), "No data to save");
  EXPECT_TRUE(dialogs.saves.empty());
}

TEST_F(Saving, ProposedNameAndStartFolder) {
  struct Case {
    QString oct, octa, lastDir, start;
  };
  // The name comes from the OCT file's base name, or from the OCTA's when OCT is empty, with _seg
  // added. The folder is last_opened_dir: files.dir gives files.path("eye01_seg"), and an empty
  // one leaves a bare relative name. With no scan files at all, segmentation_data is used in
  // /nowhere.
  const Case cases[] = {
      {"/data/eye01.foct", "/data/eye01.ssada", files.dir.path(), files.path("eye01_seg")},
      {"", "/data/eye02.ssada", "", "eye02_seg"},
      {"", "", "/nowhere", "/nowhere/segmentation_data"},
  };
  // The files of the scan held name it, whatever the fields say.
  {
    // Blocked so the field's change handlers do not run, which shows that only the held scan's
    // files, not the field text, give the proposed name.
    const QSignalBlocker block(w().ui.lineEdit_OCTFilename);
    w().ui.lineEdit_OCTFilename->setText("/data/typed.foct");
  }
  for (const auto& c : cases) {
    dialogs.saves.clear();
    w().held_scan.role(ScanRole::OCT).file = c.oct;
    w().held_scan.role(ScanRole::OCTA).file = c.octa;
    w().last_opened_dir = c.lastDir;
    w().on_saveData();  // cancelled: silent
    ASSERT_EQ(dialogs.saves.size(), 1u);
    EXPECT_EQ(dialogs.saves[0].title, "Save Data");
    EXPECT_EQ(dialogs.saves[0].start, c.start);
    EXPECT_EQ(dialogs.saves[0].filter, "VRN Files (*.vrn)");
    EXPECT_EQ(dialogs.saves[0].suffix, "vrn") << "the dialog adds it before asking about replacing";
  }
  EXPECT_TRUE(status().isEmpty());
  // The cases leave last_opened_dir at /nowhere, and the cancelled saves did not change it.
  EXPECT_EQ(w().last_opened_dir, "/nowhere") << "a save does not move the start folder";
}

TEST_F(Saving, WritesTheRecordOfTheShownOrientation) {
  varnel::CurveRecord rotated = phantomRecord(2, 8, 6, "1,0,2");
  (*w().held_scan.store.records)["None_102"] = std::make_shared<varnel::CurveRecord>(rotated);
  w().ui.comboBox_permute->setCurrentText("1,0,2");
  ASSERT_EQ(w().gCurve_data->permute, "1,0,2");

  // The filter says All Files, but the name already ends in .vrn, so it is accepted and written as
  // given.
  dialogs.saveAnswer = {files.path("out.vrn"), "All Files (*)"};
  w().on_saveData();
  EXPECT_EQ(saved("out.vrn"), rotated.toValue()) << "a name ending in .vrn whatever the filter";
  EXPECT_TRUE(dialogs.messages.empty());
  EXPECT_TRUE(dialogs.questions.empty());
}

TEST_F(Saving, SuffixAppendedAfterTheDialogAsksBeforeReplacing) {
  dialogs.saveAnswer = {files.path("out.VRN"), "VRN Files (*.vrn)"};
  w().on_saveData();
  // The suffix check is case-sensitive: out.VRN does not count as ending in .vrn, so .vrn is
  // added, giving out.VRN.vrn.
  EXPECT_EQ(saved("out.VRN.vrn"), w().gCurve_data->toValue());
  EXPECT_TRUE(dialogs.questions.empty()) << "nothing to replace";

  files.bytes("old.vrn", "an earlier file");
  // The dialog only saw the name old; the window adds .vrn, finds old.vrn there, and so asks about
  // replacing it itself.
  dialogs.saveAnswer = {files.path("old"), "VRN Files (*.vrn)"};
  dialogs.answerYes = false;
  w().on_saveData();
  ASSERT_EQ(dialogs.questions.size(), 1u);
  EXPECT_EQ(dialogs.questions[0], "old.vrn already exists.\nDo you want to replace it?");
  QFile old(files.path("old.vrn"));
  ASSERT_TRUE(old.open(QIODevice::ReadOnly));
  // Saying No leaves the earlier file untouched.
  EXPECT_EQ(old.readAll(), "an earlier file");

  dialogs.answerYes = true;
  w().on_saveData();
  EXPECT_EQ(saved("old.vrn"), w().gCurve_data->toValue());
}

TEST_F(Saving, RefusedNamesAndFolders) {
  struct Case {
    SaveFileChoice answer;
    const char* status;
  };
  // A .txt name is refused whatever the filter. A missing folder and a relative name are both
  // refused as invalid paths.
  const Case cases[] = {
      {{files.path("out.txt"), "All Files (*)"}, "Invalid file type"},
      {{files.path("out.txt"), ""}, "Invalid file type"},
      {{files.path("missing/out.vrn"), "VRN Files (*.vrn)"}, "Invalid file path"},
      {{"out.vrn", "VRN Files (*.vrn)"}, "Invalid file path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.path.toStdString());
    // Cleared so each case's status comes from that case alone.
    w().ui.statusbar->clearMessage();
    dialogs.saveAnswer = c.answer;
    w().on_saveData();
    EXPECT_EQ(status(), c.status);
  }
  // None of the refused answers wrote anything into the folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(files.fs("")), {}), 0);
}

TEST_F(Saving, FailedWriteIsReportedAndLeavesNothingBehind) {
  // A directory with content at the target name makes the write fail.
  std::filesystem::create_directories(files.fs("taken.vrn") / "inside");
  dialogs.saveAnswer = {files.path("taken.vrn"), "VRN Files (*.vrn)"};
  w().on_saveData();
  ASSERT_EQ(dialogs.messages.size(), 1u);
  EXPECT_EQ(dialogs.messages[0].icon, QMessageBox::Critical);
  EXPECT_EQ(dialogs.messages[0].title, "Save Error");
  EXPECT_TRUE(dialogs.messages[0].text.startsWith("The boundaries could not be saved to\n" + files.path("taken.vrn") + "\n"));
  EXPECT_TRUE(std::filesystem::is_directory(files.fs("taken.vrn") / "inside"));
  // The folder's one entry is still the taken.vrn directory, so the failed save left no other file
  // behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(files.fs("")), {}), 1);
}

TEST_F(Saving, SidePanelSaveButtonKeepsAFailureInTheWindow) {
  auto* save = ws().StrataCtrlPanelWidget->findChild<QPushButton*>("pushButton_save_to_file");
  ASSERT_TRUE(save);
  // The save dialog itself throws, to show the error is caught and logged inside on_saveData.
  w().dialogs.saveFile = [](QWidget*, const QString&, const QString&, const QString&, const QString&) -> SaveFileChoice {
    throw std::runtime_error("dialog broke");
  };
  testsupport::LogCapture log;
  save->click();  // the failure must not reach the event loop
  EXPECT_TRUE(log.contains("Error in on_saveData: dialog broke"));

  // A second recorder built on the window takes over the save dialog, as the write below shows;
  // the panel button still works after the failure.
  DialogRecorder answering{w()};
  answering.saveAnswer = {files.path("panel.vrn"), "VRN Files (*.vrn)"};
  save->click();
  EXPECT_EQ(saved("panel.vrn"), w().gCurve_data->toValue());
}

// With the shipped settings, reopening a scan on the File tab takes the
// boundaries saved under the proposed name over the scan's older ones.
class SaveAndReopen : public ::testing::Test, public HostedWindow {
 protected:
  // Loads the shipped settings, so the reopen paths behave as in a real session.
  SaveAndReopen() { w()._read_settings_ini(ScanStudio::settingsIniPath()); }
  // The second boundary of the held record at the first frame: the one the edit below rewrites.
  double edited() const { return window->gCurve_data->curves.at(1).second.get(1); }
};

TEST_F(SaveAndReopen, TheFileTabFindsTheSaveAgain) {
  const QString eye = files.volume("eye.foct", phantomVolume(2, 16, 12));
  // Both older boundary files are dated an hour back, so the file saved in this test is the
  // newest.
  const auto anHourAgo = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
  for (const QString& older : {files.record("eye.vrn", phantomRecord(2, 16, 12)),
                               files.bytes("eye.json", recordJson(phantomRecord(2, 16, 12)))})
    std::filesystem::last_write_time(older.toStdString(), anHourAgo);
  w().ui.lineEdit_OCTFilename->setText(eye);
  w().ui.pushButton_loadData->click();
  ASSERT_NE(w().gCurve_data, nullptr);
  ASSERT_NE(edited(), 9.5);

  // Rewrites boundary 1 to 9.5 across all 12 columns; 9.5 then marks the saved edit when the scan
  // is reopened.
  ws()._on_SegData_Edited(1, varnel::NdArray::full(varnel::DType::Float32, {12}, 9.5));
  ASSERT_EQ(edited(), 9.5);
  dialogs.saveAnswer = {files.path("eye_seg.vrn"), "VRN Files (*.vrn)"};
  ws().StrataCtrlPanelWidget->findChild<QPushButton*>("pushButton_save_to_file")->click();
  ASSERT_EQ(dialogs.saves.size(), 1u);
  ASSERT_EQ(dialogs.saves[0].start, files.path("eye_seg")) << "the name Save proposes";
  ASSERT_TRUE(QFile::exists(files.path("eye_seg.vrn")));

  // The next session: the OCT file chosen with the browse button.
  window = std::make_unique<TestWindow>(&host, context.get());
  w()._read_settings_ini(ScanStudio::settingsIniPath());
  DialogRecorder reopening{w()};
  reopening.openAnswer = eye;
  w().ui.pushButton_openOCT->click();
  // Picking the OCT file with the browse button fills the boundary field with the save, not with
  // the older eye.vrn or eye.json.
  EXPECT_EQ(w().ui.lineEdit_SegFilename->text(), files.path("eye_seg.vrn"));
  w().ui.pushButton_loadData->click();
  ASSERT_NE(w().gCurve_data, nullptr);
  EXPECT_EQ(edited(), 9.5) << "the edited boundary, not the one before the edit";
}


// Boundaries of one scan held under the OCTA of another (drawn by no view):
// Save says so before anything is written, and proposes no name of the scan
// held, so that the scan's next load still takes its own boundaries.
TEST_F(SaveAndReopen, BoundariesThatDoNotFitTheScanAreNotSavedUnderItsName) {
  QDir(files.dir.path()).mkpath("first");
  QDir(files.dir.path()).mkpath("second");
  // The boundaries come from a 6 x 32 x 12 scan in the first folder; the scan in the second folder
  // is 4 x 40 x 16.
  const QString boundaries = files.record("first/phantom.vrn", phantomRecord(6, 32, 12));
  const QString octa = files.volume("second/phantom.ssada", phantomVolume(4, 40, 16, 3));
  const QString oct = files.volume("second/phantom.foct", phantomVolume(4, 40, 16));
  const QString own = files.record("second/phantom.vrn", phantomRecord(4, 40, 16));
  // The scan's own file is made older than the save about to be written, so the later reload shows
  // that the name, not the newer date, decides which file is picked.
  std::filesystem::last_write_time(own.toStdString(),
                                   std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
  // Boundaries first, then the OCTA of the other scan, so the held record does not fit the held
  // volumes.
  dragAndDrop(w().ui.centralwidget, *urlPayload({boundaries}));
  dragAndDrop(w().ui.centralwidget, *urlPayload({octa}));
  ASSERT_NE(w().octa_data_raw, nullptr);
  ASSERT_EQ(w().gCurve_data->volume_size, (std::array<std::int64_t, 3>{6, 32, 12}));
  ASSERT_EQ(w().drawnRecord(), nullptr) << "no view draws them";
  QPushButton* save = ws().StrataCtrlPanelWidget->findChild<QPushButton*>("pushButton_save_to_file");
  const QString said = "The boundaries of volume size (6, 32, 12) do not fit this scan of shape (4, 40, 16).";

  // No: nothing is written, and the status says why.
  dialogs.answerYes = false;
  save->click();
  ASSERT_EQ(dialogs.questions.size(), 1u);
  EXPECT_TRUE(dialogs.questions[0].startsWith(said + "\n")) << dialogs.questions[0].toStdString();
  // No save dialog was opened: the question comes first, and No ends the save there.
  EXPECT_TRUE(dialogs.saves.empty()) << "asked after the file was chosen";
  EXPECT_EQ(status().toStdString(),
            "Not saved: the boundaries of volume size (6, 32, 12) do not fit this scan of shape (4, 40, 16)");

  // Yes, taking the name proposed: one of no scan, in the folder of the scan held.
  dialogs.answerYes = true;
  QString proposed;
  // Accepts whatever start name is proposed, adding .vrn.
  w().dialogs.saveFile = [&](QWidget*, const QString&, const QString& start, const QString& filter, const QString&) {
    proposed = start;
    return SaveFileChoice{start + ".vrn", filter};
  };
  save->click();
  // A generic name in the held scan's folder, not phantom_seg, so the save does not claim the
  // scan's name.
  EXPECT_EQ(proposed, files.path("second/segmentation_data"));
  ASSERT_TRUE(QFile::exists(proposed + ".vrn"));
  EXPECT_EQ(varnel::FileIO::read_curve_vrn_file((proposed + ".vrn").toStdString())->volume_size,
            (std::array<std::int64_t, 3>{6, 32, 12}));

  // The second scan's next load takes its own boundaries, and draws them.
  window = std::make_unique<TestWindow>(&host, context.get());
  w()._read_settings_ini(ScanStudio::settingsIniPath());
  DialogRecorder reopening{w()};
  w().ui.lineEdit_OCTFilename->setText(oct);
  // Setting the OCT file picks the scan's own phantom.vrn even though segmentation_data.vrn is
  // newer.
  EXPECT_EQ(w().ui.lineEdit_SegFilename->text(), own);
  w().ui.pushButton_loadData->click();
  // The own boundaries fit the 4 x 40 x 16 scan, so a view now draws them.
  ASSERT_NE(w().drawnRecord(), nullptr);
  EXPECT_EQ(w().gCurve_data->volume_size, (std::array<std::int64_t, 3>{4, 40, 16}));
}

}  // namespace
}  // namespace scan_studio::testing
