#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include "host/gui/PlotItem.h"

class QGraphicsLineItem;

namespace varnel {

class ImageItem;

// A plot over the en-face image with a frame indicator: a line across the
// plot at the indicator position along the direction axis (0 = x, columns;
// 1 = y, rows). Dragging the line moves it and emits sigIndicatorChanged with
// the positions [x, y]; positions set in code emit nothing.
class IndicatorPlot : public PlotItem {
  Q_OBJECT
 public:
  explicit IndicatorPlot(QObject* parentWindow = nullptr, QGraphicsItem* parent = nullptr);

  QObject* parentWindow() const { return parentWindow_; }

  void set_added_items(const QList<ImageItem*>& items);
  // The plot's coordinate extent; the indicator stays within it.
  void setPlotSize(double width, double height);
  void setIndicatorPos(double x, double y);
  QList<double> indicatorPos() const { return {x_, y_}; }
  // Whether the image is shown transposed (columns down, frames across).
  void setTransposed(bool transposed);
  bool isTransposed() const { return transposed_; }
  // 0 or 1; other values are logged and ignored.
  void setDirection(int direction);
  int direction() const { return direction_; }
  // Places the indicator from the values set; a position outside the plot
  // size along the direction is ignored (and logged once).
  void plot();
  // Hides the indicator; the image items stay.
  void clear() override;

  // The indicator line (for tests).
  QGraphicsLineItem* indicatorItem() const { return line_; }

 signals:
  void sigIndicatorChanged(const QList<double>& indx);

 protected:
  bool sceneEventFilter(QGraphicsItem* watched, QEvent* event) override;
  QVariant itemChange(GraphicsItemChange change, const QVariant& value) override;

 private:
  void placeLine();
  void logOnce(const QString& message);

  QObject* parentWindow_ = nullptr;
  double width_ = 1;
  double height_ = 1;
  double x_ = 0;
  double y_ = 0;
  bool transposed_ = false;
  int direction_ = 1;
  bool shown_ = false;
  bool dragging_ = false;
  QGraphicsLineItem* line_ = nullptr;
  QStringList logged_;
};

}  // namespace varnel
