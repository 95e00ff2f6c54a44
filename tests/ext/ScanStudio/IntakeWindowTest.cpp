// The window's intake road: path fields, companion discovery, Load Data,
// the resolution and loader-settings hooks.
#include <QApplication>
#include <QFileDialog>
#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QProcess>
#include <QProgressDialog>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <thread>

#include "tests/ext/HeldStep.h"
#include "tests/ext/ScanStudio/DropTestSupport.h"
#include "tests/ext/ScanStudio/IntakeFixture.h"
#include "tests/ext/ScanStudio/ScanStudioFixture.h"
#include "tests/host/utils/FileFixtures.h"
#include "tests/support/LogCapture.h"
#include "varnel_ext_scan_studio/BackgroundRead.h"
#include "varnel_ext_scan_studio/DataIntake.h"

namespace scan_studio::testing {
namespace {

using Call = RecordingStrataEditor::Call;
using varnel::NdArray;

// A window with a recording workspace, recorded dialogs and a folder of phantom files.
struct IntakeFixture : WindowFixture {
  // Each test writes its input files into this folder. files.path(name) gives the full path that
  // fields, dialogs and status texts are compared against, and files.dir.path() is what
  // last_opened_dir must become after a load from it.
  PhantomFolder files;
  // Declared after files and built on the fixture's window. Tests script its answers before a
  // click (openAnswer, saveAnswer) and afterwards read what the window asked for: messages, opens,
  // saves, confirms, resolutionRuns and loaderSettingsRuns.
  DialogRecorder dialogs{w()};

  // Sets all three path fields at once, and omitted paths clear their field. Only the OCT field's
  // signals are blocked. As the PathFields tests show, a change of that field runs companion
  // discovery, which would otherwise overwrite or clear the OCTA and boundary paths set on the
  // next two lines.
  void fields(const QString& oct, const QString& octa = {}, const QString& seg = {}) {
    const QSignalBlocker block(w().ui.lineEdit_OCTFilename);
    w().ui.lineEdit_OCTFilename->setText(oct);
    w().ui.lineEdit_OCTAFilename->setText(octa);
    w().ui.lineEdit_SegFilename->setText(seg);
  }
  // The status bar's current message, which is empty after clearMessage(). Several tests clear it
  // first so that an expectation sees only what the step under test wrote.
  QString status() const { return window->ui.statusbar->currentMessage(); }
  // Only visible dialogs among the window's children count, so this checks that no progress box is
  // left on show after a load. NoExistingFileChangesNothing checks the stronger rule that none was
  // made at all.
  bool progressShown() const {
    for (auto* d : window->findChildren<QProgressDialog*>())
      if (d->isVisible()) return true;
    return false;
  }
};

// Tests of Load Data and of the roads that share its reading: drops, closes during a load, and
// loader functions. Each test gets a fresh window and phantom folder.
class LoadData : public ::testing::Test, public IntakeFixture {};

// The whole intake road in one pass: choosing the OCT fills both companion fields, Load Data
// installs the scan, and an edited boundary saved through the save dialog reads back the same.
TEST_F(LoadData, ScenarioChooseCompanionsLoadSaveReadBack) {
  const NdArray oct = phantomVolume(4, 32, 24);
  const QString octPath = files.volume("eye1.foct", oct);
  // Same shape as the OCT, so this OCTA fits it and is loaded alongside.
  const QString octaPath = files.volume("eye1.ssada", phantomVolume(4, 32, 24, 7));
  const varnel::CurveRecord record = phantomRecord(4, 32, 24);
  files.bytes("eye1.json", recordJson(record));
  QFile json(files.path("eye1.json"));
  ASSERT_TRUE(json.open(QIODevice::ReadWrite));
  // eye1.json is backdated by a minute before eye1.vrn is written, so eye1.vrn is surely the newer
  // of the two. The segmentation-field expectation then shows that discovery picks the newer
  // boundary file. setFileTime needs the file open, hence the ReadWrite open.
  json.setFileTime(QDateTime::currentDateTime().addSecs(-60), QFileDevice::FileModificationTime);
  json.close();
  files.record("eye1.vrn", record);  // the newer boundary file

  // The recorder returns this path from the open dialog, as if the user chose eye1.foct. The
  // resulting field change then runs companion discovery.
  dialogs.openAnswer = octPath;
  w().ui.pushButton_openOCT->click();
  EXPECT_EQ(w().ui.lineEdit_OCTFilename->text(), octPath);
  EXPECT_EQ(w().ui.lineEdit_OCTAFilename->text(), octaPath);
  EXPECT_EQ(w().ui.lineEdit_SegFilename->text(), files.path("eye1.vrn"));

  // Cleared so that the Reset and TabChanged counts below cover only this load, not calls made
  // while the fields were being filled.
  ws().calls.clear();
  w().ui.pushButton_loadData->click();
  EXPECT_EQ(*w().oct_data_raw, oct);
  // Pointers are compared, not contents. With the identity orientation (permutation 0,1,2, no
  // flip) the displayed volume is the very object that was read.
  EXPECT_EQ(w().oct_data, w().oct_data_raw) << "the displayed volume is the loaded one";
  EXPECT_NE(w().octa_data, nullptr);
  EXPECT_EQ(w().volume_size, (std::array<std::int64_t, 3>{4, 32, 24}));
  EXPECT_EQ(w().oct_data_range, (std::array<double, 2>{0, 7000 + 30 + 23}));
  // The store keys a record by flip and permutation. None_012 is the entry for no flip and 0,1,2,
  // as Up-Down_102 is for Up-Down and 1,0,2 further down. The current record must be that very
  // entry, and its contents must equal the file's.
  EXPECT_EQ(w().gCurve_data, w().held_scan.store.records->at("None_012"));
  EXPECT_EQ(w().gCurve_data->toValue(), record.toValue());
  // A successful load sets last_opened_dir to the folder of the loaded files; PathFields shows
  // that merely choosing a file in a dialog does not.
  EXPECT_EQ(w().last_opened_dir, files.dir.path());
  EXPECT_EQ(w().ui.lineEdit_totalFrame->text(), "4");
  // The frame count and the spin box maximum both follow the first dimension of the 4x32x24
  // volume.
  EXPECT_EQ(w().ui.spinBox_frameIdx->maximum(), 4);
  EXPECT_EQ(w().status_data_shape->text(), "Data Shape: 4x32x24");
  EXPECT_EQ(status(), "Data Loaded");
  EXPECT_EQ(ws().count(Call::Reset), 1);
  EXPECT_EQ(ws().count(Call::TabChanged), 1) << "one full redraw once the scan is in place";
  // Loading an OCT volume runs the resolution dialog once; BoundariesAlone and
  // OctaAloneAndNothingReadable show it does not run without an OCT volume.
  EXPECT_EQ(dialogs.resolutionRuns, 1);
  EXPECT_FALSE(progressShown());
  EXPECT_TRUE(dialogs.messages.empty());

  // Changes one value of the current record in place, the way the workspace edits it, so the save
  // below must write the edited record rather than the loaded file.
  w().gCurve_data->curve("ILM")->set(5, 17.5f);  // an edit, as the workspace makes it
  // The save dialog is expected to start at the OCT file's base name with _seg appended and no
  // suffix. The recorded answer already carries .vrn.
  dialogs.saveAnswer = {files.path("eye1_seg.vrn"), "VRN Files (*.vrn)"};
  w().on_saveData();
  ASSERT_EQ(dialogs.saves.size(), 1u);
  EXPECT_EQ(dialogs.saves[0].start, files.path("eye1_seg"));
  // Reading the saved file back with the library's own reader shows the edit at index 5 survived
  // the round trip. 17.5 is exact in float, so the equality holds.
  const auto back = varnel::FileIO::read_curve_vrn_file(files.fs("eye1_seg.vrn"));
  EXPECT_EQ(back->toValue(), w().gCurve_data->toValue());
  EXPECT_EQ(back->curve("ILM")->get(5), 17.5);
}

// Runs the real command-line tool to make demo files of shape 6x64x40, so the window is tested
// against files it did not write itself. The tool gets up to 60 s, and its stderr is printed if it
// fails.
TEST_F(LoadData, DemoFilesOfTheCommandLineToolLoadAndSave) {
  QProcess demo;
  demo.start(QStringLiteral(SCAN_STUDIO_EXE), {"make-demo", "-o", files.dir.path(), "--shape", "6,64,40"});
  ASSERT_TRUE(demo.waitForFinished(60000));
  ASSERT_EQ(demo.exitCode(), 0) << demo.readAllStandardError().toStdString();

  // Choosing phantom.foct must discover phantom.ssada and phantom.vrn, which share its base name.
  dialogs.openAnswer = files.path("phantom.foct");
  w().ui.pushButton_openOCT->click();
  EXPECT_EQ(w().ui.lineEdit_OCTAFilename->text(), files.path("phantom.ssada"));
  EXPECT_EQ(w().ui.lineEdit_SegFilename->text(), files.path("phantom.vrn"));
  w().ui.pushButton_loadData->click();
  EXPECT_EQ(status(), "Data Loaded");
  ASSERT_NE(w().octa_data, nullptr);
  EXPECT_EQ(w().gCurve_data->toValue(), varnel::FileIO::read_curve_vrn_file(files.fs("phantom.vrn"))->toValue());
  EXPECT_TRUE(dialogs.messages.empty());

  // The answer has no suffix, yet phantom_seg.vrn is expected to exist below, so the .vrn ending
  // is added on the way to the write.
  dialogs.saveAnswer = {files.path("phantom_seg"), "VRN Files (*.vrn)"};
  w().on_saveData();
  EXPECT_EQ(varnel::FileIO::read_curve_vrn_file(files.fs("phantom_seg.vrn"))->toValue(), w().gCurve_data->toValue());
}

TEST_F(LoadData, ASingleBScanMatFileLoadsAsOneFrame) {
  // A single 8x6 B-scan stored under the variable x_60. The expectation shows that a 2-D image is
  // taken as one frame, reshaped to 1x8x6.
  const NdArray bscan = phantomVolume(1, 8, 6).reshaped({8, 6});
  fixtures::writeMat(files.fs("bscan.mat"), {fixtures::MatVar::of("x_60", bscan)});
  fields(files.path("bscan.mat"));
  w().loadData();
  EXPECT_EQ(status(), "Data Loaded");
  ASSERT_TRUE(w().oct_data);
  EXPECT_EQ(*w().oct_data, bscan.reshaped({1, 8, 6}));
}

// A missing OCT file, a folder in the OCTA field and an empty boundary field: no field names a
// readable file, so the load stops before any reading and the shown scan stays.
TEST_F(LoadData, NoExistingFileChangesNothing) {
  loadScan(w(), indexVolume(2, 8, 6));
  const auto before = w().oct_data;
  fields(files.path("missing.foct"), files.dir.path(), "");
  w().loadData();
  EXPECT_EQ(status(), "Invalid file path");
  EXPECT_EQ(w().oct_data, before);
  // Looks at all children, visible or not, so it proves the load ended before creating a progress
  // dialog, not merely that one was hidden again.
  EXPECT_TRUE(w().findChildren<QProgressDialog*>().isEmpty()) << "no progress dialog was made";
}

// A good load first gives a shown scan and record, so each later failure can be checked to leave
// both untouched.
TEST_F(LoadData, FailedReadKeepsTheShownScanAndReportsTheReason) {
  files.volume("eye.foct", phantomVolume(2, 8, 6));
  fields(files.path("eye.foct"));
  w().loadData();
  const auto shown = w().oct_data;
  const auto record = w().gCurve_data;
  ASSERT_NE(shown, nullptr);
  ws().calls.clear();

  // Two unreadable inputs: an OCT file whose bytes form no volume, and an empty OCTA file beside
  // the good OCT.
  files.bytes("damaged.foct", "VRN? not really");
  files.bytes("flat.ssada", "");
  struct Case {
    QString oct, octa, reason;
  };
  // Prepared here but installed only after the two file cases, which run with the built-in
  // readers. Module m's function f returns an 8x6 uint8 array for any path, so as the OCTA loader
  // it yields a 2-D image where a 3-D volume is required.
  DataLoaderSettings failing;
  failing.loaded_functions = {{"m", {{"f", [](const std::string&) -> varnel::Value { return NdArray(varnel::DType::UInt8, {8, 6}); }}}}};
  failing.octa_loader = {"m", "f"};
  // Each reason is only a prefix: the text after the path and colon is the reader's own message,
  // so only startsWith is checked.
  const Case cases[] = {
      {files.path("damaged.foct"), "", "Cannot read the OCT file\n" + files.path("damaged.foct") + ": "},
      {files.path("eye.foct"), files.path("flat.ssada"), "Cannot read the OCTA file\n" + files.path("flat.ssada") + ": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason.toStdString());
    // Cleared per case so that exactly one error box must belong to this case.
    dialogs.messages.clear();
    fields(c.oct, c.octa);
    w().loadData();
    ASSERT_EQ(dialogs.messages.size(), 1u);
    EXPECT_EQ(dialogs.messages[0].icon, QMessageBox::Critical);
    EXPECT_EQ(dialogs.messages[0].title, "Load Error");
    EXPECT_TRUE(dialogs.messages[0].text.startsWith("Loading failed.\n" + c.reason)) << dialogs.messages[0].text.toStdString();
    EXPECT_EQ(w().oct_data, shown);
    EXPECT_EQ(w().gCurve_data, record);
    EXPECT_FALSE(progressShown());
    // A failed load must not leave the in-progress text in the status bar.
    EXPECT_NE(status(), "Loading Data...");
  }

  // A user loader function giving a 2-D image for the OCTA.
  dialogs.messages.clear();
  w().data_loader_settings = failing;
  // The OCTA path need not exist. As UserLoaderFunctionsFromTheSettings shows, a named path goes
  // to the loader function whether or not a file is there.
  fields(files.path("eye.foct"), files.path("anything"));
  w().loadData();
  ASSERT_EQ(dialogs.messages.size(), 1u);
  EXPECT_EQ(dialogs.messages[0].text,
            "Loading failed.\nThe OCTA loader function m.f gave data that is a uint8 array of shape (8, 6), "
            "not a 3-D volume (frames, rows, columns)");
  EXPECT_EQ(w().oct_data, shown);
  // Calls were cleared after the first load, so a zero count covers all three failed loads.
  EXPECT_EQ(ws().count(Call::Reset), 0) << "the workspace kept its scan";
}

// A read that takes long, on Load Data and on a dropped file: the window's
// event loop runs on under the progress box (its timers fire), and Cancel
// ends the load as cancelled, with the scan, its boundaries and the fields
// as they were.
TEST_F(LoadData, ACancelledReadChangesNothing) {
  files.volume("eye.foct", phantomVolume(2, 8, 6));
  // slow.foct has 3 frames against eye.foct's 2, so a load that wrongly completed would show in
  // oct_data_raw.
  files.volume("slow.foct", phantomVolume(3, 8, 6, 5));
  fields(files.path("eye.foct"));
  w().loadData();
  const auto shown = w().oct_data_raw;
  const auto record = w().gCurve_data;
  ASSERT_NE(shown, nullptr);
  files.bytes("slow.json", recordJson(phantomRecord(2, 8, 6)));
  // Not a real MAT file. The drop on Load Data is held while its variables are being looked at,
  // before anything would parse it.
  files.bytes("slow.mat", "a .mat file whose variables are looked at before it is read");
  // A reader that reads slow.* until it is stopped (giving up after 20 s).
  BackgroundRead::setBeforeRead([](const QString& file) {
    if (!QFileInfo(file).fileName().startsWith("slow.")) return;
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         std::chrono::steady_clock::now() < until;) {
      varnel::ReadStop::check(file.toStdString());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  // Four roads to the same held read: Load Data with a slow OCT, a file dropped in code as an OCT,
  // a slow boundary file beside the good OCT, and a MAT file dragged onto the Load Data button.
  const std::vector<std::pair<const char*, std::function<void()>>> roads = {
      {"Load Data", [&] { fields(files.path("slow.foct")); w().loadData(); }},
      {"dropped file", [&] { w().load_droped_file(files.path("slow.foct"), "oct"); }},
      {"boundary file", [&] { fields(files.path("eye.foct"), "", files.path("slow.json")); w().loadData(); }},
      {"file dropped on Load Data", [&] { dragAndDrop(w().ui.pushButton_loadData, *urlPayload({files.path("slow.mat")})); }},
  };
  for (const auto& [road, load] : roads) {
    SCOPED_TRACE(road);
    // The timer fires every 20 ms. On the fifth tick, about 100 ms in, it searches all application
    // widgets, not only the window's children, for the read's visible progress box, keeps its
    // label and cancels it.
    int ticks = 0;
    QString label;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] {
      if (++ticks != 5) return;
      // The read's own box.
      for (QWidget* widget : QApplication::allWidgets())
        if (auto* box = qobject_cast<QProgressDialog*>(widget);
            box && box->isVisible() && box->labelText().startsWith("Reading slow.")) {
          label = box->labelText();
          // findChild gives the box's push button, its Cancel button; clicking it is what the user
          // would do.
          box->findChild<QPushButton*>()->click();
          return;
        }
    });
    timer.start(20);
    dialogs.messages.clear();
    // Cleared so that the cancelled-status expectation cannot be met by an earlier road's message.
    w().ui.statusbar->clearMessage();
    load();
    // load() returns only after the read has ended, so five ticks prove the window's event loop
    // ran while the read was held.
    EXPECT_GE(ticks, 5) << "the window's timers ran during the read";
    EXPECT_TRUE(label.startsWith("Reading slow.")) << label.toStdString();
    EXPECT_EQ(status(), "Load cancelled; nothing changed");
    EXPECT_TRUE(dialogs.messages.empty()) << "no error box for a cancel";
    EXPECT_EQ(w().oct_data_raw, shown);
    EXPECT_EQ(w().gCurve_data, record);
    // On the Load Data road the field was set to slow.foct before the load; after the cancel it
    // must name eye.foct again.
    EXPECT_EQ(w().ui.lineEdit_OCTFilename->text(), files.path("eye.foct"));
    EXPECT_FALSE(progressShown());
  }
  // Removes the hook so that reads in later tests are not held.
  BackgroundRead::setBeforeRead({});
}

// Closing the window while a load reads its file or prepares the scan, or
// while a drop looks into its file before it loads, asks the real question
// about unsaved boundaries once, and the question takes clicks through the
// window system. Agreed (or with nothing to ask), the load stops and changes
// nothing, and the window closes once it has ended, asking nothing again;
// declined, the load goes on and the window stays. Nothing modal stands over
// the window meanwhile, which would drop the window manager's close.
enum class Phase {
  Read,            // Load Data reads next.foct
  Preparation,     // Load Data prepares the scan
  WindowDropLook,  // next.mat dropped on the window: its variables are looked at
  ButtonDropLook,  // the same, dropped on Load Data
};

// One parameter set. name becomes the test's name suffix through the instantiation's name
// generator.
struct CloseCase {
  const char* name;
  Phase phase;
  bool edits;  // in a workspace variable alone: the close asks, the load does not
  // Whether the clicker answers the close question with Yes or with No.
  bool agree;
};

class ClosingDuringALoad : public ::testing::TestWithParam<CloseCase>, public IntakeFixture {};

TEST_P(ClosingDuringALoad, AsksOnceAndIsHonoured) {
  const CloseCase c = GetParam();
  files.volume("eye.foct", phantomVolume(2, 8, 6));
  files.volume("next.foct", phantomVolume(3, 8, 6, 5));
  fixtures::writeMat(files.fs("next.mat"), {fixtures::MatVar::of("x", phantomVolume(3, 8, 6, 5))});
  // Preparation comes after the read has ended, so it alone does not hold the read of the next
  // file.
  const bool inRead = c.phase != Phase::Preparation;
  // The two Load Data phases read next.foct. The two drop phases use next.mat, whose variables are
  // looked at before it loads.
  const QString next = files.path(c.phase == Phase::Read || c.phase == Phase::Preparation ? "next.foct" : "next.mat");
  fields(files.path("eye.foct"));
  w().loadData();
  const auto shown = w().oct_data_raw;
  ASSERT_TRUE(shown);
  // An unsaved export kept in a workspace variable. The close asks about it, while the load itself
  // starts without a question.
  if (c.edits) w().held_scan.unfiledExports << "edits";
  // Shown, with events processed, so that the window has a native window. The close below goes
  // through windowHandle(), and the clicks go through the window system.
  w().show();
  QCoreApplication::processEvents();

  // The real question; its button is clicked through the window system once
  // it shows (given up after 20 s: a click that does not reach it).
  const auto standard = ModalDialogs::standard().confirm;
  QStringList asked;
  w().dialogs.confirm = [&](QWidget* parent, const QString& title, const QString& text) {
    asked << text;
    return standard(parent, title, text);
  };
  bool clickLost = false;
  QTimer clicker;
  std::optional<std::chrono::steady_clock::time_point> firstTry;
  // Every 10 ms, if a message box is the active modal widget, it is clicked through the window
  // system with Yes or No. Time runs from the first sight of the box. After 20 s of clicks that
  // did not take, the box is closed with No and clickLost is set, so the test fails instead of
  // hanging.
  QObject::connect(&clicker, &QTimer::timeout, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box) return;
    if (!firstTry) firstTry = std::chrono::steady_clock::now();
    if (std::chrono::steady_clock::now() - *firstTry > std::chrono::seconds(20)) {
      clickLost = true;
      box->done(QMessageBox::No);
      return;
    }
    testsupport::clickThroughWindow(box->button(c.agree ? QMessageBox::Yes : QMessageBox::No));
  });
  clicker.start(10);

  // Atomic because the before-read hook, which runs with the background read, reads it too.
  std::atomic<bool> closeGiven = false;
  bool modalOverWindow = true, visibleAfterClose = false;
  // Closes the way the window manager does, through the native window. It first records whether
  // any modal window stands, which would drop the close. Afterwards it records whether the window
  // is still visible, which it must be while its load runs.
  const auto closeWindow = [&] {
    modalOverWindow = QGuiApplication::modalWindow() != nullptr;
    w().windowHandle()->close();
    visibleAfterClose = w().isVisible();
    closeGiven = true;
  };
  // In a read or a look, the read of the next file goes on until the close was given, or it is stopped (at most 20 s).
  std::atomic<bool> readStopped = false;
  // The read of next waits up to 20 s. given is sampled before the stop is checked, and an agreed
  // close asks for its stop before closeWindow sets closeGiven. So an agreed close is always seen
  // as a stop in the same round. A declined close sets closeGiven with no stop, and the hook
  // returns so the read goes on.
  BackgroundRead::setBeforeRead([&](const QString& file) {
    if (!inRead || file != next) return;
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         std::chrono::steady_clock::now() < until;) {
      const bool given = closeGiven;  // after the stop an agreed close asks for
      if (varnel::ReadStop::current().requested()) {
        readStopped = true;
        varnel::ReadStop::check(file.toStdString());
      }
      if (given) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  // Every 5 ms, looks for the progress box of exactly this file's read ("Reading next.foct..." or
  // "Reading next.mat...") and closes the window at most once, the !closeGiven check keeping it to
  // one close.
  QTimer readWatch;
  QObject::connect(&readWatch, &QTimer::timeout, [&] {
    for (QWidget* widget : QApplication::allWidgets())
      if (auto* box = qobject_cast<QProgressDialog*>(widget);
          !closeGiven && box && box->isVisible() && box->labelText() == "Reading " + QFileInfo(next).fileName() + "...")
        return closeWindow();
  });
  switch (c.phase) {
    case Phase::Read:
      readWatch.start(5);
      fields(next);
      w().loadData();
      break;
    case Phase::Preparation: {
      // Here the close is made from inside the held preparation step. looked() confirms that the
      // step, and the close with it, ran.
      testsupport::HeldStep held(closeWindow);
      fields(next);
      w().loadData();
      EXPECT_TRUE(held.looked());
      break;
    }
    case Phase::WindowDropLook:
    case Phase::ButtonDropLook:
      readWatch.start(5);
      // The window drop goes to the central widget, the button drop to Load Data itself; both are
      // looked into before loading.
      dragAndDrop(c.phase == Phase::WindowDropLook ? w().ui.centralwidget : w().ui.pushButton_loadData,
                  *urlPayload({next}));
      break;
  }
  // Removed before the events are processed, so nothing after this point is held.
  BackgroundRead::setBeforeRead({});
  // Lets the window carry out a close it deferred until its load had ended.
  QCoreApplication::processEvents();

  EXPECT_TRUE(closeGiven);
  EXPECT_FALSE(clickLost) << "the question did not take the click";
  EXPECT_FALSE(modalOverWindow) << "a modal box over the window drops the window manager's close";
  EXPECT_TRUE(visibleAfterClose) << "the window closed under its load";
  // With edits the question is asked exactly once, however the load and the close meet; without
  // edits nothing is asked.
  EXPECT_EQ(asked, c.edits ? QStringList{"Discard unsaved boundary changes?"} : QStringList{}) << "asked once";
  // The load stops when the close was agreed or needed no question. Example: ReadNothingToAsk has
  // edits false, so stops is true with no question asked. ReadDeclined has edits true and agree
  // false, so stops is false: the load goes on and the window stays.
  const bool stops = c.agree || !c.edits;
  // Preparation never counts as a stopped read, since its read had already ended before the close.
  EXPECT_EQ(readStopped, inRead && stops) << "the close stops the read under way";
  EXPECT_EQ(w().isVisible(), !stops);
  if (stops) {
    EXPECT_EQ(w().oct_data_raw, shown) << "the stopped load changed the scan";
    EXPECT_EQ(w().ui.lineEdit_OCTFilename->text(), files.path("eye.foct"));
  } else {
    // Among the declined cases only WindowDropLook arrives through a drop; the others are Load
    // Data loads.
    EXPECT_EQ(status(), c.phase == Phase::WindowDropLook ? "Loaded OCT file via drag-drop" : "Data Loaded");
    EXPECT_EQ(w().oct_data_raw->dim(0), 3);
    EXPECT_EQ(w().held_scan.role(ScanRole::OCT).file, next);
  }
  EXPECT_FALSE(progressShown());
  EXPECT_FALSE(w().busy());
}

// Eight combinations of phase, edits and answer, each test named from its CloseCase's name.
INSTANTIATE_TEST_SUITE_P(Phases, ClosingDuringALoad,
                         ::testing::Values(CloseCase{"ReadAgreed", Phase::Read, true, true},
                                           CloseCase{"ReadDeclined", Phase::Read, true, false},
                                           CloseCase{"ReadNothingToAsk", Phase::Read, false, true},
                                           CloseCase{"PreparationAgreed", Phase::Preparation, true, true},
                                           CloseCase{"PreparationDeclined", Phase::Preparation, true, false},
                                           CloseCase{"WindowDropLookAgreed", Phase::WindowDropLook, true, true},
                                           CloseCase{"WindowDropLookDeclined", Phase::WindowDropLook, true, false},
                                           CloseCase{"LoadDataDropLookNothingToAsk", Phase::ButtonDropLook, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// After the read the volumes' value ranges are made on a worker: the
// window's event loop turns meanwhile, the scan changes only after the work,
// and the ranges made there are the ones the window keeps.
TEST_F(LoadData, TheWindowStaysAliveWhileTheReadDataIsPrepared) {
  // The fourth arguments, 40 and 7, reappear as the lower bounds of the ranges expected below.
  files.volume("eye.foct", phantomVolume(2, 8, 6, 40));
  files.volume("eye.ssada", phantomVolume(2, 8, 6, 7));
  fields(files.path("eye.foct"), files.path("eye.ssada"));
  bool scanUnchanged = false;
  {
    // Runs while the window's event loop turns during the held step. On a fresh window, no volume
    // and no OCT file may be held yet, showing nothing was committed before the work finished.
    testsupport::HeldStep held([&] {
      scanUnchanged = !w().oct_data_raw && !w().octa_data_raw && w().held_scan.role(ScanRole::OCT).file.isEmpty();
    });
    w().loadData();
    EXPECT_TRUE(held.looked()) << "the window's event loop turned while the step ran";
  }
  EXPECT_TRUE(scanUnchanged) << "the scan changed before the step's work was done";
  ASSERT_TRUE(w().oct_data_raw);
  // The window keeps the ranges computed on the worker, so they must match exactly.
  EXPECT_EQ(w().oct_data_range, (std::array<double, 2>{40, 7055}));
  EXPECT_EQ(w().octa_data_range, (std::array<double, 2>{7, 7022}));
  EXPECT_EQ(status(), "Data Loaded");
  EXPECT_FALSE(progressShown());
}

// A preparation long enough to be seen (held here until its box shows, at
// most 20 s) has a box of its own over the window, gone when the scan is in.
TEST_F(LoadData, ALongPreparationShowsItsOwnBox) {
  files.volume("eye.foct", phantomVolume(2, 8, 6, 40));
  fields(files.path("eye.foct"));
  QString shown;
  {
    // Holds the preparation until a box labelled Preparing the scan... shows (at most 20 s), then
    // reads that box's title.
    testsupport::HeldUntilBox held(w(), "Preparing the scan...");
    w().loadData();
    shown = held.title();
  }
  EXPECT_EQ(shown, "Loading Data");
  EXPECT_EQ(status(), "Data Loaded");
  EXPECT_FALSE(progressShown());
}

// While a load's data is prepared the window takes no other work: a click on
// Load Data that the window system hands over meanwhile does not reach the
// button, and a load started meanwhile by other means refuses.
TEST_F(LoadData, InputDuringThePreparationDoesNotAct) {
  // other.foct has 3 frames against eye.foct's 2, so the frame count tells which load ran.
  files.volume("eye.foct", phantomVolume(2, 8, 6, 40));
  files.volume("other.foct", phantomVolume(3, 8, 6, 5));
  fields(files.path("eye.foct"));
  w().show();
  QCoreApplication::processEvents();
  int clicks = 0;
  // Counts clicks that reach the button; the click sent through the window system during the step
  // must not arrive.
  QObject::connect(w().ui.pushButton_loadData, &QPushButton::clicked, [&] { ++clicks; });
  QString refused;
  {
    // During the held step, the fields are pointed at other.foct and a click is sent through the
    // window system. A direct loadData call must then refuse, with a status naming the running
    // load.
    testsupport::HeldStep held([&] {
      fields(files.path("other.foct"));
      testsupport::clickThroughWindow(w().ui.pushButton_loadData);
      w().loadData();
      refused = status();
    });
    w().loadData();
    ASSERT_TRUE(held.looked());
  }
  EXPECT_EQ(clicks, 0) << "the click reached Load Data during the step";
  EXPECT_EQ(refused, "Not started: Loading Data is running");
  ASSERT_TRUE(w().oct_data_raw);
  EXPECT_EQ(w().oct_data_raw->dim(0), 2) << "the scan of the load that ran";
  EXPECT_EQ(status(), "Data Loaded");
  // Only the load that ran reset the workspace; the refused one did nothing.
  EXPECT_EQ(ws().count(Call::Reset), 1) << "one load reset the workspace";
}

// A close during the preparation waits for it, then closes the window: it is
// never lost, and the load it stopped commits nothing.
TEST_F(LoadData, AWindowClosedDuringThePreparationClosesOnceItHasEnded) {
  // A fresh window with nothing unsaved, so the close needs no question.
  files.volume("eye.foct", phantomVolume(2, 8, 6, 40));
  fields(files.path("eye.foct"));
  w().show();
  QCoreApplication::processEvents();
  bool closedAtOnce = true;
  {
    // close() returns false while the step runs: the close is deferred, not carried out.
    testsupport::HeldStep held([&] { closedAtOnce = w().close(); });
    w().loadData();
    ASSERT_TRUE(held.looked());
  }
  EXPECT_FALSE(closedAtOnce) << "the window closed under its step";
  EXPECT_FALSE(w().oct_data_raw) << "the stopped load committed its scan";
  // Once the load has ended, processing events carries out the deferred close.
  QCoreApplication::processEvents();
  EXPECT_FALSE(w().isVisible()) << "the close was lost";
  EXPECT_TRUE(dialogs.confirms.empty()) << "nothing unsaved: nothing asked";
}

// A load the user let discard the unsaved boundaries goes on when a close
// is declined during it, and the status says it will still replace them.
TEST_F(LoadData, ACloseDeclinedDuringALoadSaysTheLoadWillReplaceTheBoundaries) {
  // Two files of different frame counts. After the first load its record is marked edited, so the
  // second load asks before replacing it.
  files.volume("eye.foct", phantomVolume(2, 8, 6, 40));
  files.volume("other.foct", phantomVolume(3, 8, 6, 5));
  fields(files.path("eye.foct"));
  w().loadData();
  w().held_scan.store.edited(w().gCurve_data);
  w().show();
  QCoreApplication::processEvents();
  // Yes to the load's question, No to the close's.
  QStringList asked;
  // Answers true only to the first question, the load's, and false to the second, the close's.
  w().dialogs.confirm = [&](QWidget*, const QString&, const QString& text) {
    asked << text;
    return asked.size() == 1;
  };
  QString said;
  fields(files.path("other.foct"));
  {
    testsupport::HeldStep held([&] {
      w().close();
      said = status();
    });
    w().loadData();
    ASSERT_TRUE(held.looked());
  }
  // Both questions use the same text, so the list holds two copies of it.
  EXPECT_EQ(asked, QStringList(2, "Discard unsaved boundary changes?"));
  EXPECT_EQ(said.toStdString(), "Not closed: Loading Data goes on and will replace the boundaries");
  ASSERT_TRUE(w().oct_data_raw);
  EXPECT_EQ(w().oct_data_raw->dim(0), 3) << "the load went on";
  EXPECT_TRUE(w().isVisible());
}

// A step that fails after the read leaves the scan, its boundaries and the
// fields as they were, and says why.
TEST_F(LoadData, AFailedPreparationChangesNothing) {
  files.volume("eye.foct", phantomVolume(2, 8, 6));
  files.volume("other.foct", phantomVolume(3, 8, 6, 5));
  fields(files.path("eye.foct"));
  w().loadData();
  const auto shown = w().oct_data_raw;
  const auto record = w().gCurve_data;
  const auto range = w().oct_data_range;
  ASSERT_TRUE(shown);
  // The hook throws before each worker step, and the exception's text becomes the whole reason in
  // the error box. It is removed right after the load so that later work runs normally.
  WorkerStep::setBeforeStep([] { throw std::runtime_error("out of memory"); });
  fields(files.path("other.foct"));
  w().loadData();
  WorkerStep::setBeforeStep({});
  ASSERT_EQ(dialogs.messages.size(), 1u);
  EXPECT_EQ(dialogs.messages[0].text, "Loading failed.\nout of memory");
  EXPECT_EQ(w().oct_data_raw, shown);
  EXPECT_EQ(w().gCurve_data, record);
  EXPECT_EQ(w().oct_data_range, range);
  EXPECT_EQ(w().ui.lineEdit_OCTFilename->text(), files.path("eye.foct"));
  // Calls were not cleared after the first load, so the one reset is that load's.
  EXPECT_EQ(ws().count(Call::Reset), 1) << "only the first load reset the workspace";
  EXPECT_FALSE(progressShown());
}

TEST_F(LoadData, MismatchedOctaIsRefusedWithAWarning) {
  const QString oct = files.volume("eye.foct", phantomVolume(3, 16, 10));
  // Same frames and rows as the OCT, but 12 columns against 10.
  const QString octa = files.volume("eye.ssada", phantomVolume(3, 16, 12));
  fields(oct, octa);
  w().loadData();
  EXPECT_NE(w().oct_data, nullptr);
  EXPECT_EQ(w().octa_data, nullptr);
  EXPECT_EQ(w().octa_data_raw, nullptr);
  EXPECT_EQ(w().volume_size, (std::array<std::int64_t, 3>{3, 16, 10}));
  ASSERT_EQ(dialogs.messages.size(), 1u);
  EXPECT_EQ(dialogs.messages[0].icon, QMessageBox::Warning);
  EXPECT_EQ(dialogs.messages[0].title, "Data Mismatch");
  // Shapes are printed as (frames, rows, columns) tuples, and the OCTA path follows on a new line.
  EXPECT_EQ(dialogs.messages[0].text, "The OCTA volume of shape (3, 16, 12) does not match the OCT volume of shape "
                                      "(3, 16, 10); the OCT volume is loaded without it.\n" + octa);
  EXPECT_EQ(dialogs.resolutionRuns, 1);
}

// The message says why the boundaries do not fit: another volume size, or a
// layer of another span under the same volume size.
TEST_F(LoadData, BoundariesOfAnotherVolumeGiveWayToEmptyOnes) {
  varnel::CurveRecord shortLayer = phantomRecord(3, 16, 10);
  // ILM holds one value per frame and column, shape (3, 10) for a 3x16x10 volume; this one is cut
  // to 9 columns.
  shortLayer.setCurve("ILM", NdArray(varnel::DType::Float32, {3, 9}));
  const std::vector<std::pair<varnel::CurveRecord, QString>> cases{
      {phantomRecord(3, 16, 11), "The boundaries of volume size (3, 16, 11) do not fit the volume of shape "},
      {shortLayer, "The boundaries whose layer ILM is of shape (3, 9), not (3, 10), do not fit the volume of shape "},
  };
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const auto& [record, why] = cases[k];
    // A new OCT each time, so that the boundaries come with it rather than alone.
    const QString oct = files.volume(QStringLiteral("eye%1.foct").arg(k), phantomVolume(3, 16, 10));
    // other.vrn is rewritten each round with that round's record.
    const QString seg = files.record("other.vrn", record);
    fields(oct, "", seg);
    dialogs.messages.clear();
    w().loadData();
    ASSERT_NE(w().gCurve_data, nullptr);
    EXPECT_EQ(w().gCurve_data, w().held_scan.store.records->at("None_012"));
    // The replacement is a zero record sized to the volume.
    EXPECT_EQ(w().gCurve_data->curve("ILM")->shape(), (varnel::Shape{3, 10}));
    EXPECT_EQ(w().gCurve_data->curve("ILM")->get(0), 0) << "the zero record";
    ASSERT_EQ(dialogs.messages.size(), 1u);
    EXPECT_EQ(dialogs.messages[0].text, why + "(3, 16, 10); empty boundaries are used instead.\n" + seg);
    EXPECT_EQ(status(), "Data Loaded");
  }
}

// Boundary files saved without their volume's shape, or with frames left out,
// load over the volume with its shape as their volume size.
TEST_F(LoadData, BoundaryFilesWithoutAFullVolumeSizeAreCompleted) {
  // Four forms of one record with its volume size missing: flagged unknown in a .vrn, null, only
  // two entries, or the key left out.
  const QString oct = files.volume("eye.foct", phantomVolume(3, 16, 10));
  varnel::CurveRecord sizeless = phantomRecord(3, 16, 10);
  sizeless.volume_size_known = false;  // written as none
  const std::string json = recordJson(phantomRecord(3, 16, 10));
  // recordJson must write the size in exactly this form; the assertion guards the text edits
  // below.
  const std::string fullSize = "\"volume_size\": [3, 16, 10]";
  ASSERT_NE(json.find(fullSize), std::string::npos);
  const auto jsonWithSize = [&](const std::string& size) {
    std::string text = json;
    // Copies the JSON and puts the given text in place of the size value.
    return text.replace(text.find(fullSize), fullSize.size(), "\"volume_size\": " + size);
  };
  std::string withoutSize = json;
  // Erases the leading comma and space with the key, two characters more than the key text, so the
  // JSON stays well formed. This requires volume_size not to be the first key.
  withoutSize.erase(withoutSize.find(", " + fullSize), fullSize.size() + 2);
  const QString cases[] = {
      files.record("none.vrn", sizeless),
      files.bytes("null.json", jsonWithSize("null")),
      files.bytes("short.json", jsonWithSize("[16, 10]")),
      files.bytes("nosize.json", withoutSize),
  };
  for (const QString& seg : cases) {
    SCOPED_TRACE(seg.toStdString());
    dialogs.messages.clear();
    fields(oct, "", seg);
    w().loadData();
    ASSERT_NE(w().gCurve_data, nullptr);
    EXPECT_EQ(w().gCurve_data->volume_size, (std::array<std::int64_t, 3>{3, 16, 10}));
    // A nonzero value at index 1 shows the file's boundaries were kept, not replaced by the zero
    // record.
    EXPECT_EQ(w().gCurve_data->curve("ILM")->get(1), 3) << "the file's boundaries, not the zero record";
    EXPECT_EQ(status(), "Data Loaded");
    EXPECT_TRUE(dialogs.messages.empty());
  }
}

// A boundary file or loader result that gives no record leaves the volumes
// loaded over the zero record, and the status bar says why.
TEST_F(LoadData, BoundariesThatCannotBeReadAreReportedAndTheVolumesLoad) {
  const QString oct = files.volume("eye.foct", phantomVolume(3, 16, 10));
  // Cut off in the middle of an array, so it is no valid JSON.
  const QString damaged = files.bytes("eye.json", "{\"curves\": [1, 2");
  DataLoaderSettings textLoader;
  // Returns a text rather than a record, whatever the path.
  textLoader.loaded_functions = {{"lab", {{"curves", [](const std::string&) -> varnel::Value { return "eye.json"; }}}}};
  textLoader.seg_loader = {"lab", "curves"};
  const struct {
    std::optional<DataLoaderSettings> settings;
    QString status;
    const char* logged;
  } cases[] = {
      {std::nullopt, "Data Loaded without boundaries: the boundary file could not be read: " + damaged + ": ",
       "Error loading curve file: "},
      {textLoader,
       "Data Loaded without boundaries: The boundary loader function lab.curves gave no usable curve record: "
       "a text that is not a curve record",
       "The boundary loader function lab.curves gave no usable curve record"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status.toStdString());
    // A fresh window: over the same scan held, a boundary file alone that gives nothing loads nothing.
    w()._reset_for_new_data(true);
    w().data_loader_settings = c.settings;
    // Reset so that the count checked below belongs to this case alone.
    dialogs.resolutionRuns = 0;
    fields(oct, "", damaged);
    // Captures log output during the load; each case expects its own logged line.
    testsupport::LogCapture log;
    w().loadData();
    ASSERT_NE(w().oct_data, nullptr);
    EXPECT_EQ(w().gCurve_data, w().held_scan.store.records->at("None_012"));
    EXPECT_EQ(w().gCurve_data->curve("ILM")->maxValue(), 0.0) << "the zero record";
    // Only a prefix, since the reader's reason after the path is not fixed here.
    EXPECT_TRUE(status().startsWith(c.status)) << status().toStdString();
    EXPECT_TRUE(log.contains(c.logged));
    EXPECT_TRUE(dialogs.messages.empty());
    EXPECT_EQ(dialogs.resolutionRuns, 1) << "the load went on to its end";
    EXPECT_FALSE(progressShown());
  }
}

TEST_F(LoadData, RecordOfAnotherOrientationBecomesCurrentWithOneRedraw) {
  const QString oct = files.volume("eye.foct", phantomVolume(3, 16, 10));
  // A record saved for permutation 1,0,2 and an Up-Down flip; the load must switch the orientation
  // combos to match.
  const QString seg = files.record("eye.vrn", phantomRecord(3, 16, 10, "1,0,2", "Up-Down"));
  fields(oct, "", seg);
  ws().calls.clear();
  w().loadData();
  EXPECT_EQ(w().ui.comboBox_permute->currentText(), "1,0,2");
  EXPECT_EQ(w().ui.comboBox_flip->currentText(), "Up-Down");
  EXPECT_EQ(w().gCurve_data, w().held_scan.store.records->at("Up-Down_102")) << "the very record held in the store";
  EXPECT_EQ(w().gCurve_data->permute, "1,0,2");
  // Under permutation 1,0,2 the 16 rows become the frame axis, so ILM holds 16 frames of 10
  // columns.
  EXPECT_EQ(w().gCurve_data->curve("ILM")->shape(), (varnel::Shape{16, 10}));
  EXPECT_EQ(w().held_scan.store.records->at("None_012")->curve("ILM")->get(1), 0) << "the identity entry stays the zero record";
  EXPECT_EQ(w().oct_data->shape(), (varnel::Shape{16, 3, 10}));
  // Raw 3x16x10 permuted by (1,0,2) gives 16x3x10, which is then flipped along axis 1.
  EXPECT_TRUE(w().oct_data->equals(w().oct_data_raw->permuted({1, 0, 2}).flipped(1))) << "oriented as the record says";
  EXPECT_EQ(w().ui.lineEdit_totalFrame->text(), "16");
  EXPECT_EQ(w().status_data_shape->text(), "Data Shape: 3x16x10") << "the shape as loaded";
  EXPECT_EQ(ws().count(Call::TabChanged), 1);
  // The combos changed during the load. No RefreshGUI call means nothing was redrawn before the
  // scan was complete, leaving the single TabChanged.
  EXPECT_EQ(ws().count(Call::RefreshGUI), 0) << "the combo changes drew nothing half-made";
  EXPECT_EQ(w().last_opened_dir, files.dir.path());

  // A second load drops every record of the first.
  const auto first = w().gCurve_data;
  // Only the OCT this time: its boundaries are a zero record, and the combos go back to the
  // identity orientation.
  fields(oct);
  w().loadData();
  EXPECT_EQ(w().ui.comboBox_permute->currentText(), "0,1,2");
  EXPECT_EQ(w().held_scan.store.records->at("Up-Down_102")->curve("ILM")->get(1), 0);
  EXPECT_NE(w().gCurve_data, first);
}

TEST_F(LoadData, RecordOfAnOrientationNoComboOffersStaysInTheStore) {
  const QString oct = files.volume("eye.foct", phantomVolume(3, 16, 10));
  varnel::CurveRecord odd = phantomRecord(3, 16, 10);
  // No permute combo entry uses semicolons, while the flip combo does offer Left-Right.
  odd.permute = "1;0;2";
  odd.flip = "Left-Right";
  fields(oct, "", files.record("eye.vrn", odd));
  w().loadData();
  EXPECT_EQ(w().ui.comboBox_permute->currentText(), "0,1,2");
  EXPECT_EQ(w().ui.comboBox_flip->currentText(), "Left-Right");
  // The combos can show only the flip, so the current record is the Left-Right_012 entry. The odd
  // record is still kept under its own key.
  EXPECT_EQ(w().gCurve_data, w().held_scan.store.records->at("Left-Right_012")) << "the combos' entry, a zero record";
  EXPECT_EQ(w().gCurve_data->curve("ILM")->get(1), 0);
  EXPECT_EQ(w().held_scan.store.records->at("Left-Right_1;0;2")->toValue(), odd.toValue());
  EXPECT_TRUE(dialogs.messages.empty());
}

TEST_F(LoadData, BoundariesAlone) {
  const QString seg = files.record("eye.vrn", phantomRecord(3, 16, 10));
  fields("", "", seg);
  w().loadData();
  EXPECT_EQ(w().oct_data, nullptr);
  // Boundaries without a volume size the scan, as on every road.
  EXPECT_EQ(w().volume_size, (std::array<std::int64_t, 3>{3, 16, 10}));
  ASSERT_NE(w().gCurve_data, nullptr);
  EXPECT_EQ(w().gCurve_data, w().held_scan.store.records->at("None_012"));
  EXPECT_EQ(w().gCurve_data->volume_size, (std::array<std::int64_t, 3>{3, 16, 10}));
  EXPECT_EQ(w().ui.lineEdit_totalFrame->text(), "3");
  EXPECT_EQ(w().status_data_shape->text(), "Data Shape: 3x16x10");
  EXPECT_EQ(status(), "Data Loaded") << "what was loaded, not what is missing";
  // No OCT volume, so the resolution dialog is not run.
  EXPECT_EQ(dialogs.resolutionRuns, 0);
  EXPECT_TRUE(dialogs.messages.empty());
}

TEST_F(LoadData, OctaAloneAndNothingReadable) {
  const QString octa = files.volume("eye.ssada", phantomVolume(2, 8, 6));
  fields("", octa);
  // Unchecking the OCTA box does not stop the OCTA from loading.
  w().ui.checkBox_OCTA->setChecked(false);
  w().loadData();
  EXPECT_EQ(w().volume_size, (std::array<std::int64_t, 3>{2, 8, 6}));
  EXPECT_NE(w().octa_data, nullptr);
  EXPECT_EQ(status(), "Data Loaded");
  EXPECT_EQ(dialogs.resolutionRuns, 0);

  // Files that exist but that no reader reads: the scan on show stays, and the bar says why.
  const auto shown = w().octa_data;
  const QString img = files.bytes("eye.img", "device");
  const QString txt = files.bytes("eye.txt", "{}");
  fields(img, "", txt);
  w().loadData();
  // The status names each named file with its reason. The list after readable is of boundary file
  // types.
  EXPECT_EQ(status(), "No data was loaded. OCT: \"" + img + "\": no reader for .img files; boundaries: " + txt +
                          ": unsupported file type .txt; readable: .json, .dcm, .mat, .vrn");
  EXPECT_EQ(w().octa_data, shown);
  EXPECT_FALSE(progressShown());
}

TEST_F(LoadData, NamedFilesThatAreNotReadSayWhy) {
  const QString fda = files.bytes("eye.fda", "FOCT?");
  const QString readable = ".foct, .oct, .dcm, .ioct, .mat";
  fields(fda);
  w().loadData();
  EXPECT_EQ(status(), "No data was loaded. OCT: " + fda + ": unsupported file type .fda; readable: " + readable);

  // With boundaries to load, the scan loads and the bar says what was left out.
  const QString seg = files.bytes("eye.json", recordJson(phantomRecord(1, 1, 1)));
  // gone.ssada does not exist.
  fields(fda, files.path("gone.ssada"), seg);
  w().loadData();
  ASSERT_NE(w().gCurve_data, nullptr);
  // Boundaries loaded, so the status starts with Data Loaded without and names each left-out role
  // and its reason.
  EXPECT_EQ(status(), "Data Loaded without OCT: " + fda + ": unsupported file type .fda; readable: " + readable +
                          "; OCTA: \"" + files.path("gone.ssada") + "\" is no file");
}

TEST_F(LoadData, UserLoaderFunctionsFromTheSettings) {
  std::vector<std::string> calls;
  DataLoaderSettings settings;
  varnel::LoaderFunctions lab;
  // Both functions record the paths they receive, so the test can check which were called and in
  // which order.
  lab.emplace_back("volume", [&](const std::string& path) -> varnel::Value {
    calls.push_back(path);
    return phantomVolume(2, 8, 6);
  });
  lab.emplace_back("curves", [&](const std::string& path) -> varnel::Value {
    calls.push_back(path);
    varnel::Value record = phantomRecord(2, 8, 6).toValue();
    // The record sits inside a dict under curve and has only a two-entry volume_size. The load
    // must still find it and complete the size from the volume.
    record.asDict().set("volume_size", varnel::List{varnel::Value(8), varnel::Value(6)});
    varnel::Dict wrapped;
    wrapped.set("curve", record);
    return wrapped;
  });
  settings.loaded_functions.emplace_back("lab", std::move(lab));
  settings.oct_loader = {"lab", "volume"};
  settings.seg_loader = {"lab", "curves"};
  w().data_loader_settings = settings;
  // An empty field names nothing: its loader function is not called, and the boundaries load alone.
  fields("", "", files.bytes("anything.bin", ""));
  w().loadData();
  // Only curves was called, since the empty OCT field calls no function.
  EXPECT_EQ(calls, (std::vector<std::string>{files.path("anything.bin").toStdString()}));
  EXPECT_EQ(w().oct_data, nullptr);
  ASSERT_NE(w().gCurve_data, nullptr);
  EXPECT_EQ(w().ui.lineEdit_SegFilename->text(), files.path("anything.bin"));
  EXPECT_TRUE(dialogs.messages.empty());

  // A named path goes to the function whether or not a file is there.
  calls.clear();
  fields(files.path("scan.bin"), "", files.path("anything.bin"));
  w().loadData();
  // scan.bin does not exist, yet it is passed on. The OCT function is called before the boundary
  // function.
  EXPECT_EQ(calls, (std::vector<std::string>{files.path("scan.bin").toStdString(), files.path("anything.bin").toStdString()}));
  ASSERT_NE(w().oct_data, nullptr);
  EXPECT_EQ(w().oct_data->shape(), (varnel::Shape{2, 8, 6}));
  ASSERT_NE(w().gCurve_data, nullptr);
  EXPECT_EQ(w().gCurve_data->volume_size, (std::array<std::int64_t, 3>{2, 8, 6})) << "completed from the volume";
  EXPECT_TRUE(dialogs.messages.empty());
  EXPECT_EQ(w().last_opened_dir, files.dir.path()) << "the boundary file produced data";
}

// A uint16 volume as a NumPy .npy file (format 1.0).
QString writeNpy(const PhantomFolder& files, const QString& name, const NdArray& v) {
  // NPY 1.0 layout: the magic string, version bytes 1 and 0, a two-byte little-endian header
  // length, then the header dict. The dict is padded with spaces and ended by a newline so the
  // data starts at a multiple of 64 bytes.
  std::string header = "{'descr': '<u2', 'fortran_order': False, 'shape': (" + std::to_string(v.dim(0)) + ", " +
                       std::to_string(v.dim(1)) + ", " + std::to_string(v.dim(2)) + "), }";
  // The 10 bytes before the header are magic (6), version (2) and length (2). Example: a
  // 70-character dict gives (10 + 70) % 64 = 16, so 47 spaces are added. With the newline the
  // header is 118 bytes, and the data starts at byte 128.
  header.append(63 - (10 + header.size()) % 64, ' ');
  header += '\n';
  std::string bytes = "\x93NUMPY";
  bytes += '\x01';
  bytes += '\x00';
  // Low byte, then high byte, as the little-endian length field requires.
  bytes += static_cast<char>(header.size() & 0xff);
  bytes += static_cast<char>(header.size() >> 8);
  bytes += header;
  // The raw element bytes follow. '<u2' declares them little-endian uint16 in C order, which the
  // volume's memory must match.
  bytes.append(reinterpret_cast<const char*>(v.bytes()), v.byteSize());
  return files.bytes(name, bytes);
}

TEST_F(LoadData, APythonLoaderFileReadsTheScan) {
  const NdArray volume = phantomVolume(3, 16, 10);
  const QString scan = writeNpy(files, "eye.npy", volume);
  DataLoaderSettings settings;
  // LOADER_FILES_DIR comes from the build. load_functions loads the Python file's functions, and
  // oct_loader names its module npy_loader and function read_npy.
  settings.path = QStringLiteral(LOADER_FILES_DIR "/npy_loader.py");
  settings.loaded_functions = varnel::FileIO::load_functions(settings.path.toStdString());
  settings.oct_loader = {"npy_loader", "read_npy"};
  w().data_loader_settings = settings;
  fields(scan);
  w().loadData();
  ASSERT_NE(w().oct_data, nullptr);
  EXPECT_TRUE(w().oct_data->equals(volume));
  EXPECT_EQ(status(), "Data Loaded");
  EXPECT_EQ(dialogs.resolutionRuns, 1);

  // A scan the loader cannot read is reported with Python's reason.
  fields(files.bytes("broken.npy", "not numpy"));
  w().loadData();
  ASSERT_FALSE(dialogs.messages.empty());
  EXPECT_EQ(dialogs.messages.back().title, "Load Error");
  EXPECT_TRUE(dialogs.messages.back().text.contains("npy_loader.read_npy")) << dialogs.messages.back().text.toStdString();
}

// The lab's loader file, with its functions chosen for the kinds named ("oct", "octa", "seg").
DataLoaderSettings labLoaders(const std::vector<std::pair<std::string, std::string>>& choices) {
  // Any kind other than oct and octa sets seg_loader. Example: {{"seg", "nothing"}} sets only
  // seg_loader, to lab_loaders.nothing.
  DataLoaderSettings settings;
  settings.path = QStringLiteral(LOADER_FILES_DIR "/lab_loaders.py");
  settings.loaded_functions = varnel::FileIO::load_functions(settings.path.toStdString());
  for (const auto& [kind, function] : choices)
    (kind == "oct" ? settings.oct_loader : kind == "octa" ? settings.octa_loader : settings.seg_loader) = {"lab_loaders",
                                                                                                          function};
  return settings;
}

// A loader function that gives None leaves its role empty, and the status
// says so: the scan loads with what the other roles gave, the fields name
// those files, and nothing claims that no data is held.
TEST_F(LoadData, ALoaderThatGivesNoneIsNamedAndTheRestIsHeld) {
  // Three files sharing the base name eye, so setting the OCT field discovers the other two.
  const QString oct = files.volume("eye.foct", phantomVolume(2, 16, 12));
  const QString octa = files.volume("eye.ssada", phantomVolume(2, 16, 12, 5));
  const QString seg = files.bytes("eye.json", recordJson(phantomRecord(2, 16, 12)));
  const struct {
    const char* kind;
    QStringList fields;  // after the load
    QString status;
    int resolutionRuns;
  } cases[] = {
      {"oct", {QString(), octa, seg},
       "Data Loaded without OCT: The OCT loader function lab_loaders.nothing gave None for \"" + oct + "\"", 0},
      {"seg", {oct, octa, QString()},
       "Data Loaded without boundaries: The boundary loader function lab_loaders.nothing gave None for \"" + seg + "\"", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    w()._reset_for_new_data(true);
    dialogs.resolutionRuns = 0;
    w().data_loader_settings = labLoaders({{c.kind, "nothing"}});
    // No signal blocker here, unlike fields(), so discovery fills the companion fields.
    w().ui.lineEdit_OCTFilename->setText(oct);  // finds its companions
    ASSERT_EQ(w().ui.lineEdit_SegFilename->text(), seg);
    w().ui.pushButton_loadData->click();
    EXPECT_EQ((QStringList{w().ui.lineEdit_OCTFilename->text(), w().ui.lineEdit_OCTAFilename->text(),
                           w().ui.lineEdit_SegFilename->text()}),
              c.fields);
    EXPECT_EQ(status(), c.status);
    // The resolution is asked only with an OCT volume: 0 runs in the oct case, 1 in the seg case.
    EXPECT_EQ(dialogs.resolutionRuns, c.resolutionRuns) << "the resolution is asked of an OCT volume";
    ASSERT_NE(w().octa_data_raw, nullptr);
    EXPECT_EQ(*w().octa_data_raw, phantomVolume(2, 16, 12, 5));
    EXPECT_EQ(w().status_data_shape->text(), "Data Shape: 2x16x12");
    EXPECT_TRUE(dialogs.messages.empty());
  }
  // Held boundaries and OCTA without an OCT: the resolution button names what is missing.
  w().data_loader_settings = labLoaders({{"oct", "nothing"}});
  fields(oct, octa, seg);
  w().loadData();
  ASSERT_EQ(w().oct_data, nullptr);
  EXPECT_TRUE(w().held_scan.role(ScanRole::Seg).held());
  // Boundaries and OCTA are held but there is no OCT, so the button reports the missing OCT
  // instead of opening the dialog.
  w().ui.pushButton_update_resolution->click();
  EXPECT_EQ(status(), "No OCT volume is loaded");
}

// A file of no built-in kind dropped on the window is read as the File tab
// reads it: by the loader function of the one kind the user chose one for.
// Files found in a dropped folder are taken by their ending alone.
TEST_F(LoadData, ADroppedFileOfNoBuiltInKindGoesToTheLoaderFunctionChosen) {
  const QString vol = files.bytes("valid.vol", "HSF-OCT");
  QDir(files.dir.path()).mkdir("scans");
  files.bytes("scans/valid.vol", "HSF-OCT");
  // A 2x3x4 uint16 volume holding 0 to 23 in order. The first expectation checks it is what the
  // File tab reads through zeta_volume.
  const NdArray counting = NdArray::fromVector<std::uint16_t>({2, 3, 4}, [] {
    std::vector<std::uint16_t> v(24);
    for (std::uint16_t i = 0; i < 24; ++i) v[i] = i;
    return v;
  }());
  // Drops a URL payload of the given paths on the central widget.
  const auto drop = [&](const QStringList& paths) { dragAndDrop(w().ui.centralwidget, *urlPayload(paths)); };

  // The File tab's read, for comparison.
  w().data_loader_settings = labLoaders({{"oct", "zeta_volume"}});
  fields(vol);
  w().loadData();
  ASSERT_NE(w().oct_data_raw, nullptr);
  EXPECT_EQ(*w().oct_data_raw, counting);

  const struct {
    const char* what;
    std::vector<std::pair<std::string, std::string>> loaders;
    QString dropped;
    QString status;
    bool loads;
  } cases[] = {
      {"an OCT loader", {{"oct", "zeta_volume"}}, vol, "Loaded OCT file via drag-drop", true},
      {"a boundary loader", {{"seg", "alpha_record"}}, vol, "Loaded segmentation file via drag-drop", true},
      {"none", {}, vol, "No supported files found in dropped items; skipped: valid.vol (not a kind of file the window reads)",
       false},
      {"two kinds", {{"oct", "zeta_volume"}, {"octa", "zeta_volume"}}, vol,
       "No supported files found in dropped items; skipped: valid.vol (loader functions of several kinds could read "
       "it: drop it on Load Data to choose)",
       false},
      {"in a folder", {{"oct", "zeta_volume"}}, files.path("scans"),
       "No supported files found in dropped items; skipped: valid.vol (not a kind of file the window reads)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    w()._reset_for_new_data(true);
    w().data_loader_settings = labLoaders(c.loaders);
    drop({c.dropped});
    EXPECT_EQ(status(), c.status);
    // Skipped drops leave the freshly reset window with neither an OCT nor boundaries.
    if (!c.loads) {
      EXPECT_EQ(w().oct_data_raw, nullptr);
      EXPECT_FALSE(w().held_scan.role(ScanRole::Seg).held());
      continue;
    }
    // Every loading case has a loader, so front() is defined here; its kind decides which role to
    // check.
    if (c.loaders.front().first == "oct") {
      ASSERT_NE(w().oct_data_raw, nullptr);
      EXPECT_EQ(*w().oct_data_raw, counting) << "as the File tab read it";
      EXPECT_EQ(w().ui.lineEdit_OCTFilename->text(), vol);
    } else {
      ASSERT_TRUE(w().held_scan.role(ScanRole::Seg).held());
      // The boundary record read through alpha_record takes the 2x3x4 size.
      EXPECT_EQ(w().gCurve_data->volume_size, (std::array<std::int64_t, 3>{2, 3, 4}));
      EXPECT_EQ(w().ui.lineEdit_SegFilename->text(), vol);
    }
    EXPECT_TRUE(dialogs.messages.empty());
  }
}

class PathFields : public ::testing::Test, public IntakeFixture {};

TEST_F(PathFields, OpenDialogsFillTheirFields) {
  // The start folder that each open dialog is expected to use.
  w().last_opened_dir = files.dir.path();
  struct Case {
    QPushButton* button;
    QLineEdit* field;
    const char* title;
    QString filter;
  };
  const Case cases[] = {
      {w().ui.pushButton_openOCT, w().ui.lineEdit_OCTFilename, "Open OCT File", w().oct_file_filters},
      {w().ui.pushButton_openOCTA, w().ui.lineEdit_OCTAFilename, "Open OCTA File", w().octa_file_filters},
      {w().ui.pushButton_openSeg, w().ui.lineEdit_SegFilename, "Open Segmentation File", w().seg_file_filters},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    dialogs.opens.clear();
    // Each button is clicked twice. First the recorder returns an empty path, a cancel, which must
    // leave the field unchanged; then a chosen path fills the field.
    c.field->setText("before");
    dialogs.openAnswer = QString();
    c.button->click();
    EXPECT_EQ(c.field->text(), "before") << "cancelled";
    dialogs.openAnswer = files.path("chosen.file");
    c.button->click();
    EXPECT_EQ(c.field->text(), files.path("chosen.file"));
    // Both clicks opened a dialog; the first one's title, start folder and filter are checked.
    ASSERT_EQ(dialogs.opens.size(), 2u);
    EXPECT_EQ(dialogs.opens[0].title, c.title);
    EXPECT_EQ(dialogs.opens[0].start, files.dir.path());
    EXPECT_EQ(dialogs.opens[0].filter, c.filter);
  }
  dialogs.opens.clear();
  // Called directly with "oct", the slot records no open dialog.
  w().on_openFileDialog("oct");
  EXPECT_TRUE(dialogs.opens.empty());
  // Still the value set at the start: filling fields from dialogs did not change last_opened_dir.
  EXPECT_EQ(w().last_opened_dir, files.dir.path()) << "choosing loads nothing";
}

TEST_F(PathFields, CompanionDiscoveryOnEveryChangeOfTheOctField) {
  const QString eye1 = files.volume("eye1.foct", phantomVolume(1, 4, 4));
  const QString eye1a = files.volume("eye1.ssada", phantomVolume(1, 4, 4));
  const QString eye1seg = files.bytes("eye1.json", "{}");
  const QString eye2 = files.volume("eye2.foct", phantomVolume(1, 4, 4));

  // The field's own signal runs discovery. Quotes around the whole path are stripped from the
  // field.
  w().ui.lineEdit_OCTFilename->setText("\"" + eye1 + "\"");
  EXPECT_EQ(w().ui.lineEdit_OCTFilename->text(), eye1) << "quotes removed";
  EXPECT_EQ(w().ui.lineEdit_OCTAFilename->text(), eye1a);
  EXPECT_EQ(w().ui.lineEdit_SegFilename->text(), eye1seg);

  // A trailing space makes the path name no file. The status says so, and the companion fields
  // stay as they were.
  w().ui.lineEdit_OCTFilename->setText(eye1 + " ");
  EXPECT_EQ(status(), "File not found");
  EXPECT_EQ(w().ui.lineEdit_OCTAFilename->text(), eye1a) << "a path that names nothing leaves the companions";
  w().ui.lineEdit_OCTFilename->clear();
  EXPECT_EQ(w().ui.lineEdit_SegFilename->text(), eye1seg);

  // The OCTA path discovery filled in belongs to eye1: a scan without companions does not keep it.
  w().ui.lineEdit_OCTFilename->setText(eye2);
  EXPECT_EQ(w().ui.lineEdit_OCTAFilename->text(), QString());
  EXPECT_EQ(w().ui.lineEdit_SegFilename->text(), QString());

  // A file whose name holds quotes is taken as it is.
  const QString quoted = files.volume("eye \"5\".foct", phantomVolume(1, 4, 4));
  // Cleared so that the File not found check sees only this change.
  w().ui.statusbar->clearMessage();
  // The quotes are inside the name, not around the path; the file exists, and the text is kept as
  // typed.
  w().ui.lineEdit_OCTFilename->setText(quoted);
  EXPECT_EQ(w().ui.lineEdit_OCTFilename->text(), quoted);
  EXPECT_NE(status(), "File not found");

  // A scan without companions keeps the OCTA path the user chose by hand;
  // the boundary file of eye1 is not loaded with it.
  const QString chosenOcta = files.volume("angio.octa", phantomVolume(1, 4, 4));
  // Chosen through the OCTA button, so it counts as chosen by hand, not discovered.
  dialogs.openAnswer = chosenOcta;
  w().ui.pushButton_openOCTA->click();
  // eye2 has no companions: the hand-chosen OCTA stays, and the boundary field is cleared.
  w().ui.lineEdit_OCTFilename->setText(eye2);
  EXPECT_EQ(w().ui.lineEdit_OCTAFilename->text(), chosenOcta);
  EXPECT_EQ(w().ui.lineEdit_SegFilename->text(), QString());

  // The shipped pairs list ".dcm" and ".mat" on both sides: a DICOM scan is
  // not its own OCTA, while a .mat file holding OCT, OCTA and boundaries is.
  const auto pairedWithItself = [&](const char* ending) {
    // True if the shipped pairs map this ending to itself.
    return std::any_of(w().data_extension_pairs.begin(), w().data_extension_pairs.end(),
                       [&](const auto& p) { return p.first == ending && p.second == ending; });
  };
  ASSERT_TRUE(pairedWithItself(".dcm"));
  ASSERT_TRUE(pairedWithItself(".mat"));
  ASSERT_TRUE(w().seg_file_extensions.contains(".mat"));
  // Cleared so that the hand-chosen OCTA does not hide the result.
  w().ui.lineEdit_OCTAFilename->clear();
  const QString dcm = files.bytes("eye3.dcm", "dicom");
  w().ui.lineEdit_OCTFilename->setText(dcm);
  EXPECT_EQ(w().ui.lineEdit_OCTAFilename->text(), QString());
  EXPECT_EQ(w().ui.lineEdit_SegFilename->text(), QString());
  const QString mat = files.bytes("eye4.mat", "MATLAB");
  w().ui.lineEdit_OCTFilename->setText(mat);
  // Although .mat pairs with itself and is a boundary type, the file is not taken as its own
  // companion.
  EXPECT_EQ(w().ui.lineEdit_OCTAFilename->text(), QString()) << "no file is its own companion";
  EXPECT_EQ(w().ui.lineEdit_SegFilename->text(), QString());
}

class Hooks : public ::testing::Test, public IntakeFixture {};

TEST_F(Hooks, ResolutionDialogOnlyWithAnOctVolume) {
  // With nothing loaded, the dialog does not open and the status says why.
  w().updateResolutionDlg();
  EXPECT_EQ(status(), "No data is loaded");
  EXPECT_EQ(dialogs.resolutionRuns, 0);
  // An OCTA volume only, with a null OCT.
  loadScan(w(), nullptr, indexVolume(2, 4, 4));
  w().ui.pushButton_update_resolution->click();
  EXPECT_EQ(dialogs.resolutionRuns, 0) << "an OCTA volume alone";
  EXPECT_EQ(status(), "No OCT volume is loaded");
  loadScan(w(), indexVolume(2, 4, 4));
  w().ui.pushButton_update_resolution->click();
  EXPECT_EQ(dialogs.resolutionRuns, 1);

  // Without a resolution dialog the request does nothing, but updateResolution still stores the
  // values directly.
  w().dialogs.resolution = nullptr;  // no dialog in this build: nothing opens
  w().updateResolutionDlg();
  // Three voxel sizes (width, height, depth) and the two scan extents in millimetres, stored as
  // given.
  w().updateResolution({0.01, 0.02, 0.003}, {6, 3});
  EXPECT_EQ(w().resolution_width, 0.01);
  EXPECT_EQ(w().resolution_height, 0.02);
  EXPECT_EQ(w().resolution_depth, 0.003);
  EXPECT_EQ(w().scan_width_mm, 6);
  EXPECT_EQ(w().scan_height_mm, 3);
}

TEST_F(Hooks, LoaderSettingsKeptUnlessTheDialogIsAccepted) {
  // The recorder's default answer is a cancel: the run is counted, and no settings exist
  // afterwards.
  w().ui.pushButton_load_settings->click();  // cancelled
  EXPECT_EQ(dialogs.loaderSettingsRuns, 1);
  EXPECT_FALSE(w().data_loader_settings.has_value());

  LoaderSettingsChoice answer;
  std::optional<DataLoaderSettings> seen;
  // Replaces the recorder's handler. It keeps the settings the dialog was opened with and returns
  // answer, an accepted flag paired with settings.
  w().dialogs.loaderSettings = [&](ScanStudio&, const std::optional<DataLoaderSettings>& current) {
    seen = current;
    return answer;
  };
  DataLoaderSettings chosen;
  chosen.path = "/loaders";
  chosen.oct_loader = {"lab", "volume"};
  // Accepted with settings, so they become current.
  answer = {true, chosen};
  w().ui.pushButton_load_settings->click();
  ASSERT_TRUE(w().data_loader_settings.has_value());
  EXPECT_EQ(w().data_loader_settings->oct_loader.function, "volume");

  // Not accepted, so the current settings stay, whatever the answer carries.
  answer = {false, std::nullopt};
  w().ui.pushButton_load_settings->click();
  ASSERT_TRUE(w().data_loader_settings.has_value()) << "cancelled";
  EXPECT_EQ(seen->path, "/loaders") << "the dialog starts from the current choice";

  // Accepted with no settings, so the current settings are removed.
  answer = {true, std::nullopt};  // accepted without a loader file
  w().ui.pushButton_load_settings->click();
  EXPECT_FALSE(w().data_loader_settings.has_value());

  // Resets before and after choosing; neither touches the choice.
  w()._reset_for_new_data(true);
  answer = {true, chosen};
  w().ui.pushButton_load_settings->click();
  w()._reset_for_new_data(true);
  EXPECT_TRUE(w().data_loader_settings.has_value()) << "a reset leaves the choice alone";
}

TEST(StandardDialogs, MessageBoxesShowPlainText) {
  const ModalDialogs standard = ModalDialogs::standard();
  for (bool question : {false, true}) {
    SCOPED_TRACE(question);
    Qt::TextFormat format = Qt::AutoText;
    QString text;
    // A zero-delay timer fires inside the box's own event loop once it is modal. It reads the
    // box's text format and text and closes it. An ASSERT here leaves only the lambda.
    QTimer::singleShot(0, [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      ASSERT_NE(box, nullptr);
      format = box->textFormat();
      text = box->text();
      box->button(question ? QMessageBox::Yes : QMessageBox::Ok)->click();
    });
    // Tag-like text, which is shown as typed only when the box uses plain text format.
    const QString markup = "<b>eye</b>.foct";
    if (question)
      EXPECT_TRUE(standard.question(nullptr, "Save Data", markup));
    else
      standard.message(nullptr, QMessageBox::Warning, "Load Error", markup);
    EXPECT_EQ(format, Qt::PlainText);
    EXPECT_EQ(text, markup);
  }
}

TEST(StandardDialogs, SaveDialogAddsTheSuffixBeforeAskingAboutReplacing) {
  PhantomFolder files;
  files.bytes("out.vrn", "earlier");
  QString asked;
  QTimer watcher;
  watcher.setInterval(10);
  // Every 10 ms: a message box, the replace question, has its text recorded and is answered Yes. A
  // visible file dialog whose name field, found by the object name fileNameEdit, still reads start
  // is given out and accepted.
  QObject::connect(&watcher, &QTimer::timeout, [&] {
    QWidget* modal = QApplication::activeModalWidget();
    if (auto* box = qobject_cast<QMessageBox*>(modal)) {
      asked = box->text();
      box->button(QMessageBox::Yes)->click();
    } else if (auto* dialog = qobject_cast<QFileDialog*>(modal); dialog && dialog->isVisible()) {
      auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
      if (name && name->text() == "start") {
        name->setText("out");
        // Queued so that the accept runs from the dialog's event loop after this slot returns.
        QMetaObject::invokeMethod(dialog, "accept", Qt::QueuedConnection);
      }
    }
  });
  watcher.start();
  // The last argument, vrn, is the suffix the dialog adds to a name without one.
  const SaveFileChoice choice = ModalDialogs::standard().saveFile(nullptr, "Save Data", files.path("start"),
                                                                 "VRN Files (*.vrn)", "vrn");
  EXPECT_EQ(choice.path, files.path("out.vrn"));
  EXPECT_EQ(choice.filter, "VRN Files (*.vrn)");
  // The question names out.vrn, not out, so the suffix was added before the dialog checked for the
  // earlier file.
  EXPECT_TRUE(asked.startsWith("out.vrn already exists.")) << asked.toStdString();
}

}  // namespace
}  // namespace scan_studio::testing
