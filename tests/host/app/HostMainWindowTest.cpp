/*
 * Drives HostMainWindow against real and broken extension libraries, and tests its theme actions,
 * its floating workspace panel and its screenshot helper. The fixture builds an AppContext and a
 * window on it. It swaps the error reporter for one that records each title and text in reports,
 * so failures show up as data instead of dialogs. Libraries are loaded through paths given as
 * build macros. The tests then inspect the central widget, the workspace model, the application
 * palette, grabbed tooltip pixels and the panel's geometry on screen.
 */
#include "host/app/HostMainWindow.h"

#include <QAction>
#include <QApplication>
#include <QHBoxLayout>
#include <QHash>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QToolTip>

#include <gtest/gtest.h>

#include <memory>

#include "host/app/Screenshot.h"
#include "host/app/WorkspacePanel.h"
#include "host/app/WorkspaceModel.h"
#include "host/sdk/AppContext.h"

using namespace varnel;

namespace {

struct Report {
  QString title;
  QString text;
};

class HostMainWindowTest : public ::testing::Test {
 protected:
  // context is declared before window, so it exists when the window takes *context and it outlives
  // the window on destruction; reordering these members would break that.
  HostMainWindowTest() : context(AppContext::createDefault(QStringLiteral("/opt/varnel"))), window(*context) {
    window.setErrorReporter(
        [this](QWidget*, const QString& title, const QString& text) { reports.push_back({title, text}); });
  }

  // qobject_cast gives nullptr if the component is missing or of another type, and the tests use
  // the result unchecked.
  ThemeManager* themes() { return qobject_cast<ThemeManager*>(context->get_component("theme_manager")); }

  std::unique_ptr<AppContext> context;
  HostMainWindow window;
  std::vector<Report> reports;
};

// Counts the close events the extension's widget receives.
class CloseCounter : public QObject {
 public:
  using QObject::QObject;
  int closes = 0;

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Close) ++closes;
    // Returning false lets the close reach the widget, so counting does not change what the widget
    // sees.
    return false;
  }
};

}  // namespace

TEST_F(HostMainWindowTest, LoadsTheExtensionAndShowsItsWidget) {
  ASSERT_TRUE(window.loadExtension(TEST_EXTENSION_PATH));
  EXPECT_TRUE(reports.empty());
  ASSERT_NE(window.extension(), nullptr);
  EXPECT_EQ(window.extension()->extension_name(), "TestExtension");
  EXPECT_EQ(window.extension()->app_context(), context.get());
  EXPECT_EQ(window.centralWidget(), window.extensionWidget());
  EXPECT_EQ(window.extensionWidget()->objectName(), "label_testExtension");
  // The version in the title comes from TestExtension's get_version.
  EXPECT_TRUE(window.windowTitle().contains("TestExtension 0.1"));

  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  EXPECT_TRUE(window.extensionWidget()->isVisible());

  // The extension reached the workspace through the host window it was handed.
  QAbstractItemModel* listed = window.workspacePanel()->model();
  // The single row is the 2 by 3 "from_extension" array that TestExtension's create_widget writes
  // through HostWindow when its parent is the host window.
  ASSERT_EQ(listed->rowCount(), 1);
  EXPECT_EQ(listed->index(0, WorkspaceModel::NameColumn).data().toString(), "from_extension");
  EXPECT_EQ(listed->index(0, WorkspaceModel::ShapeColumn).data().toString(), "(2, 3)");
}

TEST_F(HostMainWindowTest, ClosingTheWindowClosesTheExtensionWidget) {
  ASSERT_TRUE(window.loadExtension(TEST_EXTENSION_PATH));
  window.show();
  CloseCounter counter;
  window.extensionWidget()->installEventFilter(&counter);
  EXPECT_TRUE(window.close());
  // Exactly one close: the widget is closed once along with the window, not twice.
  EXPECT_EQ(counter.closes, 1);
}

TEST_F(HostMainWindowTest, RefusesWhatIsNoExtensionAndKeepsRunning) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  // A file with a library's name that holds text, so it exists yet cannot be loaded.
  const QString notALibrary = dir.filePath("libText.so");
  {
    QFile file(notALibrary);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("not an ELF file");
  }
  struct Case {
    QString path;
    QString reason;
  };
  // The throwing library throws an int, not a std::exception, so loadExtension must catch every
  // kind of throw in order to report it.
  const Case cases[] = {
      {TEST_NO_ENTRY_PATH, "has no entry point varnel_create_extension"},
      {dir.filePath("libMissing.so"), "does not exist"},
      {notALibrary, "could not be loaded"},
      {TEST_THROWING_EXTENSION_PATH, "could not create its window"},
  };
  window.show();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.toStdString());
    // Cleared for each case so that each load is checked for exactly one report.
    reports.clear();
    EXPECT_FALSE(window.loadExtension(c.path));
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].title, "Extension Not Loaded");
    EXPECT_TRUE(reports[0].text.contains(c.reason)) << reports[0].text.toStdString();
    EXPECT_EQ(window.extension(), nullptr);
    ASSERT_NE(window.centralWidget(), nullptr);
    // After each refusal the window falls back to its placeholder label, not to an earlier widget.
    EXPECT_EQ(window.centralWidget()->objectName(), "label_noExtension");
  }
  // Still usable after the refusals.
  EXPECT_TRUE(window.loadExtension(TEST_EXTENSION_PATH));
}

TEST_F(HostMainWindowTest, ThemeSwitchSetsTheThemeAndPublishesIt) {
  QStringList published;
  context->event_bus()->subscribe("theme_changed",
                                  [&](const QVariantMap& data) { published << data.value("theme_id").toString(); });
  auto* dark = window.findChild<QAction*>("action_theme_dark");
  auto* light = window.findChild<QAction*>("action_theme_light");
  ASSERT_NE(dark, nullptr);
  ASSERT_NE(light, nullptr);
  // The menu starts on dark.
  EXPECT_TRUE(dark->isChecked());

  light->trigger();
  EXPECT_EQ(themes()->current_theme(), "light");
  EXPECT_EQ(published, QStringList{"light"});
  light->trigger();  // already light: nothing to tell anyone
  EXPECT_EQ(published, QStringList{"light"});
  dark->trigger();
  EXPECT_EQ(published, (QStringList{"light", "dark"}));

  // A change made elsewhere shows in the menu.
  themes()->set_theme("light");
  EXPECT_TRUE(light->isChecked());
  EXPECT_FALSE(dark->isChecked());
}

// The application takes on the chosen look (the extension and its dialogs
// included), not just the menu.
TEST_F(HostMainWindowTest, ThemeSwitchRecoloursTheApplication) {
  // Lightness runs from 0 to 255, so 128 splits dark from light.
  const auto lightness = [] { return QApplication::palette().color(QPalette::Window).lightness(); };
  EXPECT_LT(lightness(), 128) << "starts dark, as the menu says";
  window.findChild<QAction*>("action_theme_light")->trigger();
  EXPECT_GT(lightness(), 128);
  EXPECT_LT(QApplication::palette().color(QPalette::WindowText).lightness(), 128);
  window.findChild<QAction*>("action_theme_dark")->trigger();
  EXPECT_LT(lightness(), 128);
  EXPECT_GT(QApplication::palette().color(QPalette::WindowText).lightness(), 128);
  // Disabled controls must still look disabled.
  EXPECT_NE(QApplication::palette().color(QPalette::Disabled, QPalette::ButtonText),
            QApplication::palette().color(QPalette::Active, QPalette::ButtonText));
}

// The ground of a picture (its most common colour) and its ink (the colour
// farthest from the ground in lightness).
std::pair<QColor, QColor> groundAndInk(const QImage& shot) {
  // Counts each exact pixel value; QRgb keys include alpha.
  QHash<QRgb, int> counts;
  for (int y = 0; y < shot.height(); ++y)
    for (int x = 0; x < shot.width(); ++x) ++counts[shot.pixel(x, y)];
  // Starts at key 0, whose count reads as 0 when absent, so the first counted colour replaces it;
  // ties keep whichever colour the hash visits first.
  QRgb ground = 0;
  for (auto it = counts.cbegin(); it != counts.cend(); ++it)
    if (it.value() > counts.value(ground)) ground = it.key();
  // Ink starts as the ground and is replaced only by a strictly larger lightness gap, so a
  // one-colour picture yields ink equal to ground.
  QColor ink(ground);
  for (auto it = counts.cbegin(); it != counts.cend(); ++it)
    if (std::abs(QColor(it.key()).lightness() - QColor(ground).lightness()) >
        std::abs(ink.lightness() - QColor(ground).lightness()))
      ink = QColor(it.key());
  return {QColor(ground), ink};
}

// A tip reads as the theme does, whether or not its widget has a style sheet
// of its own (the workbench's borderless buttons have one, others none).
TEST_F(HostMainWindowTest, ToolTipsTakeTheThemesColours) {
  auto* plain = new QPushButton(QStringLiteral("plain"), &window);
  auto* styled = new QPushButton(QStringLiteral("styled"), &window);
  // Gives this button a style sheet of its own, while plain has none.
  styled->setStyleSheet(QStringLiteral("border:none"));
  styled->move(0, 60);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  // Ending on dark again checks switching back from light, not just the first application of a
  // theme.
  for (const char* theme : {"dark", "light", "dark"}) {
    window.findChild<QAction*>(QStringLiteral("action_theme_") + theme)->trigger();
    for (QPushButton* button : {plain, styled}) {
      SCOPED_TRACE(std::string(theme) + ", " + button->text().toStdString());
      QToolTip::showText(button->mapToGlobal(QPoint(4, 4)), QStringLiteral("Change to Fast Scan View"), button);
      QWidget* tip = nullptr;
      // The tip is found as a visible top-level widget with the tooltip object name; the last
      // match wins.
      for (QWidget* top : QApplication::topLevelWidgets())
        if (top->objectName() == QLatin1String("qtooltip_label") && top->isVisible()) tip = top;
      ASSERT_NE(tip, nullptr);
      const auto [ground, ink] = groundAndInk(tip->grab().toImage());
      if (QLatin1String(theme) == QLatin1String("dark"))
        EXPECT_LT(ground.lightness(), 100) << qPrintable(ground.name());
      else
        EXPECT_GT(ground.lightness(), 155) << qPrintable(ground.name());
      // A gap above 150 out of 255 keeps the text readable on either ground.
      EXPECT_GT(std::abs(ink.lightness() - ground.lightness()), 150)
          << "text " << qPrintable(ink.name()) << " on " << qPrintable(ground.name());
      QToolTip::hideText();
      // Waits up to 2000 ms so the next showText starts from a hidden tip and the search does not
      // pick up the old one.
      ASSERT_TRUE(QTest::qWaitFor([&] { return !tip->isVisible(); }, 2000)) << "the tip closes";
    }
  }
}

// Floated with its button (or a double click on its title), the panel must
// not land on what fills its place: with room on the screen it goes beside the
// window; without, over the left end of the central area, where an extension
// keeps its own side panel, and never over the extension's main area.
TEST_F(HostMainWindowTest, AFloatedWorkspacePanelLeavesTheMainAreaInSight) {
  auto* central = new QWidget;
  auto* row = new QHBoxLayout(central);
  auto* side = new QWidget;
  // A fixed 253-pixel strip at the left end and a stretching main area fill the central widget.
  side->setFixedWidth(253);
  auto* main = new QWidget;
  row->addWidget(side);
  row->addWidget(main, 1);
  window.setCentralWidget(central);
  QDockWidget* panel = window.workspacePanel();
  const QRect room = window.screen()->availableGeometry();
  // Half the available width. The first geometry leaves room on the left, the second on the right,
  // and the third fills the whole screen.
  const int w = room.width() / 2;
  const auto onScreen = [](QWidget* widget) { return QRect(widget->mapToGlobal(QPoint(0, 0)), widget->size()); };
  // Room on the left of the window, on its right, and none at all.
  for (const QRect at : {QRect(room.right() - w, room.top() + 30, w, room.height() - 60),
                         QRect(room.left(), room.top() + 30, w, room.height() - 60), room}) {
    SCOPED_TRACE(QStringLiteral("window at %1,%2 %3x%4").arg(at.x()).arg(at.y()).arg(at.width()).arg(at.height()).toStdString());
    // Docked again at the start of each round, so each float starts from the docked state.
    panel->setFloating(false);
    window.setGeometry(at);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // Lets pending layout and move events run before the geometry is read.
    QCoreApplication::processEvents();
    ASSERT_TRUE(panel->isVisible() && !panel->isFloating());

    panel->setFloating(true);
    QCoreApplication::processEvents();
    ASSERT_TRUE(panel->isFloating() && panel->isVisible());
    EXPECT_FALSE(panel->frameGeometry().intersects(onScreen(main)));
    // With the window filling the screen there is no room beside it, so the panel may cover the
    // side strip.
    if (at != room) {
      EXPECT_FALSE(panel->frameGeometry().intersects(onScreen(side)));
    }
    EXPECT_TRUE(room.contains(panel->frameGeometry())) << "on the screen";
    // Keeps the check from passing with a panel squeezed to a sliver.
    EXPECT_GT(panel->width(), 100);
  }
}

TEST_F(HostMainWindowTest, ScreenshotSavesThePictureOfTheShownWindows) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  // Nothing is shown yet, so no picture is saved.
  EXPECT_FALSE(saveScreenshot(dir.filePath("nothing-shown.png")));

  ASSERT_TRUE(window.loadExtension(TEST_EXTENSION_PATH));
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  const QString shot = dir.filePath("shot.png");
  ASSERT_TRUE(saveScreenshot(shot));
  const QImage image(shot);
  ASSERT_FALSE(image.isNull());
  // The picture covers the shown windows, so it is at least as large as this one.
  EXPECT_GE(image.width(), window.width());
  EXPECT_GE(image.height(), window.height());

  // A folder that does not exist makes the save fail.
  EXPECT_FALSE(saveScreenshot(dir.filePath("missing-folder/shot.png")));
}
