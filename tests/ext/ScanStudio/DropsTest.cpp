// Files and folders dropped on the main window, on its path fields and on the
// Load Data button, driven by real drag-and-drop events.
#include <QDir>
#include <QGraphicsView>
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include "tests/ext/ScanStudio/DropTestSupport.h"
#include "tests/support/LogCapture.h"

namespace scan_studio::testing {
namespace {

using varnel::NdArray;

class WindowDrops : public ::testing::Test, public HostedWindow {};

TEST_F(WindowDrops, DragFeedbackWelcomesFilesAndVariablesOnly) {
  struct Case {
    std::unique_ptr<QMimeData> mime;
    bool welcome;
    QString hint;
  };
  Case cases[] = {
      {urlPayload({"/data/a.foct", "/data/b.txt"}), true, "Drop files here to load them"},
      {textPayload("ws.oct_data"), true, "Drop variable here to load it"},
      {textPayload("hello"), false, "before"},
      {textPayload(" ws.x"), false, "before"},
      {std::make_unique<QMimeData>(), false, "before"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.mime->hasUrls() ? "urls" : c.mime->text().toStdString());
    w().ui.statusbar->showMessage("before");
    QDragEnterEvent enter(QPoint(2, 2), Qt::CopyAction, c.mime.get(), Qt::LeftButton, Qt::NoModifier);
    enter.setAccepted(false);
    QCoreApplication::sendEvent(w().ui.centralwidget, &enter);
    EXPECT_EQ(enter.isAccepted(), c.welcome);
    EXPECT_EQ(w()._drag_active, c.welcome);
    EXPECT_EQ(status(), c.hint);
    QDragLeaveEvent leave;
    QCoreApplication::sendEvent(w().ui.centralwidget, &leave);
    EXPECT_FALSE(w()._drag_active);
    EXPECT_EQ(status(), c.welcome ? QString() : QString("before")) << "a refused drag leaves the bar alone";
  }

  // A drop without a welcomed drag before it changes nothing.
  const auto mime = urlPayload({files.volume("eye.foct", phantomVolume(2, 16, 12))});
  w().ui.statusbar->showMessage("kept");
  QDropEvent drop(QPointF(2, 2), Qt::CopyAction, mime.get(), Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(w().ui.centralwidget, &drop);
  EXPECT_EQ(w().oct_data, nullptr);
  EXPECT_EQ(status(), "kept");
}

TEST_F(WindowDrops, OnlyLineEditsAndTheLoadButtonTakeDropsForThemselves) {
  // Qt hands a drag to the innermost widget under it that accepts drops; every
  // other part of the window, the workspace's plots included, leaves it to the window.
  ASSERT_NE(window->workspace(), nullptr);
  ASSERT_FALSE(window->workspace()->findChildren<QGraphicsView*>().isEmpty());
  for (const QWidget* child : w().findChildren<QWidget*>())
    if (child->acceptDrops() && !qobject_cast<const QLineEdit*>(child)) {
      EXPECT_TRUE(child == w().ui.centralwidget || child == w().ui.pushButton_loadData)
          << child->metaObject()->className() << " " << child->objectName().toStdString();
    }
}

TEST_F(WindowDrops, FolderLoadsFirstOfEachKindOctFirst) {
  testsupport::LogCapture log;
  QDir(files.dir.path()).mkdir("scan");
  const varnel::CurveRecord record = phantomRecord(3, 20, 16);
  files.volume("scan/a.foct", phantomVolume(3, 20, 16));
  files.volume("scan/b.foct", phantomVolume(3, 20, 16, 5));
  files.volume("scan/eye.ssada", phantomVolume(3, 20, 16, 9));
  files.bytes("scan/marks.json", recordJson(record));
  files.bytes("scan/notes.txt", "not a scan");

  const DropResult result = dragAndDrop(w().ui.centralwidget, *urlPayload({files.path("scan")}));
  EXPECT_TRUE(result.dropAccepted);
  const QString octPath = w().ui.lineEdit_OCTFilename->text();
  EXPECT_TRUE(octPath == files.path("scan/a.foct") || octPath == files.path("scan/b.foct")) << octPath.toStdString();
  EXPECT_EQ(w().ui.lineEdit_OCTAFilename->text(), files.path("scan/eye.ssada"));
  EXPECT_EQ(w().ui.lineEdit_SegFilename->text(), files.path("scan/marks.json"));
  ASSERT_NE(w().oct_data_raw, nullptr);
  ASSERT_NE(w().octa_data_raw, nullptr);
  EXPECT_EQ(w().gCurve_data->toValue(), varnel::FileIO::read_curve_json_file(files.fs("scan/marks.json"))->toValue());
  EXPECT_EQ(status(), "Loaded segmentation file via drag-drop");
  EXPECT_EQ(dialogs.resolutionRuns, 3) << "one Load Data per kind";
  EXPECT_TRUE(dialogs.messages.empty());

  // The hand-overs ran OCT, OCTA, segmentation, and counted every file of their kind.
  QStringList notes;
  for (const auto& m : log.messages())
    if (m.text.endsWith("via drag-drop")) notes << m.text;
  EXPECT_EQ(notes, (QStringList{"Loaded 2 OCT file(s) via drag-drop", "Loaded 1 OCTA file(s) via drag-drop",
                                "Loaded 1 segmentation file(s) via drag-drop"}));
}

TEST_F(WindowDrops, KindsLoadInFixedOrderWhateverTheDropOrder) {
  testsupport::LogCapture log;
  const QString json = files.bytes("eye.json", recordJson(phantomRecord(2, 16, 12)));
  const QString octa = files.volume("eye.ssada", phantomVolume(2, 16, 12, 3));
  const QString oct = files.volume("other.foct", phantomVolume(2, 16, 12));
  dragAndDrop(w().ui.centralwidget, *urlPayload({json, octa, oct}));
  QStringList kinds;
  for (const auto& m : log.messages())
    if (m.text.endsWith("via drag-drop")) kinds << m.text.section(' ', 2, 2);
  EXPECT_EQ(kinds, (QStringList{"OCT", "OCTA", "segmentation"}));
  EXPECT_NE(w().oct_data_raw, nullptr);
  EXPECT_NE(w().octa_data_raw, nullptr);
}

TEST_F(WindowDrops, NothingSupportedIsSaidAndNotAccepted) {
  const QString vrn = files.record("eye.vrn", phantomRecord(2, 16, 12));
  const QString txt = files.bytes("notes.txt", "x");
  const DropResult result = dragAndDrop(w().ui.centralwidget, *urlPayload({vrn, txt}));
  EXPECT_TRUE(result.enterAccepted);
  EXPECT_FALSE(result.dropAccepted);
  EXPECT_EQ(status(), "No supported files found in dropped items");
  EXPECT_FALSE(w()._drag_active);
}

TEST_F(WindowDrops, FailedLoadKeepsItsReport) {
  // A file that is gone by the time it is dropped: Load Data's report stays, no drag-drop note covers it.
  dragAndDrop(w().ui.centralwidget, *urlPayload({files.path("gone.foct")}));
  EXPECT_EQ(status(), "Invalid file path");
  EXPECT_EQ(w().oct_data, nullptr);
}

TEST_F(WindowDrops, ClassificationByListsAndByTable) {
  struct Case {
    const char* path;
    const char* byLists;
    const char* byTable;
  };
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

  w().oct_file_extensions = {"structural.dcm"};
  w().octa_file_extensions = {"flow.dcm"};
  w().seg_file_extensions = {"seg.mat"};
  EXPECT_EQ(w()._categorize_dropped_file("scan_structural.dcm"), "oct");
  EXPECT_EQ(w()._categorize_dropped_file("nonstructural.dcm"), "oct");
  EXPECT_EQ(w()._categorize_dropped_file("scan_flow.dcm"), "octa");
  EXPECT_EQ(w()._categorize_dropped_file("eye_seg.mat"), "seg");
  EXPECT_EQ(w()._categorize_dropped_file("eye.mat"), "");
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
  EXPECT_TRUE(w()._scan_directory_for_files(files.path("missing")).isEmpty());
  EXPECT_TRUE(w()._scan_directory_for_files(files.path("top/a.FOCT")).isEmpty());
}

TEST(DroppedPath, UrlsFirstThenCleanedText) {
  QMimeData several;
  several.setUrls({QUrl("https://example.org/x.foct"), QUrl::fromLocalFile("/d/one.foct"), QUrl::fromLocalFile("/d/two.foct")});
  EXPECT_EQ(ScanStudio::_extract_dropped_path(&several), "/d/one.foct");

  QMimeData webOnly;
  webOnly.setUrls({QUrl("https://example.org/x.foct")});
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
  EXPECT_EQ(ScanStudio::_extract_dropped_path(&empty), "");
}

TEST(ChoiceBox, EscapeCancelsAndEachButtonGivesItsIndex) {
  const ModalDialogs dialogs = ModalDialogs::standard();
  const auto ask = [&] {
    return dialogs.choose(nullptr, QMessageBox::Warning, "Select Data Type", "Load file as:",
                          {"OCT", "OCTA", "Segmentation"});
  };
  QTimer::singleShot(50, [] { QTest::keyClick(QApplication::activeModalWidget(), Qt::Key_Escape); });
  EXPECT_EQ(ask(), -1);
  QTimer::singleShot(50, [] {
    for (auto* button : QApplication::activeModalWidget()->findChildren<QPushButton*>())
      if (button->text() == "OCTA") button->click();
  });
  EXPECT_EQ(ask(), 1);
}

// ---------------------------------------------------------------- path fields

class FieldDrops : public ::testing::Test, public HostedWindow {};

TEST_F(FieldDrops, OctFieldFindsCompanionsOthersOnlyTakeThePath) {
  const QString oct = files.volume("eye.foct", phantomVolume(2, 16, 12));
  files.volume("eye.ssada", phantomVolume(2, 16, 12, 1));
  files.bytes("eye.json", recordJson(phantomRecord(2, 16, 12)));
  dragAndDrop(w().ui.lineEdit_OCTFilename, *urlPayload({oct}));
  EXPECT_EQ(w().ui.lineEdit_OCTAFilename->text(), files.path("eye.ssada"));
  EXPECT_EQ(w().ui.lineEdit_SegFilename->text(), files.path("eye.json"));
  EXPECT_EQ(w().oct_data, nullptr) << "nothing loads before Load Data";

  w().ui.lineEdit_SegFilename->setCursorPosition(2);
  dragAndDrop(w().ui.lineEdit_SegFilename, *textPayload("/other/marks.json\n"));
  EXPECT_EQ(w().ui.lineEdit_SegFilename->text(), "/other/marks.json") << "the whole text is replaced";
  EXPECT_EQ(w().ui.lineEdit_OCTAFilename->text(), files.path("eye.ssada"));

  w().ui.lineEdit_OCTAFilename->setStyleSheet("background-color: rgba(150,200,150,200);");
  dragAndDrop(w().ui.lineEdit_OCTAFilename, *textPayload("   "));
  EXPECT_EQ(w().ui.lineEdit_OCTAFilename->text(), files.path("eye.ssada")) << "no path keeps the text";
  EXPECT_TRUE(w().ui.lineEdit_OCTAFilename->styleSheet().isEmpty());
}

// ---------------------------------------------------------------- the Load Data button

class ButtonDrops : public ::testing::Test, public HostedWindow {
 protected:
  void drop(const QString& path) { dragAndDrop(w().ui.pushButton_loadData, *urlPayload({path})); }
};

TEST_F(ButtonDrops, OctResetsAndLoadsOctaAndSegMergeIn) {
  loadScan(w(), indexVolume(3, 10, 8), indexVolume(3, 10, 8));
  const QString oct = files.volume("eye.foct", phantomVolume(2, 16, 12));
  w().ui.lineEdit_OCTAFilename->setText("/kept/path.ssada");
  drop(oct);
  EXPECT_EQ(w().ui.pushButton_loadData->text(), "Load Data");
  EXPECT_EQ(*w().oct_data_raw, phantomVolume(2, 16, 12));
  EXPECT_EQ(w().octa_data_raw, nullptr) << "the reset cleared the OCTA volume";
  EXPECT_EQ(w().gCurve_data, w().curve_data_dict->at("None_012"));
  EXPECT_EQ(w().volume_size, (std::array<std::int64_t, 3>{2, 16, 12}));
  EXPECT_EQ(w().ui.lineEdit_OCTFilename->text(), oct);
  EXPECT_EQ(w().ui.lineEdit_OCTAFilename->text(), "/kept/path.ssada") << "no companion search on a button drop";
  EXPECT_EQ(dialogs.resolutionRuns, 1);
  EXPECT_EQ(status(), "Data Loaded");
  EXPECT_EQ(w().status_data_shape->text(), "Data Shape: 2x16x12");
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
  EXPECT_EQ(w().curve_data_dict->at("None_012"), edited) << "other orientations stay";
  EXPECT_EQ(w().ui.lineEdit_SegFilename->text(), files.path("marks.json"));
  EXPECT_EQ(status(), "Data Loaded");
}

TEST_F(ButtonDrops, OctaOfEqualShapeKeepsOctUnderAPermutedView) {
  // The shapes are compared as loaded: a permuted view does not make equal scans differ.
  const QString oct = files.volume("eye.foct", phantomVolume(2, 16, 12));
  drop(oct);
  w().ui.comboBox_permute->setCurrentText("0,2,1");
  ASSERT_EQ(w().oct_data->shape(), (varnel::Shape{2, 12, 16}));
  w().gCurve_data->curve("ILM")->set(0, 3.0);
  const auto curves = w().curve_data_dict->at("None_012");
  drop(files.volume("eye.ssada", phantomVolume(2, 16, 12, 4)));
  EXPECT_NE(w().oct_data_raw, nullptr);
  EXPECT_EQ(w().curve_data_dict->at("None_012"), curves);

  // Another shape: the OCTA volume wins and the store is made for it.
  drop(files.volume("small.ssada", phantomVolume(3, 8, 6)));
  EXPECT_EQ(w().oct_data_raw, nullptr);
  EXPECT_EQ(w().curve_data_dict->volume_size, (std::array<std::int64_t, 3>{3, 8, 6}));
  EXPECT_EQ(w().ui.lineEdit_totalFrame->text(), "3");
}

TEST_F(ButtonDrops, ReadingNothingSaysSoAndKeepsTheScan) {
  loadScan(w(), indexVolume(3, 10, 8));
  const auto held = w().oct_data_raw;
  // ".img" files have no reader: nothing is read, whatever the kind.
  const QString img = files.bytes("eye.img", "raw");
  for (const char* kind : {"oct", "octa"}) {
    SCOPED_TRACE(kind);
    w().load_droped_file(img, kind);
    EXPECT_EQ(status(), "No data was loaded");
    EXPECT_EQ(w().oct_data_raw, held);
  }
  w().load_droped_file(files.path("none.json"), "seg");
  EXPECT_EQ(status(), "No data was loaded");
  w().load_droped_file(img, "OCT");
  EXPECT_EQ(status(), "Invalid file type");
  EXPECT_EQ(w().oct_data_raw, held);
}

TEST_F(ButtonDrops, UnknownKindAsksAndCancelChangesNothing) {
  loadScan(w(), indexVolume(3, 10, 8));
  const auto held = w().oct_data_raw;
  const QString txt = files.bytes("marks.txt", recordJson(phantomRecord(3, 10, 8)));
  drop(txt);
  ASSERT_EQ(dialogs.choices.size(), 1u);
  EXPECT_EQ(dialogs.choices[0].title, "Select Data Type");
  EXPECT_EQ(dialogs.choices[0].text, "Load file as:");
  EXPECT_EQ(dialogs.choices[0].choices, (QStringList{"OCT", "OCTA", "Segmentation"}));
  EXPECT_EQ(w().oct_data_raw, held);

  // "OCT" on a file no reader takes leaves the scan as it was.
  dialogs.chooseAnswer = 0;
  drop(txt);
  EXPECT_EQ(w().oct_data_raw, held);
  EXPECT_EQ(status(), "No data was loaded");
}

TEST_F(ButtonDrops, UnclassifiedGroupFileGoesThroughTheGroupDialog) {
  loadScan(w(), indexVolume(3, 10, 8));
  const auto held = w().oct_data_raw;
  const QString group = files.record("bundle.VRN", phantomRecord(2, 16, 12));
  drop(group);
  EXPECT_EQ(dialogs.groupFiles, std::vector<QString>{group});
  EXPECT_EQ(w().oct_data_raw, held) << "a cancelled dialog loads nothing";
  EXPECT_TRUE(dialogs.choices.empty());

  const varnel::Value record = phantomRecord(2, 16, 12).toValue();
  dialogs.groupAnswer = GroupSelection{phantomVolume(2, 16, 12), phantomVolume(2, 16, 12, 3), record};
  drop(group);
  EXPECT_EQ(*w().oct_data_raw, phantomVolume(2, 16, 12));
  EXPECT_EQ(*w().octa_data_raw, phantomVolume(2, 16, 12, 3));
  EXPECT_EQ(w().gCurve_data, w().curve_data_dict->at("None_012"));
  EXPECT_EQ(w().gCurve_data->toValue(), record);
  for (QLineEdit* field : {w().ui.lineEdit_OCTFilename, w().ui.lineEdit_OCTAFilename, w().ui.lineEdit_SegFilename})
    EXPECT_EQ(field->text(), group);
  EXPECT_EQ(status(), "Data Loaded");
  EXPECT_EQ(dialogs.resolutionRuns, 1);
}

TEST_F(ButtonDrops, GroupSelectionEdgeCases) {
  const QString group = files.path("bundle.mat");
  // Nothing picked: nothing read, the scan stays.
  loadScan(w(), indexVolume(3, 10, 8));
  const auto held = w().oct_data_raw;
  w().load_droped_file(group, "group", GroupSelection{});
  EXPECT_EQ(status(), "No data was loaded");
  EXPECT_EQ(w().oct_data_raw, held);

  // The OCT volume wins over an OCTA volume of another shape; a segmentation value that is no record is ignored.
  w().load_droped_file(group, "group", GroupSelection{phantomVolume(2, 16, 12), phantomVolume(2, 12, 16), varnel::Value(5)});
  EXPECT_NE(w().oct_data_raw, nullptr);
  EXPECT_EQ(w().octa_data_raw, nullptr);
  EXPECT_EQ(w().gCurve_data, w().curve_data_dict->at("None_012"));
  EXPECT_EQ(w().curve_data_dict->volume_size, (std::array<std::int64_t, 3>{2, 16, 12}));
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
