// What the scan held decides, driven through the window: the name Save
// proposes, when a load asks about unsaved boundary edits and what a Yes
// does, what a new OCT keeps, which files of a folder go together, when
// closing asks, and what Load Data does after a group import.
#include <QApplication>
#include <QCloseEvent>
#include <QProgressDialog>
#include <QPushButton>
#include <QStatusBar>

#include <QTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "host/core/ReadStop.h"
#include "tests/ext/ScanStudio/DropTestSupport.h"
#include "tests/host/utils/FileFixtures.h"
#include "varnel_ext_scan_studio/BackgroundRead.h"

namespace scan_studio::testing {
namespace {

using varnel::CurveRecord;
using varnel::DType;
using varnel::NdArray;

const std::string kMarkedLayer = varnel::kLayerKeys.back();

// A record told apart from the others by one value.
CurveRecord markedRecord(int mark) {
  CurveRecord r = phantomRecord(2, 16, 12);
  r.curve(kMarkedLayer)->set(1, 100.0 + mark);
  return r;
}

// A row the hand edit wrote: every value 55, which no phantom row holds.
bool holdsEdit(const CurveRecord& record) {
  for (const auto& [key, curve] : record.curves)
    for (std::int64_t f = 0; f < curve.dim(0); ++f) {
      bool edited = true;
      for (std::int64_t c = 0; c < curve.dim(1); ++c) edited &= curve.get(f * curve.dim(1) + c) == 55.0;
      if (edited) return true;
    }
  return false;
}

class HeldScanDecides : public ::testing::Test, public HostedWindow {
 protected:
  HeldScanDecides() {
    files.volume("north.foct", phantomVolume(2, 16, 12, 0));
    files.volume("north.ssada", phantomVolume(2, 16, 12, 100));
    files.bytes("north.json", recordJson(markedRecord(1)));
    files.volume("east.foct", phantomVolume(2, 16, 12, 200));
    files.bytes("other.json", recordJson(markedRecord(2)));
  }

  void browseOct(const QString& name) {
    dialogs.openAnswer = files.path(name);
    w().ui.pushButton_openOCT->click();
  }
  void loadData() { w().ui.pushButton_loadData->click(); }
  void loadNorth() {
    browseOct("north.foct");
    loadData();
    ASSERT_EQ(*w().oct_data_raw, phantomVolume(2, 16, 12, 0));
  }
  // A hand edit of frame 1, as the workspace reports it.
  void edit() { ws()._on_SegData_Edited(1, NdArray::full(DType::Float32, {12}, 55.0)); }
  bool shownHoldsEdit() { return w().gCurve_data && holdsEdit(*w().gCurve_data); }
  double mark() { return w().gCurve_data->curve(kMarkedLayer)->get(1); }
  // The start path of a cancelled Save.
  QString proposedName() {
    dialogs.saves.clear();
    dialogs.saveAnswer = {};
    w().on_saveData();
    return dialogs.saves.empty() ? QString() : QFileInfo(dialogs.saves.back().start).fileName();
  }
  // Whether closing asks; a No keeps the window open, and one that does not ask closes.
  bool closeAsks() {
    const std::size_t before = dialogs.confirms.size();
    dialogs.confirmYes = false;
    QCloseEvent event;
    QCoreApplication::sendEvent(&w(), &event);
    return dialogs.confirms.size() > before;
  }
  void saveToWorkspace(const QString& name) {
    w().ui.lineEdit_transfer_seg_name->setText(name);
    w().ui.pushButton_transfer_seg->click();
  }
  void dropVariable(QWidget* target, const QString& name) { dragAndDrop(target, *textPayload("ws." + name)); }
};

TEST_F(HeldScanDecides, SaveProposesTheStemOfTheOctHeldNotOfAFieldNotLoaded) {
  loadNorth();
  edit();
  EXPECT_EQ(proposedName(), "north_seg");
  // Chosen with the browse button, not loaded.
  browseOct("east.foct");
  ASSERT_EQ(w().ui.lineEdit_OCTFilename->text(), files.path("east.foct"));
  EXPECT_EQ(proposedName(), "north_seg") << "east is not the scan held";

  dialogs.confirmYes = true;
  loadData();
  ASSERT_EQ(*w().oct_data_raw, phantomVolume(2, 16, 12, 200));
  EXPECT_EQ(proposedName(), "east_seg");
}

// Boundaries with no file of their own are named again by Load Data with
// the OCT held: the load keeps them, so it asks nothing and they stay
// unsaved; a load that replaces them asks, and a Yes replaces them.
enum class Unfiled { SegList, VariableDrop, GroupPick };

class EditsOfNoFile : public HeldScanDecides, public ::testing::WithParamInterface<Unfiled> {};

TEST_P(EditsOfNoFile, ALoadAsksOnlyWhenItReplacesTheEditsAndAYesReplacesThem) {
  setVariable("wsrec", markedRecord(5).toValue());
  w().ui.pushButton_refreshDatalist->click();
  switch (GetParam()) {
    case Unfiled::SegList:
      loadNorth();
      w().ui.comboBox_Seg->setCurrentText("wsrec");
      break;
    case Unfiled::VariableDrop:
      loadNorth();
      dialogs.answerYes = true;
      dropVariable(w().ui.centralwidget, "wsrec");
      break;
    case Unfiled::GroupPick:
      fixtures::writeMat(files.fs("grp.mat"), {fixtures::MatVar::of("oct", phantomVolume(2, 16, 12, 0)),
                                               fixtures::MatVar::of("octa", phantomVolume(2, 16, 12, 100))});
      dialogs.groupAnswer = GroupSelection{phantomVolume(2, 16, 12, 0), {}, markedRecord(5).toValue()};
      dragAndDrop(w().ui.pushButton_loadData, *urlPayload({files.path("grp.mat")}));
      break;
  }
  ASSERT_NE(w().gCurve_data, nullptr);
  ASSERT_EQ(mark(), 105.0);
  edit();
  ASSERT_TRUE(shownHoldsEdit());

  loadData();
  EXPECT_TRUE(dialogs.confirms.empty()) << "the load keeps the edits";
  EXPECT_TRUE(shownHoldsEdit());
  EXPECT_TRUE(w().held_scan.store.unsaved);

  // Other boundaries named in the field replace them: asked, and a Yes replaces them.
  dialogs.confirmYes = true;
  w().ui.lineEdit_SegFilename->setText(files.path("other.json"));
  loadData();
  EXPECT_EQ(dialogs.confirms.size(), 1u);
  EXPECT_EQ(mark(), 102.0);
  EXPECT_FALSE(shownHoldsEdit());
  EXPECT_FALSE(closeAsks()) << "nothing unsaved is left";
}

INSTANTIATE_TEST_SUITE_P(Sources, EditsOfNoFile,
                         ::testing::Values(Unfiled::SegList, Unfiled::VariableDrop, Unfiled::GroupPick));

// Boundaries dropped on the same scan join the records of the other
// orientations, but not edits the user agreed to discard.
TEST_F(HeldScanDecides, AYesDiscardsTheEditsOfEveryOrientation) {
  loadNorth();
  w().ui.comboBox_permute->setCurrentText("1,0,2");
  ASSERT_EQ(w().gCurve_data->permute, "1,0,2");
  edit();
  ASSERT_TRUE(shownHoldsEdit());
  dialogs.confirmYes = true;
  dragAndDrop(w().ui.centralwidget, *urlPayload({files.path("other.json")}));
  ASSERT_EQ(dialogs.confirms.size(), 1u);
  EXPECT_EQ(mark(), 102.0);
  w().ui.comboBox_permute->setCurrentText("1,0,2");
  ASSERT_EQ(w().gCurve_data->permute, "1,0,2");
  EXPECT_FALSE(shownHoldsEdit()) << "the edit was discarded";
  EXPECT_FALSE(closeAsks());
}

// North, its OCTA and boundaries put back from the workspace, then a new OCT
// from a file: nothing of north stays but an OCTA typed in by hand.
enum class NewOct { LoadData, WindowDrop, ButtonDrop, LoadDataWithOctaTyped };

class ANewOctFromAFile : public HeldScanDecides, public ::testing::WithParamInterface<NewOct> {};

TEST_P(ANewOctFromAFile, TakesNoWorkspaceData) {
  loadNorth();
  w().ui.lineEdit_transfer_octa_name->setText("north_octa");
  w().ui.pushButton_transfer_octa->click();
  saveToWorkspace("north_seg");
  w().ui.comboBox_OCTA->setCurrentText("north_octa");
  w().ui.comboBox_Seg->setCurrentText("north_seg");
  ASSERT_EQ(w().held_scan.role(ScanRole::OCTA).origin, Origin::Workspace);
  ASSERT_EQ(w().held_scan.role(ScanRole::Seg).origin, Origin::Workspace);
  edit();
  dialogs.confirmYes = true;

  const QString east = files.path("east.foct");
  const QString typedOcta = files.volume("typed.ssada", phantomVolume(2, 16, 12, 300));
  switch (GetParam()) {
    case NewOct::LoadData:
      browseOct("east.foct");
      loadData();
      break;
    case NewOct::WindowDrop: dragAndDrop(w().ui.centralwidget, *urlPayload({east})); break;
    case NewOct::ButtonDrop: dragAndDrop(w().ui.pushButton_loadData, *urlPayload({east})); break;
    case NewOct::LoadDataWithOctaTyped:
      browseOct("east.foct");
      w().ui.lineEdit_OCTAFilename->setText(typedOcta);
      loadData();
      break;
  }
  ASSERT_EQ(*w().oct_data_raw, phantomVolume(2, 16, 12, 200));
  EXPECT_EQ(dialogs.confirms.size(), 1u) << "the edits go with north";
  EXPECT_FALSE(shownHoldsEdit());
  EXPECT_EQ(mark(), 0.0) << "east has no boundaries";
  EXPECT_TRUE(w().ui.lineEdit_SegFilename->text().isEmpty());
  EXPECT_EQ(w().ui.comboBox_Seg->currentIndex(), 0);
  EXPECT_EQ(w().ui.comboBox_OCTA->currentIndex(), 0);
  if (GetParam() == NewOct::LoadDataWithOctaTyped) {
    ASSERT_NE(w().octa_data_raw, nullptr);
    EXPECT_EQ(*w().octa_data_raw, phantomVolume(2, 16, 12, 300)) << "the OCTA named by hand for east";
    EXPECT_EQ(w().ui.lineEdit_OCTAFilename->text(), typedOcta);
  } else {
    EXPECT_EQ(w().octa_data_raw, nullptr) << "north's OCTA went with north";
    EXPECT_TRUE(w().ui.lineEdit_OCTAFilename->text().isEmpty());
  }
}

INSTANTIATE_TEST_SUITE_P(Roads, ANewOctFromAFile,
                         ::testing::Values(NewOct::LoadData, NewOct::WindowDrop, NewOct::ButtonDrop,
                                           NewOct::LoadDataWithOctaTyped));

TEST_F(HeldScanDecides, AFolderWithoutAnOctGivesOneScansFiles) {
  // The window holds C; the folder lists in no fixed order.
  files.volume("C.foct", phantomVolume(2, 16, 12, 400));
  browseOct("C.foct");
  loadData();
  QDir(files.dir.path()).mkdir("lone");
  QDir(files.dir.path()).mkdir("pairs");
  files.volume("lone/P.ssada", phantomVolume(2, 16, 12, 10));
  files.bytes("lone/Q.json", recordJson(markedRecord(7)));
  const int marks[] = {8, 9};
  const QString stems[] = {"P", "Q"};
  for (int i = 0; i < 2; ++i) {
    files.volume("pairs/" + stems[i] + ".ssada", phantomVolume(2, 16, 12, 20 + i));
    files.bytes("pairs/" + stems[i] + ".json", recordJson(markedRecord(marks[i])));
  }

  dragAndDrop(w().ui.centralwidget, *urlPayload({files.path("lone")}));
  ASSERT_NE(w().octa_data_raw, nullptr);
  EXPECT_EQ(*w().octa_data_raw, phantomVolume(2, 16, 12, 10));
  EXPECT_NE(mark(), 107.0) << "Q's boundaries are not P's";
  EXPECT_TRUE(w().ui.lineEdit_SegFilename->text().isEmpty());
  EXPECT_TRUE(status().contains("left out: Q.json (not of P.ssada)")) << status().toStdString();

  dragAndDrop(w().ui.centralwidget, *urlPayload({files.path("pairs")}));
  ASSERT_NE(w().octa_data_raw, nullptr);
  const int taken = *w().octa_data_raw == phantomVolume(2, 16, 12, 20) ? 0 : 1;
  ASSERT_EQ(*w().octa_data_raw, phantomVolume(2, 16, 12, 20 + taken));
  EXPECT_EQ(mark(), 100.0 + marks[taken]) << "the boundaries of the OCTA's stem";
  const QString left = stems[1 - taken];
  EXPECT_TRUE(status().contains(left + ".ssada (")) << status().toStdString();
  EXPECT_TRUE(status().contains(left + ".json (")) << status().toStdString();
  EXPECT_FALSE(status().contains(stems[taken] + ".json (")) << status().toStdString();
}

// Load Data opens no box of its own: a quick read shows none, and a long one
// its reading box alone, whose Cancel is reachable and ends the load.
TEST_F(HeldScanDecides, LoadDataShowsOnlyTheReadingBox) {
  struct BoxWatch : QObject {
    QStringList withoutCancel;
    bool eventFilter(QObject* object, QEvent* event) override {
      if (auto* box = qobject_cast<QProgressDialog*>(object); box && event->type() == QEvent::Show)
        if (!box->findChild<QPushButton*>()) withoutCancel << box->windowTitle();
      return false;
    }
  } watch;
  qApp->installEventFilter(&watch);
  loadNorth();
  EXPECT_EQ(watch.withoutCancel, QStringList{});

  // A reader that reads slow.foct until it is stopped (giving up after 20 s).
  files.volume("slow.foct", phantomVolume(2, 16, 12, 900));
  BackgroundRead::setBeforeRead([](const QString& file) {
    if (QFileInfo(file).fileName() != "slow.foct") return;
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         std::chrono::steady_clock::now() < until;) {
      varnel::ReadStop::check(file.toStdString());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  int ticks = 0, boxes = -1;
  bool cancelled = false;
  QTimer timer;
  QObject::connect(&timer, &QTimer::timeout, [&] {
    if (++ticks != 5) return;
    boxes = 0;
    QProgressDialog* shown = nullptr;
    for (QWidget* top : QApplication::topLevelWidgets())
      if (auto* box = qobject_cast<QProgressDialog*>(top); box && box->isVisible()) {
        ++boxes;
        shown = box;
      }
    if (shown)
      if (auto* cancel = shown->findChild<QPushButton*>()) {
        cancel->click();
        cancelled = true;
      }
  });
  timer.start(20);
  browseOct("slow.foct");
  loadData();
  BackgroundRead::setBeforeRead({});
  qApp->removeEventFilter(&watch);
  EXPECT_EQ(boxes, 1) << "the reading box alone";
  EXPECT_TRUE(cancelled) << "the box on top has a Cancel button";
  EXPECT_EQ(status(), "Load cancelled; nothing changed");
  EXPECT_EQ(*w().oct_data_raw, phantomVolume(2, 16, 12, 0));
  EXPECT_EQ(watch.withoutCancel, QStringList{});
}

TEST_F(HeldScanDecides, AWorkspaceVariableDroppedOnLoadDataLoadsAsOnTheWindow) {
  loadNorth();
  setVariable("wsrec", markedRecord(5).toValue());
  setVariable("wsvol", phantomVolume(2, 16, 12, 500));
  w().ui.pushButton_refreshDatalist->click();
  dialogs.answerYes = true;
  dropVariable(w().ui.pushButton_loadData, "wsrec");
  EXPECT_EQ(mark(), 105.0);
  EXPECT_EQ(w().ui.comboBox_Seg->currentText(), "wsrec");

  dialogs.chooseAnswer = 1;  // OCTA
  dropVariable(w().ui.pushButton_loadData, "wsvol");
  ASSERT_NE(w().octa_data_raw, nullptr);
  EXPECT_EQ(*w().octa_data_raw, phantomVolume(2, 16, 12, 500));
  EXPECT_EQ(*w().oct_data_raw, phantomVolume(2, 16, 12, 0)) << "the other roles stay";
  ASSERT_EQ(dialogs.choices.size(), 1u);
  EXPECT_EQ(dialogs.choices[0].title, "Select Data Type");
  EXPECT_NE(dialogs.choices[0].text, "Load file as:");
  EXPECT_TRUE(dialogs.messages.empty());
  EXPECT_EQ(w().ui.pushButton_loadData->text(), "Load Data");
}

// Closing asks while an edit is in no file: the workspace alone ends with the application.
TEST_F(HeldScanDecides, ClosingAsksOnlyWhileAnEditIsInNoFile) {
  loadNorth();
  edit();
  saveToWorkspace("seg_data");
  EXPECT_FALSE(w().held_scan.store.unsaved) << "a load asks nothing about edits the workspace holds";
  EXPECT_TRUE(closeAsks());

  // Taken back from the workspace, the edits are still in no file.
  dialogs.answerYes = true;
  dropVariable(w().ui.centralwidget, "seg_data");
  ASSERT_TRUE(shownHoldsEdit());
  EXPECT_TRUE(closeAsks());

  dialogs.saveAnswer = {files.path("kept.vrn"), "VRN Files (*.vrn)"};
  w().on_saveData();
  ASSERT_TRUE(QFileInfo::exists(files.path("kept.vrn")));
  EXPECT_FALSE(closeAsks()) << "every edit is in kept.vrn";
}

// Save writes the record of the orientation shown: the edits of another
// orientation stay unsaved, and so do those a later Save took out of the
// file they were in. Closing and a load that replaces the store ask for them.
TEST_F(HeldScanDecides, SaveFilesOnlyTheOrientationItWrote) {
  loadNorth();
  ASSERT_EQ(mark(), 101.0);
  CurveRecord mirrored = markedRecord(3);
  mirrored.flip = "Left-Right";
  dragAndDrop(w().ui.centralwidget, *urlPayload({files.bytes("north_lr.json", recordJson(mirrored))}));
  ASSERT_EQ(w().gCurve_data->flip, "Left-Right");
  ASSERT_EQ(w().held_scan.store.records->at("None_012")->curve(kMarkedLayer)->get(1), 101.0) << "a second orientation";
  edit();
  const QString saved = files.path("north_seg.vrn");
  dialogs.saveAnswer = {saved, "VRN Files (*.vrn)"};
  w().on_saveData();
  ASSERT_TRUE(holdsEdit(*varnel::FileIO::read_curve_vrn_file(saved.toStdString())));

  // Boundaries of the scan as read join; nothing unsaved goes, so nothing is asked.
  dragAndDrop(w().ui.centralwidget, *urlPayload({files.path("other.json")}));
  ASSERT_EQ(mark(), 102.0);
  EXPECT_TRUE(dialogs.confirms.empty());
  ASSERT_TRUE(holdsEdit(*w().held_scan.store.records->at("Left-Right_012"))) << "the mirrored record stays";
  edit();
  w().on_saveData();
  ASSERT_EQ(varnel::FileIO::read_curve_vrn_file(saved.toStdString())->flip, "None") << "replaced";

  // The mirrored edit is in no file now.
  browseOct("east.foct");
  loadData();
  EXPECT_EQ(dialogs.confirms.size(), 1u) << "a load that replaces the store asks";
  EXPECT_EQ(*w().oct_data_raw, phantomVolume(2, 16, 12, 0)) << "the No keeps north";
  EXPECT_TRUE(closeAsks());

  // Saved to a file of its own, every edit is in a file.
  w().ui.comboBox_flip->setCurrentText("Left-Right");
  ASSERT_TRUE(shownHoldsEdit());
  dialogs.saveAnswer = {files.path("north_mirrored.vrn"), "VRN Files (*.vrn)"};
  w().on_saveData();
  EXPECT_FALSE(closeAsks());
}

// A variable that held one orientation's edits, overwritten by another's,
// holds them no more: they are unsaved again.
TEST_F(HeldScanDecides, EditsOverwrittenInTheWorkspaceAreUnsavedAgain) {
  loadNorth();
  w().ui.comboBox_flip->setCurrentText("Left-Right");
  edit();
  saveToWorkspace("seg_data");
  ASSERT_FALSE(w().held_scan.store.unsaved) << "the workspace holds the mirrored edit";
  w().ui.comboBox_flip->setCurrentText("None");
  edit();
  saveToWorkspace("seg_data");
  dialogs.saveAnswer = {files.path("north_seg.vrn"), "VRN Files (*.vrn)"};
  w().on_saveData();
  EXPECT_TRUE(w().held_scan.store.unsaved);
  EXPECT_TRUE(closeAsks()) << "the mirrored edit is in no file and no variable";
}

// Written to the same variable again, the edits are still in no file.
TEST_F(HeldScanDecides, EditsSavedToTheSameVariableTwiceStillAsk) {
  loadNorth();
  edit();
  saveToWorkspace("seg_data");
  saveToWorkspace("seg_data");
  EXPECT_TRUE(closeAsks());
}

// Boundaries joining the store keep where the edits of the other orientations are.
TEST_F(HeldScanDecides, AJoinedStoreKeepsWhereTheOtherOrientationsEditsAre) {
  loadNorth();
  w().ui.comboBox_flip->setCurrentText("Left-Right");
  edit();
  saveToWorkspace("seg_data");
  dragAndDrop(w().ui.centralwidget, *urlPayload({files.path("other.json")}));
  ASSERT_EQ(mark(), 102.0);
  ASSERT_TRUE(dialogs.confirms.empty());
  w().ui.comboBox_flip->setCurrentText("Left-Right");
  ASSERT_TRUE(shownHoldsEdit());
  dialogs.saveAnswer = {files.path("north_mirrored.vrn"), "VRN Files (*.vrn)"};
  w().on_saveData();
  EXPECT_FALSE(closeAsks()) << "what seg_data holds is in north_mirrored.vrn";
}

// A workspace volume taken as OCT or OCTA joins the scan held: every other
// role stays, named in its field, and Save names the scan by the file held.
TEST_F(HeldScanDecides, AWorkspaceVolumeKeepsEveryOtherRoleHeld) {
  const struct {
    const char* road;
    ScanRole role;
    bool drop;  // dropped as ws.<name>, else picked in the list
  } roads[] = {{"OCT dropped", ScanRole::OCT, true},
               {"OCT picked", ScanRole::OCT, false},
               {"OCTA dropped", ScanRole::OCTA, true},
               {"OCTA picked", ScanRole::OCTA, false}};
  for (const auto& r : roads) {
    SCOPED_TRACE(r.road);
    loadNorth();
    const bool oct = r.role == ScanRole::OCT;
    QLineEdit* name = oct ? w().ui.lineEdit_transfer_oct_name : w().ui.lineEdit_transfer_octa_name;
    name->setText(oct ? "oct_data" : "octa_data");
    (oct ? w().ui.pushButton_transfer_oct : w().ui.pushButton_transfer_octa)->click();
    const QStringList fields{w().ui.lineEdit_OCTFilename->text(), w().ui.lineEdit_OCTAFilename->text(),
                             w().ui.lineEdit_SegFilename->text()};
    const varnel::NdArrayPtr other = oct ? w().octa_data_raw : w().oct_data_raw;
    const std::array<double, 2> otherRange = oct ? w().octa_data_range : w().oct_data_range;
    const varnel::CurveRecordPtr record = w().gCurve_data;
    ASSERT_NE(other, nullptr);
    if (r.drop) {
      dialogs.chooseAnswer = oct ? 0 : 1;
      dropVariable(w().ui.centralwidget, name->text());
      EXPECT_EQ(status(), QString("Loaded %1 data from '%2'").arg(oct ? "OCT" : "OCTA", name->text()));
    } else {
      (oct ? w().ui.comboBox_OCT : w().ui.comboBox_OCTA)->setCurrentText(name->text());
    }
    ASSERT_EQ(w().held_scan.role(r.role).origin, Origin::Workspace);
    EXPECT_EQ(oct ? w().octa_data_raw : w().oct_data_raw, other);
    EXPECT_EQ(oct ? w().octa_data_range : w().oct_data_range, otherRange);
    EXPECT_EQ(w().gCurve_data, record);
    EXPECT_EQ(w().ui.lineEdit_OCTFilename->text(), oct ? QString() : fields[0]);
    EXPECT_EQ(w().ui.lineEdit_OCTAFilename->text(), oct ? fields[1] : QString());
    EXPECT_EQ(w().ui.lineEdit_SegFilename->text(), fields[2]);
    EXPECT_EQ(proposedName(), "north_seg");
    EXPECT_TRUE(dialogs.messages.empty());
  }
}

// What cannot be shown with the other modality held is refused, and the scan stays whole.
TEST_F(HeldScanDecides, AWorkspaceOctOfAnotherShapeThanTheOctaHeldIsRefused) {
  loadNorth();
  setVariable("wide", phantomVolume(2, 16, 14, 500));
  w().ui.pushButton_refreshDatalist->click();
  const varnel::NdArrayPtr oct = w().oct_data_raw, octa = w().octa_data_raw;
  dialogs.chooseAnswer = 0;
  dropVariable(w().ui.centralwidget, "wide");
  ASSERT_EQ(dialogs.messages.size(), 1u);
  EXPECT_EQ(dialogs.messages[0].title, "Data Mismatch");
  EXPECT_EQ(w().oct_data_raw, oct);
  EXPECT_EQ(w().octa_data_raw, octa);
  EXPECT_EQ(w().ui.lineEdit_OCTFilename->text(), files.path("north.foct"));
}

TEST_F(HeldScanDecides, SaveProposesTheOctStemOverAnOctaNamedByHand) {
  files.volume("b.ssada", phantomVolume(2, 16, 12, 300));
  browseOct("north.foct");
  w().ui.lineEdit_OCTAFilename->setText(files.path("b.ssada"));
  loadData();
  ASSERT_EQ(*w().octa_data_raw, phantomVolume(2, 16, 12, 300));
  EXPECT_EQ(proposedName(), "north_seg");
}

// An OCTA left out for its shape is named nowhere: the next Load Data reads the OCT alone and asks nothing.
TEST_F(HeldScanDecides, AnOctaLeftOutForItsShapeLeavesItsField) {
  files.volume("wide.foct", phantomVolume(2, 16, 14, 600));
  files.volume("wide.ssada", phantomVolume(2, 16, 12, 700));
  files.volume("typed.ssada", phantomVolume(2, 16, 12, 800));
  const std::pair<const char*, std::function<void()>> roads[] = {
      {"typed by hand", [&] {
         w().ui.lineEdit_OCTAFilename->setText(files.path("typed.ssada"));
         browseOct("wide.foct");
         ASSERT_EQ(w().ui.lineEdit_OCTAFilename->text(), files.path("wide.ssada")) << "the companion";
         w().ui.lineEdit_OCTAFilename->setText(files.path("typed.ssada"));
         loadData();
       }},
      {"its companion, on the window",
       [&] { dragAndDrop(w().ui.centralwidget, *urlPayload({files.path("wide.foct")})); }},
  };
  for (const auto& [road, run] : roads) {
    SCOPED_TRACE(road);
    loadNorth();
    dialogs.messages.clear();
    run();
    ASSERT_EQ(*w().oct_data_raw, phantomVolume(2, 16, 14, 600));
    EXPECT_EQ(w().octa_data_raw, nullptr);
    ASSERT_EQ(dialogs.messages.size(), 1u);
    EXPECT_EQ(dialogs.messages[0].title, "Data Mismatch");
    EXPECT_TRUE(w().ui.lineEdit_OCTAFilename->text().isEmpty());
    loadData();
    EXPECT_EQ(dialogs.messages.size(), 1u) << "no second mismatch box";
    EXPECT_EQ(w().octa_data_raw, nullptr);
  }
}

class AfterAGroupImport : public HeldScanDecides {
 protected:
  AfterAGroupImport() {
    fixtures::writeMat(files.fs("grp.mat"), {fixtures::MatVar::of("oct", phantomVolume(2, 16, 12, 0)),
                                             fixtures::MatVar::of("octa", phantomVolume(2, 16, 12, 100))});
    dialogs.groupAnswer =
        GroupSelection{phantomVolume(2, 16, 12, 30), phantomVolume(2, 16, 12, 40), markedRecord(6).toValue()};
    dragAndDrop(w().ui.pushButton_loadData, *urlPayload({files.path("grp.mat")}));
  }
};

TEST_F(AfterAGroupImport, LoadDataKeepsThePicksInsteadOfReadingTheGroupFileAgain) {
  ASSERT_EQ(w().ui.lineEdit_OCTFilename->text(), files.path("grp.mat"));
  ASSERT_EQ(w().ui.lineEdit_SegFilename->text(), files.path("grp.mat"));
  const varnel::NdArrayPtr oct = w().oct_data_raw, octa = w().octa_data_raw;
  edit();
  // A load that read the file again would replace the edits: a Yes would let it.
  dialogs.confirmYes = true;
  loadData();
  EXPECT_TRUE(dialogs.confirms.empty());
  EXPECT_EQ(w().oct_data_raw, oct);
  EXPECT_EQ(*w().oct_data_raw, phantomVolume(2, 16, 12, 30));
  EXPECT_EQ(w().octa_data_raw, octa);
  EXPECT_EQ(mark(), 106.0);
  EXPECT_TRUE(shownHoldsEdit());
  EXPECT_TRUE(dialogs.messages.empty());
  EXPECT_EQ(proposedName(), "grp_seg");
}

TEST_F(AfterAGroupImport, AnotherBoundaryFileNamedInTheSegFieldIsLoaded) {
  ASSERT_EQ(mark(), 106.0);
  w().ui.lineEdit_SegFilename->setText(files.path("other.json"));
  loadData();
  EXPECT_EQ(mark(), 102.0);
  EXPECT_EQ(w().ui.lineEdit_SegFilename->text(), files.path("other.json"));
  EXPECT_EQ(*w().oct_data_raw, phantomVolume(2, 16, 12, 30)) << "the picks stay";
}

// The group's OCTA of another shape is left out before the boundaries are
// sized: boundaries without a volume size take the OCT's and stay.
TEST_F(HeldScanDecides, AGroupPickOfMismatchedVolumesKeepsBoundariesWithoutASize) {
  fixtures::writeMat(files.fs("grp.mat"), {fixtures::MatVar::of("oct", phantomVolume(2, 16, 12, 0)),
                                           fixtures::MatVar::of("octa", phantomVolume(3, 16, 12, 100))});
  CurveRecord unsized = markedRecord(4);
  unsized.volume_size_known = false;
  dialogs.groupAnswer = GroupSelection{phantomVolume(2, 16, 12, 30), phantomVolume(3, 16, 12, 40), unsized.toValue()};
  dragAndDrop(w().ui.pushButton_loadData, *urlPayload({files.path("grp.mat")}));
  ASSERT_EQ(*w().oct_data_raw, phantomVolume(2, 16, 12, 30));
  EXPECT_EQ(w().octa_data_raw, nullptr);
  EXPECT_EQ(mark(), 104.0);
  EXPECT_EQ(w().gCurve_data->volume_size, (std::array<std::int64_t, 3>{2, 16, 12}));
  EXPECT_EQ(w().ui.lineEdit_SegFilename->text(), files.path("grp.mat"));
}

}  // namespace
}  // namespace scan_studio::testing
