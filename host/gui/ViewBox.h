#pragma once

#include <memory>

#include <QGraphicsWidget>
#include <QPoint>
#include <QPointF>
#include <QRectF>

class QMenu;

namespace varnel {

// The data area of a plot: items added here are drawn in data coordinates
// (x = column, y = row) and clipped to the box. The box maps its view range
// onto its own rectangle, optionally with square pixels and row 0 at the top.
// Users zoom with the wheel (about the pointer) and pan by dragging with the
// right or middle button; subclasses of the plot decide what the left button does.
class ViewBox : public QGraphicsWidget {
  Q_OBJECT
 public:
  explicit ViewBox(QGraphicsItem* parent = nullptr);
  ~ViewBox() override;

  // Items are reparented into the box (and so deleted with it); a later item
  // draws above an earlier one unless its z value says otherwise. removeItem
  // hands an item back without a parent or scene.
  void addItem(QGraphicsItem* item);
  void removeItem(QGraphicsItem* item);
  QList<QGraphicsItem*> addedItems() const;
  bool hasItem(const QGraphicsItem* item) const;

  void setAspectLocked(bool locked);
  bool isAspectLocked() const { return aspectLocked_; }
  void invertY(bool inverted);
  bool yInverted() const { return yInverted_; }

  // Fits the view to the union of the visible items' bounds (or to the bounds
  // set with setAutoRangeBounds), with no padding.
  void autoRange();
  // When valid, autoRange fits this rectangle instead of the items.
  void setAutoRangeBounds(const QRectF& bounds);
  // While enabled (the start), the view fits its content whenever an item is
  // added or an image changes its shape; the user's first zoom or pan turns it off.
  void enableAutoRange(bool enabled = true);
  bool autoRangeEnabled() const { return autoRangeEnabled_; }

  // The data rectangle shown; with the aspect locked the box widens it to keep pixels square.
  void setRange(const QRectF& range);
  QRectF viewRange() const;

  // Mapping between data coordinates and the box's own coordinates.
  QPointF mapFromData(const QPointF& point) const;
  QPointF mapToData(const QPointF& point) const;
  // Data units per screen pixel along x (to turn pixel tolerances into data distances).
  double dataPerPixel() const;
  // The item that holds the added items; its transform is the data mapping.
  QGraphicsItem* dataItem() const;

  // Zooms by factor (> 1 zooms in) about a point given in data coordinates.
  void scaleBy(double factor, const QPointF& centre);
  // Moves the view by a distance given in data coordinates.
  void translateBy(const QPointF& delta);

  // The view's own menu: "View All" (autoRange), the way back from any zoom or
  // pan. The plot's right-click menu shows its entries.
  QMenu* menu() const { return menu_.get(); }

 signals:
  void sigRangeChanged(const QRectF& range);
  // A right click without a drag.
  void sigMenuRequested(const QPoint& screenPos);

 protected:
  void resizeEvent(QGraphicsSceneResizeEvent* event) override;
  void wheelEvent(QGraphicsSceneWheelEvent* event) override;
  void mousePressEvent(QGraphicsSceneMouseEvent* event) override;
  void mouseMoveEvent(QGraphicsSceneMouseEvent* event) override;
  void mouseReleaseEvent(QGraphicsSceneMouseEvent* event) override;

 private:
  void updateTransform();
  void onImageChanged();

  QGraphicsItem* dataItem_ = nullptr;
  QRectF range_{0, 0, 1, 1};
  QRectF autoRangeBounds_;
  bool aspectLocked_ = false;
  bool autoRangeEnabled_ = true;
  bool yInverted_ = false;
  Qt::MouseButton panButton_ = Qt::NoButton;
  bool dragged_ = false;
  QPointF pressScenePos_;
  std::unique_ptr<QMenu> menu_;
};

}  // namespace varnel
