/*
 * Holds added items under a contentless group whose transform maps data to box coordinates.
 * updateTransform rebuilds that transform from range_, the aspect lock and the y flip after each
 * such change or resize, and emits the shown range. Wheel zoom and drag pan go through scaleBy and
 * translateBy into setRange and turn auto-range off. A right click without a drag asks for the
 * menu.
 */
#include "host/gui/ViewBox.h"

#include <algorithm>
#include <cmath>

#include <QApplication>
#include <QGraphicsScene>
#include <QGraphicsSceneMouseEvent>
#include <QGraphicsSceneResizeEvent>
#include <QGraphicsSceneWheelEvent>
#include <QMenu>
#include <QPainter>

#include "host/gui/ImageItem.h"

namespace varnel {

namespace {

// Holds the box's items; its transform is the data mapping. Draws nothing itself.
class DataGroup : public QGraphicsItem {
 public:
  // ItemHasNoContents lets the scene skip painting this group; its children still draw.
  explicit DataGroup(QGraphicsItem* parent) : QGraphicsItem(parent) { setFlag(ItemHasNoContents); }
  QRectF boundingRect() const override { return {}; }
  void paint(QPainter*, const QStyleOptionGraphicsItem*, QWidget*) override {}
};

// Positive width and height (QRectF::isValid) and no NaN or infinite coordinate, so an empty or
// broken rectangle never reaches the transform.
bool usable(const QRectF& r) {
  return r.isValid() && std::isfinite(r.x()) && std::isfinite(r.y()) && std::isfinite(r.width()) &&
         std::isfinite(r.height());
}

}  // namespace

ViewBox::ViewBox(QGraphicsItem* parent) : QGraphicsWidget(parent) {
  setFlag(ItemClipsChildrenToShape);
  setAcceptHoverEvents(true);
  dataItem_ = new DataGroup(this);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  updateTransform();
  menu_ = std::make_unique<QMenu>();
  menu_->addAction(tr("View All"), this, [this] { autoRange(); });
}

ViewBox::~ViewBox() = default;

void ViewBox::addItem(QGraphicsItem* item) {
  if (!item || item->parentItem() == dataItem_) return;
  item->setParentItem(dataItem_);
  if (auto* image = dynamic_cast<ImageItem*>(item)) {
    connect(image, &ImageItem::imageChanged, this, &ViewBox::onImageChanged, Qt::UniqueConnection);
  }
  if (autoRangeEnabled_) autoRange();
}

void ViewBox::onImageChanged() {
  auto* image = qobject_cast<ImageItem*>(sender());
  // The connection outlives removeItem, so an image no longer in the box is ignored here.
  if (autoRangeEnabled_ && image && hasItem(image)) autoRange();
}

void ViewBox::enableAutoRange(bool enabled) {
  autoRangeEnabled_ = enabled;
  if (enabled) autoRange();
}

void ViewBox::removeItem(QGraphicsItem* item) {
  if (!item || item->parentItem() != dataItem_) return;
  item->setParentItem(nullptr);
  // With no parent the item would stay in the scene at top level; taking it out of the scene hands
  // it back loose.
  if (item->scene()) item->scene()->removeItem(item);
}

QList<QGraphicsItem*> ViewBox::addedItems() const { return dataItem_->childItems(); }

bool ViewBox::hasItem(const QGraphicsItem* item) const { return item && item->parentItem() == dataItem_; }

void ViewBox::setAspectLocked(bool locked) {
  aspectLocked_ = locked;
  updateTransform();
}

void ViewBox::invertY(bool inverted) {
  yInverted_ = inverted;
  updateTransform();
}

void ViewBox::setAutoRangeBounds(const QRectF& bounds) { autoRangeBounds_ = bounds; }

void ViewBox::autoRange() {
  QRectF bounds = autoRangeBounds_;
  if (!usable(bounds)) {
    bounds = QRectF();
    for (QGraphicsItem* item : dataItem_->childItems()) {
      if (!item->isVisible()) continue;
      const QRectF r = item->mapRectToParent(item->boundingRect());
      // The first usable rectangle starts the union; when no child is usable, bounds stays null
      // and the range is left unchanged.
      if (usable(r)) bounds = bounds.isNull() ? r : bounds.united(r);
    }
  }
  if (usable(bounds)) setRange(bounds);
}

void ViewBox::setRange(const QRectF& range) {
  if (!usable(range)) return;
  range_ = range;
  updateTransform();
}

// Maps the box corners back through the inverse transform, so a locked aspect shows more than
// range_ on one axis; normalized orders the corners, since the top corner has the larger y unless
// y is inverted.
QRectF ViewBox::viewRange() const {
  const QPointF a = mapToData(rect().topLeft());
  const QPointF b = mapToData(rect().bottomRight());
  return QRectF(a, b).normalized();
}

QPointF ViewBox::mapFromData(const QPointF& point) const { return dataItem_->transform().map(point); }

QPointF ViewBox::mapToData(const QPointF& point) const { return dataItem_->transform().inverted().map(point); }

double ViewBox::dataPerPixel() const {
  const double sx = std::abs(dataItem_->transform().m11());
  return sx > 0 ? 1.0 / sx : 1.0;
}

QGraphicsItem* ViewBox::dataItem() const { return dataItem_; }

void ViewBox::scaleBy(double factor, const QPointF& centre) {
  if (!(factor > 0) || !std::isfinite(factor)) return;
  const QRectF visible = viewRange();
  // Each corner moves toward centre by 1/factor of its distance: factor 2 about x 5 turns 0..10
  // into 2.5..7.5, keeping the pointer's point fixed.
  const QPointF topLeft = centre + (visible.topLeft() - centre) / factor;
  const QPointF bottomRight = centre + (visible.bottomRight() - centre) / factor;
  setRange(QRectF(topLeft, bottomRight).normalized());
}

void ViewBox::translateBy(const QPointF& delta) { setRange(viewRange().translated(delta)); }

void ViewBox::updateTransform() {
  const QRectF box = rect();
  const double w = std::max(range_.width(), 1e-12);
  const double h = std::max(range_.height(), 1e-12);
  double sx = box.width() > 0 ? box.width() / w : 1.0;
  double sy = box.height() > 0 ? box.height() / h : 1.0;
  // The smaller scale lets the whole range fit: a 400x200 box and a 10x10 range give sx 40 and sy
  // 20, then both 20.
  if (aspectLocked_) sx = sy = std::min(sx, sy);
  const QPointF c = range_.center();
  QTransform t;
  t.translate(box.center().x(), box.center().y());
  // Unless inverted, y is negated so that data y grows upward and row 0 sits at the bottom.
  t.scale(sx, yInverted_ ? sy : -sy);
  t.translate(-c.x(), -c.y());
  dataItem_->setTransform(t);
  emit sigRangeChanged(viewRange());
}

void ViewBox::resizeEvent(QGraphicsSceneResizeEvent* event) {
  QGraphicsWidget::resizeEvent(event);
  updateTransform();
}

void ViewBox::wheelEvent(QGraphicsSceneWheelEvent* event) {
  autoRangeEnabled_ = false;
  const double factor = std::pow(1.2, event->delta() / 120.0);
  scaleBy(factor, mapToData(event->pos()));
  event->accept();
}

void ViewBox::mousePressEvent(QGraphicsSceneMouseEvent* event) {
  panButton_ = event->button();
  dragged_ = false;
  pressScenePos_ = event->scenePos();
  event->accept();
}

void ViewBox::mouseMoveEvent(QGraphicsSceneMouseEvent* event) {
  if (panButton_ == Qt::NoButton) return;
  if (!dragged_ &&
      (event->scenePos() - pressScenePos_).manhattanLength() < QApplication::startDragDistance())
    return;
  dragged_ = true;
  autoRangeEnabled_ = false;
  // The range moves opposite to the pointer's data motion, so the content follows a drag made with
  // any pressed button.
  translateBy(mapToData(event->lastPos()) - mapToData(event->pos()));
}

void ViewBox::mouseReleaseEvent(QGraphicsSceneMouseEvent* event) {
  const bool click = !dragged_;
  const Qt::MouseButton button = panButton_;
  panButton_ = Qt::NoButton;
  dragged_ = false;
  // Only a right press and release with no drag between them counts as a menu request.
  if (click && button == Qt::RightButton && event->button() == Qt::RightButton)
    emit sigMenuRequested(event->screenPos());
}

}  // namespace varnel
