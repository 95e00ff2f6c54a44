#include "host/gui/GraphicsLayoutWidget.h"

#include <QGraphicsScene>

#include "host/gui/PlotKit.h"

namespace varnel {

GraphicsLayoutWidget::GraphicsLayoutWidget(QWidget* parent) : QGraphicsView(parent) {
  setScene(new QGraphicsScene(this));
  setBackgroundBrush(PlotKit::backgroundColor());
  setFocusPolicy(Qt::StrongFocus);
  setFrameShape(QFrame::NoFrame);
}

}  // namespace varnel
