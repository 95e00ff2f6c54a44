#include "host/app/HostMainWindow.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QCloseEvent>
#include <QLabel>
#include <QLayout>
#include <QLoggingCategory>
#include <QMenuBar>
#include <QMessageBox>
#include <QPalette>
#include <QScreen>
#include <QToolTip>

#include <algorithm>
#include <exception>

#include "host/app/ExtensionLoader.h"
#include "host/app/WorkspacePanel.h"
#include "host/sdk/AppContext.h"

namespace varnel {

namespace {

Q_LOGGING_CATEGORY(lcHost, "varnel.app.HostMainWindow")

const QString kNotLoadedTitle = QStringLiteral("Extension Not Loaded");

struct ThemeChoice {
  const char* id;
  const char* label;
};
constexpr ThemeChoice kThemes[] = {{"dark", QT_TR_NOOP("&Dark")}, {"light", QT_TR_NOOP("&Light")}};

// "dark" is the host's dark palette; any other id the standard light one.
QPalette paletteFor(const QString& themeId) {
  if (themeId != QLatin1String("dark")) return QPalette(QColor(239, 239, 239));
  QPalette dark(QColor(53, 53, 53), QColor(42, 42, 42));
  for (const QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText, QPalette::ToolTipText}) {
    dark.setColor(QPalette::Active, role, Qt::white);
    dark.setColor(QPalette::Inactive, role, Qt::white);
    dark.setColor(QPalette::Disabled, role, QColor(127, 127, 127));
  }
  dark.setColor(QPalette::Highlight, QColor(42, 130, 218));
  dark.setColor(QPalette::HighlightedText, Qt::black);
  // The palette built from two colours keeps the light pale-yellow tip ground,
  // under which the white tip text above would be unreadable.
  dark.setColor(QPalette::ToolTipBase, QColor(25, 25, 25));
  return dark;
}

// The area's leftmost column on the screen: going down from the area through
// the leftmost child of each widget (the tallest where several start there),
// the first that takes at most half its parent's width. Empty when none does.
QRect leftColumn(const QWidget* area) {
  for (const QWidget* widget = area; widget;) {
    const QWidget* leftmost = nullptr;
    for (const QWidget* child : widget->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
      if (child->isWindow() || !child->isVisible()) continue;
      if (!leftmost || child->x() < leftmost->x() || (child->x() == leftmost->x() && child->height() > leftmost->height()))
        leftmost = child;
    }
    if (leftmost && 2 * leftmost->width() <= widget->width())
      return QRect(leftmost->mapToGlobal(QPoint(0, 0)), leftmost->size());
    widget = leftmost;
  }
  return {};
}

}  // namespace

HostMainWindow::HostMainWindow(AppContext& context, QWidget* parent)
    : QMainWindow(parent),
      context_(context),
      reportError_([](QWidget* owner, const QString& title, const QString& text) {
        QMessageBox::critical(owner, title, text);
      }),
      workspacePanel_(new WorkspacePanel(workspace(), this)),
      themeActions_(new QActionGroup(this)) {
  setObjectName(QStringLiteral("HostMainWindow"));
  setWindowTitle(QStringLiteral("Varnel"));
  resize(1500, 940);

  auto* placeholder = new QLabel(tr("No extension loaded"), this);
  placeholder->setObjectName(QStringLiteral("label_noExtension"));
  placeholder->setAlignment(Qt::AlignCenter);
  setCentralWidget(placeholder);

  addDockWidget(Qt::LeftDockWidgetArea, workspacePanel_);
  connect(workspacePanel_, &QDockWidget::topLevelChanged, this, [this](bool floating) {
    // A panel dragged off by its title goes where the pointer leaves it.
    if (floating && QGuiApplication::mouseButtons() == Qt::NoButton) placeFloatingPanel(workspacePanel_);
  });
  buildThemeMenu();
}

HostMainWindow::~HostMainWindow() {
  // The widget may still call into the entry object that made it: it goes first.
  delete extensionWidget_.data();
}

void HostMainWindow::buildThemeMenu() {
  QMenu* viewMenu = menuBar()->addMenu(tr("&View"));
  viewMenu->addAction(workspacePanel_->toggleViewAction());
  QMenu* themeMenu = viewMenu->addMenu(tr("&Theme"));
  themeActions_->setExclusive(true);
  for (const ThemeChoice& choice : kThemes) {
    const QString id = QString::fromLatin1(choice.id);
    QAction* action = themeMenu->addAction(tr(choice.label));
    action->setObjectName(QStringLiteral("action_theme_") + id);
    action->setData(id);
    action->setCheckable(true);
    themeActions_->addAction(action);
    connect(action, &QAction::triggered, this, [this, id] { switchTheme(id); });
  }
  if (ThemeManager* manager = themes()) {
    connect(manager, &ThemeManager::themeChanged, this, &HostMainWindow::showTheme);
    showTheme(manager->current_theme());
  }
}

void HostMainWindow::switchTheme(const QString& themeId) {
  ThemeManager* manager = themes();
  if (manager && manager->current_theme() == themeId) return;
  if (manager) manager->set_theme(themeId);
  context_.event_bus()->publish(QStringLiteral("theme_changed"), {{QStringLiteral("theme_id"), themeId}});
}

void HostMainWindow::showTheme(const QString& themeId) {
  for (QAction* action : themeActions_->actions()) {
    const QSignalBlocker blocker(action);
    action->setChecked(action->data().toString() == themeId);
  }
  // Application-wide, so that dialogs follow too. A widget with a style sheet
  // keeps the palette it was polished with until its sheet is applied again.
  const QPalette palette = paletteFor(themeId);
  QApplication::setPalette(palette);
  // Tips of widgets without a style sheet take the tool-tip palette, which
  // setPalette leaves as the platform made it.
  QToolTip::setPalette(palette);
  for (QWidget* widget : QApplication::allWidgets())
    if (!widget->styleSheet().isEmpty()) widget->setStyleSheet(widget->styleSheet());
}

bool HostMainWindow::loadExtension(const QString& libraryPath) {
  LoadedExtension loaded = loadExtensionLibrary(libraryPath, &context_);
  if (!loaded.entry) {
    qCWarning(lcHost, "%s", qPrintable(loaded.error));
    reportError_(this, kNotLoadedTitle, loaded.error);
    return false;
  }
  QString title;
  QWidget* widget = nullptr;
  try {
    title = QStringLiteral("Varnel - %1 %2").arg(loaded.entry->extension_name(), loaded.entry->get_version());
    widget = loaded.entry->create_widget(this);
  } catch (const std::exception& e) {
    loaded.error = tr("The extension %1 could not create its window:\n%2")
                       .arg(loaded.entry->extension_name(), QString::fromUtf8(e.what()));
  } catch (...) {
    loaded.error = tr("The extension %1 could not create its window.").arg(loaded.entry->extension_name());
  }
  if (!widget) {
    if (loaded.error.isEmpty())
      loaded.error = tr("The extension %1 did not create a window.").arg(loaded.entry->extension_name());
    qCWarning(lcHost, "%s", qPrintable(loaded.error));
    reportError_(this, kNotLoadedTitle, loaded.error);
    return false;
  }
  // The extension's window becomes the host's central area (a real suite docks
  // extension windows the same way); the host owns it from here on.
  setCentralWidget(widget);
  extensionWidget_ = widget;
  extension_ = std::move(loaded.entry);
  setWindowTitle(title);
  return true;
}

void HostMainWindow::placeFloatingPanel(QDockWidget* panel) {
  // Left where it was docked, the panel would lie over whatever moves into its
  // place. It goes beside the window, on the side with more room on the
  // screen, narrowed to fit there down to half its width; with less room than
  // that, over the central area's leftmost column (an extension's side panel),
  // which leaves the controls of the extension's main area in sight.
  QScreen* screen = this->screen();
  if (!screen) return;
  // The window's layout takes the panel's old place first.
  layout()->activate();
  const QRect room = screen->availableGeometry();
  const QRect window = frameGeometry();
  const QRect inner = geometry();
  const QMargins frame(panel->geometry().left() - panel->frameGeometry().left(),
                       panel->geometry().top() - panel->frameGeometry().top(),
                       panel->frameGeometry().right() - panel->geometry().right(),
                       panel->frameGeometry().bottom() - panel->geometry().bottom());
  const QSize size = panel->frameGeometry().size().boundedTo(room.size());
  const int leftRoom = window.left() - room.left();
  const int rightRoom = room.right() - window.right();
  const int narrowest = std::max(size.width() / 2, panel->minimumSizeHint().width() + frame.left() + frame.right());
  QRect placed(QPoint(), size);
  placed.moveTop(std::clamp(inner.top(), room.top(), room.bottom() - placed.height() + 1));
  const QRect column = leftColumn(centralWidget());
  if (std::max(leftRoom, rightRoom) >= narrowest) {
    if (leftRoom >= rightRoom) {
      placed.setWidth(std::min(size.width(), leftRoom));
      placed.moveRight(window.left() - 1);
    } else {
      placed.setWidth(std::min(size.width(), rightRoom));
      placed.moveLeft(window.right() + 1);
    }
  } else if (!column.isEmpty()) {
    placed = column.intersected(room);
  } else {
    placed.moveLeft(std::max(inner.left(), room.left()));
  }
  panel->setGeometry(placed.marginsRemoved(frame));
}

WorkspaceManager* HostMainWindow::workspace() const {
  return qobject_cast<WorkspaceManager*>(context_.get_component(QStringLiteral("workspace_manager")));
}

ThemeManager* HostMainWindow::themes() const {
  return qobject_cast<ThemeManager*>(context_.get_component(QStringLiteral("theme_manager")));
}

Dict HostMainWindow::get_workspace_data() const {
  WorkspaceManager* manager = workspace();
  return manager ? manager->get_workspace_data() : Dict{};
}

void HostMainWindow::update_workspace_data(const Dict& vars, const QString& source) {
  WorkspaceManager* manager = workspace();
  if (!manager) {
    qCWarning(lcHost, "No workspace: variables from %s are dropped", qPrintable(source));
    return;
  }
  manager->update_workspace_data(vars, source);
}

void HostMainWindow::closeEvent(QCloseEvent* event) {
  // Child widgets get no close event of their own when the window closes; the
  // extension tears its views down in its closeEvent and may refuse.
  if (extensionWidget_ && !extensionWidget_->close()) {
    event->ignore();
    return;
  }
  QMainWindow::closeEvent(event);
}

}  // namespace varnel
