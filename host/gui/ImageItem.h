#pragma once

#include <QGraphicsObject>
#include <QImage>
#include <QRgb>
#include <QVector>

#include "host/core/NdArray.h"

namespace varnel {

// Shows one image in data coordinates: pixel (row r, column c) covers the unit
// square [c, c+1) x [r, r+1). A 2-D array (rows x columns) is a scalar image,
// mapped through the display levels onto a 256-entry lookup table (grey when
// none is set); a rows x columns x 3 or x 4 array is an RGB(A) image whose
// channels are shown after the same level mapping (with levels [0, 255] as
// given). Non-finite scalars are transparent. Any element type is accepted.
class ImageItem : public QGraphicsObject {
  Q_OBJECT
 public:
  explicit ImageItem(QGraphicsItem* parent = nullptr);

  // Levels default to the image's finite minimum and maximum. An array of any
  // other shape is refused: the item is emptied (the first refusal is logged).
  void setImage(const NdArray& image);
  void setImage(const NdArray& image, double low, double high);
  // Non-finite levels are ignored (and logged once).
  void setLevels(double low, double high);
  double levelLow() const { return low_; }
  double levelHigh() const { return high_; }

  // 256 colours (index 0 for values at or below the low level, 255 at or
  // above the high level); an empty table restores grey. Alpha is kept.
  void setLookupTable(const QVector<QRgb>& table);
  const QVector<QRgb>& lookupTable() const { return lut_; }

  // Drops the image; the item stays where it is.
  void clear();
  bool isEmpty() const { return image_.empty(); }
  const NdArray& image() const { return image_; }
  int width() const { return width_; }
  int height() const { return height_; }
  // The picture as drawn (ARGB32 premultiplied), null when empty.
  const QImage& renderedImage() const;

  QRectF boundingRect() const override;
  void paint(QPainter* painter, const QStyleOptionGraphicsItem* option, QWidget* widget) override;

 signals:
  // The image or its shape changed (not emitted for level or colour changes).
  void imageChanged();

 private:
  void render() const;
  void setImageData(const NdArray& image);

  NdArray image_;
  int width_ = 0;
  int height_ = 0;
  int channels_ = 0;
  double low_ = 0;
  double high_ = 255;
  QVector<QRgb> lut_;
  mutable QImage rendered_;
  mutable bool dirty_ = false;
  bool loggedLevels_ = false;
  bool loggedShape_ = false;
};

}  // namespace varnel
