#pragma once

#include <memory>

#include <QGraphicsWidget>
#include <QPoint>
#include <QString>

class QMenu;

namespace varnel {

class AxisItem;
class ViewBox;

// A plot: a view box with a left and a bottom axis around it. Items added to
// the plot live in its view box, in data coordinates.
class PlotItem : public QGraphicsWidget {
  Q_OBJECT
 public:
  explicit PlotItem(QGraphicsItem* parent = nullptr);
  ~PlotItem() override;

  ViewBox* vb() const { return vb_; }
  ViewBox* getViewBox() const { return vb_; }

  void addItem(QGraphicsItem* item);
  void removeItem(QGraphicsItem* item);
  // Takes every added item out of the view box (the items themselves survive).
  virtual void clear();

  void setAspectLocked(bool locked);
  void invertY(bool inverted);
  // name is "left" or "bottom"; any other name is logged and ignored.
  void hideAxis(const QString& name);
  void showAxis(const QString& name);
  bool isAxisVisible(const QString& name) const;

  // The right-click menu, filled afresh: the view box's own entries ("View
  // All"), the plot's entries, then the scene menu's entries other than its
  // "View All". Owned by the plot.
  QMenu* contextMenu();

 protected:
  AxisItem* axis(const QString& name) const;
  // The plot's entries of the right-click menu, after the view box's.
  virtual void addMenuEntries(QMenu* menu);
  void resizeEvent(QGraphicsSceneResizeEvent* event) override;

 private:
  void updateLayout();
  void setAxisVisible(const QString& name, bool visible);
  void showContextMenu(const QPoint& screenPos);

  ViewBox* vb_ = nullptr;
  AxisItem* leftAxis_ = nullptr;
  AxisItem* bottomAxis_ = nullptr;
  std::unique_ptr<QMenu> menu_;
};

}  // namespace varnel
