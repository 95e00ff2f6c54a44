/*
 * Builds a two-level menu from kEntries: each group name gets one sub-menu, created the first time
 * that group appears, holding checkable actions for its maps. All actions share one exclusive
 * QActionGroup, so ticking one unticks the rest. Each action's data holds its map name, which
 * actionFor searches.
 */
#include "host/gui/ColorMapMenu.h"

#include <QActionGroup>
#include <QLoggingCategory>

#include "host/core/Guarded.h"

namespace varnel {

Q_LOGGING_CATEGORY(lcColorMapMenu, "varnel.gui.ColorMapMenu")

namespace {

struct Entry {
  const char* group;
  const char* name;
};
// Sub-menus by kind of map, in menu order.
constexpr Entry kEntries[] = {{"Sequential", "afmhot"}, {"Sequential", "CET-L1"}, {"Rainbow", "turbo"}};

}  // namespace

ColorMapMenu::ColorMapMenu(QWidget* parent) : QMenu(parent) {
  auto* group = new QActionGroup(this);
  group->setExclusive(true);
  for (const Entry& e : kEntries) {
    const QString groupName = QString::fromLatin1(e.group);
    QMenu* sub = nullptr;
    // Looks for an existing sub-menu with this group's name among the top-level actions, so
    // entries that share a group land together.
    for (QAction* a : actions()) {
      if (a->menu() && a->text() == groupName) sub = a->menu();
    }
    if (!sub) sub = addMenu(groupName);
    const QString name = QString::fromLatin1(e.name);
    QAction* action = sub->addAction(name);
    action->setCheckable(true);
    action->setData(name);
    group->addAction(action);
    connect(action, &QAction::triggered, this, [this, name] {
      guarded(lcColorMapMenu(), "Choosing a colour map", [&] {
        // Each trigger makes a new map object; an unknown name gives null and emits nothing.
        if (ColorMapPtr map = ColorMap::get(name)) emit sigColorMapTriggered(map);
      });
    });
  }
}

QAction* ColorMapMenu::actionFor(const QString& name) const {
  for (QAction* top : actions()) {
    if (!top->menu()) continue;
    for (QAction* a : top->menu()->actions()) {
      if (a->data().toString() == name) return a;
    }
  }
  return nullptr;
}

void ColorMapMenu::setCurrentName(const QString& name) {
  // Setting the check from code does not fire triggered, so no map is sent; an unknown name leaves
  // the ticks as they are.
  if (QAction* a = actionFor(name)) a->setChecked(true);
}

}  // namespace varnel
