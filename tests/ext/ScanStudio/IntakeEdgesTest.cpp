// Edges of the intake roads: endings in any case, companions that cannot be
// read, what a dropped file's content says, typing and choosing in the path
// fields, the user's loader functions and the group data dialog's own file
// field and Cancel.
#include <QApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QListView>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "host/core/VrnCodec.h"
#include "tests/ext/LockKeepingLoader.h"
#include "tests/ext/ScanStudio/DropTestSupport.h"
#include "tests/host/utils/FileFixtures.h"
#include "varnel_ext_scan_studio/BackgroundRead.h"
#include "varnel_ext_scan_studio/BundleImportDlg/BundleImportMain.h"
#include "varnel_ext_scan_studio/SourceOptionsDlg/SourceOptions.h"

namespace scan_studio::testing {
namespace {

using varnel::DType;
using varnel::NdArray;

NdArray filled(varnel::Shape shape, int value) { return NdArray::full(DType::UInt8, std::move(shape), value); }

// A window with the shipped settings.ini: its boundary endings hold "_seg.vrn",
// the name Save proposes, and its OCT list holds ".mat".
class IntakeEdges : public ::testing::Test, public HostedWindow {
 protected:
  IntakeEdges() { w()._read_settings_ini(ScanStudio::settingsIniPath()); }

  void dropOnWindow(const QStringList& paths) { dragAndDrop(w().ui.centralwidget, *urlPayload(paths)); }
  void dropOnButton(const QString& path) { dragAndDrop(w().ui.pushButton_loadData, *urlPayload({path})); }
  QStringList fields() {
    return {w().ui.lineEdit_OCTFilename->text(), w().ui.lineEdit_OCTAFilename->text(), w().ui.lineEdit_SegFilename->text()};
  }
  void setFields(const QString& oct, const QString& octa, const QString& seg) {
    w().ui.lineEdit_OCTFilename->setText(oct);
    w().ui.lineEdit_OCTAFilename->setText(octa);
    w().ui.lineEdit_SegFilename->setText(seg);
  }
  // The OCT loader settings as the dialog makes them from the loader file module.py.
  void useOctLoader(const QString& module, const QString& function) {
    SourceOptions options(&w(), std::nullopt, DialogPrompts::standard());
    options.ui.lineEdit_path->setText(QStringLiteral(LOADER_FILES_DIR "/") + module + QStringLiteral(".py"));
    QTest::keyClick(options.ui.lineEdit_path, Qt::Key_Return);
    options.ui.comboBox_oct_module->setCurrentText(module);
    options.ui.comboBox_oct_func->setCurrentText(function);
    w().data_loader_settings = options.get_loader_settings();
    ASSERT_TRUE(w().data_loader_settings);
    ASSERT_EQ(w().data_loader_settings->oct_loader.function, function.toStdString());
  }
  void setAge(const QString& path, int secondsAgo) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    ASSERT_TRUE(file.setFileTime(QDateTime::currentDateTime().addSecs(-secondsAgo), QFileDevice::FileModificationTime));
  }
  // The boundaries of the phantom as a MATLAB struct holds them: volume_size a 1x3 row, as MATLAB and scipy store vectors.
  static fixtures::MatVar recordStruct(const std::string& name, const varnel::CurveRecord& record) {
    std::vector<fixtures::MatVar> curves;
    for (const auto& [key, values] : record.curves) curves.push_back(fixtures::MatVar::of(key, values));
    const auto& size = record.volume_size;
    return fixtures::MatVar::structOf(
        name, {fixtures::MatVar::structOf("curves", curves), fixtures::MatVar::textOf("permute", record.permute),
               fixtures::MatVar::textOf("flip", record.flip),
               fixtures::MatVar::of("volume_size", NdArray::fromVector<double>({1, 3}, {static_cast<double>(size[0]),
                                                                                       static_cast<double>(size[1]),
                                                                                       static_cast<double>(size[2])}))});
  }
};

// ---------------------------------------------------------------- endings in any case

TEST_F(IntakeEdges, EndingsInAnyCaseFindTheCompanionsOnEveryRoad) {
  QDir(files.dir.path()).mkdir("eye");
  const QString oct = files.volume("eye/EYE.FOCT", phantomVolume(3, 16, 10));
  const QString octa = files.volume("eye/EYE.SSADA", phantomVolume(3, 16, 10, 7));
  const QString json = files.bytes("eye/EYE.JSON", recordJson(phantomRecord(3, 16, 10)));
  const QString saved = files.record("eye/EYE_seg.vrn", phantomRecord(3, 16, 10, "0,1,2", "Up-Down"));
  setAge(json, 120);
  setAge(saved, 60);

  // The File tab: the OCT field finds both companions, the newer boundary file first.
  w().ui.lineEdit_OCTFilename->setText(oct);
  EXPECT_EQ(fields(), (QStringList{oct, octa, saved}));
  w().ui.pushButton_loadData->click();
  ASSERT_NE(w().octa_data_raw, nullptr);
  EXPECT_EQ(*w().octa_data_raw, phantomVolume(3, 16, 10, 7));
  EXPECT_EQ(w().gCurve_data->flip, "Up-Down");

  // A window drop of the OCT alone, and a folder drop, take the same companions and leave none out.
  for (const QString& dropped : {oct, files.path("eye")}) {
    SCOPED_TRACE(dropped.toStdString());
    w()._reset_for_new_data(true);
    dropOnWindow({dropped});
    EXPECT_EQ(fields(), (QStringList{oct, octa, saved}));
    ASSERT_NE(w().octa_data_raw, nullptr);
    EXPECT_EQ(w().gCurve_data->flip, "Up-Down");
    EXPECT_FALSE(status().contains("EYE.SSADA (")) << status().toStdString();
    EXPECT_FALSE(status().contains("EYE_seg.vrn (")) << status().toStdString();
  }
  EXPECT_TRUE(dialogs.messages.empty());
}

// ---------------------------------------------------------------- a companion that cannot be read

TEST_F(IntakeEdges, AnOctaFoundByNameThatCannotBeReadLeavesTheOctToLoad) {
  QDir(files.dir.path()).mkdir("g");
  const QString oct = files.volume("g/eyeG.foct", phantomVolume(3, 16, 10));
  const QString octa = files.bytes("g/eyeG.ssada", "VRN but cut short");
  const std::vector<std::pair<const char*, std::function<void()>>> roads = {
      {"File tab", [&] { w().ui.lineEdit_OCTFilename->setText(oct); w().ui.pushButton_loadData->click(); }},
      {"window drop", [&] { dropOnWindow({oct}); }},
      {"folder drop", [&] { dropOnWindow({files.path("g")}); }},
  };
  for (const auto& [road, load] : roads) {
    SCOPED_TRACE(road);
    w()._reset_for_new_data(true);
    setFields({}, {}, {});
    dialogs.messages.clear();
    load();
    ASSERT_NE(w().oct_data_raw, nullptr);
    EXPECT_EQ(*w().oct_data_raw, phantomVolume(3, 16, 10));
    EXPECT_EQ(w().octa_data_raw, nullptr);
    EXPECT_TRUE(status().contains("without OCTA: Cannot read the OCTA file")) << status().toStdString();
    EXPECT_TRUE(dialogs.messages.empty()) << dialogs.messages.front().text.toStdString();
    EXPECT_EQ(fields(), (QStringList{oct, QString(), QString()})) << "the fields name what is held";
  }

  // The same file named for its role by the user refuses the load: nothing changes.
  const auto held = w().oct_data_raw;
  const QString other = files.volume("other.foct", phantomVolume(3, 16, 10, 3));
  setFields(other, octa, {});
  w().ui.pushButton_loadData->click();
  EXPECT_EQ(w().oct_data_raw, held);
  ASSERT_EQ(dialogs.messages.size(), 1u);
  EXPECT_EQ(dialogs.messages[0].title, "Load Error");
  EXPECT_TRUE(dialogs.messages[0].text.contains("Cannot read the OCTA file")) << dialogs.messages[0].text.toStdString();
}

// ---------------------------------------------------------------- where a file goes

TEST_F(IntakeEdges, ABoundaryMatFileDroppedOnTheWindowLoadsAsBoundaries) {
  ASSERT_TRUE(w().oct_file_extensions.contains(".mat")) << "the lists alone would read it as an OCT volume";
  const QString oct = files.volume("eye.foct", phantomVolume(2, 8, 6));
  const varnel::CurveRecord record = phantomRecord(2, 8, 6, "0,1,2", "Up-Down");
  std::vector<fixtures::MatVar> top = recordStruct("r", record).fields;
  fixtures::writeMat(files.fs("curves.mat"), top);
  dropOnWindow({oct});
  ASSERT_NE(w().oct_data_raw, nullptr);
  const auto shown = w().oct_data_raw;

  dropOnWindow({files.path("curves.mat")});
  EXPECT_TRUE(dialogs.messages.empty()) << dialogs.messages.front().text.toStdString();
  EXPECT_EQ(w().oct_data_raw, shown) << "the OCT volume stays";
  ASSERT_NE(w().gCurve_data, nullptr);
  EXPECT_EQ(w().gCurve_data->toValue(), record.toValue());
  EXPECT_EQ(fields(), (QStringList{oct, QString(), files.path("curves.mat")}));
}

TEST_F(IntakeEdges, AnOctChosenAgainFillsItsCompanions) {
  const QString oct = files.volume("eye.foct", phantomVolume(2, 8, 6));
  const QString octa = files.volume("eye.ssada", phantomVolume(2, 8, 6, 4));
  const QString json = files.bytes("eye.json", recordJson(phantomRecord(2, 8, 6)));
  // The button loads the dropped file alone; the fields name it.
  dropOnButton(oct);
  ASSERT_EQ(fields(), (QStringList{oct, QString(), QString()}));

  // Choosing the same file with the browse button is a choice all the same.
  dialogs.openAnswer = oct;
  w().ui.pushButton_openOCT->click();
  EXPECT_EQ(fields(), (QStringList{oct, octa, json}));
  w().ui.pushButton_loadData->click();
  ASSERT_NE(w().octa_data_raw, nullptr);
  EXPECT_EQ(*w().octa_data_raw, phantomVolume(2, 8, 6, 4));
  EXPECT_EQ(w().gCurve_data->toValue(), varnel::FileIO::read_curve_json_file(json.toStdString())->toValue());
}

// ---------------------------------------------------------------- typing in a path field

TEST_F(IntakeEdges, TypingInTheOctFieldKeepsTheCursorAndTheUndoHistory) {
  QLineEdit* field = w().ui.lineEdit_OCTFilename;
  const QString north = files.path("north.foct");
  field->setText(north);
  // Replace "north" by "south" by hand: the cursor before ".foct", five deletions, five keys.
  field->setCursorPosition(static_cast<int>(north.size() - 5));
  for (int i = 0; i < 5; ++i) QTest::keyClick(field, Qt::Key_Backspace);
  QTest::keyClicks(field, "south");
  EXPECT_EQ(field->text(), files.path("south.foct"));
  EXPECT_EQ(field->cursorPosition(), north.size() - 5);
  EXPECT_EQ(status(), "File not found") << "each keystroke still looked for the file";
  ASSERT_TRUE(field->isUndoAvailable());
  field->undo();
  EXPECT_NE(field->text(), files.path("south.foct"));

  // Quotes are still taken out of a pasted path.
  field->setText("\"" + north + "\"");
  EXPECT_EQ(field->text(), north);
}

// ---------------------------------------------------------------- the user's loader functions

TEST_F(IntakeEdges, AnOctLoaderIsNotCalledForAnEmptyField) {
  std::vector<std::string> calls;
  DataLoaderSettings settings;
  settings.loaded_functions = {{"lab", {{"volume", [&](const std::string& path) -> varnel::Value {
                                          calls.push_back(path);
                                          if (path.empty()) throw varnel::LoaderError("FileNotFoundError: ''");
                                          return phantomVolume(2, 8, 6);
                                        }}}}};
  settings.oct_loader = {"lab", "volume"};
  w().data_loader_settings = settings;
  const QString seg = files.bytes("eye.json", recordJson(phantomRecord(2, 8, 6)));
  const QString octa = files.volume("eye.ssada", phantomVolume(2, 8, 6, 5));
  struct Case {
    QString octa, seg;
  };
  for (const Case& c : {Case{{}, seg}, Case{octa, {}}}) {
    SCOPED_TRACE((c.octa + c.seg).toStdString());
    w()._reset_for_new_data(true);
    setFields({}, c.octa, c.seg);
    w().ui.pushButton_loadData->click();
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(dialogs.messages.empty()) << dialogs.messages.front().text.toStdString();
    EXPECT_EQ(fields(), (QStringList{QString(), c.octa, c.seg})) << "the field that was filled still names its file";
    ASSERT_NE(w().gCurve_data, nullptr);
    EXPECT_TRUE(c.octa.isEmpty() ? w().gCurve_data->toValue() == varnel::FileIO::read_curve_json_file(seg.toStdString())->toValue()
                                 : w().octa_data_raw != nullptr);
  }
}

// Clicks Cancel on the progress box whose label begins with label once it shows.
struct CancelWhenShown {
  explicit CancelWhenShown(QString label) : label_(std::move(label)) {
    QObject::connect(&timer, &QTimer::timeout, &timer, [this] {
      for (QWidget* top : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QProgressDialog*>(top); box && box->isVisible() && box->labelText().startsWith(label_)) {
          ++cancels;
          timer.stop();
          box->findChild<QPushButton*>()->click();
          return;
        }
    });
    timer.start(20);
  }
  QTimer timer;
  int cancels = 0;

 private:
  QString label_;
};

TEST_F(IntakeEdges, CancelDuringASlowLoaderEndsAsEveryCancelledRead) {
  const QString eye = files.volume("eye.foct", phantomVolume(2, 8, 6));
  dropOnWindow({eye});
  const auto shown = w().oct_data_raw;
  ASSERT_NE(shown, nullptr);

  // A function that never returns, run under its progress box.
  ASSERT_NO_FATAL_FAILURE(useOctLoader("stoppable_loaders", "spin"));

  const CancelWhenShown cancel("Running the loader function stoppable_loaders.spin");
  setFields(files.volume("next.foct", phantomVolume(2, 8, 6, 9)), {}, {});
  w().ui.pushButton_loadData->click();
  EXPECT_EQ(cancel.cancels, 1);
  EXPECT_EQ(status(), "Load cancelled; nothing changed");
  EXPECT_TRUE(dialogs.messages.empty()) << dialogs.messages.front().text.toStdString();
  EXPECT_EQ(w().oct_data_raw, shown);
  EXPECT_EQ(fields(), (QStringList{eye, QString(), QString()}));
}

// What the box of a loader call shows once the call is under way and keeps
// Python's lock: `stop` (a Cancel, a close of the window) is given then; the
// box's offer to leave the loader running is taken once it shows.
struct LockKeepingCallBox : QObject {
  LockKeepingCallBox(testsupport::LockKeepingCall& call, std::function<void(QProgressDialog&)> stop)
      : call_(call), stop_(std::move(stop)) {
    QObject::connect(&timer_, &QTimer::timeout, this, [this] { look(); });
    timer_.start(5);
  }
  QStringList texts;          // the box's labels, in turn
  int paintsWhileKept = 0;    // paints of the box after the stop, while the call kept the lock
  bool offeredWhileKept = false;
  bool offered = false;

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint && !call_.released()) ++paintsWhileKept;
    return false;
  }

 private:
  void look() {
    for (QWidget* top : QApplication::topLevelWidgets()) {
      auto* box = qobject_cast<QProgressDialog*>(top);
      if (!box || !box->isVisible()) continue;
      if (texts.isEmpty() || texts.last() != box->labelText()) texts << box->labelText();
      if (!stopped_) {
        if (!call_.entered()) return;
        stopped_ = true;
        box->installEventFilter(this);
        stop_(*box);
      } else if (box->labelText().startsWith("The loader does not stop")) {
        offered = true;
        offeredWhileKept = !call_.released();
        timer_.stop();
        box->findChild<QPushButton*>()->click();
      }
      return;
    }
  }

  testsupport::LockKeepingCall& call_;
  std::function<void(QProgressDialog&)> stop_;
  bool stopped_ = false;
  QTimer timer_;
};

// A Cancel, or a close of the window, while the user's loader keeps Python's
// lock inside one long call never waits for the lock: the box goes on
// painting, says the loader is stopping and, after its grace, offers to leave
// it running, all while the call still keeps the lock. Left running, the load
// changes nothing; a close goes on to close the window.
TEST_F(IntakeEdges, AStopOfALoaderThatKeepsPythonsLockNeverWaitsForTheLock) {
  const std::pair<const char*, std::function<void(QProgressDialog&)>> stops[] = {
      {"Cancel", [](QProgressDialog& box) { box.findChild<QPushButton*>()->click(); }},
      {"close of the window", [this](QProgressDialog&) { w().close(); }},
  };
  BackgroundRead::setStopGracePeriod(std::chrono::milliseconds(300));
  const QString eye = files.volume("eye.foct", phantomVolume(2, 8, 6));
  dropOnWindow({eye});
  const auto shown = w().oct_data_raw;
  ASSERT_NE(shown, nullptr);
  ASSERT_NO_FATAL_FAILURE(useOctLoader("lock_keeping_loader", "hold"));

  for (const auto& [name, stop] : stops) {
    SCOPED_TRACE(name);
    testsupport::LockKeepingCall call;
    setFields(call.path(), {}, {});
    {
      LockKeepingCallBox box(call, stop);
      w().ui.pushButton_loadData->click();
      EXPECT_EQ(box.texts, (QStringList{"Running the loader function lock_keeping_loader.hold...", "Stopping the loader...",
                                        "The loader does not stop.\nLeave it running in the background? The program "
                                        "goes on, and what the loader gives when it ends is thrown away."}));
      EXPECT_TRUE(box.offeredWhileKept) << "the box waited for the lock";
      EXPECT_GT(box.paintsWhileKept, 0) << "the box did not paint while the loader kept the lock";
    }
    EXPECT_FALSE(call.releasedByWatchdog()) << "the window waited for Python's lock";
    EXPECT_EQ(status(), "Load cancelled; nothing changed; the loader function lock_keeping_loader.hold still runs in "
                        "the background");
    EXPECT_TRUE(dialogs.messages.empty()) << dialogs.messages.front().text.toStdString();
    EXPECT_EQ(w().oct_data_raw, shown);
    call.release();
    EXPECT_TRUE(QTest::qWaitFor([] { return BackgroundRead::leftRunning().empty(); })) << "still listed once it ended";
  }
  QCoreApplication::processEvents();
  EXPECT_FALSE(w().isVisible()) << "the close was lost";
  BackgroundRead::setStopGracePeriod(std::chrono::seconds(5));
}

// ---------------------------------------------------------------- the group data dialog

// Answers the real group data dialog once it opens: acts on it, then OK;
// records the texts of any message box it raises (closing it) and whether it opened.
struct GroupDialogDriver {
  explicit GroupDialogDriver(ScanStudio& window, std::function<void(BundleImportClass&)> act) {
    window.dialogs.groupImport = ModalDialogs::standard().groupImport;
    // A timer of its own: a timer does not fire again while its slot runs a box's event loop.
    QObject::connect(&boxTimer, &QTimer::timeout, &boxTimer, [this] {
      if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
        boxes << box->text();
        box->close();
      }
    });
    boxTimer.start(20);
    QObject::connect(&timer, &QTimer::timeout, &timer, [this, act = std::move(act)] {
      auto* dialog = qobject_cast<BundleImportClass*>(QApplication::activeModalWidget());
      if (!dialog || acted) return;
      acted = true;
      act(*dialog);
      dialog->ui.buttonBox->button(QDialogButtonBox::Ok)->click();
      if (dialog->isVisible()) dialog->reject();
    });
    timer.start(20);
  }
  static void click(QListView* view, const QString& text) {
    for (int row = 0; row < view->model()->rowCount(); ++row)
      if (view->model()->index(row, 0).data().toString().contains(text)) {
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->visualRect(view->model()->index(row, 0)).center());
        return;
      }
    ADD_FAILURE() << "no entry " << text.toStdString();
  }
  QTimer timer, boxTimer;
  bool acted = false;
  QStringList boxes;
};

TEST_F(IntakeEdges, TheGroupDialogsFieldsNameTheFileItRead) {
  fixtures::writeMat(files.fs("grp.mat"), {fixtures::MatVar::of("oct", filled({2, 8, 6}, 1)),
                                           fixtures::MatVar::of("octa", filled({2, 8, 6}, 2))});
  fixtures::writeMat(files.fs("grp2.mat"), {fixtures::MatVar::of("oct", filled({2, 8, 6}, 3)),
                                            fixtures::MatVar::of("octa", filled({2, 8, 6}, 4))});
  const QString second = files.path("grp2.mat");
  GroupDialogDriver driver(w(), [&](BundleImportClass& dialog) {
    // Another file typed into the dialog's own field, then picked in.
    dialog.ui.lineEdit_filename->setText(second);
    GroupDialogDriver::click(dialog.ui.listView_source_oct, "oct [array");
    GroupDialogDriver::click(dialog.ui.listView_source_octa, "octa [array");
  });
  dropOnButton(files.path("grp.mat"));
  ASSERT_TRUE(driver.acted);
  EXPECT_TRUE(driver.boxes.isEmpty()) << driver.boxes.join("\n").toStdString();
  ASSERT_NE(w().oct_data_raw, nullptr);
  EXPECT_EQ(*w().oct_data_raw, filled({2, 8, 6}, 3));
  EXPECT_EQ(*w().octa_data_raw, filled({2, 8, 6}, 4));
  EXPECT_EQ(fields(), (QStringList{second, second, QString()}));
  // Save proposes the name of the file the data came from.
  w().on_saveData();
  ASSERT_EQ(dialogs.saves.size(), 1u);
  EXPECT_TRUE(dialogs.saves[0].start.endsWith("/grp2_seg")) << dialogs.saves[0].start.toStdString();
}

TEST_F(IntakeEdges, ARecordInAStructReadsAlikeInTheDialogAndAsABoundaryFile) {
  const varnel::CurveRecord record = phantomRecord(2, 8, 6, "0,1,2", "Left-Right");
  fixtures::writeMat(files.fs("grp.mat"),
                     {fixtures::MatVar::structOf("scan", {fixtures::MatVar::of("oct", filled({2, 8, 6}, 1)),
                                                          recordStruct("seg", record)})});
  GroupDialogDriver driver(w(), [](BundleImportClass& dialog) {
    GroupDialogDriver::click(dialog.ui.listView_source_oct, "oct [array");
    GroupDialogDriver::click(dialog.ui.listView_source_seg, "seg [dict");
  });
  dropOnButton(files.path("grp.mat"));
  ASSERT_TRUE(driver.acted);
  EXPECT_TRUE(driver.boxes.isEmpty()) << driver.boxes.join("\n").toStdString();
  ASSERT_NE(w().gCurve_data, nullptr);
  EXPECT_EQ(w().gCurve_data->toValue(), record.toValue());

  // The same struct as a boundary file gives the same record.
  fixtures::writeMat(files.fs("seg.mat"), {recordStruct("seg", record)});
  const auto asFile = varnel::FileIO::read_curve_mat_file(files.fs("seg.mat"));
  EXPECT_EQ(asFile->toValue(), w().gCurve_data->toValue());
}

TEST_F(IntakeEdges, CancelDuringTheGroupDialogsFirstReadClosesIt) {
  const QString eye = files.volume("eye.foct", phantomVolume(2, 8, 6));
  dropOnWindow({eye});
  const auto shown = w().oct_data_raw;
  fixtures::writeMat(files.fs("grp.mat"), {fixtures::MatVar::of("oct", filled({2, 8, 6}, 1)),
                                           fixtures::MatVar::of("octa", filled({2, 8, 6}, 2))});
  // The look at its variables goes through; the dialog's read of the whole file waits to be stopped.
  std::atomic<int> reads = 0;
  BackgroundRead::setBeforeRead([&reads](const QString& file) {
    if (!file.endsWith("grp.mat") || ++reads < 2) return;
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         std::chrono::steady_clock::now() < until;) {
      varnel::ReadStop::check(file.toStdString());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  GroupDialogDriver driver(w(), [](BundleImportClass&) {});
  const CancelWhenShown cancel("Reading grp.mat");
  dropOnButton(files.path("grp.mat"));
  BackgroundRead::setBeforeRead({});
  EXPECT_EQ(cancel.cancels, 1);
  EXPECT_FALSE(driver.acted) << "the dialog was shown with nothing to pick";
  EXPECT_EQ(status(), "Load cancelled; nothing changed");
  EXPECT_TRUE(dialogs.messages.empty());
  EXPECT_EQ(w().oct_data_raw, shown);
  EXPECT_EQ(fields(), (QStringList{eye, QString(), QString()}));
}

}  // namespace
}  // namespace scan_studio::testing
