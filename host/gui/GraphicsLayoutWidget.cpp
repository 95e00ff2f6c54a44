/*
 * Hosts one scene whose single central widget lays plots out in a grid. The scene rect, the
 * central widget and the view are kept equal to the viewport, so one scene unit is one pixel. A
 * right click that no item grabs, or a keyboard menu request, opens a menu whose entry auto-ranges
 * every plot's view box.
 */
#include "host/gui/GraphicsLayoutWidget.h"

#include <QContextMenuEvent>
#include <QGraphicsGridLayout>
#include <QGraphicsScene>
#include <QGraphicsWidget>
#include <QMenu>
#include <QMouseEvent>

#include "host/gui/PlotItem.h"
#include "host/gui/PlotKit.h"
#include "host/gui/ViewBox.h"

namespace varnel {

GraphicsLayoutWidget::GraphicsLayoutWidget(QWidget* parent) : QGraphicsView(parent) {
  auto* scene = new QGraphicsScene(this);
  // Items move and change all the time; a spatial index would only cost.
  scene->setItemIndexMethod(QGraphicsScene::NoIndex);
  setScene(scene);
  setBackgroundBrush(PlotKit::backgroundColor());
  setFocusPolicy(Qt::StrongFocus);
  setFrameShape(QFrame::NoFrame);
  // Plots take no drops: a drag over one belongs to the window around it
  // (the view would otherwise take it for its scene, which refuses it).
  setAcceptDrops(false);
  viewport()->setAcceptDrops(false);

  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setTransformationAnchor(QGraphicsView::NoAnchor);
  setResizeAnchor(QGraphicsView::NoAnchor);
  setViewportUpdateMode(QGraphicsView::MinimalViewportUpdate);
  setMouseTracking(true);

  // Created without a parent; adding it to the scene gives the scene ownership.
  central_ = new QGraphicsWidget();
  auto* grid = new QGraphicsGridLayout();
  central_->setLayout(grid);
  scene->addItem(central_);

  sceneMenu_ = new QMenu(this);
  sceneViewAll_ = sceneMenu_->addAction(tr("View All"), this, [this] {
    for (QGraphicsItem* item : this->scene()->items()) {
      // Scene items that are not PlotItems are skipped.
      if (auto* plot = dynamic_cast<PlotItem*>(item)) plot->vb()->autoRange();
    }
  });
  fitCentral();
}

void GraphicsLayoutWidget::addItem(QGraphicsWidget* item, int row, int column) {
  if (!item) return;
  QGraphicsGridLayout* grid = centralLayout();
  // A negative row appends a new row below the existing ones.
  grid->addItem(item, row < 0 ? grid->rowCount() : row, column);
  fitCentral();
}

void GraphicsLayoutWidget::removeItem(QGraphicsWidget* item) {
  if (!item) return;
  centralLayout()->removeItem(item);
  // Only removed from the scene when it belongs to this one; Qt then leaves ownership with the
  // caller.
  if (item->scene() == scene()) scene()->removeItem(item);
}

QGraphicsGridLayout* GraphicsLayoutWidget::centralLayout() const {
  return static_cast<QGraphicsGridLayout*>(central_->layout());
}

void GraphicsLayoutWidget::fitCentral() {
  const QRectF area(QPointF(0, 0), QSizeF(viewport()->size()));
  scene()->setSceneRect(area);
  central_->setGeometry(area);
  // Drops any zoom or pan so scene coordinates match viewport pixels again.
  resetTransform();
  centerOn(area.center());
}

void GraphicsLayoutWidget::resizeEvent(QResizeEvent* event) {
  QGraphicsView::resizeEvent(event);
  fitCentral();
}

void GraphicsLayoutWidget::contextMenuEvent(QContextMenuEvent* event) {
  // Mouse requests are dropped here, because the press/release pair opens the menu once items have
  // had the right button.
  if (event->reason() == QContextMenuEvent::Mouse) {
    event->accept();
    return;
  }
  sceneMenu_->popup(event->globalPos());
  event->accept();
}

void GraphicsLayoutWidget::mousePressEvent(QMouseEvent* event) {
  QGraphicsView::mousePressEvent(event);
  // Set only when no item grabbed the press, so items that take the right button keep it.
  sceneMenuPending_ = event->button() == Qt::RightButton && !scene()->mouseGrabberItem();
}

void GraphicsLayoutWidget::mouseReleaseEvent(QMouseEvent* event) {
  QGraphicsView::mouseReleaseEvent(event);
  if (sceneMenuPending_ && event->button() == Qt::RightButton) sceneMenu_->popup(event->globalPosition().toPoint());
  sceneMenuPending_ = false;
}

}  // namespace varnel
