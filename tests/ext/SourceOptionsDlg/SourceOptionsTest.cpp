/*
 * Tests the SourceOptions loader-settings dialog: its generated form, how a typed or browsed path
 * is loaded into the module and function boxes, how failures are reported, how a saved record is
 * restored, and how runaway loader code is cancelled or left running. The Dialog helper builds the
 * dialog on recorded prompts, so message boxes and file choosers are captured instead of shown,
 * and the tests read back what was shown and what was answered. RunCounter gives each test a
 * private copy of a loader that records its own runs. Watchdog, cancelWhenShown and
 * LeaveWhenOffered drive the progress box that appears while user code runs, polling top-level
 * widgets from timers.
 */
#include <gtest/gtest.h>

#include <QDialogButtonBox>
#include <QFile>
#include <QApplication>
#include <QProgressDialog>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "tests/ext/RecordedPrompts.h"
#include "ui_SourceOptionsDlg.h"
#include "varnel_ext_scan_studio/SourceOptionsDlg/SourceOptions.h"

using scan_studio::DataLoaderSettings;
using scan_studio::SourceOptions;

namespace {

// Folder of sample loader files the tests open; its path comes from the LOADER_FILES_DIR macro,
// which the build must define.
const QString kLoaders = QStringLiteral(LOADER_FILES_DIR);

// Texts of a combo box in index order; an empty box gives an empty list.
QStringList items(const QComboBox* box) {
  QStringList out;
  for (int i = 0; i < box->count(); ++i) out << box->itemText(i);
  return out;
}

// The dialog with its message boxes and choosers recorded.
struct Dialog : testsupport::RecordedPrompts {
  // The base class is built before the member `dialog`, so prompts() is ready when the dialog is
  // given it.
  explicit Dialog(const std::optional<DataLoaderSettings>& settings = std::nullopt)
      : dialog(nullptr, settings, prompts()) {}
  // Clearing first keeps keyClicks from appending to earlier text; Return is what makes the dialog
  // load the path, while typing alone loads nothing.
  void typeAndEnter(const QString& path) {
    dialog.ui.lineEdit_path->clear();
    QTest::keyClicks(dialog.ui.lineEdit_path, path);
    QTest::keyClick(dialog.ui.lineEdit_path, Qt::Key_Return);
  }
  // Clicks the real OK button rather than calling accept(), so the dialog's own checks on the path
  // run.
  void pressOk() { dialog.ui.buttonBox->button(QDialogButtonBox::Ok)->click(); }
  // The module lists of the three rows, all alike.
  QStringList modules() const {
    // EXPECT rather than ASSERT, because gtest's ASSERT macros cannot be used in a function that
    // returns a value.
    const QStringList oct = items(dialog.ui.comboBox_oct_module);
    EXPECT_EQ(oct, items(dialog.ui.comboBox_octa_module));
    EXPECT_EQ(oct, items(dialog.ui.comboBox_seg_module));
    return oct;
  }

  // Declared after the base and constructed in the initializer list from the base's prompts.
  SourceOptions dialog;
};

// A copy of counting_loader.py in a folder of its own, which counts its runs there.
struct RunCounter {
  // Copies into a fresh temporary folder, so the "runs" file the loader writes belongs to this
  // counter alone.
  RunCounter() { QFile::copy(kLoaders + "/counting_loader.py", file()); }
  QString file() const { return dir.filePath("counting_loader.py"); }
  int runs() const {
    QFile f(dir.filePath("runs"));
    // Counts newline characters, one per recorded run; a missing or unreadable file reads as zero
    // runs.
    return f.open(QIODevice::ReadOnly) ? static_cast<int>(f.readAll().count('\n')) : 0;
  }
  // QTemporaryDir removes the folder and everything in it when the counter is destroyed.
  QTemporaryDir dir;
};

}  // namespace

// Checks the generated form on a plain QDialog, without any of SourceOptions's own logic.
TEST(SourceOptionsForm, TreeSizesAndTexts) {
  QDialog plain;
  Ui_SourceOptionsDlg f;
  f.setupUi(&plain);
  EXPECT_EQ(plain.objectName(), "SourceOptionsDlg");
  EXPECT_EQ(plain.size(), QSize(356, 152));
  EXPECT_TRUE(plain.isModal());
  EXPECT_FALSE(plain.isSizeGripEnabled());
  EXPECT_EQ(plain.sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);
  EXPECT_EQ(plain.windowTitle(), "Load Data Settings");
  EXPECT_TRUE(f.groupBox->title().isEmpty());
  EXPECT_EQ(f.label->text(), "Loader Path");
  EXPECT_EQ(f.pushButton_select_file->text(), "select file");
  EXPECT_EQ(f.pushButton_select_folder->text(), "select folder");
  EXPECT_EQ(f.verticalLayout_2->spacing(), 5);
  EXPECT_EQ(f.verticalLayout_2->contentsMargins(), QMargins(7, 7, 7, 7));
  EXPECT_EQ(f.verticalLayout->contentsMargins(), QMargins(0, 0, 0, 0));
  EXPECT_EQ(f.buttonBox->parentWidget(), f.groupBox) << "inside the group box";
  // The second item of the layout takes all the spare width.
  EXPECT_EQ(f.horizontalLayout->stretch(1), 1);
  for (QComboBox* box : {f.comboBox_oct_module, f.comboBox_oct_func, f.comboBox_octa_module, f.comboBox_octa_func,
                         f.comboBox_seg_module, f.comboBox_seg_func})
    EXPECT_EQ(box->count(), 0);
  for (QLabel* label : {f.label_2, f.label_3, f.label_4}) {
    EXPECT_EQ(label->minimumWidth(), 90);
    EXPECT_EQ(label->maximumWidth(), 90);
  }
  EXPECT_EQ(f.label_4->text(), "Seg Loader:");
  EXPECT_EQ(f.label_7->text(), ".");
}

// With no record the path is empty, only "default" is offered, and OK is refused.
TEST(SourceOptions, WithoutARecordOnlyTheBuiltInReadersAndOkNeedsAPath) {
  Dialog d;
  EXPECT_TRUE(d.dialog.ui.lineEdit_path->text().isEmpty());
  EXPECT_EQ(d.modules(), QStringList{"default"});
  for (QWidget* hidden : {static_cast<QWidget*>(d.dialog.ui.comboBox_oct_func), static_cast<QWidget*>(d.dialog.ui.label_5),
                          static_cast<QWidget*>(d.dialog.ui.comboBox_seg_func)})
    EXPECT_TRUE(hidden->isHidden());
  // Equal minimum and maximum sizes fix the dialog at the form's size.
  EXPECT_EQ(d.dialog.minimumSize(), QSize(356, 152));
  EXPECT_EQ(d.dialog.maximumSize(), QSize(356, 152));

  d.dialog.show();
  d.pressOk();
  // The dialog is shown first, so visibility tells whether OK closed it.
  EXPECT_TRUE(d.dialog.isVisible()) << "an empty path keeps the dialog open";
  ASSERT_EQ(d.messages.size(), 1u);
  EXPECT_EQ(d.messages[0].title, "Warning");
  EXPECT_EQ(d.messages[0].text, "Please select a file or folder.");
  // A refused OK leaves no record to read back.
  EXPECT_FALSE(d.dialog.get_loader_settings());

  d.dialog.ui.buttonBox->button(QDialogButtonBox::Cancel)->click();
  EXPECT_EQ(d.dialog.result(), QDialog::Rejected);
}

TEST(SourceOptions, BrowsingALoaderFileOffersItsFunctionsPerModality) {
  Dialog d;
  // The answer the recorded file chooser gives when the button asks for a file.
  d.fileAnswer = kLoaders + "/lab_loaders.py";
  d.dialog.ui.pushButton_select_file->click();
  // A browse is recorded as "caption|filter".
  EXPECT_EQ(d.browses, QStringList{"Select file|Python (*.py);;All Files (*)"});
  EXPECT_TRUE(d.messages.empty());
  EXPECT_EQ(d.modules(), (QStringList{"default", "lab_loaders"}));
  EXPECT_EQ(d.dialog.ui.comboBox_oct_module->currentText(), "default");
  EXPECT_TRUE(d.dialog.ui.comboBox_oct_func->isHidden());

  d.dialog.ui.comboBox_seg_module->setCurrentText("lab_loaders");
  EXPECT_FALSE(d.dialog.ui.comboBox_seg_func->isHidden());
  EXPECT_FALSE(d.dialog.ui.label_7->isHidden());
  // Functions are listed in the order the file defines them, not sorted.
  EXPECT_EQ(items(d.dialog.ui.comboBox_seg_func).first(), "zeta_volume") << "definition order";
  EXPECT_EQ(items(d.dialog.ui.comboBox_seg_func).size(), 11);
  d.dialog.ui.comboBox_seg_func->setCurrentText("alpha_record");
  d.dialog.ui.comboBox_oct_module->setCurrentText("lab_loaders");

  // The oct row names only a module, and the record gets that module's first function,
  // "zeta_volume"; the octa row left on "default" has an empty function.
  const auto settings = d.dialog.get_loader_settings();
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->path, kLoaders + "/lab_loaders.py");
  EXPECT_EQ(settings->oct_loader.module, "lab_loaders");
  EXPECT_EQ(settings->oct_loader.function, "zeta_volume");
  EXPECT_EQ(settings->octa_loader.module, "default");
  EXPECT_EQ(settings->octa_loader.function, "");
  EXPECT_EQ(settings->seg_loader.function, "alpha_record");
  // The record carries the callables themselves.
  const auto* functions = varnel::findNamed(settings->loaded_functions, "lab_loaders");
  ASSERT_NE(functions, nullptr);
  // The stored callable is called directly; the sample loader's zeta_volume gives a 2×3×4 array.
  EXPECT_EQ((*varnel::findNamed(*functions, "zeta_volume"))("x").asArray().shape(), (varnel::Shape{2, 3, 4}));

  // Going back to "default" hides the function box and empties it.
  d.dialog.ui.comboBox_seg_module->setCurrentText("default");
  EXPECT_TRUE(d.dialog.ui.comboBox_seg_func->isHidden());
  EXPECT_EQ(d.dialog.ui.comboBox_seg_func->count(), 0);
}

TEST(SourceOptions, TheLoaderFileRunsOnAnExplicitChoiceAndAgainOnReopening) {
  RunCounter counter;
  const QString file = counter.file();
  Dialog d;
  d.dialog.show();
  // Typed characters alone load nothing, so the run count stays at zero.
  QTest::keyClicks(d.dialog.ui.lineEdit_path, file);
  EXPECT_EQ(counter.runs(), 0) << "typing runs nothing";
  QTest::keyClick(d.dialog.ui.lineEdit_path, Qt::Key_Return);
  EXPECT_EQ(counter.runs(), 1);
  EXPECT_TRUE(d.dialog.isVisible()) << "Enter loaded the file, it did not press OK";
  d.dialog.ui.comboBox_oct_module->setCurrentText("counting_loader");
  d.dialog.ui.comboBox_oct_func->setCurrentText("read_oct");
  d.dialog.ui.comboBox_seg_module->setCurrentText("counting_loader");
  d.dialog.ui.comboBox_seg_func->setCurrentText("read_seg");
  d.pressOk();
  EXPECT_EQ(d.dialog.result(), QDialog::Accepted);
  const auto settings = d.dialog.get_loader_settings();
  ASSERT_TRUE(settings);

  // The file changed since: reopening reads it again, offers what it holds
  // now and restores the choices.
  QFile loader(file);
  ASSERT_TRUE(loader.open(QIODevice::Append));
  // Adds a new function to the copy after the first load, to show that reopening reads the file
  // anew.
  loader.write("\n\ndef read_octa(path):\n    return None\n");
  loader.close();
  // Opening on a saved record runs the file at its path again, which is why the count becomes 2.
  Dialog again(settings);
  EXPECT_EQ(counter.runs(), 2);
  EXPECT_TRUE(again.messages.empty());
  EXPECT_EQ(again.dialog.ui.lineEdit_path->text(), file);
  EXPECT_EQ(again.modules(), (QStringList{"default", "counting_loader"}));
  again.dialog.ui.comboBox_octa_module->setCurrentText("counting_loader");
  // The function added since appears last, in definition order.
  EXPECT_EQ(items(again.dialog.ui.comboBox_octa_func), (QStringList{"read_oct", "read_seg", "read_octa"}));
  // Changing one row's module leaves the other rows' choices as they were restored.
  again.dialog.ui.comboBox_octa_module->setCurrentText("default");
  EXPECT_EQ(again.dialog.ui.comboBox_oct_module->currentText(), "counting_loader");
  EXPECT_EQ(again.dialog.ui.comboBox_oct_func->currentText(), "read_oct");
  EXPECT_EQ(again.dialog.ui.comboBox_octa_module->currentText(), "default");
  EXPECT_EQ(again.dialog.ui.comboBox_seg_func->currentText(), "read_seg");
  EXPECT_FALSE(again.dialog.ui.comboBox_seg_func->isHidden());
  const auto restored = again.dialog.get_loader_settings();
  ASSERT_TRUE(restored);
  const auto* seg = varnel::findNamed(*varnel::findNamed(restored->loaded_functions, "counting_loader"), "read_seg");
  EXPECT_EQ((*seg)("/a/b.json").asDict().at("path").asText(), "/a/b.json") << "the stored callables still work";
}

// A record naming an absent module falls back to "default", and one naming an absent function
// falls back to the module's first function.
TEST(SourceOptions, ARecordNamingWhatTheListsLackFallsBackToDefault) {
  DataLoaderSettings settings;
  settings.path = "/gone/loader.py";
  // One module "lab" holding a single function "read" that returns an empty Value.
  settings.loaded_functions = {{"lab", {{"read", [](const std::string&) { return varnel::Value(); }}}}};
  settings.oct_loader = {"elsewhere", "read"};
  settings.octa_loader = {"lab", "missing"};
  Dialog d(settings);
  EXPECT_EQ(d.dialog.ui.lineEdit_path->text(), "/gone/loader.py");
  EXPECT_EQ(d.dialog.ui.comboBox_oct_module->currentText(), "default");
  EXPECT_EQ(d.dialog.ui.comboBox_octa_module->currentText(), "lab");
  EXPECT_EQ(d.dialog.ui.comboBox_octa_func->currentText(), "read") << "the first function";

  // With no functions the record is ignored entirely, path included.
  settings.loaded_functions.clear();
  Dialog empty(settings);
  EXPECT_TRUE(empty.dialog.ui.lineEdit_path->text().isEmpty()) << "a record without functions is no record";
  EXPECT_EQ(empty.modules(), QStringList{"default"});
}

TEST(SourceOptions, FilesThatCannotBeLoadedAreReportedAndTheListsStay) {
  Dialog d;
  d.typeAndEnter(kLoaders + "/lab_loaders.py");
  ASSERT_EQ(d.modules(), (QStringList{"default", "lab_loaders"}));
  d.dialog.ui.comboBox_octa_module->setCurrentText("lab_loaders");
  QTemporaryDir dir;
  QFile text(dir.filePath("loader.txt"));
  ASSERT_TRUE(text.open(QIODevice::WriteOnly));
  text.close();
  // A path to load, the icon of the expected message and a fragment of its text.
  struct Case {
    QString path;
    QMessageBox::Icon icon;
    QString part;
  };
  // As the cases show, loader code that fails when run gives Critical, while a missing file or a
  // non-.py file gives Warning.
  const Case cases[] = {
      {kLoaders + "/raising_at_import.py", QMessageBox::Critical, "this loader refuses to load"},
      {kLoaders + "/syntax_error.py", QMessageBox::Critical, "SyntaxError"},
      {dir.filePath("missing.py"), QMessageBox::Warning, "There is no loader file"},
      {dir.filePath("loader.txt"), QMessageBox::Warning, "A loader file is a Python file (*.py)"},
      {kLoaders + "/no_functions.py", QMessageBox::Critical, "The loader file defines no function"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.toStdString());
    // Cleared per case so the counts below refer to this path only.
    d.messages.clear();
    d.typeAndEnter(c.path);
    ASSERT_EQ(d.messages.size(), 1u);
    EXPECT_EQ(d.messages[0].icon, c.icon);
    EXPECT_TRUE(d.messages[0].text.contains(c.part)) << d.messages[0].text.toStdString();
    // A failed load keeps the lists and the current choice from the last good file.
    EXPECT_EQ(d.modules(), (QStringList{"default", "lab_loaders"}));
    EXPECT_EQ(d.dialog.ui.comboBox_octa_module->currentText(), "lab_loaders");

    // The functions on offer are not the named file's: OK tries it again and stays open.
    d.dialog.show();
    d.pressOk();
    EXPECT_TRUE(d.dialog.isVisible());
    // OK tries the failing path again and reports it a second time.
    EXPECT_EQ(d.messages.size(), 2u);
  }

  // A folder is kept as the path and not read: the file's functions stay.
  d.messages.clear();
  // The answer the recorded folder chooser gives.
  d.folderAnswer = dir.path();
  d.dialog.ui.pushButton_select_folder->click();
  EXPECT_TRUE(d.messages.empty());
  const auto settings = d.dialog.get_loader_settings();
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->path, dir.path());
  EXPECT_EQ(settings->octa_loader.module, "lab_loaders");
}

TEST(SourceOptions, TheRecordNamesTheFileItsFunctionsCameFrom) {
  // A failed browse after a good one keeps the dialog from pairing the new
  // path with the old functions.
  Dialog d;
  d.dialog.show();
  d.fileAnswer = kLoaders + "/lab_loaders.py";
  d.dialog.ui.pushButton_select_file->click();
  d.dialog.ui.comboBox_oct_module->setCurrentText("lab_loaders");
  d.fileAnswer = kLoaders + "/raising_at_import.py";
  d.dialog.ui.pushButton_select_file->click();
  ASSERT_EQ(d.messages.size(), 1u);
  EXPECT_EQ(d.messages[0].title, "Loader Error");
  d.pressOk();
  EXPECT_TRUE(d.dialog.isVisible()) << "OK on a file that fails is refused";

  // A path typed without Enter is read on OK: the record holds its functions.
  RunCounter counter;
  // The field still holds the failing path, so it is cleared before typing the new one.
  d.dialog.ui.lineEdit_path->clear();
  QTest::keyClicks(d.dialog.ui.lineEdit_path, counter.file());
  d.pressOk();
  EXPECT_EQ(d.dialog.result(), QDialog::Accepted);
  EXPECT_EQ(counter.runs(), 1);
  const auto settings = d.dialog.get_loader_settings();
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->path, counter.file());
  // Only the newly read file's module is in the record; lab_loaders from the earlier browse is
  // gone.
  ASSERT_EQ(settings->loaded_functions.size(), 1u);
  EXPECT_EQ(settings->loaded_functions.front().first, "counting_loader");
  // The oct row falls back to "default" because the new file has no lab_loaders module.
  EXPECT_EQ(settings->oct_loader.module, "default");

  // Reopened on that record, the field names the file again.
  Dialog again(settings);
  EXPECT_EQ(again.dialog.ui.lineEdit_path->text(), counter.file());
}

namespace {

// Ends the test program with `why` unless destroyed within 30 seconds: a
// wait for loader code that never ends would hold the test for good.
class Watchdog {
 public:
  // `why` is captured as a pointer, so it must outlive the watchdog; string literals do.
  explicit Watchdog(const char* why) {
    timer_.setSingleShot(true);
    QObject::connect(&timer_, &QTimer::timeout, [why] {
      std::fprintf(stderr, "%s\n", why);
      // abort() ends the whole program, so a stuck test cannot hold up the run.
      std::abort();
    });
    // The single shot comes after 30000 ms; destroying the watchdog destroys the timer before it
    // fires.
    timer_.start(30000);
  }

 private:
  QTimer timer_;
};

// Clicks Cancel on the progress box of the user's code once it shows.
void cancelWhenShown() {
  // Heap-allocated so it outlives this function, and parented to qApp so it is freed at exit if no
  // box ever shows.
  auto* timer = new QTimer(qApp);
  // The timer is also the connection's context object, so the connection ends when the timer is
  // deleted.
  QObject::connect(timer, &QTimer::timeout, timer, [timer] {
    for (QWidget* top : QApplication::topLevelWidgets())
      if (auto* progress = qobject_cast<QProgressDialog*>(top); progress && progress->isVisible()) {
        EXPECT_TRUE(progress->labelText().startsWith("Running the loader")) << progress->labelText().toStdString();
        // The box's first push button is taken to be its Cancel button.
        progress->findChild<QPushButton*>()->click();
        // deleteLater rather than delete, because this code runs inside the timer's own slot.
        timer->deleteLater();
        return;
      }
  });
  // Polls every 50 ms; the timer fires only while an event loop runs, such as the one kept by the
  // progress box.
  timer->start(50);
}

}  // namespace

TEST(SourceOptions, LoaderCodeThatNeverEndsIsStoppedWithCancel) {
  // Code that could not be stopped would hold this test for good.
  const Watchdog watchdog("the loader code was not stopped");

  // A loader file that loops as it is run.
  Dialog d;
  d.typeAndEnter(kLoaders + "/lab_loaders.py");
  // Armed before the load so the poll can find the box while the endless code runs.
  cancelWhenShown();
  d.typeAndEnter(kLoaders + "/endless_at_import.py");
  ASSERT_EQ(d.messages.size(), 1u);
  EXPECT_EQ(d.messages[0].title, "Loader Error");
  EXPECT_TRUE(d.messages[0].text.contains("was stopped")) << d.messages[0].text.toStdString();
  EXPECT_EQ(d.modules(), (QStringList{"default", "lab_loaders"}));

  // A loader function that never returns, called as the window calls it.
  d.typeAndEnter(kLoaders + "/stoppable_loaders.py");
  d.dialog.ui.comboBox_oct_module->setCurrentText("stoppable_loaders");
  d.dialog.ui.comboBox_oct_func->setCurrentText("spin");
  const auto settings = d.dialog.get_loader_settings();
  ASSERT_TRUE(settings);
  const auto& spin = *varnel::findNamed(*varnel::findNamed(settings->loaded_functions, "stoppable_loaders"), "spin");
  cancelWhenShown();
  try {
    // Called directly as the window would call it; cancelling must surface as a LoaderError.
    spin("scan.foct");
    ADD_FAILURE() << "no error";
  } catch (const varnel::LoaderError& e) {
    EXPECT_EQ(std::string(e.what()), "The loader function stoppable_loaders.spin was stopped");
  }
}

namespace {

// Clicks Cancel on the progress box of the user's code once it shows, then
// takes the box's offer to leave the code running; records the box's texts.
struct LeaveWhenOffered {
  // The lambda captures `this`, so the object must stay where it is while the timer runs; it polls
  // every 20 ms.
  LeaveWhenOffered() {
    QObject::connect(&timer, &QTimer::timeout, &timer, [this] { look(); });
    timer.start(20);
  }
  void look() {
    for (QWidget* top : QApplication::topLevelWidgets()) {
      auto* progress = qobject_cast<QProgressDialog*>(top);
      if (!progress || !progress->isVisible()) continue;
      const QString label = progress->labelText();
      // A label is added only when it differs from the last one, so repeated polls of the same
      // text give one entry.
      if (texts.isEmpty() || texts.last() != label) texts << label;
      QPushButton* button = progress->findChild<QPushButton*>();
      // The second stage: record the offered button's text and whether it is as wide as its size
      // hint, stop polling, then accept the offer.
      if (label.startsWith("The loader does not stop")) {
        leaveButton = button->text();
        leaveButtonFits = button->width() >= button->sizeHint().width();
        timer.stop();
        button->click();
      } else if (label.startsWith("Running the loader")) {
        // The first stage: Cancel the run, which leads to "Stopping the loader..." and, once the
        // grace period ends, the offer.
        button->click();
      }
      // Only the first visible progress box is handled on each tick.
      return;
    }
  }
  QTimer timer;
  QStringList texts;
  QString leaveButton;
  bool leaveButtonFits = false;  // as wide as its text with the style's margins
};

}  // namespace

TEST(SourceOptions, LoaderCodeThatIgnoresTheStopCanBeLeftRunning) {
  const Watchdog watchdog("the loader code could not be left");
  // A 300 ms grace period makes the offer to leave the code running come quickly.
  scan_studio::SourceOptions::setStopGracePeriod(std::chrono::milliseconds(300));

  Dialog d;
  d.typeAndEnter(kLoaders + "/stubborn_loader.py");
  const auto settings = d.dialog.get_loader_settings();
  ASSERT_TRUE(settings);
  const auto& loaders = *varnel::findNamed(settings->loaded_functions, "stubborn_loader");
  const auto& stubborn = *varnel::findNamed(loaders, "stubborn");
  const auto& release = *varnel::findNamed(loaders, "release");
  QTemporaryDir dir;
  // The test takes the file scan + ".ended" as the sign that the code left running has finished.
  const std::string scan = dir.filePath("scan").toStdString();
  const QString ended = QString::fromStdString(scan + ".ended");

  {
    // Scoped so the poller's timer is destroyed before the checks that the program is free again.
    LeaveWhenOffered leave;
    try {
      stubborn(scan);
      ADD_FAILURE() << "no error";
    } catch (const varnel::LoaderError& e) {
      EXPECT_EQ(std::string(e.what()),
                "The loader function stubborn_loader.stubborn did not stop: it was left running in the background, "
                "and what it gives when it ends is thrown away");
    }
    EXPECT_EQ(leave.texts, (QStringList{"Running the loader function stubborn_loader.stubborn...", "Stopping the loader...",
                                        "The loader does not stop.\nLeave it running in the background? The program goes "
                                        "on, and what the loader gives when it ends is thrown away."}));
    EXPECT_EQ(leave.leaveButton, "Leave It Running");
    EXPECT_TRUE(leave.leaveButtonFits) << "the button's text is cut off";
  }
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr) << "the program is usable again";
  EXPECT_FALSE(QFile::exists(ended)) << "the code left running still runs";

  // A load while it runs gets its own result, though the code left running
  // ends (and its result is thrown away) while that load waits.
  const varnel::Value second = release(scan);
  EXPECT_TRUE(QFile::exists(ended));
  ASSERT_TRUE(second.isDict());
  EXPECT_EQ(second.asDict().find("from")->asText(), "release");
  // Sets the grace period back to 5 s, since the setting is static and outlives this test.
  scan_studio::SourceOptions::setStopGracePeriod(std::chrono::seconds(5));
}
