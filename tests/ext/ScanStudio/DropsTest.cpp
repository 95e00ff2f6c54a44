// Files and folders dropped on the main window, on its path fields and on the
// Load Data button, driven by real drag-and-drop events.
#include <QDir>
#include <QFile>
#include <QGraphicsView>
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>

#include "tests/ext/ScanStudio/DropTestSupport.h"
#include "tests/support/LogCapture.h"

namespace scan_studio::testing {
namespace {

using varnel::NdArray;

// Each test gets a fresh HostedWindow, whose constructor sets the default lists (.foct, .ssada,
// .dcm, .img, .mat, .json) and the .foct/.ssada pair, so every expectation below about which kind
// a file is rests on those lists unless a test changes them.
class WindowDrops : public ::testing::Test, public HostedWindow {};

// A hand edit through the workspace's curve editor: ILM on row 5 across the shown frame.
void editBoundary(HostedWindow& h) {
  // The edit array must be as long as the ILM curve's second dimension, so the length is read from
  // the held curve and not fixed; the assertion makes sure the edit really marked the records
  // unsaved, which the confirm-prompt tests below depend on.
  const std::int64_t columns = h.w().gCurve_data->curve("ILM")->dim(1);
  h.ws()._on_SegData_Edited(1, NdArray::full(varnel::DType::Float32, {columns}, 5.0));
  ASSERT_TRUE(h.w().held_scan.store.unsaved);
}

// Element 0 of ILM equal to 5.0 is what editBoundary writes, so this is true only while the edited
// records are still the ones held; with no records held, the null check short-circuits to false.
bool holdsEdit(const ScanStudio& w) { return w.gCurve_data && w.gCurve_data->curve("ILM")->get(0) == 5.0; }

// Drag enter on the central widget is welcomed for URL payloads and for text that starts with
// "ws.", and the status shows the matching hint; any other payload is refused and the status keeps
// what it said before.
TEST_F(WindowDrops, DragFeedbackWelcomesFilesAndVariablesOnly) {
  struct Case {
    std::unique_ptr<QMimeData> mime;
    bool welcome;
    QString hint;
  };
  // The URL case mixes a .foct with a .txt and is still welcomed, so enter judges the payload's
  // kind rather than each file; " ws.x" is refused, so the text is not trimmed before the prefix
  // test.
  Case cases[] = {
      {urlPayload({"/data/a.foct", "/data/b.txt"}), true, "Drop files here to load them"},
      {textPayload("ws.oct_data"), true, "Drop variable here to load it"},
      {textPayload("hello"), false, "before"},
      {textPayload(" ws.x"), false, "before"},
      {std::make_unique<QMimeData>(), false, "before"},
  };
  for (auto& c : cases) {
    // An empty QMimeData has no URLs and empty text, so its trace label is empty.
    SCOPED_TRACE(c.mime->hasUrls() ? "urls" : c.mime->text().toStdString());
    // The bar is set to a known message before each case so a refused drag can be shown to leave
    // it alone and a welcomed one to clear it on leave.
    w().ui.statusbar->showMessage("before");
    QDragEnterEvent enter(QPoint(2, 2), Qt::CopyAction, c.mime.get(), Qt::LeftButton, Qt::NoModifier);
    enter.setAccepted(false);
    QCoreApplication::sendEvent(w().ui.centralwidget, &enter);
    EXPECT_EQ(enter.isAccepted(), c.welcome);
    EXPECT_EQ(w()._drag_active, c.welcome);
    EXPECT_EQ(status(), c.hint);
    // Drag leave must end the drag: _drag_active goes false on every case, and only a welcomed
    // drag's hint is cleared to an empty bar.
    QDragLeaveEvent leave;
    QCoreApplication::sendEvent(w().ui.centralwidget, &leave);
    EXPECT_FALSE(w()._drag_active);
    EXPECT_EQ(status(), c.welcome ? QString() : QString("before")) << "a refused drag leaves the bar alone";
  }

  // A drop without a welcomed drag before it changes nothing.
  const auto mime = urlPayload({files.volume("eye.foct", phantomVolume(2, 16, 12))});
  // The loop ended with a drag leave, so _drag_active is false here and this drop arrives with no
  // welcomed enter before it.
  w().ui.statusbar->showMessage("kept");
  QDropEvent drop(QPointF(2, 2), Qt::CopyAction, mime.get(), Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(w().ui.centralwidget, &drop);
  // Nothing loads and the bar keeps "kept": the window ignores a drop outside a drag it accepted.
  EXPECT_EQ(w().oct_data, nullptr);
  EXPECT_EQ(status(), "kept");
}

// Counts the events that reach it.
struct EventCounter : QObject {
  // Types in arrival order, so the last check can compare the whole sequence.
  std::vector<QEvent::Type> seen;
  // Returning false passes the event on to any later filter and to the widget itself.
  bool eventFilter(QObject*, QEvent* event) override {
    seen.push_back(event->type());
    return false;
  }
};

// Qt calls the filter installed last first, so removing the window's filter and installing it
// after the counter puts it in front; the counter then sees only what the window's filter lets
// through.
TEST_F(WindowDrops, CentralWidgetDragsStopAtTheWindow) {
  // Installed before the window's filter, the counter sees only what the window lets through.
  EventCounter counter;
  QWidget* central = w().ui.centralwidget;
  central->removeEventFilter(&w());
  central->installEventFilter(&counter);
  central->installEventFilter(&w());
  const auto mime = textPayload("ws.oct_data");
  QDragEnterEvent enter(QPoint(2, 2), Qt::CopyAction, mime.get(), Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(central, &enter);
  // A "ws." text payload is welcomed, showing the window's filter handled the enter.
  EXPECT_EQ(status(), "Drop variable here to load it");
  QDragMoveEvent move(QPoint(3, 3), Qt::CopyAction, mime.get(), Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(central, &move);
  QDropEvent drop(QPointF(2, 2), Qt::CopyAction, mime.get(), Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(central, &drop);
  // One recorded message is the sign the window handled the drop of a variable name.
  ASSERT_EQ(dialogs.messages.size(), 1u) << "the window took the drop";
  // A second enter followed by a leave checks that leave reaches the window too: the hint it set
  // is cleared to an empty bar.
  QCoreApplication::sendEvent(central, &enter);
  QDragLeaveEvent leave;
  QCoreApplication::sendEvent(central, &leave);
  EXPECT_TRUE(status().isEmpty());
  // Enter, move, drop and leave were all consumed by the window's filter, none reached the
  // counter.
  EXPECT_TRUE(counter.seen.empty()) << counter.seen.front();
  // A non-drag event must still pass through, so the window's filter does not swallow everything
  // on the central widget.
  QEvent other(QEvent::User);
  QCoreApplication::sendEvent(central, &other);
  EXPECT_EQ(counter.seen, std::vector<QEvent::Type>{QEvent::User}) << "other events go on";
}

// Line edits are exempt because they take drops of their own; any other widget accepting drops
// would catch the drag before the window does.
TEST_F(WindowDrops, OnlyLineEditsAndTheLoadButtonTakeDropsForThemselves) {
  // Qt hands a drag to the innermost widget under it that accepts drops; every
  // other part of the window, the workspace's plots included, leaves it to the window.
  ASSERT_NE(window->workspace(), nullptr);
  // Plots must exist for the loop to show that they do not accept drops.
  ASSERT_FALSE(window->workspace()->findChildren<QGraphicsView*>().isEmpty());
  // findChildren searches recursively, so nested widgets inside the workspace are covered too.
  for (const QWidget* child : w().findChildren<QWidget*>())
    if (child->acceptDrops() && !qobject_cast<const QLineEdit*>(child)) {
      EXPECT_TRUE(child == w().ui.centralwidget || child == w().ui.pushButton_loadData)
          << child->metaObject()->className() << " " << child->objectName().toStdString();
    }
}

// Three scans share one folder; the loaded scan must come with the OCTA and boundaries of its own
// stem, never of another scan.
TEST_F(WindowDrops, AFolderOfSeveralScansLoadsOneWithItsOwnCompanions) {
  QDir(files.dir.path()).mkdir("scan");
  // The OCT files last: a folder listed newest first then offers another scan's OCTA and boundaries first.
  for (int n : {1, 2, 3}) {
    const QString stem = QString("scan/eye%1").arg(n);
    files.volume(stem + ".ssada", phantomVolume(3, 20, 16, 10 + n));
    files.bytes(stem + ".json", recordJson(phantomRecord(3, 20, 16, "0,1,2", n == 1 ? "None" : "Up-Down")));
  }
  for (int n : {3, 2, 1}) files.volume(QString("scan/eye%1.foct").arg(n), phantomVolume(3, 20, 16, n));
  // notes.txt matches no list, so it must show up in the status with the "not a kind of file the
  // window reads" reason.
  files.bytes("scan/notes.txt", "not a scan");

  // The drop is accepted because one scan loads.
  const DropResult result = dragAndDrop(w().ui.centralwidget, *urlPayload({files.path("scan")}));
  EXPECT_TRUE(result.dropAccepted);
  // Whichever scan the folder lists first, its OCTA and boundaries come with it.
  const QString octPath = w().ui.lineEdit_OCTFilename->text();
  // The scan taken is read back from the OCT field: for ".../eye2.foct" completeBaseName gives
  // "eye2", mid(3) gives "2", so n is 2.
  const int n = QFileInfo(octPath).completeBaseName().mid(3).toInt();
  const QString stem = files.path(QString("scan/eye%1").arg(n));
  // One scan not taken: for n = 1 this is eye2, otherwise eye1; only this one is checked in the
  // status.
  const QString other = QString("eye%1").arg(n == 1 ? 2 : 1);
  ASSERT_EQ(octPath, stem + ".foct");
  EXPECT_EQ(w().ui.lineEdit_OCTAFilename->text(), stem + ".ssada");
  EXPECT_EQ(w().ui.lineEdit_SegFilename->text(), stem + ".json");
  ASSERT_NE(w().oct_data_raw, nullptr);
  ASSERT_NE(w().octa_data_raw, nullptr);
  EXPECT_EQ(*w().oct_data_raw, phantomVolume(3, 20, 16, n));
  EXPECT_EQ(*w().octa_data_raw, phantomVolume(3, 20, 16, 10 + n));
  // The held record must equal the taken scan's JSON read directly, orientation included.
  EXPECT_EQ(w().gCurve_data->toValue(), varnel::FileIO::read_curve_json_file((stem + ".json").toStdString())->toValue());
  // The status names the scan taken and every file left out, with why.
  const QString said = status();
  // The count is 3 because three OCT files were found; the took-part names the scan read back from
  // the field.
  EXPECT_TRUE(said.startsWith(QString("Loaded 1 of 3 OCT file(s). Additional files ignored.; took eye%1.foct; left out: ").arg(n)))
      << said.toStdString();
  // The OCTA and boundary reasons are matched only up to "not of eye", so the check holds
  // whichever scan number the reason goes on to name.
  for (const QString& left : {other + ".foct (another scan)", other + ".ssada (not of eye", other + ".json (not of eye",
                              QString("notes.txt (not a kind of file the window reads)")})
    EXPECT_TRUE(said.contains(left)) << left.toStdString();
  // Only a new OCT opens the resolution box, so one run means exactly one OCT was loaded.
  EXPECT_EQ(dialogs.resolutionRuns, 1) << "one load";
  EXPECT_TRUE(dialogs.messages.empty());
}

// Neither .fda nor .vol is in any list; both .mat files are OCT by list and hold no MATLAB data,
// so nothing loads and the status gives a reason for every file.
TEST_F(WindowDrops, AFolderThatLoadsNothingSaysWhatItSkippedAndWhy) {
  QDir(files.dir.path()).mkdir("exports");
  files.bytes("exports/eye.fda", "FOCT");
  files.bytes("exports/eye.vol", "HSF-OCT");
  files.bytes("exports/a.mat", "not MATLAB");
  files.bytes("exports/b.mat", "not MATLAB");
  // Set explicitly so .mat is counted only as OCT in this test.
  w().seg_file_extensions = {".json"};
  dragAndDrop(w().ui.centralwidget, *urlPayload({files.path("exports")}));
  EXPECT_EQ(w().oct_data_raw, nullptr);
  // The box, when one opens, and the status both name what was left out.
  const QString said = status();
  EXPECT_TRUE(said.startsWith("Nothing loaded: ")) << said.toStdString();
  // ".mat (another scan)" has no letter before it because which .mat is tried first depends on the
  // folder listing.
  for (const char* left : {"eye.fda (not a kind of file the window reads)", "eye.vol (not a kind of file the window reads)",
                           ".mat (another scan)"})
    EXPECT_TRUE(said.contains(left)) << left << " in " << said.toStdString();
  // The loop passes with no box at all; any box that does open must name eye.fda.
  for (const auto& m : dialogs.messages) EXPECT_TRUE(m.text.contains("eye.fda")) << m.text.toStdString();
  // The fields name the data held, nothing.
  EXPECT_EQ(w().ui.lineEdit_OCTFilename->text(), QString());
}

// Drop order is boundaries, OCTA, OCT, with a different stem on the OCT, yet the OCT is loaded as
// the scan and the other two join it.
TEST_F(WindowDrops, KindsLoadInFixedOrderWhateverTheDropOrder) {
  testsupport::LogCapture log;
  const QString json = files.bytes("eye.json", recordJson(phantomRecord(2, 16, 12)));
  const QString octa = files.volume("eye.ssada", phantomVolume(2, 16, 12, 3));
  const QString oct = files.volume("other.foct", phantomVolume(2, 16, 12));
  dragAndDrop(w().ui.centralwidget, *urlPayload({json, octa, oct}));
  // Dropped together, they are one scan: the OCT with the OCTA and boundaries dropped with it.
  EXPECT_EQ(status(), "Loaded OCT file via drag-drop");
  // Each field must hold the path of its own kind, whatever the drop order.
  EXPECT_EQ((QStringList{w().ui.lineEdit_OCTFilename->text(), w().ui.lineEdit_OCTAFilename->text(),
                         w().ui.lineEdit_SegFilename->text()}),
            (QStringList{oct, octa, json}));
  EXPECT_EQ(*w().oct_data_raw, phantomVolume(2, 16, 12));
  EXPECT_EQ(*w().octa_data_raw, phantomVolume(2, 16, 12, 3));
  EXPECT_EQ(dialogs.resolutionRuns, 1);
}

// .vrn is in no default list and notes.txt matches none, so both are skipped; enter is still
// welcomed because the payload holds URLs, but the drop is not accepted.
TEST_F(WindowDrops, NothingSupportedIsSaidAndNotAccepted) {
  const QString vrn = files.record("eye.vrn", phantomRecord(2, 16, 12));
  const QString txt = files.bytes("notes.txt", "x");
  const DropResult result = dragAndDrop(w().ui.centralwidget, *urlPayload({vrn, txt}));
  EXPECT_TRUE(result.enterAccepted);
  EXPECT_FALSE(result.dropAccepted);
  // Reasons are listed per file, in drop order, joined by a comma.
  EXPECT_EQ(status(), "No supported files found in dropped items; skipped: eye.vrn (not a kind of file the window reads), "
                      "notes.txt (not a kind of file the window reads)");
  // A drop that loads nothing still ends the drag.
  EXPECT_FALSE(w()._drag_active);
}

// Each case restores the same base scan, then drops one file: damaged JSON, boundaries of size
// 2x16x11, an OCTA of 2x16x11, and an OCT whose file name holds quotes; only the last may earn the
// "via drag-drop" note.
TEST_F(WindowDrops, DragDropNoteOnlyWhenTheDroppedFileItselfLoaded) {
  const QString oct = files.volume("eye.foct", phantomVolume(2, 16, 12));
  const QString quoted = files.volume("eye \"2\".foct", phantomVolume(2, 16, 12, 1));
  const struct {
    QString dropped;
    QString status;  // what the bar says afterwards
    const char* box;  // the box shown, if any
  } cases[] = {
      {files.bytes("damaged.json", "{\"curves\": [1, 2"), "Nothing loaded: boundaries: ", nullptr},
      {files.bytes("other.json", recordJson(phantomRecord(2, 16, 11))), "Nothing loaded: The boundaries", "Data Mismatch"},
      {files.volume("other.ssada", phantomVolume(2, 16, 11)), "Nothing loaded: The OCTA volume", "Data Mismatch"},
      {quoted, "Loaded OCT file via drag-drop", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dropped.toStdString());
    // The OCT field holds eye.foct and the other fields are empty, so loadData reloads just the
    // base scan before each case.
    w().ui.lineEdit_OCTFilename->setText(oct);
    w().ui.lineEdit_OCTAFilename->clear();
    w().ui.lineEdit_SegFilename->clear();
    w().loadData();
    // Cleared after the reload so only the drop's own boxes are counted.
    dialogs.messages.clear();
    dragAndDrop(w().ui.centralwidget, *urlPayload({c.dropped}));
    EXPECT_TRUE(status().startsWith(c.status)) << status().toStdString();
    // For every case that does not expect the note, the status must not end with "via drag-drop".
    EXPECT_FALSE(c.status != "Loaded OCT file via drag-drop" && status().endsWith("via drag-drop"));
    ASSERT_EQ(dialogs.messages.size(), c.box ? 1u : 0u);
    if (c.box) {
      EXPECT_EQ(dialogs.messages[0].title, c.box);
    }
  }
  // The quoted file was the last case, so the held volume being its value 1 shows the path with
  // quotes reached the reader unchanged.
  EXPECT_EQ(*w().oct_data_raw, phantomVolume(2, 16, 12, 1)) << "the file whose name holds quotes";
}

// Several OCT files: the first in drop order is taken and each other one is named as another scan;
// several boundary files: the first is taken and the rest left out, one per drop.
TEST_F(WindowDrops, SeveralFilesOfAKindLoadTheFirstAndSaySo) {
  const QStringList octs{files.volume("a.foct", phantomVolume(2, 16, 12)), files.volume("b.foct", phantomVolume(2, 16, 12, 1)),
                         files.volume("c.foct", phantomVolume(2, 16, 12, 2))};
  dragAndDrop(w().ui.centralwidget, *urlPayload(octs));
  EXPECT_EQ(status(), "Loaded 1 of 3 OCT file(s). Additional files ignored.; took a.foct; left out: b.foct (another scan), "
                      "c.foct (another scan)");
  EXPECT_EQ(*w().oct_data_raw, phantomVolume(2, 16, 12));
  // Both records match the held 2x16x12 scan, so the second is left out only for being a second
  // boundary file.
  const QStringList segs{files.bytes("a.json", recordJson(phantomRecord(2, 16, 12))),
                         files.bytes("b.json", recordJson(phantomRecord(2, 16, 12)))};
  dragAndDrop(w().ui.centralwidget, *urlPayload(segs));
  EXPECT_EQ(status(), "Loaded 1 of 2 segmentation file(s). Additional files ignored.; took a.json; left out: b.json "
                      "(one boundary file per drop)");
  EXPECT_EQ(w().ui.lineEdit_SegFilename->text(), segs[0]);
}

// .oct, .IOCT and .octa are in no default list, yet each is routed by the fixed table; the files
// hold "x", so that kind's reader fails, one box names it, and the drop is refused.
TEST_F(WindowDrops, FixedTableRoutesFilesNoListNames) {
  const std::pair<QString, const char*> cases[] = {
      {files.bytes("eye.oct", "x"), "Cannot read the OCT file\n"},
      {files.bytes("eye.IOCT", "x"), "Cannot read the OCT file\n"},
      {files.bytes("eye.octa", "x"), "Cannot read the OCTA file\n"},
  };
  for (const auto& [path, reader] : cases) {
    SCOPED_TRACE(path.toStdString());
    // The files are no volumes: the reader of the kind the table gave says so, and the drop is not taken.
    dialogs.messages.clear();
    EXPECT_FALSE(dragAndDrop(w().ui.centralwidget, *urlPayload({path})).dropAccepted);
    ASSERT_EQ(dialogs.messages.size(), 1u);
    // The reader's message prefix is followed directly by the path, so both are matched as one
    // string.
    EXPECT_TRUE(dialogs.messages[0].text.contains(reader + path)) << dialogs.messages[0].text.toStdString();
  }
}

// Picking workspace variables sets the scan; a drop whose load then fails must leave the picked
// data and both list selections as they were.
TEST_F(WindowDrops, FailedLoadAfterAListPickLeavesTheScanWhole) {
  setVariable("vol", phantomVolume(2, 16, 12));
  setVariable("rec", phantomRecord(2, 16, 12).toValue());
  // Refresh fills the lists with the variables just set, so the names can be picked.
  w().ui.pushButton_refreshDatalist->click();
  w().ui.comboBox_OCT->setCurrentText("vol");
  w().ui.comboBox_Seg->setCurrentText("rec");
  const auto oct = w().oct_data_raw;
  const auto record = w().gCurve_data;
  ASSERT_NE(oct, nullptr);

  // Load Data fails on each (a damaged volume, boundaries it cannot read): the picked scan stays.
  const QString damaged = files.bytes("damaged.foct", "VRN? not really");
  const QString unreadable = files.bytes("marks.json", "{\"curves\": [1, 2");
  for (const QString& path : {damaged, unreadable}) {
    SCOPED_TRACE(path.toStdString());
    // All fields are cleared so the load reads only the dropped file and not a path left from
    // before.
    for (QLineEdit* f : {w().ui.lineEdit_OCTFilename, w().ui.lineEdit_OCTAFilename, w().ui.lineEdit_SegFilename}) f->clear();
    dragAndDrop(w().ui.centralwidget, *urlPayload({path}));
    EXPECT_EQ(w().oct_data, oct);
    EXPECT_EQ(w().gCurve_data, record);
    EXPECT_EQ(w().ui.comboBox_OCT->currentText(), "vol");
    EXPECT_EQ(w().ui.comboBox_Seg->currentText(), "rec");
  }

  // A drop that loads leaves each list it loaded for at "no variable".
  dragAndDrop(w().ui.centralwidget, *urlPayload({files.volume("eye.foct", phantomVolume(2, 16, 12, 3)),
                                                files.bytes("eye.json", recordJson(phantomRecord(2, 16, 12)))}));
  EXPECT_EQ(*w().oct_data_raw, phantomVolume(2, 16, 12, 3));
  EXPECT_EQ(w().ui.comboBox_OCT->currentIndex(), 0);
  EXPECT_EQ(w().ui.comboBox_Seg->currentIndex(), 0);
}

// A linked file is listed under its link path, while a linked folder is not entered: far.foct and
// the folder's marks.json would otherwise be listed under top/folder.
TEST_F(WindowDrops, FolderScanListsLinkedFilesAndSkipsLinkedFolders) {
  QDir dir(files.dir.path());
  dir.mkpath("top");
  dir.mkpath("elsewhere");
  files.bytes("elsewhere/far.foct", "");
  files.bytes("elsewhere/marks.json", "{}");
  ASSERT_TRUE(QFile::link(files.path("elsewhere/marks.json"), files.path("top/linked.json")));
  ASSERT_TRUE(QFile::link(files.path("elsewhere"), files.path("top/folder")));
  // Only the linked JSON is expected, so far.foct, though its ending is in the OCT list, is never
  // reached.
  EXPECT_EQ(w()._scan_directory_for_files(files.path("top")), (QStringList{files.path("top/linked.json")}));
}

// No file exists at the dropped path; the status must give Load Data's own report, with no
// drag-drop note over it.
TEST_F(WindowDrops, FailedLoadKeepsItsReport) {
  // A file that is gone by the time it is dropped: Load Data's report stays, no drag-drop note covers it.
  dragAndDrop(w().ui.centralwidget, *urlPayload({files.path("gone.foct")}));
  EXPECT_EQ(status(), "Nothing loaded: OCT: \"" + files.path("gone.foct") + "\" is no file");
  EXPECT_EQ(w().oct_data, nullptr);
}

// _categorize_dropped_file works from the window's lists, _generic_file_data_type from the fixed
// table; the cases separate the two.
TEST_F(WindowDrops, ClassificationByListsAndByTable) {
  struct Case {
    const char* path;
    const char* byLists;
    const char* byTable;
  };
  // .img and .mat are known only by list, .oct, .IOCT and .octa only by table, and .vrn by
  // neither; ".json" alone is matched by the lists but not by the table; case is ignored
  // ("a.tar.JSON"); an ending on a folder name ("C:/x.oct/readme") does not count; backslash paths
  // are read by the table.
  const Case cases[] = {
      {"C:/data/Eye.FOCT", "oct", "oct"}, {"x.ssada", "octa", "octa"}, {"x.json", "seg", "seg"},
      {"x.dcm", "oct", "oct"},            {"x.img", "oct", ""},        {"x.mat", "oct", ""},
      {"x.oct", "", "oct"},               {"x.vrn", "", ""},           {"README", "", ""},
      {".json", "seg", ""},               {"a.tar.JSON", "seg", "seg"}, {"C:/x.oct/readme", "", ""},
      {"d:\\scans\\eye.IOCT", "", "oct"}, {"x.octa", "", "octa"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(w()._categorize_dropped_file(c.path), c.byLists);
    EXPECT_EQ(ScanStudio::_generic_file_data_type(c.path), c.byTable);
  }

  // List entries are matched as endings of the whole name, not as extensions after a dot.
  w().oct_file_extensions = {"structural.dcm"};
  w().octa_file_extensions = {"flow.dcm"};
  w().seg_file_extensions = {"seg.mat"};
  EXPECT_EQ(w()._categorize_dropped_file("scan_structural.dcm"), "oct");
  // "nonstructural.dcm" ends with "structural.dcm", so it counts as OCT too.
  EXPECT_EQ(w()._categorize_dropped_file("nonstructural.dcm"), "oct");
  EXPECT_EQ(w()._categorize_dropped_file("scan_flow.dcm"), "octa");
  EXPECT_EQ(w()._categorize_dropped_file("eye_seg.mat"), "seg");
  // With .mat gone from every list, a plain .mat file is no kind at all.
  EXPECT_EQ(w()._categorize_dropped_file("eye.mat"), "");
  // An empty entry is an ending every name has.
  w().seg_file_extensions = {".json", ""};
  EXPECT_EQ(w()._categorize_dropped_file("anything.txt"), "seg") << "an empty entry claims every file";
}

TEST_F(WindowDrops, FolderScanWalksFilesFirstAndSkipsWhatNoListNames) {
  QDir dir(files.dir.path());
  dir.mkpath("top/sub");
  files.bytes("top/sub/b.json", "{}");
  files.bytes("top/a.FOCT", "");
  files.bytes("top/notes.txt", "");
  files.bytes("top/c.oct", "");
  EXPECT_EQ(w()._scan_directory_for_files(files.path("top")),
            (QStringList{files.path("top/a.FOCT"), files.path("top/sub/b.json")}));
  // A missing path and a path naming a file both give an empty list rather than an error.
  EXPECT_TRUE(w()._scan_directory_for_files(files.path("missing")).isEmpty());
  EXPECT_TRUE(w()._scan_directory_for_files(files.path("top/a.FOCT")).isEmpty());
}

TEST(DroppedPath, UrlsFirstThenCleanedText) {
  QMimeData several;
  several.setUrls({QUrl("https://example.org/x.foct"), QUrl::fromLocalFile("/d/one.foct"), QUrl::fromLocalFile("/d/two.foct")});
  EXPECT_EQ(ScanStudio::_extract_dropped_path(&several), "/d/one.foct");

  QMimeData webOnly;
  webOnly.setUrls({QUrl("https://example.org/x.foct")});
  // With no local file among the URLs, the expected result is the URL's own text.
  EXPECT_EQ(ScanStudio::_extract_dropped_path(&webOnly), "https://example.org/x.foct") << "the text form of the URLs";

  const std::pair<QString, QString> texts[] = {
      {"file:///D:/scans/eye1.foct", "/D:/scans/eye1.foct"},
      {"  /data/eye1.foct\r\n", "/data/eye1.foct"},
      {"/data/ey\ne1.foct", "/data/eye1.foct"},
      {"ws.oct_data", "ws.oct_data"},
  };
  for (const auto& [text, path] : texts) {
    QMimeData mime;
    mime.setText(text);
    EXPECT_EQ(ScanStudio::_extract_dropped_path(&mime), path) << text.toStdString();
  }
  QMimeData empty;
  // A payload with neither URLs nor text gives an empty string.
  EXPECT_EQ(ScanStudio::_extract_dropped_path(&empty), "");
}

// The standard choice box has no default button, so Escape, Return and Enter all give -1, as does
// Cancel; a kind button gives its index in the list, 1 for "OCTA".
TEST(ChoiceBox, EnterEscapeAndCancelPickNothingEachButtonGivesItsIndex) {
  const ModalDialogs dialogs = ModalDialogs::standard();
  const auto ask = [&] {
    return dialogs.choose(nullptr, QMessageBox::Warning, "Select Data Type", "Load file as:",
                          {"OCT", "OCTA", "Segmentation"}, QMessageBox::ActionRole);
  };
  for (const Qt::Key key : {Qt::Key_Escape, Qt::Key_Return, Qt::Key_Enter}) {
    SCOPED_TRACE(key);
    // choose blocks in the box's own event loop, so the key is sent by a timer that fires while
    // the box is open; activeModalWidget is then the box.
    QTimer::singleShot(50, [key] { QTest::keyClick(QApplication::activeModalWidget(), key); });
    EXPECT_EQ(ask(), -1);
  }
  QTimer::singleShot(50, [] {
    for (auto* button : QApplication::activeModalWidget()->findChildren<QPushButton*>())
      if (button->text() == "Cancel") button->click();
  });
  EXPECT_EQ(ask(), -1);
  QTimer::singleShot(50, [] {
    for (auto* button : QApplication::activeModalWidget()->findChildren<QPushButton*>())
      if (button->text() == "OCTA") button->click();
  });
  EXPECT_EQ(ask(), 1);
}

// ---------------------------------------------------------------- path fields

class FieldDrops : public ::testing::Test, public HostedWindow {};

// An OCT path dropped on the OCT field fills the other fields with the same-stem OCTA and JSON
// found next to it; drops on the other fields set only their own path, and nothing is loaded.
TEST_F(FieldDrops, OctFieldFindsCompanionsOthersOnlyTakeThePath) {
  const QString oct = files.volume("eye.foct", phantomVolume(2, 16, 12));
  files.volume("eye.ssada", phantomVolume(2, 16, 12, 1));
  files.bytes("eye.json", recordJson(phantomRecord(2, 16, 12)));
  dragAndDrop(w().ui.lineEdit_OCTFilename, *urlPayload({oct}));
  EXPECT_EQ(w().ui.lineEdit_OCTAFilename->text(), files.path("eye.ssada"));
  EXPECT_EQ(w().ui.lineEdit_SegFilename->text(), files.path("eye.json"));
  EXPECT_EQ(w().oct_data, nullptr) << "nothing loads before Load Data";

  // The cursor is placed mid-text to show that a drop replaces the field instead of inserting at
  // the cursor, and the trailing newline is removed.
  w().ui.lineEdit_SegFilename->setCursorPosition(2);
  dragAndDrop(w().ui.lineEdit_SegFilename, *textPayload("/other/marks.json\n"));
  EXPECT_EQ(w().ui.lineEdit_SegFilename->text(), "/other/marks.json") << "the whole text is replaced";
  EXPECT_EQ(w().ui.lineEdit_OCTAFilename->text(), files.path("eye.ssada"));

  // The field is given a tinted style first; a whitespace-only drop keeps its text but must still
  // clear the style.
  w().ui.lineEdit_OCTAFilename->setStyleSheet("background-color: rgba(150,200,150,200);");
  dragAndDrop(w().ui.lineEdit_OCTAFilename, *textPayload("   "));
  EXPECT_EQ(w().ui.lineEdit_OCTAFilename->text(), files.path("eye.ssada")) << "no path keeps the text";
  EXPECT_TRUE(w().ui.lineEdit_OCTAFilename->styleSheet().isEmpty());
}

// ---------------------------------------------------------------- unsaved boundary changes

class UnsavedEdits : public ::testing::Test, public HostedWindow {
 protected:
  // Each test starts from an OCT loaded by a button drop, plus a record "rec" and a UInt8 label
  // volume "labels" in the workspace, listed by a refresh.
  void SetUp() override {
    dragAndDrop(w().ui.pushButton_loadData, *urlPayload({files.volume("eye.foct", phantomVolume(2, 16, 12))}));
    setVariable("rec", phantomRecord(2, 16, 12).toValue());
    setVariable("labels", NdArray(varnel::DType::UInt8, {2, 16, 12}));
    w().ui.pushButton_refreshDatalist->click();
  }
};

// Each road would replace the edited boundaries; answering No must keep everything, answering Yes
// must load new records that count as saved.
TEST_F(UnsavedEdits, EveryRoadThatThrowsThemAwayAsksFirstAndNoKeepsThem) {
  const QString next = files.volume("next.foct", phantomVolume(2, 16, 12, 1));
  const QString marks = files.bytes("marks.json", recordJson(phantomRecord(2, 16, 12)));
  const std::pair<const char*, std::function<void()>> roads[] = {
      {"Load Data", [&] {
         w().ui.lineEdit_OCTFilename->setText(next);
         w().ui.pushButton_loadData->click();
       }},
      {"button drop of boundaries", [&] { dragAndDrop(w().ui.pushButton_loadData, *urlPayload({marks})); }},
      {"workspace pick", [&] { w().ui.comboBox_Seg->setCurrentText("rec"); }},
      {"Strata", [&] {
         // The third choice is taken for the variable dropped on the window.
         dialogs.chooseAnswer = 2;
         dragAndDrop(w().ui.centralwidget, *textPayload("ws.labels"));
       }},
  };
  for (const auto& [name, road] : roads) {
    SCOPED_TRACE(name);
    // Reloading the OCT resets each road to the same start: no OCTA, fresh records.
    dragAndDrop(w().ui.pushButton_loadData, *urlPayload({files.path("eye.foct")}));
    {
      // Signals are blocked so putting the list back at 0 does not itself load anything.
      const QSignalBlocker quiet(w().ui.comboBox_Seg);
      w().ui.comboBox_Seg->setCurrentIndex(0);
    }
    editBoundary(*this);
    const auto oct = w().oct_data_raw;
    const auto edited = w().gCurve_data;
    dialogs.confirms.clear();
    dialogs.confirmYes = false;
    road();
    // Exactly one question, and this one.
    ASSERT_EQ(dialogs.confirms, std::vector<QString>{"Discard unsaved boundary changes?"});
    EXPECT_EQ(w().oct_data_raw, oct);
    // The OCTA is null because the reload cleared it and the refused road loaded nothing.
    EXPECT_EQ(w().octa_data_raw, nullptr);
    EXPECT_EQ(w().gCurve_data, edited);
    EXPECT_TRUE(holdsEdit(w()));
    EXPECT_TRUE(w().held_scan.store.unsaved);
    // A refused list pick puts the list back at index 0.
    EXPECT_EQ(w().ui.comboBox_Seg->currentIndex(), 0);

    dialogs.confirmYes = true;
    road();
    // After Yes, another record object is held.
    EXPECT_NE(w().gCurve_data, edited);
    EXPECT_FALSE(w().held_scan.store.unsaved) << "the new records are as loaded";
  }
}

// Interpolation that fills a frame is an edit; one that only marks a key frame is none.
TEST_F(UnsavedEdits, InterpolationMarksThemUnsaved) {
  // The scan has 3 frames, so frame 1 lies between key frames 0 and 2 and is filled by
  // interpolation.
  loadScan(w(), indexVolume(3, 16, 12));
  const auto keyFrame = [&](std::int64_t frame) {
    // Each call marks the given frame of ILM as a key frame over columns 0 to 4.
    ws()._update_interp_regions(InterpRange{.key = "ILM", .frame = frame, .first = 0, .end = 4});
  };
  keyFrame(0);
  EXPECT_FALSE(w().held_scan.store.unsaved) << "a first key frame is only marked";
  keyFrame(2);
  // Filling frame 1 with the values it already holds is no change, so nothing is unsaved.
  EXPECT_FALSE(w().held_scan.store.unsaved) << "frame 1 filled with the rows it holds";
  // Index 2 * 12 is written so that frame 1's interpolated value differs from what it holds.
  w().gCurve_data->curve("ILM")->set(2 * 12, 6.0);
  keyFrame(2);
  // The test expects the value at index 12 to change to 3.0; that change marks the records
  // unsaved.
  EXPECT_EQ(w().gCurve_data->curve("ILM")->get(12), 3.0);
  EXPECT_TRUE(w().held_scan.store.unsaved);
}

// Loads that keep the boundaries, refused loads, and loads after the edits were saved or exported
// ask no question; only a load that would throw edits away asks.
TEST_F(UnsavedEdits, RoadsThatKeepThemAndSavedOnesAskNothing) {
  editBoundary(*this);
  const auto kept = w().gCurve_data;
  // An OCTA volume of the scan's shape joins the records.
  dragAndDrop(w().ui.pushButton_loadData, *urlPayload({files.volume("eye.ssada", phantomVolume(2, 16, 12, 2))}));
  EXPECT_NE(w().octa_data_raw, nullptr);
  EXPECT_EQ(w().gCurve_data, kept);
  EXPECT_TRUE(dialogs.confirms.empty());
  // So does one dropped on the window; one of another shape is refused and changes nothing.
  const auto oct = w().oct_data_raw;
  // The second OCTA, 2x8x6, differs in shape from the held scan, so it is refused; the first
  // joins; neither may change the boundaries.
  for (const QString& octa : {files.volume("next.ssada", phantomVolume(2, 16, 12, 5)), files.volume("small.ssada", phantomVolume(2, 8, 6))}) {
    SCOPED_TRACE(octa.toStdString());
    dragAndDrop(w().ui.centralwidget, *urlPayload({octa}));
    EXPECT_EQ(w().oct_data_raw, oct);
    EXPECT_EQ(w().gCurve_data, kept);
    EXPECT_TRUE(holdsEdit(w()));
    EXPECT_TRUE(dialogs.confirms.empty());
  }
  // The same mismatched OCTA dropped on the button is refused too, with no question.
  dragAndDrop(w().ui.pushButton_loadData, *urlPayload({files.path("small.ssada")}));
  EXPECT_EQ(w().oct_data_raw, oct);
  EXPECT_EQ(w().gCurve_data, kept);
  EXPECT_TRUE(dialogs.confirms.empty());

  // Saved, or exported to the workspace, they are no longer lost by a load.
  const std::pair<const char*, std::function<void()>> keepers[] = {
      {"save", [&] {
         // The recorded save box returns this path and filter, so on_saveData writes without
         // asking.
         dialogs.saveAnswer = {files.path("saved.vrn"), "VRN Files (*.vrn)"};
         w().on_saveData();
       }},
      {"export", [&] { w().ui.pushButton_transfer_seg->click(); }},
  };
  for (const auto& [name, keep] : keepers) {
    SCOPED_TRACE(name);
    editBoundary(*this);
    keep();
    EXPECT_FALSE(w().held_scan.store.unsaved);
    // After a save or export a new OCT load asks nothing, and fresh records replace the edit.
    dragAndDrop(w().ui.pushButton_loadData, *urlPayload({files.path("eye.foct")}));
    EXPECT_TRUE(dialogs.confirms.empty());
    EXPECT_FALSE(holdsEdit(w())) << "the scan was loaded anew";
  }

  // A window drop of several kinds asks once for all its loads; No loads none of them.
  editBoundary(*this);
  // A drop of OCT, OCTA and boundaries together must ask once for all three.
  const auto edited = w().gCurve_data;
  dialogs.confirmYes = false;
  const DropResult result = dragAndDrop(w().ui.centralwidget, *urlPayload({files.path("eye.foct"), files.path("eye.ssada"),
                                                files.bytes("eye.json", recordJson(phantomRecord(2, 16, 12)))}));
  // With No, nothing loads, so the drop is not accepted and the status says the edits are kept.
  EXPECT_FALSE(result.dropAccepted);
  EXPECT_EQ(dialogs.confirms.size(), 1u);
  EXPECT_EQ(w().gCurve_data, edited);
  EXPECT_TRUE(holdsEdit(w()));
  EXPECT_EQ(status(), "Nothing loaded: the unsaved boundary changes are kept");
}

// ---------------------------------------------------------------- the Load Data button

class ButtonDrops : public ::testing::Test, public HostedWindow {
 protected:
  void drop(const QString& path) { dragAndDrop(w().ui.pushButton_loadData, *urlPayload({path})); }
};

// An OCT drop on the button starts a new scan, clearing the OCTA even when its shape matches; OCTA
// and boundaries dropped afterwards join the scan.
TEST_F(ButtonDrops, OctResetsAndLoadsOctaAndSegMergeIn) {
  // An OCTA volume of the new OCT volume's shape: only the reset takes it away.
  loadScan(w(), indexVolume(2, 16, 12), indexVolume(2, 16, 12));
  const QString oct = files.volume("eye.foct", phantomVolume(2, 16, 12));
  // A path is placed in the OCTA field to show the reset clears the field as well as the volume.
  w().ui.lineEdit_OCTAFilename->setText("/kept/path.ssada");
  drop(oct);
  EXPECT_EQ(w().ui.pushButton_loadData->text(), "Load Data");
  EXPECT_EQ(*w().oct_data_raw, phantomVolume(2, 16, 12));
  EXPECT_EQ(w().octa_data_raw, nullptr) << "the reset cleared the OCTA volume";
  // New records are held under "None_012", the key for the flip and axis order shown after a load.
  EXPECT_EQ(w().gCurve_data, w().held_scan.store.records->at("None_012"));
  EXPECT_EQ(w().volume_size, (std::array<std::int64_t, 3>{2, 16, 12}));
  EXPECT_EQ(w().ui.lineEdit_OCTFilename->text(), oct);
  EXPECT_EQ(w().ui.lineEdit_OCTAFilename->text(), "") << "the reset took the OCTA volume, and its file, away";
  EXPECT_EQ(dialogs.resolutionRuns, 1);
  EXPECT_EQ(status(), "Data Loaded");
  EXPECT_EQ(w().status_data_shape->text(), "Data Shape: 2x16x12");
  // The folder of the dropped file becomes the last opened folder.
  EXPECT_EQ(w().last_opened_dir, files.dir.path());

  // An OCTA volume of the same shape keeps the OCT volume and the edited curves.
  w().gCurve_data->curve("ILM")->set(3, 7.0);
  const auto edited = w().gCurve_data;
  drop(files.volume("eye.ssada", phantomVolume(2, 16, 12, 4)));
  EXPECT_NE(w().oct_data_raw, nullptr);
  EXPECT_NE(w().octa_data_raw, nullptr);
  EXPECT_EQ(w().gCurve_data, edited);
  EXPECT_EQ(dialogs.resolutionRuns, 1) << "an OCTA drop opens no resolution dialog";

  // A record of the same size joins the store under its own orientation; the selectors follow it.
  const varnel::CurveRecord record = phantomRecord(2, 16, 12, "1,0,2", "Up-Down");
  drop(files.bytes("marks.json", recordJson(record)));
  EXPECT_EQ(w().ui.comboBox_permute->currentText(), "1,0,2");
  EXPECT_EQ(w().ui.comboBox_flip->currentText(), "Up-Down");
  EXPECT_EQ(w().gCurve_data->toValue(), varnel::FileIO::read_curve_json_file(files.fs("marks.json"))->toValue());
  EXPECT_EQ(w().held_scan.store.records->at("None_012"), edited) << "other orientations stay";
  EXPECT_EQ(w().ui.lineEdit_SegFilename->text(), files.path("marks.json"));
  EXPECT_EQ(status(), "Data Loaded");
}

// A negative volume size is refused with a Load Error on both the file road and the group road,
// and the edited scan, its unsaved flag and the boundary field stay as they were.
TEST_F(ButtonDrops, RefusedFilesLeaveTheEditedScanWhole) {
  drop(files.volume("eye.foct", phantomVolume(2, 16, 12)));
  drop(files.volume("eye.ssada", phantomVolume(2, 16, 12, 4)));
  editBoundary(*this);
  const auto oct = w().oct_data_raw;
  const auto octa = w().octa_data_raw;
  const auto edited = w().gCurve_data;
  // With Yes as the answer, any question would let the load through; so only the refusal can be
  // keeping the scan.
  dialogs.confirmYes = true;  // only the refusal may keep the scan

  // The size in the JSON text is replaced to get 2, -16, 12.
  std::string negative = recordJson(phantomRecord(2, 16, 12));
  const std::string size = "\"volume_size\": [2, 16, 12]";
  negative.replace(negative.find(size), size.size(), "\"volume_size\": [2, -16, 12]");
  varnel::CurveRecord negativeRecord = phantomRecord(2, 16, 12);
  // The same size on a record value feeds the group road.
  negativeRecord.volume_size = {2, -16, 12};
  const QString group = files.path("bundle.vrn");
  const std::function<void()> roads[] = {
      [&] { drop(files.bytes("negative.json", negative)); },
      [&] { w().load_droped_file(group, "group", GroupSelection{{}, {}, negativeRecord.toValue()}); },
  };
  for (const auto& road : roads) {
    dialogs.messages.clear();
    road();
    ASSERT_EQ(dialogs.messages.size(), 1u);
    EXPECT_EQ(dialogs.messages[0].title, "Load Error");
    EXPECT_TRUE(dialogs.messages[0].text.contains("\nThe boundaries' volume size (2, -16, 12) is no volume shape\n"))
        << dialogs.messages[0].text.toStdString();
    EXPECT_EQ(w().oct_data_raw, oct);
    EXPECT_EQ(w().octa_data_raw, octa);
    EXPECT_EQ(w().gCurve_data, edited);
    EXPECT_TRUE(holdsEdit(w()));
    EXPECT_TRUE(w().held_scan.store.unsaved);
    EXPECT_EQ(w().ui.lineEdit_SegFilename->text(), QString());
  }
}

// The OCTA shape is compared with the OCT as loaded, 2x16x12, not with the 2x12x16 view the
// "0,2,1" order shows.
TEST_F(ButtonDrops, OctaOfEqualShapeKeepsOctUnderAPermutedView) {
  // The shapes are compared as loaded: a permuted view does not make equal scans differ.
  const QString oct = files.volume("eye.foct", phantomVolume(2, 16, 12));
  drop(oct);
  w().ui.comboBox_permute->setCurrentText("0,2,1");
  ASSERT_EQ(w().oct_data->shape(), (varnel::Shape{2, 12, 16}));
  w().gCurve_data->curve("ILM")->set(0, 3.0);
  // The curves entry is taken after the edit so the OCTA drop can be shown to keep it.
  const auto curves = w().held_scan.store.records->at("None_012");
  drop(files.volume("eye.ssada", phantomVolume(2, 16, 12, 4)));
  EXPECT_NE(w().oct_data_raw, nullptr);
  EXPECT_EQ(w().held_scan.store.records->at("None_012"), curves);

  // Another shape: an OCTA drop keeps the OCT, so it is refused and nothing changes.
  const auto octa = w().octa_data_raw;
  dialogs.messages.clear();
  // An OCTA of 3x8x6 does not match; since an OCTA drop keeps the OCT, the OCTA is refused, with a
  // Data Mismatch box and a status giving its shape.
  drop(files.volume("small.ssada", phantomVolume(3, 8, 6)));
  EXPECT_NE(w().oct_data_raw, nullptr);
  EXPECT_EQ(w().octa_data_raw, octa);
  EXPECT_EQ(w().held_scan.store.records->at("None_012"), curves);
  ASSERT_EQ(dialogs.messages.size(), 1u);
  EXPECT_EQ(dialogs.messages[0].title, "Data Mismatch");
  EXPECT_TRUE(status().startsWith("Nothing loaded: The OCTA volume of shape (3, 8, 6)")) << status().toStdString();
}

// ".img" is in the OCT and OCTA lists but has no reader, so each kind reads nothing; the status
// gives a reason per kind, no box opens, and the held scan stays.
TEST_F(ButtonDrops, ReadingNothingSaysSoAndKeepsTheScan) {
  loadScan(w(), indexVolume(3, 10, 8));
  const auto held = w().oct_data_raw;
  // ".img" files have no reader: nothing is read, whatever the kind, and the status says why, as on the other roads.
  const QString img = files.bytes("eye.img", "raw");
  const std::pair<QString, QString> cases[] = {
      {"oct", "OCT: \"" + img + "\": no reader for .img files"},
      {"octa", "OCTA: \"" + img + "\": no reader for .img files"},
      {"seg", "boundaries: " + img + ": unsupported file type .img; readable: .json, .dcm, .mat, .vrn"},
  };
  for (const auto& [kind, reason] : cases) {
    SCOPED_TRACE(kind.toStdString());
    dialogs.messages.clear();
    w().load_droped_file(img, kind);
    EXPECT_EQ(status(), "Nothing loaded: " + reason);
    EXPECT_TRUE(dialogs.messages.empty());
    EXPECT_EQ(w().oct_data_raw, held);
  }
  // The kind must be lowercase: "OCT" is no known kind and gets "Invalid file type".
  w().load_droped_file(img, "OCT");
  EXPECT_EQ(status(), "Invalid file type");
  EXPECT_EQ(w().oct_data_raw, held);
}

// A whitespace-only text payload has no usable path: the button's drag label must still go back to
// "Load Data" and the status says why.
TEST_F(ButtonDrops, NoUsablePathSaysSoAndTheButtonReadsLoadDataAgain) {
  const auto mime = textPayload("  \n");
  QDragEnterEvent enter(QPoint(2, 2), Qt::CopyAction, mime.get(), Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(w().ui.pushButton_loadData, &enter);
  // Entering the button changes its label, so the drop has a label to restore.
  ASSERT_EQ(w().ui.pushButton_loadData->text(), "Drop Here to Load Data");
  QDropEvent drop(QPointF(2, 2), Qt::CopyAction, mime.get(), Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(w().ui.pushButton_loadData, &drop);
  EXPECT_EQ(w().ui.pushButton_loadData->text(), "Load Data");
  EXPECT_EQ(status(), "No valid file path found in dropped data");
}

// Settings that list only .foct, .ssada and .json leave .oct out, yet a .oct drop on the button
// loads as OCT through the fixed table without asking for the kind.
TEST_F(ButtonDrops, AnEndingTheSettingsLeaveOutIsKnownByTheFixedTable) {
  w()._read_settings_ini(files.bytes("settings.ini", "[DATA_PAIRS]\nOCTExtensions = .foct\nOCTAExtensions = .ssada\n"
                                                    "SegExtensions = .json\n"));
  ASSERT_EQ(w().oct_file_extensions, QStringList{".foct"});
  drop(files.volume("eye.oct", phantomVolume(2, 16, 12)));
  // An empty choice record means no kind box opened.
  EXPECT_TRUE(dialogs.choices.empty()) << "asked for the kind";
  ASSERT_NE(w().oct_data_raw, nullptr);
  EXPECT_EQ(*w().oct_data_raw, phantomVolume(2, 16, 12));
}

// Boundaries whose volume_size is null take the held scan's size, on the record and on the store
// alike, and load with no box.
TEST_F(ButtonDrops, BoundariesWithoutAVolumeSizeTakeTheScansSize) {
  drop(files.volume("eye.foct", phantomVolume(2, 16, 12)));
  std::string json = recordJson(phantomRecord(2, 16, 12));
  const std::string size = "\"volume_size\": [2, 16, 12]";
  // The JSON's size is set to null by text replacement.
  json.replace(json.find(size), size.size(), "\"volume_size\": null");
  drop(files.bytes("marks.json", json));
  EXPECT_TRUE(dialogs.messages.empty()) << dialogs.messages.front().text.toStdString();
  EXPECT_EQ(w().gCurve_data->volume_size, (std::array<std::int64_t, 3>{2, 16, 12}));
  EXPECT_EQ(w().held_scan.store.records->volume_size, (std::array<std::int64_t, 3>{2, 16, 12}));
  EXPECT_EQ(w().ui.lineEdit_SegFilename->text(), files.path("marks.json"));
}

// A .txt matches no list and no table entry, so the button asks for the kind; each answer loads
// through that kind's loader function, and the default answer loads nothing.
TEST_F(ButtonDrops, UnknownKindAsksAndLoadsAsTheChosenKind) {
  // Loader functions that read the file as whatever kind is asked of them.
  DataLoaderSettings lab;
  lab.loaded_functions = {{"lab",
                           {{"oct", [](const std::string&) -> varnel::Value { return phantomVolume(2, 16, 12, 1); }},
                            {"octa", [](const std::string&) -> varnel::Value { return phantomVolume(2, 16, 12, 2); }},
                            {"seg", [](const std::string&) -> varnel::Value {
                               return phantomRecord(2, 16, 12, "0,2,1").toValue();
                             }}}}};
  lab.oct_loader = {"lab", "oct"};
  lab.octa_loader = {"lab", "octa"};
  lab.seg_loader = {"lab", "seg"};
  w().data_loader_settings = lab;
  loadScan(w(), indexVolume(2, 16, 12));
  const auto held = w().oct_data_raw;
  const QString txt = files.bytes("marks.txt", "lab data");
  drop(txt);
  ASSERT_EQ(dialogs.choices.size(), 1u);
  EXPECT_EQ(dialogs.choices[0].title, "Select Data Type");
  EXPECT_EQ(dialogs.choices[0].text, "Load file as:");
  EXPECT_EQ(dialogs.choices[0].choices, (QStringList{"OCT", "OCTA", "Segmentation"}));
  EXPECT_EQ(dialogs.choices[0].role, QMessageBox::ActionRole);
  // The first drop uses the recorded default answer, which loads nothing.
  EXPECT_EQ(w().oct_data_raw, held) << "Cancel loads nothing";
  EXPECT_EQ(w().octa_data_raw, nullptr);

  // Index 1, OCTA: loaded through lab.octa, value 2, with the OCT kept.
  dialogs.chooseAnswer = 1;
  drop(txt);
  EXPECT_EQ(w().oct_data_raw, held);
  EXPECT_EQ(*w().octa_data_raw, phantomVolume(2, 16, 12, 2));
  // Index 2, boundaries: the record's "0,2,1" order is taken, and it is stored under "None_021".
  dialogs.chooseAnswer = 2;
  drop(txt);
  EXPECT_EQ(w().ui.comboBox_permute->currentText(), "0,2,1");
  EXPECT_EQ(w().gCurve_data, w().held_scan.store.records->at("None_021"));
  // Index 0, OCT: a new scan from lab.oct, value 1, which clears the OCTA.
  dialogs.chooseAnswer = 0;
  drop(txt);
  EXPECT_EQ(*w().oct_data_raw, phantomVolume(2, 16, 12, 1));
  EXPECT_EQ(w().octa_data_raw, nullptr) << "an OCT file starts a new scan";
}

// A .VRN file, any case, is a group file on the button: it goes to the group dialog, whose default
// answer loads nothing and asks for no kind.
TEST_F(ButtonDrops, UnclassifiedGroupFileGoesThroughTheGroupDialog) {
  loadScan(w(), indexVolume(3, 10, 8));
  const auto held = w().oct_data_raw;
  const QString group = files.record("bundle.VRN", phantomRecord(2, 16, 12));
  drop(group);
  EXPECT_EQ(dialogs.groupFiles, std::vector<QString>{group});
  EXPECT_EQ(w().oct_data_raw, held) << "a cancelled dialog loads nothing";
  EXPECT_TRUE(dialogs.choices.empty());

  const varnel::Value record = phantomRecord(2, 16, 12).toValue();
  // With all three picked, each kind loads, each field holds the group file's path, and the
  // resolution box opens once for the new OCT.
  dialogs.groupAnswer = GroupSelection{phantomVolume(2, 16, 12), phantomVolume(2, 16, 12, 3), record};
  drop(group);
  EXPECT_EQ(*w().oct_data_raw, phantomVolume(2, 16, 12));
  EXPECT_EQ(*w().octa_data_raw, phantomVolume(2, 16, 12, 3));
  EXPECT_EQ(w().gCurve_data, w().held_scan.store.records->at("None_012"));
  EXPECT_EQ(w().gCurve_data->toValue(), record);
  for (QLineEdit* field : {w().ui.lineEdit_OCTFilename, w().ui.lineEdit_OCTAFilename, w().ui.lineEdit_SegFilename})
    EXPECT_EQ(field->text(), group);
  EXPECT_EQ(status(), "Data Loaded");
  EXPECT_EQ(dialogs.resolutionRuns, 1);
}

TEST_F(ButtonDrops, GroupSelectionEdgeCases) {
  // The group file is never created: load_droped_file is given the selection directly.
  const QString group = files.path("bundle.mat");
  // Nothing picked: nothing read, the scan stays.
  loadScan(w(), indexVolume(3, 10, 8));
  const auto held = w().oct_data_raw;
  // An empty selection reads nothing and says so.
  w().load_droped_file(group, "group", GroupSelection{});
  EXPECT_EQ(status(), "No data was loaded");
  EXPECT_EQ(w().oct_data_raw, held);

  // The OCT volume wins over an OCTA volume of another shape; a segmentation value that is no record is ignored.
  w().load_droped_file(group, "group", GroupSelection{phantomVolume(2, 16, 12), phantomVolume(2, 12, 16), varnel::Value(5)});
  EXPECT_NE(w().oct_data_raw, nullptr);
  EXPECT_EQ(w().octa_data_raw, nullptr);
  EXPECT_EQ(w().gCurve_data, w().held_scan.store.records->at("None_012"));
  EXPECT_EQ(w().held_scan.store.records->volume_size, (std::array<std::int64_t, 3>{2, 16, 12}));
  EXPECT_TRUE(w().ui.lineEdit_SegFilename->text().isEmpty());

  // A record alone sizes the scan.
  w().load_droped_file(group, "group", GroupSelection{{}, {}, phantomRecord(4, 30, 20, "0,2,1").toValue()});
  EXPECT_EQ(w().volume_size, (std::array<std::int64_t, 3>{4, 30, 20}));
  EXPECT_EQ(w().ui.comboBox_permute->currentText(), "0,2,1");
  EXPECT_EQ(w().ui.lineEdit_totalFrame->text(), "4");
  EXPECT_EQ(w().status_data_shape->text(), "Data Shape: 4x30x20");
  EXPECT_EQ(status(), "Data Loaded");
}

}  // namespace
}  // namespace scan_studio::testing
