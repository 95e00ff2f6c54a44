#pragma once

#include <QGraphicsWidget>
#include <QList>
#include <QPointer>

#include "host/gui/ColorMap.h"

namespace varnel {

class AxisItem;
class ColorMapMenu;
class ImageItem;

// A colour bar: the current colour map drawn across the level range, with a
// value axis, and a colour-map menu that a click on the bar opens. The bar
// colours the image items bound to it; their levels stay theirs. The user
// cannot drag the levels.
class ColorBarItem : public QGraphicsWidget {
  Q_OBJECT
 public:
  // An unknown map name is logged and gives the "CET-L1" map.
  explicit ColorBarItem(const QString& colorMapName, double low = 0, double high = 255,
                        Qt::Orientation orientation = Qt::Horizontal, QGraphicsItem* parent = nullptr);
  ~ColorBarItem() override;

  // The current map: the same object until another map is chosen.
  const ColorMapPtr& colorMap() const { return colorMap_; }
  // A null map is ignored. Emits sigColorMapChanged when the object changes.
  void setColorMap(const ColorMapPtr& colorMap);

  double levelLow() const { return low_; }
  double levelHigh() const { return high_; }
  void setLevels(double low, double high);
  Qt::Orientation orientation() const { return orientation_; }

  // Binds image items: they take this bar's colours now and on every map change.
  void setImageItem(const QList<ImageItem*>& items);
  void setImageItem(ImageItem* item);

  // The pop-up menu of maps; style it with setStyleSheet. Owned by the bar.
  ColorMapMenu* colorMapMenu() const;

  // name is "bottom" (the value axis); other names are logged and ignored.
  void hideAxis(const QString& name);
  void showAxis(const QString& name);

  void paint(QPainter* painter, const QStyleOptionGraphicsItem* option, QWidget* widget) override;

 signals:
  // After the bar took the map and recoloured its images.
  void sigColorMapChanged(const varnel::ColorMapPtr& colorMap);

 protected:
  void resizeEvent(QGraphicsSceneResizeEvent* event) override;
  void mousePressEvent(QGraphicsSceneMouseEvent* event) override;
  void mouseReleaseEvent(QGraphicsSceneMouseEvent* event) override;
  QSizeF sizeHint(Qt::SizeHint which, const QSizeF& constraint) const override;

 private:
  QRectF barRect() const;
  void setAxisVisible(const QString& name, bool visible);
  void applyToImages();

  ColorMapPtr colorMap_;
  double low_;
  double high_;
  Qt::Orientation orientation_;
  QList<QPointer<ImageItem>> images_;
  ColorMapMenu* menu_ = nullptr;
  AxisItem* axis_ = nullptr;
};

}  // namespace varnel
