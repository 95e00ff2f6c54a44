// Construction, set-up, wiring, the tab host, reset and teardown of the main window.
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QMimeData>
#include <QScopeGuard>
#include <QSignalBlocker>
#include <QUrl>
#include <QTemporaryDir>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include "tests/ext/ScanStudio/ScanStudioFixture.h"
#include "host/gui/PlotKit.h"
#include "tests/support/LogCapture.h"
#include "varnel_ext_scan_studio/ScanStudioModule.h"

namespace scan_studio::testing {
namespace {

// Logging category the window uses for its own messages; the settings-file failure test expects
// the "default" category instead.
const QString kCategory = QStringLiteral("varnel_ext_scan_studio.ScanStudio");

// A window built with no arguments should have no parent, host or context, a dark theme and no
// data. The volume size starts at 1 in each axis, and the flatten baseline is -1. The frame-browse
// timer already exists as a single-shot timer, and exactly one tab initializer is registered.
TEST(ScanStudioWindow, ConstructionDefaults) {
  ScanStudio w;
  EXPECT_EQ(w.parent(), nullptr);
  EXPECT_EQ(w.parentWindow, nullptr);
  EXPECT_EQ(w.app_context, nullptr);
  EXPECT_EQ(w.theme, "dark");
  EXPECT_EQ(w.oct_data, nullptr);
  EXPECT_EQ(w.volume_size, (std::array<std::int64_t, 3>{1, 1, 1}));
  // flatten_offset is a variant; std::get throws if it does not hold a double, so this also checks
  // the alternative the field starts with.
  EXPECT_EQ(std::get<double>(w.flatten_offset), 0.0);
  EXPECT_EQ(w.flatten_baseline, -1);
  EXPECT_FALSE(w.held_scan.store.records.has_value());
  EXPECT_EQ(w.current_flatten_method, "None");
  EXPECT_EQ(w.current_tab_index, 0);
  EXPECT_EQ(w.StrataEditor, nullptr);
  EXPECT_EQ(w.gCurve_data, nullptr);
  EXPECT_FALSE(w._frame_browse_pending);
  EXPECT_FALSE(w._frame_browse_ctrl_active);
  ASSERT_NE(w._frame_browse_timer, nullptr);
  EXPECT_TRUE(w._frame_browse_timer->isSingleShot());
  EXPECT_EQ(w._frame_browse_timer->interval(), 16);
  ASSERT_EQ(w.tab_initializers.size(), 1u);
  EXPECT_EQ(w.tab_initializers[0].first, "StrataEditor");
}

// The host widget is kept only in parentWindow, not as the Qt parent, so the window stays
// top-level instead of being embedded in the host.
TEST(ScanStudioWindow, HostWindowIsNoQtParent) {
  QWidget host;
  ScanStudio w(&host);
  EXPECT_EQ(w.parentWindow, &host);
  EXPECT_EQ(w.parent(), nullptr);
  EXPECT_TRUE(w.isWindow());
}

TEST(ScanStudioWindow, ThemeFromKeywordsOthersIgnored) {
  // Only the "theme" keyword is read; the unknown key with an int value must be ignored without
  // affecting construction.
  ScanStudio w(nullptr, nullptr, {{"theme", "light"}, {"unknown", 42}});
  EXPECT_EQ(w.theme, "light");
}

TEST(ScanStudioWindow, SetUpShapesTheForm) {
  ScanStudio w;
  EXPECT_EQ(w.ui.tabWidget_dataSource->count(), 2);
  EXPECT_EQ(w.ui.tabWidget_dataSource->tabText(w.ui.tabWidget_dataSource->currentIndex()), "File");
  // These labels and combo boxes exist in the form but should be hidden after set-up; the object
  // name in the failure message tells which one is still visible.
  for (QWidget* hidden : {static_cast<QWidget*>(w.ui.label_25), static_cast<QWidget*>(w.ui.label_26),
                          static_cast<QWidget*>(w.ui.label_27), static_cast<QWidget*>(w.ui.comboBox_flatten),
                          static_cast<QWidget*>(w.ui.comboBox_flip), static_cast<QWidget*>(w.ui.comboBox_permute)})
    EXPECT_TRUE(hidden->isHidden()) << hidden->objectName().toStdString();
  EXPECT_EQ(w.ui.centralwidget->contextMenuPolicy(), Qt::PreventContextMenu);
  EXPECT_TRUE(w.acceptDrops());
  EXPECT_EQ(w.ui.statusbar->styleSheet(), "background-color: #16825d;color: #ffffff;font-size: 9pt;");
  EXPECT_FALSE(w.windowIcon().isNull());
  // Permanent labels left to right: mouse position, pixel value, data shape.
  EXPECT_TRUE(w.status_mouse_pos && w.status_pixel_value_pos && w.status_data_shape);
  // Child positions are only laid out once the window is shown, so the order check needs show()
  // first.
  w.show();
  EXPECT_LT(w.status_mouse_pos->x(), w.status_pixel_value_pos->x());
  EXPECT_LT(w.status_pixel_value_pos->x(), w.status_data_shape->x());
}

// Pixels of the widget's picture that differ from its top-left corner.
int markedPixels(QWidget* widget) {
  // Counts pixels that differ from the top-left pixel, taken as the background colour. A blank
  // button gives a count near zero, and a drawn icon gives many.
  const QImage shot = widget->grab().toImage();
  const QRgb ground = shot.pixel(0, 0);
  int marked = 0;
  for (int y = 0; y < shot.height(); ++y)
    for (int x = 0; x < shot.width(); ++x) marked += shot.pixel(x, y) != ground;
  return marked;
}

// Builds an icon theme that has no icons at all, so a "folder-open" lookup fails. The browse
// buttons are then expected to still draw something.
TEST(ScanStudioWindow, BrowseButtonsShowUnderAnIconThemeWithoutAFolderIcon) {
  QTemporaryDir themes;
  ASSERT_TRUE(QDir(themes.path()).mkpath("bare"));
  QFile index(themes.filePath("bare/index.theme"));
  ASSERT_TRUE(index.open(QIODevice::WriteOnly));
  // A minimal index.theme with an empty Directories list, which makes the theme valid but empty.
  index.write("[Icon Theme]\nName=bare\nDirectories=\n");
  index.close();
  const QStringList searchPaths = QIcon::themeSearchPaths();
  const QString theme = QIcon::themeName();
  const QString fallback = QIcon::fallbackThemeName();
  // Icon theme settings are process-wide, so they are put back when the test leaves, even if an
  // ASSERT returns early.
  const auto restore = qScopeGuard([&] {
    QIcon::setThemeSearchPaths(searchPaths);
    QIcon::setThemeName(theme);
    QIcon::setFallbackThemeName(fallback);
  });
  QIcon::setThemeSearchPaths({themes.path()});
  QIcon::setThemeName("bare");
  QIcon::setFallbackThemeName("bare");
  // Precondition: if the theme somehow still provides the icon, the test would prove nothing.
  ASSERT_FALSE(QIcon::hasThemeIcon("folder-open"));

  ScanStudio w;
  w.show();
  for (QPushButton* browse : {w.ui.pushButton_openOCT, w.ui.pushButton_openOCTA, w.ui.pushButton_openSeg}) {
    SCOPED_TRACE(browse->objectName().toStdString());
    ASSERT_TRUE(browse->isVisible());
    // More than 20 differing pixels separates a drawn picture from stray edge pixels.
    EXPECT_GT(markedPixels(browse), 20) << "the button draws a picture, not a blank";
  }
}

// The window reads the settings.ini that ships beside the module at construction. Success is shown
// by an empty status bar and the expected extensions being loaded.
TEST(ScanStudioWindow, ReadsTheShippedSettingsBesideTheModule) {
  ScanStudio w;
  EXPECT_TRUE(QFile::exists(ScanStudio::settingsIniPath()));
  EXPECT_TRUE(w.ui.statusbar->currentMessage().isEmpty());
  EXPECT_TRUE(w.oct_file_extensions.contains(".foct"));
  EXPECT_TRUE(w.seg_file_extensions.contains(".json"));
}

// Fixture whose write() puts the given text into settings.ini inside a fresh temporary directory
// and returns its path. Each call overwrites the same file.
class SettingsIni : public ::testing::Test {
 protected:
  QTemporaryDir dir;
  QString write(const QByteArray& text) {
    const QString path = dir.filePath("settings.ini");
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(text);
    return path;
  }
};

// Keys are matched regardless of case ("octaextensions"), and entries are trimmed and lower-cased.
// Empty entries are dropped, so ".FOCT, .dcm,, " gives {".foct", ".dcm"}. Each list also yields a
// file-dialog filter ending in "All Files (*)".
TEST_F(SettingsIni, EntriesAreTrimmedAndEmptiesDropped) {
  ScanStudio w;
  w._read_settings_ini(write("[DATA_PAIRS]\nOCTExtensions = .FOCT, .dcm,, \n"
                             "octaextensions=.ssada,.octa\nSegExtensions = .json\n"));
  EXPECT_EQ(w.oct_file_extensions, QStringList({".foct", ".dcm"}));
  EXPECT_EQ(w.oct_file_filters, "OCT Files (*.foct *.dcm);;All Files (*)");
  EXPECT_EQ(w.octa_file_filters, "OCTA Files (*.ssada *.octa);;All Files (*)");
  EXPECT_EQ(w.seg_file_filters, "Segmentation Files (*.json);;All Files (*)");
  // OCT and OCTA extensions are paired by position: the first with the first, the second with the
  // second.
  const std::vector<std::pair<QString, QString>> pairs{{".foct", ".ssada"}, {".dcm", ".octa"}};
  EXPECT_EQ(w.data_extension_pairs, pairs);
}

// Worked case: pairing by index gives (.a,.x), (.b,.y), (.a,.z), and .c has no partner, so it is
// dropped. The second .a pair overwrites the first in place, which leaves {.a,.z} followed by
// {.b,.y}.
TEST_F(SettingsIni, PairsUpToTheShorterListLaterDuplicateWins) {
  ScanStudio w;
  w._read_settings_ini(write("[DATA_PAIRS]\nOCTExtensions=.a,.b,.a,.c\nOCTAExtensions=.x,.y,.z\nSegExtensions=.json\n"));
  const std::vector<std::pair<QString, QString>> pairs{{".a", ".z"}, {".b", ".y"}};
  EXPECT_EQ(w.data_extension_pairs, pairs);
}

TEST_F(SettingsIni, FailureKeepsWhatCameBeforeAndReports) {
  ScanStudio w;
  // A window that read only the shipped settings; its values are what a failed read must leave
  // untouched.
  const ScanStudio defaults;
  struct Case {
    const char* name;
    QByteArray text;
    // True only when the OCT key is read before the failure occurs, so the OCT list already comes
    // from the file.
    bool octFromFile;
  };
  const Case cases[] = {
      {"missing file", QByteArray(), false},
      {"no section", "[OTHER]\nOCTExtensions=.x\n", false},
      {"OCTA key missing", "[DATA_PAIRS]\nOCTExtensions=.x\nSegExtensions=.json\n", true},
      {"rejected line", "[DATA_PAIRS]\nnot a key line\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScanStudio window;
    // The constructor's own read may have set a message, so clear it to make sure the message
    // checked comes from this read.
    window.ui.statusbar->clearMessage();
    testsupport::LogCapture log;
    // A null QByteArray marks the case with no file; the path points to a file that was never
    // written.
    window._read_settings_ini(c.text.isNull() ? dir.filePath("absent.ini") : write(c.text));
    EXPECT_EQ(log.count("default", QtCriticalMsg, "Failed to load settings.ini: "), 1);
    EXPECT_EQ(window.ui.statusbar->currentMessage(), "Failed to load settings.ini");
    // Values assigned before the failing key stay assigned, while everything after it keeps its
    // earlier value.
    EXPECT_EQ(window.oct_file_extensions == QStringList({".x"}), c.octFromFile);
    EXPECT_EQ(window.octa_file_extensions, defaults.octa_file_extensions);
    EXPECT_EQ(window.octa_file_filters, defaults.octa_file_filters);
    EXPECT_EQ(window.data_extension_pairs, defaults.data_extension_pairs);
  }
}

// The constructor does not build the tab itself; it runs on the first event-loop turn. Before that
// turn the workspace and the stacked widget are still empty.
TEST(ScanStudioWindow, TabIsBuiltOnTheFirstEventLoopTurn) {
  QTemporaryDir root;
  std::unique_ptr<varnel::AppContext> context(varnel::AppContext::createDefault(root.path()));
  TestWindow w(nullptr, context.get(), {{"theme", "light"}});
  EXPECT_EQ(w.StrataEditor, nullptr);
  EXPECT_EQ(w.ui.stackedWidget->count(), 0);
  QCoreApplication::processEvents();
  ASSERT_NE(w.StrataEditor, nullptr);
  EXPECT_EQ(w.current_tab_index, 1);
  EXPECT_EQ(w.StrataEditor->parentWindow, &w);
  // The workspace goes at position 1 of the horizontal layout, and its control panel becomes page
  // 0 of the stacked widget.
  EXPECT_EQ(w.ui.horizontalLayout_15->indexOf(w.StrataEditor), 1);
  EXPECT_EQ(w.ui.stackedWidget->indexOf(w.StrataEditor->StrataCtrlPanelWidget), 0);
  // The host's theme manager decides over the keyword.
  EXPECT_EQ(w.StrataEditor->theme, "dark");
  // A second turn must not build again, because the single initializer has already run and the
  // chain has ended.
  QCoreApplication::processEvents();
  EXPECT_EQ(w.current_tab_index, 1);
}

// initialize_tabs runs the first initializer right away and each later one on a following
// event-loop turn. A throwing initializer ends the chain and its message is logged.
// current_tab_index is left at the index that failed, here 2.
TEST(ScanStudioWindow, TabChainBuildsOnePerTurnAndStopsOnFailure) {
  ScanStudio w;
  // Let the window's own StrataEditor chain finish first so it does not interleave with the
  // replaced list.
  QCoreApplication::processEvents();  // the window's own tab chain
  std::vector<int> built;
  w.tab_initializers = {{"one", [&](int idx) { built.push_back(idx); }},
                        {"two", [&](int idx) { built.push_back(idx); }},
                        {"bad", [&](int) { throw std::runtime_error("broken"); }}};
  testsupport::LogCapture log;
  w.initialize_tabs();
  EXPECT_EQ(built, std::vector<int>{0});
  QCoreApplication::processEvents();
  EXPECT_EQ(built, (std::vector<int>{0, 1}));
  QCoreApplication::processEvents();
  QCoreApplication::processEvents();
  EXPECT_EQ(w.current_tab_index, 2);
  EXPECT_TRUE(log.contains("broken"));
}

// With no app context there is no host theme manager, so the workspace takes the theme keyword
// given to the window.
TEST(ScanStudioWindow, WithoutHostContextTheTabTakesTheWindowsTheme) {
  ScanStudio w(nullptr, nullptr, {{"theme", "light"}});
  QCoreApplication::processEvents();
  ASSERT_NE(w.StrataEditor, nullptr);
  EXPECT_EQ(w.StrataEditor->app_context, nullptr);
  EXPECT_EQ(w.StrataEditor->theme, "light");
}

// A window whose workspace cannot be built.
class BrokenTabWindow : public ScanStudio {
 public:
  using ScanStudio::ScanStudio;

 protected:
  // Throwing here makes the StrataEditor initializer fail while the window is being built.
  scan_studio::StrataEditor* createStrataEditor() override { throw std::runtime_error("no workspace today"); }
};

TEST(ScanStudioWindow, AFailingTabIsLoggedAndTheWindowGoesOn) {
  testsupport::LogCapture log;
  BrokenTabWindow w;
  // Two turns make sure the failure is not just postponed; the tab stays unbuilt and
  // current_tab_index stays at 0.
  QCoreApplication::processEvents();
  QCoreApplication::processEvents();
  EXPECT_EQ(w.StrataEditor, nullptr);
  EXPECT_EQ(w.current_tab_index, 0);
  EXPECT_EQ(log.count(kCategory, QtCriticalMsg, "Failed to create the StrataEditor tab: no workspace today"), 1);
}

// Changing the permute combo runs the general transform handler first and then the permute
// handler.
TEST(ScanStudioWindow, PermuteChangeRunsTransformThenPermuteHandler) {
  WindowFixture f;
  loadScan(f.w(), indexVolume(4, 6, 5));
  f.ws().calls.clear();
  // "1,0,2" swaps the first two axes, so the 4x6x5 volume becomes 6x4x5.
  f.w().ui.comboBox_permute->setCurrentText("1,0,2");
  ASSERT_GE(f.ws().calls.size(), 2u);
  // The transform's redraw request comes first, the permute handler's empty refresh last.
  EXPECT_EQ(f.ws().calls.front().kind, RecordingStrataEditor::Call::TabChanged);
  EXPECT_EQ(f.ws().calls.back().kind, RecordingStrataEditor::Call::RefreshGUI);
  EXPECT_EQ(f.ws().calls.back().items, UpdateUIItems{});
  EXPECT_EQ(f.w().oct_data->shape(), (varnel::Shape{6, 4, 5}));
  f.ws().calls.clear();
  // The flip combo also ends with an empty refresh request.
  f.w().ui.comboBox_flip->setCurrentText("Up-Down");
  EXPECT_EQ(f.ws().calls.back().items, UpdateUIItems{});
}

// Key and wheel input on the frame spin box and the flatten combo is swallowed. The key event is
// left unaccepted, so it can still reach the parent.
TEST(ScanStudioWindow, SwallowedInputOnFlattenAndFrameControls) {
  ScanStudio w;
  w.ui.spinBox_frameIdx->setMaximum(10);
  QKeyEvent up(QEvent::KeyPress, Qt::Key_Up, Qt::NoModifier);
  QCoreApplication::sendEvent(w.ui.spinBox_frameIdx, &up);
  EXPECT_EQ(w.ui.spinBox_frameIdx->value(), 1);
  EXPECT_FALSE(up.isAccepted());
  // Only keyboard and wheel input is filtered; stepping through the widget's own API still changes
  // the value.
  w.ui.spinBox_frameIdx->stepUp();  // the arrow buttons still step
  EXPECT_EQ(w.ui.spinBox_frameIdx->value(), 2);

  QKeyEvent down(QEvent::KeyPress, Qt::Key_Down, Qt::NoModifier);
  QCoreApplication::sendEvent(w.ui.comboBox_flatten, &down);
  QWheelEvent wheel(QPointF(5, 5), QPointF(5, 5), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                    Qt::NoScrollPhase, false);
  QCoreApplication::sendEvent(w.ui.comboBox_flatten, &wheel);
  // Neither Key_Down nor the wheel step moved the combo off its initial "None".
  EXPECT_EQ(w.ui.comboBox_flatten->currentText(), "None");
}

// The refresh button still works, and refreshing rebuilds the OCT list as the single placeholder
// item, dropping the stale entry.
TEST(ScanStudioWindow, RefreshButtonOfTheRemovedPageStillWorks) {
  ScanStudio w;
  w.ui.comboBox_OCT->addItem("stale");
  w.ui.pushButton_refreshDatalist->click();
  EXPECT_EQ(w.ui.comboBox_OCT->count(), 1);
  EXPECT_EQ(w.ui.comboBox_OCT->itemText(0), "Select OCT Data");
}

TEST(ScanStudioWindow, ModuleSetUpReportsMissingVtkAndSetsTheBackground) {
  testsupport::LogCapture log;
  // Missing VTK is reported as exactly two warnings, the first carrying the import error text. The
  // plot background is set in either case.
  runModuleSetup(false, "no vtk here");
  ASSERT_EQ(log.count(kCategory, QtWarningMsg), 2);
  EXPECT_EQ(log.messages()[0].text, "VTK modules not available: no vtk here");
  EXPECT_EQ(log.messages()[1].text, "VTK-related functionality will be disabled.");
  // The background config option and the colour PlotKit reports should describe the same colour.
  EXPECT_EQ(varnel::PlotKit::getConfigOption("background").toString(), "#1515153c");
  EXPECT_EQ(varnel::PlotKit::backgroundColor(), QColor(0x15, 0x15, 0x15, 0x3c));
  log.clear();
  runModuleSetup(true, {});
  EXPECT_EQ(log.count(kCategory, QtWarningMsg), 0);
}

// ---------------------------------------------------------------- reset and teardown

TEST(ScanStudioReset, LightResetKeepsPathsAndClearsTheScan) {
  // The default reset keeps file paths and the transfer name. It clears the loaded scan, the frame
  // and ROI controls, the status texts and the depth resolution.
  WindowFixture f;
  ScanStudio& w = f.w();
  loadScan(w, indexVolume(5, 8, 6));
  w.onTransform_changed();
  w.ui.lineEdit_OCTAFilename->setText("/data/a.ssada");
  w.ui.lineEdit_transfer_oct_name->setText("kept");
  w.status_data_shape->setText("Data Shape: (5, 8, 6)");
  w.ui.statusbar->showMessage("old", 0);
  w.resolution_depth = 3.5;
  f.ws().calls.clear();
  testsupport::LogCapture log;

  w._reset_for_new_data();

  EXPECT_EQ(w.ui.lineEdit_OCTAFilename->text(), "/data/a.ssada");
  EXPECT_EQ(w.ui.lineEdit_transfer_oct_name->text(), "kept");
  EXPECT_EQ(w.ui.spinBox_frameIdx->value(), 1);
  EXPECT_EQ(w.ui.spinBox_frameIdx->maximum(), 1);
  EXPECT_EQ(w.ui.lineEdit_totalFrame->text(), "");
  EXPECT_EQ(w.ui.spinBox_roi_top->value(), 0);
  EXPECT_EQ(w.ui.spinBox_roi_bot->value(), 0);
  EXPECT_TRUE(w.ui.statusbar->currentMessage().isEmpty());
  EXPECT_TRUE(w.status_data_shape->text().isEmpty());
  EXPECT_EQ(w.oct_data, nullptr);
  EXPECT_EQ(w.oct_data_raw, nullptr);
  EXPECT_FALSE(w.held_scan.store.records.has_value());
  EXPECT_EQ(w.gCurve_data, nullptr);
  EXPECT_EQ(w.resolution_depth, 1);
  // The blocked widgets ran no handler: the only workspace call is its own reset.
  ASSERT_EQ(f.ws().calls.size(), 1u);
  EXPECT_EQ(f.ws().calls[0].kind, RecordingStrataEditor::Call::Reset);
  ASSERT_FALSE(log.messages().isEmpty());
  EXPECT_EQ(log.messages().last().text, "ScanStudio state reset complete.");
}

// Blocks held by an outer QSignalBlocker must survive the reset and onAutoROI. Both are expected
// to restore each widget's earlier blocked state rather than always unblocking.
TEST(ScanStudioReset, ResetAndAutoRoiLeaveAnOuterBlockInForce) {
  WindowFixture f;
  loadScan(f.w(), indexVolume(3, 40, 5));
  const QSignalBlocker outerFlatten(f.w().ui.comboBox_flatten);
  const QSignalBlocker outerRoi(f.w().ui.spinBox_roi_top);
  f.w().onAutoROI();
  EXPECT_TRUE(f.w().ui.spinBox_roi_top->signalsBlocked());
  // spinBox_roi_bot had no outer block, so it must come out unblocked.
  EXPECT_FALSE(f.w().ui.spinBox_roi_bot->signalsBlocked());
  f.w()._reset_for_new_data();
  EXPECT_TRUE(f.w().ui.comboBox_flatten->signalsBlocked());
  EXPECT_TRUE(f.w().ui.spinBox_roi_top->signalsBlocked());
  EXPECT_FALSE(f.w().ui.comboBox_permute->signalsBlocked());
}

// Passing true also clears the paths and resets the lists and the OCTA checkbox, and here handlers
// are allowed to run. The path handler's "File not found" message must be cleared before the reset
// ends.
TEST(ScanStudioReset, ClearingPathsResetsListsAndRunsLiveHandlers) {
  WindowFixture f;
  ScanStudio& w = f.w();
  w.ui.lineEdit_OCTFilename->setText("/nowhere/scan.foct");
  w.ui.comboBox_OCT->addItem("var");
  w.ui.comboBox_OCT->setCurrentIndex(1);
  w.ui.checkBox_OCTA->setChecked(false);
  f.ws().calls.clear();
  w._reset_for_new_data(true);
  EXPECT_EQ(w.ui.comboBox_OCT->currentIndex(), 0);
  EXPECT_TRUE(w.ui.lineEdit_OCTFilename->text().isEmpty());
  EXPECT_TRUE(w.ui.checkBox_OCTA->isChecked());
  // "File not found" posted by the path handler during the reset is gone again.
  EXPECT_TRUE(w.ui.statusbar->currentMessage().isEmpty());
  // Re-checking OCTA ran its handler once, before the workspace's reset.
  EXPECT_EQ(f.ws().count(RecordingStrataEditor::Call::TabChanged), 1);
  EXPECT_EQ(f.ws().calls.back().kind, RecordingStrataEditor::Call::Reset);
}

// cleanup closes the old workspace without an event and builds a new one in its place. The new
// one's panel becomes the only stacked page, and the last opened directory is cleared.
TEST(ScanStudioReset, CleanupRebuildsTheWorkspace) {
  WindowFixture f;
  ScanStudio& w = f.w();
  w.last_opened_dir = "/data";
  // QPointer becomes null when the object is deleted, which lets the test see the deferred
  // deletion.
  QPointer<RecordingStrataEditor> old = &f.ws();
  QPointer<QWidget> oldPanel = old->StrataCtrlPanelWidget;
  w.cleanup();
  ASSERT_NE(w.StrataEditor, nullptr);
  EXPECT_NE(w.StrataEditor.data(), old.data());
  EXPECT_TRUE(w.last_opened_dir.isEmpty());
  EXPECT_EQ(old->count(RecordingStrataEditor::Call::Close), 1);
  EXPECT_FALSE(old->calls.back().flag1);  // closed with no event
  EXPECT_EQ(w.ui.stackedWidget->count(), 1);
  EXPECT_EQ(w.ui.stackedWidget->indexOf(w.StrataEditor->StrataCtrlPanelWidget), 0);
  EXPECT_EQ(w.ui.statusbar->currentMessage(), "Layer Segmentation reset successfully");
  // The old workspace and its side panel are deleted once the event loop runs.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(old.isNull());
  EXPECT_TRUE(oldPanel.isNull());
}

// A window whose tab chain never ran has no workspace, and cleanup then changes nothing, leaving
// even the directory and the status message as they were.
TEST(ScanStudioReset, CleanupWithoutWorkspaceDoesNothing) {
  ScanStudio w;
  w.last_opened_dir = "/data";
  w.cleanup();
  EXPECT_EQ(w.last_opened_dir, "/data");
  EXPECT_TRUE(w.ui.statusbar->currentMessage().isEmpty());
}

// Closing the window passes the real close event on to the workspace (flag1 true) and hides the
// window.
TEST(ScanStudioReset, CloseForwardsTheEventToTheWorkspace) {
  WindowFixture f;
  f.w().show();
  f.w().close();
  EXPECT_EQ(f.ws().count(RecordingStrataEditor::Call::Close), 1);
  EXPECT_TRUE(f.ws().calls.back().flag1);
  EXPECT_FALSE(f.w().isVisible());
}

}  // namespace
}  // namespace scan_studio::testing

namespace scan_studio::testing {
namespace {

// With failTeardown set, the recording workspace throws from both reset and close. Each error is
// logged as a warning, the reset still reaches its final log line, and close() still succeeds.
TEST(ScanStudioReset, WorkspaceFailuresAreLoggedAndTheWindowGoesOn) {
  WindowFixture f;
  f.ws().failTeardown = true;
  testsupport::LogCapture log;
  f.w()._reset_for_new_data();
  EXPECT_EQ(log.count(kCategory, QtWarningMsg, "Error resetting StrataEditor state: reset broke"), 1);
  EXPECT_EQ(log.messages().last().text, "ScanStudio state reset complete.");
  f.w().show();
  EXPECT_TRUE(f.w().close());
  EXPECT_EQ(log.count(kCategory, QtWarningMsg, "Error during StrataEditor closeEvent: close broke"), 1);
  EXPECT_FALSE(f.w().isVisible());
  // Cleared again so that later calls on the recording workspace do not throw.
  f.ws().failTeardown = false;
}

// Input handling the set-up replaces on the path fields and the load button.
TEST(ScanStudioWindow, PathFieldsTakeDroppedPaths) {
  // A dragged file URL on a path field is accepted and tints the field. Dropping it writes the
  // local path and removes the tint.
  ScanStudio w;
  QMimeData mime;
  mime.setUrls({QUrl::fromLocalFile("/data/scan.ssada")});
  QDragEnterEvent enter(QPoint(2, 2), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(w.ui.lineEdit_OCTAFilename, &enter);
  EXPECT_TRUE(enter.isAccepted());
  EXPECT_EQ(w.ui.lineEdit_OCTAFilename->styleSheet(), "background-color: rgba(150,200,150,200);");
  QDropEvent drop(QPointF(2, 2), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(w.ui.lineEdit_OCTAFilename, &drop);
  EXPECT_EQ(w.ui.lineEdit_OCTAFilename->text(), "/data/scan.ssada");
  EXPECT_TRUE(w.ui.lineEdit_OCTAFilename->styleSheet().isEmpty());

  // Dragging over the load button changes its text to invite a drop, and leaving restores "Load
  // Data".
  QDragEnterEvent onButton(QPoint(2, 2), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(w.ui.pushButton_loadData, &onButton);
  EXPECT_EQ(w.ui.pushButton_loadData->text(), "Drop Here to Load Data");
  QDragLeaveEvent leave;
  QCoreApplication::sendEvent(w.ui.pushButton_loadData, &leave);
  EXPECT_EQ(w.ui.pushButton_loadData->text(), "Load Data");
}

}  // namespace
}  // namespace scan_studio::testing
