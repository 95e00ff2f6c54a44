/*
 * Draws a plot's curve path at a screen-pixel width. Each wide line is built from thin cosmetic
 * strokes shifted in device pixels, and the bounds are widened to cover those shifted strokes.
 */
#include "host/gui/CurveItem.h"

#include <algorithm>
#include <cmath>

#include <QPainter>

namespace varnel {

void CurveItem::setDataPerPixel(double dataPerPixel) {
  // Rejects zero, negative and NaN scales, since the comparison fails for all of them. An
  // unchanged value is skipped too. prepareGeometryChange must run before the value changes
  // because the bounds depend on it.
  if (!(dataPerPixel > 0) || dataPerPixel == dataPerPixel_) return;
  prepareGeometryChange();
  dataPerPixel_ = dataPerPixel;
}

QRectF CurveItem::boundingRect() const {
  // Half the pen width plus one spare pixel, turned into data units. For example, width 3 at 0.5
  // data units per pixel gives (1.5 + 1) * 0.5 = 1.25.
  const double margin = (pen().widthF() / 2 + 1) * dataPerPixel_;
  return path().controlPointRect().adjusted(-margin, -margin, margin, margin);
}

void CurveItem::paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*) {
  const QPen wide = pen();
  const double width = std::max(1.0, wide.widthF());
  QPen thin(wide.color(), 0);
  thin.setCosmetic(true);
  thin.setCapStyle(Qt::FlatCap);
  if (wide.style() != Qt::SolidLine && wide.style() != Qt::NoPen) {
    // The wide pen's dashes, whose lengths count in pen widths, in pixels.
    QVector<qreal> pattern = QPen(wide.style()).dashPattern();
    for (qreal& length : pattern) length *= width;
    thin.setDashPattern(pattern);
  }
  painter->setPen(thin);
  painter->setBrush(Qt::NoBrush);
  const QTransform world = painter->worldTransform();
  // Width 3 gives reach 1, so there are offsets -1, 0 and 1. Translating after the world transform
  // shifts in device pixels. The horizontal pass skips offset 0 so the centre line is drawn once.
  const int reach = int(width) / 2;
  for (int shift = -reach; shift <= reach; ++shift) {
    painter->setWorldTransform(world * QTransform::fromTranslate(0, shift));
    painter->drawPath(path());
    if (shift == 0) continue;
    painter->setWorldTransform(world * QTransform::fromTranslate(shift, 0));
    painter->drawPath(path());
  }
  painter->setWorldTransform(world);
}

}  // namespace varnel
