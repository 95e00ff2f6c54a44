#pragma once

#include <QGraphicsWidget>

namespace varnel {

// A value axis beside a plot's view box or under a colour bar: a line with
// ticks and labels at round values of the range it is given.
class AxisItem : public QGraphicsWidget {
  Q_OBJECT
 public:
  enum class Side { Left, Bottom };
  explicit AxisItem(Side side, QGraphicsItem* parent = nullptr);

  Side side() const { return side_; }
  // The values at the two ends of the axis (left to right, or top to bottom).
  void setRange(double first, double last);
  // Thickness across the axis, in pixels.
  static constexpr double kThickness = 28;

  void paint(QPainter* painter, const QStyleOptionGraphicsItem* option, QWidget* widget) override;

 private:
  Side side_;
  double first_ = 0;
  double last_ = 1;
};

}  // namespace varnel
