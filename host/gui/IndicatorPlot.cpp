/*
 * Keeps a yellow line in the plot's view box and moves it either from code or by a left-button
 * drag. The setters only store values. plot() checks the position against the size, then places
 * and shows the line, so call it after the setters. On entering a scene, the item filters its view
 * box's events, so sceneEventFilter can take presses near the line before the view box pans.
 */
#include "host/gui/IndicatorPlot.h"

#include <algorithm>
#include <cmath>

#include <QGraphicsLineItem>
#include <QGraphicsSceneMouseEvent>
#include <QLoggingCategory>
#include <QPen>

#include "host/core/Guarded.h"
#include "host/gui/ImageItem.h"
#include "host/gui/ViewBox.h"

namespace varnel {

Q_LOGGING_CATEGORY(lcIndicatorPlot, "varnel.gui.IndicatorPlot")

namespace {
// How close (in screen pixels) a press must come to the indicator to take it.
constexpr double kPickPixels = 8;
}  // namespace

IndicatorPlot::IndicatorPlot(QObject* parentWindow, QGraphicsItem* parent)
    : PlotItem(parent), parentWindow_(parentWindow) {
  line_ = new QGraphicsLineItem();
  QPen pen(QColor(255, 255, 0), 2);
  // Cosmetic, so it stays 2 screen pixels wide at any zoom. The high z value keeps it above
  // images.
  pen.setCosmetic(true);
  line_->setPen(pen);
  line_->setVisible(false);
  line_->setZValue(1000);
  addItem(line_);
}

// Each distinct text is logged once. The texts carry the values, so each new value is logged once
// more.
void IndicatorPlot::logOnce(const QString& message) {
  if (logged_.contains(message)) return;
  logged_.append(message);
  qCWarning(lcIndicatorPlot, "%s", qUtf8Printable(message));
}

void IndicatorPlot::set_added_items(const QList<ImageItem*>& items) {
  for (ImageItem* item : items) {
    // Items already in the view box are skipped, so passing the same list again adds nothing.
    if (item && !vb()->hasItem(item)) addItem(item);
  }
}

void IndicatorPlot::setPlotSize(double width, double height) {
  // The negated comparisons also reject NaN.
  if (!(width > 0) || !(height > 0) || !std::isfinite(width) || !std::isfinite(height)) {
    logOnce(QStringLiteral("Plot size %1 x %2 ignored").arg(width).arg(height));
    return;
  }
  width_ = width;
  height_ = height;
  vb()->setAutoRangeBounds(QRectF(0, 0, width_, height_));
}

void IndicatorPlot::setIndicatorPos(double x, double y) {
  if (!std::isfinite(x) || !std::isfinite(y)) {
    logOnce(QStringLiteral("A non-finite indicator position ignored"));
    return;
  }
  x_ = x;
  y_ = y;
}

void IndicatorPlot::setTransposed(bool transposed) { transposed_ = transposed; }

void IndicatorPlot::setDirection(int direction) {
  if (direction != 0 && direction != 1) {
    logOnce(QStringLiteral("Indicator direction %1 ignored: 0 or 1 expected").arg(direction));
    return;
  }
  direction_ = direction;
}

void IndicatorPlot::placeLine() {
  if (direction_ == 1)
    line_->setLine(0, y_, width_, y_);
  else
    line_->setLine(x_, 0, x_, height_);
}

void IndicatorPlot::plot() {
  const double position = direction_ == 1 ? y_ : x_;
  const double extent = direction_ == 1 ? height_ : width_;
  // The bounds are inclusive. With width 100 and direction 0, x = 100 is drawn and x = 100.5 is
  // refused.
  if (position < 0 || position > extent) {
    // A frame beyond the image has no place on the plot: the indicator stays where it was.
    logOnce(QStringLiteral("Indicator position %1 outside the plot (0 to %2) ignored").arg(position).arg(extent));
    return;
  }
  shown_ = true;
  placeLine();
  line_->setVisible(true);
}

// Image items stay, because PlotItem::clear is not called.
void IndicatorPlot::clear() {
  shown_ = false;
  dragging_ = false;
  line_->setVisible(false);
}

QVariant IndicatorPlot::itemChange(GraphicsItemChange change, const QVariant& value) {
  // Runs on each scene change, so the filter is installed again when the plot moves to another
  // scene.
  if (change == ItemSceneHasChanged && scene()) vb()->installSceneEventFilter(this);
  return PlotItem::itemChange(change, value);
}

bool IndicatorPlot::sceneEventFilter(QGraphicsItem* watched, QEvent* event) {
  // Only the view box's events count, and only while the line is shown. Returning false passes the
  // event on.
  if (watched != vb() || !shown_) return false;
  switch (event->type()) {
    case QEvent::GraphicsSceneMousePress: {
      auto* e = static_cast<QGraphicsSceneMouseEvent*>(event);
      if (e->button() != Qt::LeftButton) return false;
      const QPointF p = vb()->mapToData(e->pos());
      const double distance = std::abs(direction_ == 1 ? p.y() - y_ : p.x() - x_);
      // The 8 screen pixels are turned into data units: at 0.5 data units per pixel, a press
      // within 4 units of the line takes it. Accepting and returning true keeps the view box from
      // panning.
      if (distance > kPickPixels * vb()->dataPerPixel()) return false;
      dragging_ = true;
      e->accept();
      return true;
    }
    case QEvent::GraphicsSceneMouseMove: {
      if (!dragging_) return false;
      const QPointF p = vb()->mapToData(static_cast<QGraphicsSceneMouseEvent*>(event)->pos());
      // The line is kept within the plot size, and both positions are reported on every move.
      if (direction_ == 1)
        y_ = std::clamp(p.y(), 0.0, height_);
      else
        x_ = std::clamp(p.x(), 0.0, width_);
      placeLine();
      guarded(lcIndicatorPlot(), "Reporting the indicator", [this] { emit sigIndicatorChanged(indicatorPos()); });
      return true;
    }
    case QEvent::GraphicsSceneMouseRelease:
      if (!dragging_) return false;
      dragging_ = false;
      return true;
    default:
      return false;
  }
}

}  // namespace varnel
