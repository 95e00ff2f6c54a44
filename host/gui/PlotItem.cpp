/*
 * Builds a plot from a view box and two axes, all children of the widget. Range changes of the
 * view box are copied to the axes. Resizes and changes of axis visibility re-run updateLayout,
 * which splits the rectangle between them. The right-click menu is rebuilt on each request from
 * the view box's menu, the subclass hook and the canvas's scene menu.
 */
#include "host/gui/PlotItem.h"

#include <QGraphicsScene>
#include <QGraphicsSceneResizeEvent>
#include <QLoggingCategory>
#include <QMenu>

#include "host/gui/AxisItem.h"
#include "host/gui/GraphicsLayoutWidget.h"
#include "host/gui/ViewBox.h"

namespace varnel {

Q_LOGGING_CATEGORY(lcPlotItem, "varnel.gui.PlotItem")

PlotItem::PlotItem(QGraphicsItem* parent) : QGraphicsWidget(parent) {
  vb_ = new ViewBox(this);
  leftAxis_ = new AxisItem(AxisItem::Side::Left, this);
  bottomAxis_ = new AxisItem(AxisItem::Side::Bottom, this);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  connect(vb_, &ViewBox::sigRangeChanged, this, [this](const QRectF& range) {
    bottomAxis_->setRange(range.left(), range.right());
    // The left axis gets the vertical range in the order that matches the view box's y direction.
    if (vb_->yInverted())
      leftAxis_->setRange(range.top(), range.bottom());
    else
      leftAxis_->setRange(range.bottom(), range.top());
  });
  connect(vb_, &ViewBox::sigMenuRequested, this, &PlotItem::showContextMenu);
  // Lays out once, so the children have geometry before the first resize.
  updateLayout();
}

PlotItem::~PlotItem() = default;

void PlotItem::addItem(QGraphicsItem* item) { vb_->addItem(item); }

void PlotItem::removeItem(QGraphicsItem* item) { vb_->removeItem(item); }

void PlotItem::clear() {
  for (QGraphicsItem* item : vb_->addedItems()) vb_->removeItem(item);
}

void PlotItem::setAspectLocked(bool locked) { vb_->setAspectLocked(locked); }

void PlotItem::invertY(bool inverted) { vb_->invertY(inverted); }

AxisItem* PlotItem::axis(const QString& name) const {
  if (name == QLatin1String("left")) return leftAxis_;
  if (name == QLatin1String("bottom")) return bottomAxis_;
  return nullptr;
}

void PlotItem::hideAxis(const QString& name) { setAxisVisible(name, false); }

void PlotItem::showAxis(const QString& name) { setAxisVisible(name, true); }

void PlotItem::setAxisVisible(const QString& name, bool visible) {
  AxisItem* a = axis(name);
  if (!a) {
    qCWarning(lcPlotItem, "No axis named %s", qUtf8Printable(name));
    return;
  }
  a->setVisible(visible);
  updateLayout();
}

bool PlotItem::isAxisVisible(const QString& name) const {
  const AxisItem* a = axis(name);
  return a && a->isVisible();
}

void PlotItem::resizeEvent(QGraphicsSceneResizeEvent* event) {
  QGraphicsWidget::resizeEvent(event);
  updateLayout();
}

void PlotItem::updateLayout() {
  const QRectF r = rect();
  // A hidden axis gives its room to the view box. The bottom axis is 0.7 of the left axis's
  // thickness.
  const double left = leftAxis_->isVisible() ? AxisItem::kThickness : 0;
  const double bottom = bottomAxis_->isVisible() ? AxisItem::kThickness * 0.7 : 0;
  // Sizes are floored at 0 when the plot is smaller than the axes.
  const QRectF box(r.left() + left, r.top(), std::max(0.0, r.width() - left), std::max(0.0, r.height() - bottom));
  vb_->setGeometry(box);
  leftAxis_->setGeometry(QRectF(r.left(), box.top(), left, box.height()));
  bottomAxis_->setGeometry(QRectF(box.left(), box.bottom(), box.width(), bottom));
}

void PlotItem::addMenuEntries(QMenu*) {}

QMenu* PlotItem::contextMenu() {
  // One menu is reused: its entries are cleared and added again each time.
  if (!menu_) menu_ = std::make_unique<QMenu>();
  QMenu* menu = menu_.get();
  menu->clear();
  menu->addActions(vb_->menu()->actions());
  menu->addSeparator();
  addMenuEntries(menu);
  if (scene()) {
    // Only the first GraphicsLayoutWidget among the scene's views lends its entries. Its View All
    // is left out, because the view box's entries already hold one.
    for (QGraphicsView* view : scene()->views()) {
      if (auto* canvas = qobject_cast<GraphicsLayoutWidget*>(view)) {
        menu->addSeparator();
        for (QAction* action : canvas->sceneMenu()->actions())
          if (action != canvas->sceneViewAllAction()) menu->addAction(action);
        break;
      }
    }
  }
  return menu;
}

void PlotItem::showContextMenu(const QPoint& screenPos) { contextMenu()->popup(screenPos); }

}  // namespace varnel
