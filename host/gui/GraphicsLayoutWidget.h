#pragma once

#include <QGraphicsGridLayout>
#include <QGraphicsView>


class QAction;
class QGraphicsLayoutItem;
class QGraphicsScene;
class QGraphicsWidget;
class QMenu;

namespace varnel {

// The plotting kit's canvas: a graphics view on its own scene, painted in the
// kit's configured background, whose central layout fills the view. Plot
// widgets derive from it; the workbench tells plot views from other widgets
// by this class.
class GraphicsLayoutWidget : public QGraphicsView {
  Q_OBJECT
 public:
  explicit GraphicsLayoutWidget(QWidget* parent = nullptr);

  // Puts item (a plot, a colour bar) into the central grid; row -1 appends a row.
  void addItem(QGraphicsWidget* item, int row = -1, int column = 0);
  void removeItem(QGraphicsWidget* item);
  // The central layout (set its contents margins here).
  QGraphicsGridLayout* centralLayout() const;
  QGraphicsWidget* ci() const { return central_; }

  // The scene's own context menu (a right click that no item takes). Its
  // first entry, "View All", fits every plot to its content; a plot's menu
  // leaves that entry out, having its own.
  QMenu* sceneMenu() const { return sceneMenu_; }
  QAction* sceneViewAllAction() const { return sceneViewAll_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;
  // Menus open on a right click's release (a right drag pans); a right click
  // that no item takes opens the scene menu.
  void contextMenuEvent(QContextMenuEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  void fitCentral();

  QGraphicsWidget* central_ = nullptr;
  QMenu* sceneMenu_ = nullptr;
  QAction* sceneViewAll_ = nullptr;
  bool sceneMenuPending_ = false;
};

}  // namespace varnel
