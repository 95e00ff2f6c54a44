/*
 * A colour bar that paints its colour map as a gradient, with a child AxisItem showing the level
 * range and a ColorMapMenu that a click on the bar opens. A pick in the menu reaches setColorMap,
 * which stores the map, ticks it in the menu, pushes a 256-colour lookup table to every bound
 * image item and then emits sigColorMapChanged. barRect is the shared geometry: paint fills it and
 * resizeEvent places the axis against it, so both follow whether the axis is shown.
 */
#include "host/gui/ColorBarItem.h"

#include <QGraphicsSceneMouseEvent>
#include <QGraphicsSceneResizeEvent>
#include <QLoggingCategory>
#include <QPainter>

#include "host/gui/AxisItem.h"
#include "host/gui/ColorMapMenu.h"
#include "host/gui/ImageItem.h"

namespace varnel {

Q_LOGGING_CATEGORY(lcColorBar, "varnel.gui.ColorBarItem")

ColorBarItem::ColorBarItem(const QString& colorMapName, double low, double high, Qt::Orientation orientation,
                           QGraphicsItem* parent)
    : QGraphicsWidget(parent), low_(low), high_(high), orientation_(orientation) {
  // The fallback keeps colorMap_ non-null; the other methods dereference it without checking.
  colorMap_ = ColorMap::get(colorMapName);
  if (!colorMap_) {
    qCWarning(lcColorBar, "Unknown colour map %s; using CET-L1", qUtf8Printable(colorMapName));
    colorMap_ = ColorMap::get(QStringLiteral("CET-L1"));
  }
  axis_ = new AxisItem(orientation_ == Qt::Horizontal ? AxisItem::Side::Bottom : AxisItem::Side::Left, this);
  // A vertical axis runs top to bottom, so high is passed first to put the larger level at the
  // top.
  axis_->setRange(orientation_ == Qt::Horizontal ? low_ : high_, orientation_ == Qt::Horizontal ? high_ : low_);
  // The menu has no parent; the destructor deletes it.
  menu_ = new ColorMapMenu();
  menu_->setCurrentName(colorMap_->name());
  // The bar takes the map before anyone else connected to the menu hears of it.
  connect(menu_, &ColorMapMenu::sigColorMapTriggered, this, [this](const ColorMapPtr& map) {
    // ColorMap::get makes a new object on every call, so names are compared here. Picking the
    // current map again does nothing, and any other pick goes through setColorMap.
    if (map && map->name() != colorMap_->name()) setColorMap(map);
  });
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setCursor(Qt::PointingHandCursor);
  setToolTip(tr("Click to choose a colour map"));
}

ColorBarItem::~ColorBarItem() { delete menu_; }

void ColorBarItem::setColorMap(const ColorMapPtr& colorMap) {
  // The comparison is by object, so a different object with the same name is still taken, applied
  // and announced.
  if (!colorMap || colorMap == colorMap_) return;
  colorMap_ = colorMap;
  menu_->setCurrentName(colorMap_->name());
  applyToImages();
  update();
  emit sigColorMapChanged(colorMap_);
}

void ColorBarItem::setLevels(double low, double high) {
  low_ = low;
  high_ = high;
  // Only the axis and the drawing change; the bound images keep their own levels.
  axis_->setRange(orientation_ == Qt::Horizontal ? low_ : high_, orientation_ == Qt::Horizontal ? high_ : low_);
  update();
}

void ColorBarItem::setImageItem(const QList<ImageItem*>& items) {
  // The previous binding is replaced, null entries are dropped, and the new items are coloured at
  // once.
  images_.clear();
  for (ImageItem* item : items) {
    if (item) images_.append(item);
  }
  applyToImages();
}

void ColorBarItem::setImageItem(ImageItem* item) { setImageItem(QList<ImageItem*>{item}); }

void ColorBarItem::applyToImages() {
  // One 256-entry table is built per call and shared by all items.
  const QVector<QRgb> table = colorMap_->lookupTable(256);
  // A QPointer turns null once its item is deleted, so deleted items are skipped.
  for (const QPointer<ImageItem>& item : images_) {
    if (item) item->setLookupTable(table);
  }
}

ColorMapMenu* ColorBarItem::colorMapMenu() const { return menu_; }

void ColorBarItem::hideAxis(const QString& name) { setAxisVisible(name, false); }

void ColorBarItem::showAxis(const QString& name) { setAxisVisible(name, true); }

void ColorBarItem::setAxisVisible(const QString& name, bool visible) {
  // Only "bottom" is accepted, whatever the orientation, since it names the single value axis.
  if (name != QLatin1String("bottom")) {
    qCWarning(lcColorBar, "No axis named %s", qUtf8Printable(name));
    return;
  }
  axis_->setVisible(visible);
  // updateGeometry makes the layout ask sizeHint again, and sizeHint counts the axis strip only
  // while it is visible.
  updateGeometry();
  update();
}

QRectF ColorBarItem::barRect() const {
  // The bar keeps a 2-pixel margin on each side. When the axis is visible, its strip is cut from
  // the bottom of a horizontal bar or the left of a vertical one.
  QRectF r = rect().adjusted(2, 2, -2, -2);
  if (axis_->isVisible()) {
    if (orientation_ == Qt::Horizontal)
      r.setBottom(r.bottom() - AxisItem::kThickness * 0.7);
    else
      r.setLeft(r.left() + AxisItem::kThickness);
  }
  return r;
}

void ColorBarItem::resizeEvent(QGraphicsSceneResizeEvent* event) {
  QGraphicsWidget::resizeEvent(event);
  const QRectF bar = barRect();
  // The axis fills the strip that barRect left out and lines up with the bar, so its ends meet the
  // gradient's ends.
  if (orientation_ == Qt::Horizontal)
    axis_->setGeometry(QRectF(bar.left(), bar.bottom(), bar.width(), AxisItem::kThickness * 0.7));
  else
    axis_->setGeometry(QRectF(rect().left(), bar.top(), AxisItem::kThickness, bar.height()));
}

QSizeF ColorBarItem::sizeHint(Qt::SizeHint which, const QSizeF& constraint) const {
  if (which == Qt::PreferredSize || which == Qt::MinimumSize) {
    // 16 pixels of bar across, plus the axis strip when it is shown. For example, a horizontal bar
    // with its axis asks for 40 x 35.6.
    const double across = 16 + (axis_->isVisible() ? AxisItem::kThickness * 0.7 : 0);
    return orientation_ == Qt::Horizontal ? QSizeF(40, across) : QSizeF(across, 40);
  }
  return QGraphicsWidget::sizeHint(which, constraint);
}

void ColorBarItem::paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*) {
  const QRectF bar = barRect();
  if (bar.width() <= 0 || bar.height() <= 0) return;
  // A vertical gradient runs from the bottom up, so low levels sit at the bottom, matching the
  // axis that was given high at the top.
  QLinearGradient gradient(orientation_ == Qt::Horizontal ? bar.topLeft() : bar.bottomLeft(),
                           orientation_ == Qt::Horizontal ? bar.topRight() : bar.topLeft());
  const QVector<QRgb>& table = colorMap_->table();
  // At most 64 stops. Each stop samples the map at its own fraction, so a 256-entry table gives 64
  // evenly spaced colours.
  const int stops = std::min<int>(table.size(), 64);
  for (int i = 0; i < stops; ++i) {
    const double x = stops == 1 ? 0.0 : double(i) / (stops - 1);
    gradient.setColorAt(x, colorMap_->mapToQColor(x));
  }
  painter->fillRect(bar, gradient);
  painter->setPen(QPen(QColor(160, 160, 160), 0));
  painter->drawRect(bar);
}

void ColorBarItem::mousePressEvent(QGraphicsSceneMouseEvent* event) {
  // Accepting the press makes the scene deliver the matching release here; the menu opens on
  // release.
  event->setAccepted(event->button() == Qt::LeftButton || event->button() == Qt::RightButton);
}

void ColorBarItem::mouseReleaseEvent(QGraphicsSceneMouseEvent* event) {
  // Only a release still inside the bar opens the menu, so dragging off the bar cancels it.
  if (rect().contains(event->pos())) menu_->popup(event->screenPos());
}

}  // namespace varnel
