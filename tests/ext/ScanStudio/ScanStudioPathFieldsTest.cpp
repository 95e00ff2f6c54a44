// The path fields name the files of the data held after every road, so that
// a later window drop, which loads what the fields name, brings in no other
// scan's data; refused drops, declined questions and closing keep what the
// user made; the status line says what was loaded and what does not fit.
#include <QApplication>
#include <QDir>
#include <QDialogButtonBox>
#include <QListView>
#include <QPushButton>
#include <QStatusBar>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <tuple>

#include "tests/ext/ScanStudio/DropTestSupport.h"
#include "tests/host/utils/FileFixtures.h"
#include "varnel_ext_scan_studio/BundleImportDlg/BundleImportMain.h"

namespace scan_studio::testing {
namespace {

using varnel::DType;
using varnel::NdArray;

// A uint8 array of the given shape with every element set to value. It serves both as file
// contents and as the data a load is expected to give.
NdArray filled(varnel::Shape shape, int value) { return NdArray::full(DType::UInt8, std::move(shape), value); }

// The members used here but not declared here, such as w, ws, files, dialogs, status, workspace,
// setVariable and the drag helpers, come from HostedWindow.
class PathFields : public ::testing::Test, public HostedWindow {
 protected:
  // Drops on the Load Data button and drops on the central widget are the two targets the tests
  // compare. Each carries a URL payload naming one path.
  void dropOnButton(const QString& path) { dragAndDrop(w().ui.pushButton_loadData, *urlPayload({path})); }
  void dropOnWindow(const QString& path) { dragAndDrop(w().ui.centralwidget, *urlPayload({path})); }
  // Returns the OCT, OCTA and segmentation path fields in that order; the tests index them as [0],
  // [1] and [2].
  QStringList fields() {
    return {w().ui.lineEdit_OCTFilename->text(), w().ui.lineEdit_OCTAFilename->text(), w().ui.lineEdit_SegFilename->text()};
  }
  // The File tab road: the OCT file chosen (companions found beside it), then Load Data.
  void loadThroughFileTab(const QString& oct) {
    w().ui.lineEdit_OCTFilename->setText(oct);
    w().ui.pushButton_loadData->click();
  }
  // A hand edit through the workspace's curve editor: the second boundary on row 5 across the shown frame.
  void editBoundary() {
    // The column count comes from the first curve's second dimension, so the edit spans the frame
    // whatever the scan's width.
    const std::int64_t columns = w().gCurve_data->curves.front().second.dim(1);
    // Boundary index 1 is set to 5.0 in every column; holdsEdit looks for this mark later.
    ws()._on_SegData_Edited(1, NdArray::full(DType::Float32, {columns}, 5.0));
    // A failed ASSERT here returns only from this helper, and the calling test then goes on.
    ASSERT_TRUE(holdsEdit());
    ASSERT_TRUE(w().held_scan.store.unsaved);
  }
  // True when any curve of the shown record has 5.0 in both of its first two entries, the mark
  // editBoundary leaves. With no shown record it is false.
  bool holdsEdit() {
    if (!w().gCurve_data) return false;
    return std::any_of(w().gCurve_data->curves.begin(), w().gCurve_data->curves.end(),
                       [](const auto& curve) { return curve.second.get(0) == 5.0 && curve.second.get(1) == 5.0; });
  }
  // The second layer's boundary at the second column: 3 in the phantom's records, 0 in a zero record.
  double phantomMark() { return w().gCurve_data->curve(varnel::kLayerKeys[1])->get(1); }

  // Two B-scans and their label maps, as a MATLAB session saves them.
  QString bscans() const {
    // Writes four 8×6 variables: two images, filled with 10 and 20, and two label maps. A pick of
    // bscan_b is therefore recognised by its value 20.
    fixtures::writeMat(files.fs("bscans.mat"),
                       {fixtures::MatVar::of("bscan_a", filled({8, 6}, 10)), fixtures::MatVar::of("bscan_b", filled({8, 6}, 20)),
                        fixtures::MatVar::of("labels_a", filled({8, 6}, 1)), fixtures::MatVar::of("labels_b", filled({8, 6}, 2))});
    return files.path("bscans.mat");
  }
  // The real group data dialog, answered by picking the OCT entry whose text begins with entry.
  void pickInGroupDialog(const QString& entry) {
    w().dialogs.groupImport = ModalDialogs::standard().groupImport;
    // The zero timer queues the answer so that it runs inside the modal dialog's event loop once
    // the dialog is up. entry is captured by value because this helper returns before the lambda
    // runs.
    QTimer::singleShot(0, [entry] {
      // A failed ASSERT here leaves only the lambda; the dialog is then left for the test to
      // handle.
      auto* dialog = qobject_cast<BundleImportClass*>(QApplication::activeModalWidget());
      ASSERT_NE(dialog, nullptr) << "the group data dialog did not open";
      QListView* view = dialog->ui.listView_source_oct;
      // Clicks each row whose text begins with entry. A trailing space in entry keeps it from
      // matching a longer name that shares the same start.
      for (int row = 0; row < view->model()->rowCount(); ++row)
        if (view->model()->index(row, 0).data().toString().startsWith(entry))
          QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->visualRect(view->model()->index(row, 0)).center());
      dialog->ui.buttonBox->button(QDialogButtonBox::Ok)->click();
      // If OK did not close the dialog, reject ends it so the modal loop cannot block the test.
      if (dialog->isVisible()) dialog->reject();
    });
  }
};

TEST_F(PathFields, AnOctOnTheButtonTakesNoCompanionOfThePreviousScanAlong) {
  // The resolution dialog opens over the loaded scan: the fields it shows then.
  std::vector<QStringList> underDialog;
  // The resolution dialog is replaced by a recorder. It runs once for each load that reaches it,
  // so underDialog lists the fields as each load left them.
  w().dialogs.resolution = [&](ScanStudio&) { underDialog.push_back(fields()); };
  // eye.ssada and eye.json sit beside eye.foct with the same stem. Loading through the File tab
  // picks them up, which is why all three fields are filled afterwards.
  const QString eye = files.volume("eye.foct", phantomVolume(2, 16, 12));
  const QString eyeOcta = files.volume("eye.ssada", phantomVolume(2, 16, 12, 5));
  const QString eyeMarks = files.bytes("eye.json", recordJson(phantomRecord(2, 16, 12)));
  loadThroughFileTab(eye);
  ASSERT_NE(w().octa_data_raw, nullptr);
  EXPECT_EQ(fields(), (QStringList{eye, eyeOcta, eyeMarks}));

  const QString next = files.volume("next.foct", phantomVolume(2, 16, 12, 1));
  dropOnButton(next);
  EXPECT_EQ(fields(), (QStringList{next, "", ""})) << "the OCTA volume and the boundaries of eye went with the reset";
  // The second entry shows that the fields already named only next.foct while the dialog was open
  // for it.
  EXPECT_EQ(underDialog, (std::vector<QStringList>{{eye, eyeOcta, eyeMarks}, {next, "", ""}}));

  // The window drop loads what the fields name: the new scan and the dropped boundaries only.
  const QString marks = files.bytes("marks.json", recordJson(phantomRecord(2, 16, 12)));
  dropOnWindow(marks);
  // The window drop reloads the OCT that the OCT field names, now next.foct.
  EXPECT_EQ(*w().oct_data_raw, phantomVolume(2, 16, 12, 1));
  EXPECT_EQ(w().octa_data_raw, nullptr) << "eye.ssada belongs to eye.foct";
  EXPECT_EQ(phantomMark(), 3.0);
  EXPECT_EQ(status(), "Loaded segmentation file via drag-drop");
  EXPECT_EQ(fields(), (QStringList{next, "", marks}));
}

// bscans.mat goes through the real group dialog, and the image whose entry starts with "bscan_b "
// is picked.
TEST_F(PathFields, AGroupPickStaysWhenBoundariesAreDroppedOnTheWindow) {
  const QString file = bscans();
  pickInGroupDialog("bscan_b ");
  dropOnButton(file);
  ASSERT_NE(w().oct_data_raw, nullptr);
  // The 8×6 image becomes a single-frame (1, 8, 6) volume of 20s.
  ASSERT_EQ(*w().oct_data_raw, filled({1, 8, 6}, 20));
  EXPECT_EQ(fields(), (QStringList{file, "", ""})) << "only an OCT image was picked";

  const QString marks = files.bytes("marks.json", recordJson(phantomRecord(1, 8, 6)));
  dropOnWindow(marks);
  EXPECT_EQ(*w().oct_data_raw, filled({1, 8, 6}, 20)) << "the picked image, not the file's first";
  EXPECT_EQ(phantomMark(), 3.0);
  EXPECT_EQ(status(), "Loaded segmentation file via drag-drop");
  EXPECT_EQ(fields(), (QStringList{file, "", marks}));

  // A group file that no reader takes as a volume: the drop still adds boundaries to what was picked.
  fixtures::writeMat(files.fs("nested.mat"),
                     {fixtures::MatVar::structOf("scan", {fixtures::MatVar::of("oct", filled({1, 8, 6}, 7))})});
  // A stub group dialog returns a fixed OCT of 7s and nothing more, so the nested struct file
  // needs no reader that takes it as a volume.
  w().dialogs.groupImport = [](ScanStudio&, const QString&) {
    return std::optional<GroupSelection>(GroupSelection{filled({1, 8, 6}, 7), {}, {}});
  };
  dropOnButton(files.path("nested.mat"));
  ASSERT_EQ(*w().oct_data_raw, filled({1, 8, 6}, 7));
  dropOnWindow(marks);
  EXPECT_EQ(*w().oct_data_raw, filled({1, 8, 6}, 7));
  EXPECT_EQ(phantomMark(), 3.0);
  // The text after << is streamed only on failure, so front() is read only when messages is not
  // empty.
  EXPECT_TRUE(dialogs.messages.empty()) << dialogs.messages.front().text.toStdString();
  EXPECT_EQ(fields(), (QStringList{files.path("nested.mat"), "", marks}));
}

// A new OCT, by any road, brings its own companions or none; only an OCTA
// put into its field by hand for that OCT stays with it.
TEST_F(PathFields, ANewOctNeverTakesThePreviousScansOcta) {
  // Each folder holds a file named eye.foct, and companions are found by folder. C and E each have
  // an OCTA; D has none. Every road below ends on D, so any OCTA still held must have come from an
  // earlier scan.
  QDir(files.dir.path()).mkpath("C");
  QDir(files.dir.path()).mkpath("D");
  QDir(files.dir.path()).mkpath("E");
  const QString c = files.volume("C/eye.foct", phantomVolume(2, 16, 12));
  const QString cOcta = files.volume("C/eye.ssada", phantomVolume(2, 16, 12, 100));
  const QString d = files.volume("D/eye.foct", phantomVolume(2, 16, 12, 200));
  const QString e = files.volume("E/eye.foct", phantomVolume(2, 16, 12, 300));
  files.volume("E/eye.ssada", phantomVolume(2, 16, 12, 400));
  // Bytes that no reader takes as a volume. The first road drops this file between two good ones
  // as a refused drop.
  const QString damaged = files.bytes("damaged.foct", "no volume here");
  const std::tuple<const char*, std::function<void()>, QString> roads[] = {
      {"window drops, a refused one between",
       [&] {
         dropOnWindow(c);
         ASSERT_NE(w().octa_data_raw, nullptr) << "the companion came with C";
         dropOnWindow(damaged);
         dropOnWindow(d);
       },
       d},
      {"Load Data of another scan answered No, then an OCT browsed for",
       [&] {
         loadThroughFileTab(c);
         editBoundary();
         // Answering No keeps the edited scan. fields()[1] still being cOcta shows that the
         // declined load of E left C's fields in place. D is then browsed for and loaded with Yes.
         dialogs.confirmYes = false;
         loadThroughFileTab(e);
         ASSERT_EQ(fields()[1], cOcta);
         dialogs.openAnswer = d;
         w().ui.pushButton_openOCT->click();
         dialogs.confirmYes = true;
         w().ui.pushButton_loadData->click();
       },
       d},
      {"an OCTA dropped on the window, then an OCT",
       [&] {
         loadThroughFileTab(e);
         // Dropping C's OCTA onto E puts it into the OCTA field; the D drop that follows must not
         // take it along.
         dropOnWindow(cOcta);
         ASSERT_EQ(fields()[1], cOcta);
         dropOnWindow(d);
       },
       d},
      {"a group pick of OCT and OCTA, then an OCT on the File tab",
       [&] {
         // The stub group answer gives an OCT and an OCTA. The OCT field is then emptied, and D
         // loaded through the File tab must not keep the picked OCTA.
         dialogs.groupAnswer = GroupSelection{phantomVolume(2, 16, 12, 5), phantomVolume(2, 16, 12, 6), {}};
         dropOnButton(files.record("bundle.vrn", phantomRecord(2, 16, 12)));
         w().ui.lineEdit_OCTFilename->setText("");
         ASSERT_NE(w().octa_data_raw, nullptr);
         loadThroughFileTab(d);
       },
       d},
  };
  for (const auto& [name, road, oct] : roads) {
    SCOPED_TRACE(name);
    // A full reset before each road, with the answer set back to Yes, keeps roads from affecting
    // one another.
    w()._reset_for_new_data(true);
    dialogs.confirmYes = true;
    road();
    ASSERT_NE(w().oct_data_raw, nullptr);
    // Compared against a direct read of the expected file, so the right OCT is checked by content
    // and not only by name.
    EXPECT_EQ(*w().oct_data_raw, *ScanStudio::loadOCTFile(oct));
    EXPECT_EQ(w().octa_data_raw, nullptr) << "the OCTA of the previous scan stayed";
    EXPECT_EQ(fields()[0], oct);
    EXPECT_EQ(fields()[1], QString());
  }

  // Put into the field by hand for the OCT named, an OCTA is loaded with it.
  w().ui.lineEdit_OCTFilename->setText(d);
  w().ui.lineEdit_OCTAFilename->setText(cOcta);
  w().ui.pushButton_loadData->click();
  EXPECT_EQ(*w().oct_data_raw, *ScanStudio::loadOCTFile(d));
  ASSERT_NE(w().octa_data_raw, nullptr);
  EXPECT_EQ(fields()[1], cOcta);
}

// A drop of boundaries or of an OCTA replaces only that role: data taken from
// the workspace stays, and the status speaks of what is drawn.
TEST_F(PathFields, ADropOfBoundariesOrOctaKeepsTheWorkspaceOct) {
  // The refresh fills the workspace combo boxes with the variable vol.
  setVariable("vol", phantomVolume(2, 16, 12, 50));
  w().ui.pushButton_refreshDatalist->click();
  const QString marks = files.bytes("marks.json", recordJson(phantomRecord(2, 16, 12)));
  const QString octa = files.volume("eye.ssada", phantomVolume(2, 16, 12, 60));
  // Three ways of taking the OCT from the workspace. None of them names a file, so the OCT field
  // stays empty in each.
  const std::pair<const char*, std::function<void()>> takes[] = {
      {"list pick", [&] { w().ui.comboBox_OCT->setCurrentText("vol"); }},
      {"ws. drop",
       [&] {
         // A text payload "ws.<name>" names a workspace variable. chooseAnswer 0 takes the first
         // option in the question the drop asks.
         dialogs.chooseAnswer = 0;
         dragAndDrop(w().ui.centralwidget, *textPayload("ws.vol"));
       }},
      {"Save to WS, then its variable dropped back",
       [&] {
         loadThroughFileTab(files.volume("first.foct", phantomVolume(2, 16, 12, 70)));
         // Names the transfer and presses ">>", so the loaded OCT lands in the workspace as
         // oct_data before it is dropped back.
         w().ui.lineEdit_transfer_oct_name->setText("oct_data");
         w().ui.pushButton_transfer_oct->click();
         dialogs.chooseAnswer = 0;
         dragAndDrop(w().ui.centralwidget, *textPayload("ws.oct_data"));
       }},
  };
  for (const auto& [name, take] : takes) {
    SCOPED_TRACE(name);
    w()._reset_for_new_data(true);
    take();
    const auto oct = w().oct_data_raw;
    ASSERT_NE(oct, nullptr);
    EXPECT_EQ(fields()[0], QString());

    dropOnWindow(marks);
    // A pointer comparison: the same OCT object is kept, not read again.
    EXPECT_EQ(w().oct_data_raw, oct);
    EXPECT_EQ(status(), "Loaded segmentation file via drag-drop");
    EXPECT_EQ(phantomMark(), 3.0) << "the boundaries are drawn over the OCT";
    const auto record = w().gCurve_data;

    dropOnWindow(octa);
    EXPECT_EQ(w().oct_data_raw, oct);
    EXPECT_EQ(*w().octa_data_raw, phantomVolume(2, 16, 12, 60));
    // The OCTA drop leaves the shown record as the very same object.
    EXPECT_EQ(w().gCurve_data, record);
    EXPECT_EQ(fields(), (QStringList{"", octa, marks}));

    // Load Data over the fields keeps the OCT that names no file.
    w().ui.pushButton_loadData->click();
    EXPECT_EQ(w().oct_data_raw, oct);
  }
}

// Load Data reads and checks what the fields name before it asks: a boundary
// file that gives nothing that can be shown changes nothing, whatever the answer.
TEST_F(PathFields, LoadDataChecksBeforeItAsks) {
  const QString eye = files.volume("eye.foct", phantomVolume(2, 16, 12));
  files.bytes("eye.json", recordJson(phantomRecord(2, 16, 12)));
  const std::string json = recordJson(phantomRecord(2, 16, 12));
  // A record three frames deep, which cannot fit a two-frame scan, and a JSON cut in half, which
  // does not parse. Only the start of each status is matched.
  const std::pair<QString, QString> cases[] = {
      {files.bytes("larger.json", recordJson(phantomRecord(3, 16, 12))),
       "Nothing loaded: The boundaries of volume size (3, 16, 12) do not fit the volume of shape (2, 16, 12); they are "
       "not loaded."},
      {files.bytes("truncated.json", json.substr(0, json.size() / 2)), "Nothing loaded: boundaries: "},
  };
  loadThroughFileTab(eye);
  const QStringList held = fields();
  editBoundary();
  const auto edited = w().gCurve_data;
  const auto oct = w().oct_data_raw;
  // Every case runs with both Yes and No. confirms staying empty shows that reading and checking
  // happen before the discard question.
  for (const auto& [seg, said] : cases)
    for (const bool yes : {true, false}) {
      SCOPED_TRACE(seg.toStdString() + (yes ? " Yes" : " No"));
      dialogs.confirms.clear();
      dialogs.confirmYes = yes;
      w().ui.lineEdit_SegFilename->setText(seg);
      w().ui.pushButton_loadData->click();
      EXPECT_TRUE(dialogs.confirms.empty()) << "asked about a file that gives nothing";
      EXPECT_EQ(w().gCurve_data, edited);
      EXPECT_TRUE(holdsEdit());
      EXPECT_EQ(w().oct_data_raw, oct);
      EXPECT_TRUE(status().startsWith(said)) << status().toStdString();
      EXPECT_EQ(fields(), held);
    }
}

// While a refused drop's box is up, the fields already name the data held.
TEST_F(PathFields, TheFieldsNameTheDataHeldWhileARefusalBoxIsUp) {
  const QString eye = files.volume("eye.foct", phantomVolume(2, 16, 12));
  loadThroughFileTab(eye);
  const QStringList held = fields();
  std::vector<QStringList> seen;
  // The message box is replaced by a hook that records the fields at the moment a box would open.
  w().dialogs.message = [&](QWidget*, QMessageBox::Icon, const QString&, const QString&) { seen.push_back(fields()); };
  // Three refusals: an OCT no reader takes, an OCTA of another shape (2, 8, 6), and boundaries for
  // three frames.
  for (const QString& refused : {files.bytes("damaged.foct", "no volume here"), files.volume("small.ssada", phantomVolume(2, 8, 6)),
                                 files.bytes("larger.json", recordJson(phantomRecord(3, 16, 12)))}) {
    SCOPED_TRACE(refused.toStdString());
    seen.clear();
    // Typed but not loaded: the fields go back to the held files before the box.
    w().ui.lineEdit_OCTAFilename->setText(refused);
    dropOnWindow(refused);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], held);
  }
}

TEST_F(PathFields, ARefusedDropOnTheWindowChangesNothingWhateverTheAnswer) {
  // .vrn is added to the segmentation extensions so that a .vrn drop is read as boundaries.
  w().seg_file_extensions = {".json", ".vrn"};
  const QString eye = files.volume("eye.foct", phantomVolume(2, 16, 12));
  const QString eyeMarks = files.bytes("eye.json", recordJson(phantomRecord(2, 16, 12)));
  loadThroughFileTab(eye);
  editBoundary();
  const auto oct = w().oct_data_raw;
  const auto edited = w().gCurve_data;
  const auto store = w().held_scan.store.records;
  const std::string json = recordJson(phantomRecord(2, 16, 12));
  // Writes a whole .vrn and reads its bytes back, so the half-length copy below is a truncated
  // real file.
  const QString vrn = files.record("whole.vrn", phantomRecord(2, 16, 12));
  QFile whole(vrn);
  ASSERT_TRUE(whole.open(QIODevice::ReadOnly));
  const QByteArray vrnBytes = whole.readAll();

  struct Case {
    QString path;
    QMessageBox::Icon box;  // NoIcon: none
    QString status;         // how the status line begins
  };
  // Parse failures give no box, a size mismatch gives a Warning, and an unreadable OCT gives a
  // Critical box.
  const Case cases[] = {
      {files.bytes("truncated.json", json.substr(0, json.size() / 2)), QMessageBox::NoIcon, "Nothing loaded: boundaries: "},
      {files.bytes("damaged.vrn", vrnBytes.left(vrnBytes.size() / 2).toStdString()), QMessageBox::NoIcon,
       "Nothing loaded: boundaries: "},
      {files.bytes("larger.json", recordJson(phantomRecord(3, 16, 12))), QMessageBox::Warning,
       "Nothing loaded: The boundaries of volume size (3, 16, 12) do not fit the volume of shape (2, 16, 12); they are "
       "not loaded."},
      // The reader's failure is the Load Error box, and the status says nothing loaded.
      {files.bytes("damaged.foct", "no volume here"), QMessageBox::Critical, "Nothing loaded: Cannot read the OCT file"},
  };
  for (const Case& c : cases)
    for (const bool yes : {true, false}) {
      SCOPED_TRACE(c.path.toStdString() + (yes ? " Yes" : " No"));
      dialogs.confirms.clear();
      dialogs.messages.clear();
      dialogs.confirmYes = yes;
      dropOnWindow(c.path);
      EXPECT_TRUE(dialogs.confirms.empty()) << "read and checked before anything is asked";
      EXPECT_EQ(w().oct_data_raw, oct);
      EXPECT_EQ(w().gCurve_data, edited);
      EXPECT_TRUE(holdsEdit());
      EXPECT_TRUE(w().held_scan.store.unsaved);
      // Compares the identity-orientation record in the store with the one held before the drop.
      EXPECT_EQ(w().held_scan.store.records->at("None_012"), store->at("None_012"));
      EXPECT_EQ(fields(), (QStringList{eye, "", eyeMarks}));
      EXPECT_TRUE(c.status.isEmpty() ? status().isEmpty() : status().startsWith(c.status)) << status().toStdString();
      EXPECT_EQ(dialogs.messages.size(), c.box == QMessageBox::NoIcon ? 0u : 1u);
      if (!dialogs.messages.empty()) {
        EXPECT_EQ(dialogs.messages[0].icon, c.box);
      }
    }
}

TEST_F(PathFields, ADeclinedLoadLeavesTheFieldsNamingTheScanHeld) {
  const QString eye = files.volume("eye.foct", phantomVolume(2, 16, 12));
  loadThroughFileTab(eye);
  editBoundary();
  const QString next = files.volume("next.foct", phantomVolume(2, 16, 12, 1));
  files.volume("next.ssada", phantomVolume(2, 16, 12, 2));
  dialogs.confirmYes = false;
  loadThroughFileTab(next);
  // The No answer still asked exactly once, and resolutionRuns stays 1 because the declined load
  // never reached the dialog.
  ASSERT_EQ(dialogs.confirms.size(), 1u);
  EXPECT_EQ(dialogs.resolutionRuns, 1) << "only the first load reached the dialog";
  EXPECT_EQ(status(), "Nothing loaded: the unsaved boundary changes are kept");
  // eye.json was not written in this test, so the fields fall back to eye alone and do not name
  // next.foct.
  EXPECT_EQ(fields(), (QStringList{eye, "", ""}));
  EXPECT_TRUE(holdsEdit());

  // So the next window drop brings nothing of next.foct in.
  dialogs.confirmYes = true;
  const QString marks = files.bytes("marks.json", recordJson(phantomRecord(2, 16, 12)));
  dropOnWindow(marks);
  // The window drop reloads eye.foct from the field, so next.foct and its companion stay out.
  EXPECT_EQ(*w().oct_data_raw, phantomVolume(2, 16, 12));
  EXPECT_EQ(w().octa_data_raw, nullptr);
  EXPECT_EQ(fields(), (QStringList{eye, "", marks}));
}

// Taking a role from the workspace empties that role's field only. The OCT pick clears the OCT
// field and leaves eye.json; the record pick then clears the segmentation field.
TEST_F(PathFields, DataFromTheWorkspaceLeavesItsFieldEmpty) {
  const QString eye = files.volume("eye.foct", phantomVolume(2, 16, 12));
  const QString eyeMarks = files.bytes("eye.json", recordJson(phantomRecord(2, 16, 12)));
  loadThroughFileTab(eye);
  setVariable("vol", phantomVolume(2, 16, 12, 3));
  setVariable("rec", phantomRecord(2, 16, 12).toValue());
  w().ui.pushButton_refreshDatalist->click();
  w().ui.comboBox_OCT->setCurrentText("vol");
  EXPECT_EQ(fields(), (QStringList{"", "", eyeMarks}));
  w().ui.comboBox_Seg->setCurrentText("rec");
  EXPECT_EQ(fields(), (QStringList{"", "", ""}));
}

// Saving to eye_seg.vrn makes the segmentation field name the saved file. A later OCTA drop reads
// boundaries from that field, so the edit comes back and nothing is asked.
TEST_F(PathFields, SavedBoundariesAreTheOnesALaterWindowDropKeeps) {
  const QString eye = files.volume("eye.foct", phantomVolume(2, 16, 12));
  files.bytes("eye.json", recordJson(phantomRecord(2, 16, 12)));
  loadThroughFileTab(eye);
  editBoundary();
  const QString saved = files.path("eye_seg.vrn");
  dialogs.saveAnswer = {saved, "VRN Files (*.vrn)"};
  w().on_saveData();
  ASSERT_FALSE(w().held_scan.store.unsaved);
  EXPECT_EQ(fields(), (QStringList{eye, "", saved}));

  // An OCTA volume dropped on the window joins the saved boundaries, not those of eye.json.
  dropOnWindow(files.volume("eye.ssada", phantomVolume(2, 16, 12, 2)));
  ASSERT_NE(w().octa_data_raw, nullptr);
  EXPECT_TRUE(holdsEdit());
  EXPECT_TRUE(dialogs.confirms.empty());
}

// Workspace volumes of another size leave the record store as it is.
TEST_F(PathFields, AWorkspaceVolumeOfAnotherSizeKeepsTheRecords) {
  loadThroughFileTab(files.volume("eye.foct", phantomVolume(2, 16, 12)));
  editBoundary();
  const auto edited = w().gCurve_data;
  const auto store = w().held_scan.store.records;
  setVariable("vol", phantomVolume(3, 16, 12));
  setVariable("big", phantomVolume(4, 16, 12));
  w().ui.pushButton_refreshDatalist->click();

  // The volumes are three and four frames deep, neither fitting the two-frame records. Both roads
  // must leave the store's size, contents and unsaved flag as they were.
  const std::pair<const char*, std::function<void()>> roads[] = {
      {"pick", [&] { w().ui.comboBox_OCT->setCurrentText("vol"); }},
      {"ws. drop", [&] {
         dialogs.chooseAnswer = 0;
         dragAndDrop(w().ui.centralwidget, *textPayload("ws.big"));
       }},
  };
  for (const auto& [name, road] : roads) {
    SCOPED_TRACE(name);
    road();
    EXPECT_TRUE(dialogs.confirms.empty()) << "nothing is thrown away";
    ASSERT_TRUE(w().held_scan.store.records);
    EXPECT_EQ(w().held_scan.store.records->volume_size, (std::array<std::int64_t, 3>{2, 16, 12}));
    EXPECT_EQ(w().held_scan.store.records->at("None_012"), edited);
    EXPECT_EQ(w().held_scan.store.records->size(), store->size());
    EXPECT_TRUE(w().held_scan.store.unsaved);
    EXPECT_TRUE(status().contains("the boundaries of volume size (2, 16, 12) do not fit this scan of shape")) << status().toStdString();
  }
}

TEST_F(PathFields, BoundariesOfAnotherSizeSayTheyDoNotFit) {
  const QString eye = files.volume("eye.foct", phantomVolume(2, 16, 12));
  const QString larger = files.bytes("larger.json", recordJson(phantomRecord(3, 16, 12)));
  setVariable("rec", phantomRecord(3, 16, 12).toValue());
  w().ui.pushButton_refreshDatalist->click();
  const QString note = "the boundaries of volume size (3, 16, 12) do not fit this scan of shape (2, 16, 12) and are not drawn";
  const std::tuple<const char*, std::function<void()>, QString> roads[] = {
      {"button drop", [&] { dropOnButton(larger); }, "Data Loaded; " + note},
      {"workspace pick", [&] { w().ui.comboBox_Seg->setCurrentText("rec"); }, "Loaded segmentation data from 'rec'; " + note},
      {"ws. drop", [&] { dragAndDrop(w().ui.centralwidget, *textPayload("ws.rec")); },
       "Loaded segmentation data from 'rec'; " + note},
      {"group", [&] {
         w().dialogs.groupImport = [](ScanStudio&, const QString&) {
           return std::optional<GroupSelection>(
               GroupSelection{phantomVolume(2, 16, 12), {}, phantomRecord(3, 16, 12).toValue()});
         };
         fixtures::writeMat(files.fs("group.mat"),
                            {fixtures::MatVar::structOf("scan", {fixtures::MatVar::of("oct", filled({2, 16, 12}, 7))})});
         dropOnButton(files.path("group.mat"));
       },
       "Data Loaded; " + note},
  };
  // Each road first loads eye and sets the segmentation combo back to its first entry. The
  // expected status is the road's own message followed by the shared note.
  for (const auto& [name, road, expected] : roads) {
    SCOPED_TRACE(name);
    // Emptying the segmentation field keeps a boundary file named by an earlier road out of this
    // load.
    w().ui.lineEdit_SegFilename->clear();
    loadThroughFileTab(eye);
    {
      // QSignalBlocker silences the combo box until the closing brace, so resetting its index does
      // not set off a load.
      const QSignalBlocker quiet(w().ui.comboBox_Seg);
      w().ui.comboBox_Seg->setCurrentIndex(0);
    }
    road();
    EXPECT_EQ(status(), expected);
  }
  // Boundaries that fit say nothing more.
  dropOnButton(files.bytes("marks.json", recordJson(phantomRecord(2, 16, 12))));
  EXPECT_EQ(status(), "Data Loaded");
}

TEST_F(PathFields, AWindowDropKeepsTheNoteOnTheVariableTaken) {
  dropOnWindow(bscans());
  ASSERT_NE(w().oct_data_raw, nullptr);
  // bscans.mat holds four variables. A window drop takes the first one, bscan_a, and the status
  // says which of the four it took.
  EXPECT_EQ(status(), "Loaded OCT file via drag-drop; OCT: variable \"bscan_a\", one of 4 images or volumes in the file");
}

TEST_F(PathFields, LongMessagesShowWholeAsTheStatusBarsToolTip) {
  // A file with an .fda name whose bytes are not read here. The load's message is long, and the
  // test checks that it shows whole as the status bar's tooltip.
  const QString scan = files.bytes("scan.fda", "not read here");
  w().ui.lineEdit_OCTFilename->setText(scan);
  w().ui.pushButton_loadData->click();
  ASSERT_TRUE(status().contains("readable: ")) << status().toStdString();
  EXPECT_EQ(w().ui.statusbar->toolTip(), status());
  w().ui.statusbar->clearMessage();
  // Clearing the message clears the tooltip with it.
  EXPECT_EQ(w().ui.statusbar->toolTip(), QString());
}

// Each Closing test starts with eye.foct dropped on the button and an unsaved boundary edit.
class Closing : public PathFields {
 protected:
  void SetUp() override {
    dropOnButton(files.volume("eye.foct", phantomVolume(2, 16, 12)));
    editBoundary();
  }
  // The boundaries' ">>" on the "Save to WS" tab: the edits go to the in-memory workspace only.
  void saveToWorkspace() {
    // ">>" puts the boundaries into the workspace as seg_data and clears the unsaved flag. Closing
    // still asks afterwards, as the tests below show.
    w().ui.pushButton_transfer_seg->click();
    ASSERT_TRUE(workspace().get_workspace_data().contains("seg_data"));
    ASSERT_FALSE(w().held_scan.store.unsaved) << "loading over boundaries the workspace holds asks nothing";
  }
};

// close() returns false when the discard question is answered No; the workspace's closeEvent does
// not run.
TEST_F(Closing, UnsavedBoundariesAskFirstAndNoKeepsTheWindowAndTheEdits) {
  const auto edited = w().gCurve_data;
  dialogs.confirmYes = false;
  EXPECT_FALSE(w().close());
  EXPECT_EQ(dialogs.confirms, std::vector<QString>{"Discard unsaved boundary changes?"});
  EXPECT_EQ(ws().count(RecordingStrataEditor::Call::Close), 0) << "the workspace is not torn down";
  EXPECT_EQ(w().gCurve_data, edited);
  EXPECT_TRUE(holdsEdit());
  EXPECT_TRUE(w().held_scan.store.unsaved);

  dialogs.confirmYes = true;
  EXPECT_TRUE(w().close());
  // The second close asks again, so two questions are recorded in all.
  EXPECT_EQ(dialogs.confirms.size(), 2u);
  EXPECT_EQ(ws().count(RecordingStrataEditor::Call::Close), 1);
}

TEST_F(Closing, NothingIsAskedOnceTheBoundariesAreSaved) {
  dialogs.saveAnswer = {files.path("eye_seg.vrn"), "VRN Files (*.vrn)"};
  w().on_saveData();
  ASSERT_FALSE(w().held_scan.store.unsaved);
  EXPECT_TRUE(w().close());
  EXPECT_TRUE(dialogs.confirms.empty());
}

// The edits live only in the in-memory workspace. Another scan replaces them without asking, and
// saving that scan's boundaries to a file still leaves the close question.
TEST_F(Closing, EditsOnlyTheWorkspaceHoldsAskAndNoKeepsTheWindow) {
  saveToWorkspace();
  w().show();
  dialogs.confirmYes = false;
  EXPECT_FALSE(w().close());
  EXPECT_EQ(dialogs.confirms, std::vector<QString>{"Discard unsaved boundary changes?"});
  EXPECT_TRUE(w().isVisible());
  EXPECT_EQ(ws().count(RecordingStrataEditor::Call::Close), 0);

  // Another scan replaces them in the window unasked; the workspace still holds them, in memory only.
  dropOnButton(files.volume("next.foct", phantomVolume(2, 16, 12, 1)));
  ASSERT_EQ(*w().oct_data_raw, phantomVolume(2, 16, 12, 1));
  EXPECT_EQ(dialogs.confirms.size(), 1u);
  dialogs.saveAnswer = {files.path("next_seg.vrn"), "VRN Files (*.vrn)"};
  w().on_saveData();  // the new scan's boundaries, not the edits
  EXPECT_FALSE(w().close());
  EXPECT_EQ(dialogs.confirms.size(), 2u);
  EXPECT_TRUE(w().isVisible());

  dialogs.confirmYes = true;
  EXPECT_TRUE(w().close());
  EXPECT_FALSE(w().isVisible());
}

// Once the edits are also saved to a file after going to the workspace, closing asks nothing.
TEST_F(Closing, SavedToAFileAfterTheWorkspaceNothingIsAsked) {
  saveToWorkspace();
  dialogs.saveAnswer = {files.path("eye_seg.vrn"), "VRN Files (*.vrn)"};
  w().on_saveData();
  EXPECT_TRUE(w().close());
  EXPECT_TRUE(dialogs.confirms.empty());
}

}  // namespace
}  // namespace scan_studio::testing
