/*
 * Draws a value axis as a line with short ticks and numeric labels at round values. niceStep picks
 * a 1, 2 or 5 spacing from the range and a tick count derived from the axis length, and paint
 * places each tick value linearly, from first_ at the start of the axis to last_ at its end.
 * setRange stores the two end values and schedules a repaint only when they change. The
 * constructor fixes the widget's thickness across the axis, so a layout cannot stretch it that
 * way.
 */
#include "host/gui/AxisItem.h"

#include <cmath>

#include <QPainter>

namespace varnel {

namespace {

// A tick spacing of 1, 2 or 5 times a power of ten giving about `wanted` ticks.
double niceStep(double span, int wanted) {
  // Example: a span of 100 with 5 wanted ticks gives raw 20 and power 10, and the loop returns 2 x
  // 10 = 20. A zero, NaN or infinite raw returns 1 rather than taking the log of it.
  const double raw = std::abs(span) / std::max(1, wanted);
  if (!(raw > 0) || !std::isfinite(raw)) return 1;
  const double power = std::pow(10.0, std::floor(std::log10(raw)));
  for (double m : {1.0, 2.0, 5.0}) {
    if (m * power >= raw) return m * power;
  }
  // Reached when raw lies between 5 x power and the next power of ten; that power is then the
  // step.
  return 10 * power;
}

}  // namespace

AxisItem::AxisItem(Side side, QGraphicsItem* parent) : QGraphicsWidget(parent), side_(side) {
  // Clearing this flag makes the scene call paint for the widget.
  setFlag(ItemHasNoContents, false);
  if (side_ == Side::Left) {
    setMinimumWidth(kThickness);
    setMaximumWidth(kThickness);
  } else {
    // A bottom axis is 0.7 of kThickness tall, the same strip ColorBarItem reserves under its bar.
    setMinimumHeight(kThickness * 0.7);
    setMaximumHeight(kThickness * 0.7);
  }
}

void AxisItem::setRange(double first, double last) {
  // Setting the same range again skips the repaint.
  if (first == first_ && last == last_) return;
  first_ = first;
  last_ = last;
  update();
}

void AxisItem::paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*) {
  const QRectF r = rect();
  const double span = last_ - first_;
  const double length = side_ == Side::Left ? r.height() : r.width();
  // Nothing is drawn for a collapsed axis or a zero or non-finite range, because the tick mapping
  // below divides by span.
  if (length <= 1 || span == 0 || !std::isfinite(span)) return;
  painter->setPen(QPen(QColor(200, 200, 200), 0));
  QFont font = painter->font();
  font.setPixelSize(10);
  painter->setFont(font);
  // About one tick per 40 pixels along a left axis and per 70 along a bottom one, and never fewer
  // than 2. For example, a bottom axis 300 pixels wide wants 4.
  const int wanted = std::max(2, int(length / (side_ == Side::Left ? 40 : 70)));
  const double step = niceStep(span, wanted);
  // Ticks are walked upward from the smaller end, so a reversed range (first_ above last_, as a
  // vertical colour bar sets it) still gets ticks; t below places them from first_ either way.
  const double lo = std::min(first_, last_);
  const double hi = std::max(first_, last_);
  if (side_ == Side::Left) {
    painter->drawLine(QPointF(r.right(), r.top()), QPointF(r.right(), r.bottom()));
  } else {
    painter->drawLine(QPointF(r.left(), r.top()), QPointF(r.right(), r.top()));
  }
  // The first tick is the lowest multiple of step at or above lo. The small slack on hi keeps a
  // last tick that accumulated rounding pushed just past it.
  for (double v = std::ceil(lo / step) * step; v <= hi + step * 1e-9; v += step) {
    const double t = (v - first_) / span * length;
    const QString label = QString::number(v, 'g', 6);
    if (side_ == Side::Left) {
      const double y = r.top() + t;
      painter->drawLine(QPointF(r.right() - 4, y), QPointF(r.right(), y));
      painter->drawText(QRectF(r.left(), y - 7, r.width() - 6, 14), Qt::AlignRight | Qt::AlignVCenter, label);
    } else {
      const double x = r.left() + t;
      painter->drawLine(QPointF(x, r.top()), QPointF(x, r.top() + 4));
      painter->drawText(QRectF(x - 30, r.top() + 4, 60, 12), Qt::AlignHCenter | Qt::AlignTop, label);
    }
  }
}

}  // namespace varnel
