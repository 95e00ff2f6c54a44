#include "host/gui/GraphicsLayoutWidget.h"

#include <QGraphicsScene>

#include "host/gui/PlotKit.h"

namespace varnel {

GraphicsLayoutWidget::GraphicsLayoutWidget(QWidget* parent) : QGraphicsView(parent) {
  setScene(new QGraphicsScene(this));
  setBackgroundBrush(PlotKit::backgroundColor());
  setFocusPolicy(Qt::StrongFocus);
  setFrameShape(QFrame::NoFrame);
  // Plots take no drops: a drag over one belongs to the window around it
  // (the view would otherwise take it for its scene, which refuses it).
  setAcceptDrops(false);
  viewport()->setAcceptDrops(false);
}

}  // namespace varnel
