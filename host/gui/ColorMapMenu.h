#pragma once

#include <QMenu>

#include "host/gui/ColorMap.h"

namespace varnel {

// The menu of colour maps, grouped in sub-menus by kind. Picking an entry
// emits sigColorMapTriggered with a new map object of that name.
class ColorMapMenu : public QMenu {
  Q_OBJECT
 public:
  explicit ColorMapMenu(QWidget* parent = nullptr);

  // Ticks the entry of that name (no signal).
  void setCurrentName(const QString& name);
  // The action of a map, for tests and keyboard users; null for unknown names.
  QAction* actionFor(const QString& name) const;

 signals:
  void sigColorMapTriggered(const varnel::ColorMapPtr& colorMap);
};

}  // namespace varnel
