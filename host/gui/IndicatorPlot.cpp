#include "host/gui/IndicatorPlot.h"

#include <QGraphicsLineItem>
#include <QLoggingCategory>

#include "host/gui/ImageItem.h"
#include "host/gui/ViewBox.h"

namespace varnel {

Q_LOGGING_CATEGORY(lcIndicatorPlot, "varnel.gui.IndicatorPlot")

IndicatorPlot::IndicatorPlot(QObject* parentWindow, QGraphicsItem* parent)
    : PlotItem(parent), parentWindow_(parentWindow) {
  line_ = new QGraphicsLineItem();
  line_->setVisible(false);
  line_->setZValue(1000);
  addItem(line_);
}

void IndicatorPlot::set_added_items(const QList<ImageItem*>& items) {
  for (ImageItem* item : items) {
    if (item && !vb()->hasItem(item)) addItem(item);
  }
}

void IndicatorPlot::setPlotSize(double width, double height) {
  width_ = width;
  height_ = height;
}

void IndicatorPlot::setIndicatorPos(double x, double y) {
  x_ = x;
  y_ = y;
}

void IndicatorPlot::setTransposed(bool transposed) { transposed_ = transposed; }

void IndicatorPlot::setDirection(int direction) {
  if (direction != 0 && direction != 1) {
    qCWarning(lcIndicatorPlot, "Indicator direction %d ignored: 0 or 1 expected", direction);
    return;
  }
  direction_ = direction;
}

void IndicatorPlot::plot() {
  shown_ = true;
  line_->setVisible(true);
}

void IndicatorPlot::clear() {
  shown_ = false;
  line_->setVisible(false);
}

bool IndicatorPlot::sceneEventFilter(QGraphicsItem*, QEvent*) { return false; }

}  // namespace varnel
