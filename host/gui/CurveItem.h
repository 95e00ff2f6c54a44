#pragma once

#include <QGraphicsPathItem>

namespace varnel {

// A boundary line of a plot: its path drawn with a cosmetic pen of the pen's
// width in screen pixels. A wide line is painted as one-pixel lines shifted
// by up to half the width across and along (Qt's one-pixel lines are many
// times cheaper than stroking a wide one), dashes keeping the wide pen's lengths.
class CurveItem : public QGraphicsPathItem {
 public:
  explicit CurveItem(QGraphicsItem* parent = nullptr) : QGraphicsPathItem(parent) {}

  // Data units per screen pixel, so the bounds cover the shifted lines.
  void setDataPerPixel(double dataPerPixel);

  QRectF boundingRect() const override;
  void paint(QPainter* painter, const QStyleOptionGraphicsItem* option, QWidget* widget) override;

 private:
  double dataPerPixel_ = 1;
};

}  // namespace varnel
