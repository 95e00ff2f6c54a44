#include "host/gui/ImageItem.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>
#include <vector>

#include <QLoggingCategory>
#include <QPainter>

#include "host/core/DTypeVisit.h"

namespace varnel {

Q_LOGGING_CATEGORY(lcImageItem, "varnel.gui.ImageItem")

namespace {

const QVector<QRgb>& greyTable() {
  static const QVector<QRgb> table = [] {
    QVector<QRgb> t(256);
    for (int i = 0; i < 256; ++i) t[i] = qRgb(i, i, i);
    return t;
  }();
  return table;
}

// Level mapping onto 0..255: value v goes to floor((v - low) * 256 / (high - low)),
// clamped, so with levels [0, 255] every whole value maps onto itself.
struct LevelMap {
  double low;
  double scale;
  int operator()(double v) const {
    const double t = (v - low) * scale;
    if (!(t > 0)) return 0;  // also NaN; callers test finiteness first where it matters
    return t >= 255 ? 255 : int(t);
  }
};

LevelMap levelMap(double low, double high) {
  const double span = high - low;
  return {low, span > 0 ? 256.0 / span : 1e300};
}

template <class T>
void renderScalar(const T* src, int width, int height, const LevelMap& map, const QRgb* lut, QImage& out) {
  if constexpr (std::is_same_v<T, std::uint8_t> || std::is_same_v<T, bool>) {
    // Every byte value maps through one table of 256 colours.
    QRgb colours[256];
    for (int v = 0; v < 256; ++v) colours[v] = lut[map(double(v))];
    for (int r = 0; r < height; ++r) {
      auto* line = reinterpret_cast<QRgb*>(out.scanLine(r));
      const T* row = src + std::size_t(r) * width;
      for (int c = 0; c < width; ++c) line[c] = colours[std::uint8_t(row[c])];
    }
  } else {
    // The hot loop of every frame drawn, in two passes: levels to table
    // indices (vectorised; 256 marks a non-finite value), then the colours.
    using F = std::conditional_t<std::is_same_v<T, double>, double, float>;
    const F low = F(map.low);
    const F scale = F(std::min(map.scale, 1e30));
    constexpr F biggest = std::numeric_limits<F>::max();
    QRgb colours[257];
    std::copy_n(lut, 256, colours);
    colours[256] = 0;
    std::vector<std::int32_t> index(static_cast<std::size_t>(width));
    std::int32_t* idx = index.data();
    for (int r = 0; r < height; ++r) {
      const T* row = src + std::size_t(r) * width;
      for (int c = 0; c < width; ++c) {
        const F v = F(row[c]);
        F t = (v - low) * scale;
        t = t > F(0) ? t : F(0);  // NaN lands on 0 too
        t = t < F(255) ? t : F(255);
        const std::int32_t nonFinite = !(std::abs(v) <= biggest);
        const std::int32_t i = std::int32_t(t);
        idx[c] = i + nonFinite * (256 - i);
      }
      auto* line = reinterpret_cast<QRgb*>(out.scanLine(r));
      for (int c = 0; c < width; ++c) line[c] = colours[idx[c]];
    }
  }
}

template <class T>
void renderColour(const T* src, int width, int height, int channels, const LevelMap& map, QImage& out) {
  for (int r = 0; r < height; ++r) {
    auto* line = reinterpret_cast<QRgb*>(out.scanLine(r));
    const T* px = src + std::size_t(r) * width * channels;
    for (int c = 0; c < width; ++c, px += channels) {
      auto channel = [&](int k) {
        const double v = double(px[k]);
        return std::isfinite(v) ? map(v) : 0;
      };
      const int alpha = channels == 4 ? channel(3) : 255;
      line[c] = qPremultiply(qRgba(channel(0), channel(1), channel(2), alpha));
    }
  }
}

}  // namespace

ImageItem::ImageItem(QGraphicsItem* parent) : QGraphicsObject(parent) {
  // Pixels are drawn from a cached picture; the item's own cache would only copy it.
  setCacheMode(NoCache);
}

void ImageItem::setImageData(const NdArray& image) {
  const bool shapeOk = image.ndim() == 2 || (image.ndim() == 3 && (image.dim(2) == 3 || image.dim(2) == 4));
  if (!shapeOk || image.dim(0) > (1 << 20) || image.dim(1) > (1 << 20)) {
    qCWarning(lcImageItem, "Image of shape %s refused: expected rows x columns (x 3 or 4)",
              shapeText(image.shape()).c_str());
    clear();
    return;
  }
  const bool resized = image.dim(0) != height_ || image.dim(1) != width_;
  if (resized) prepareGeometryChange();
  image_ = image;
  height_ = int(image.dim(0));
  width_ = int(image.dim(1));
  channels_ = image.ndim() == 3 ? int(image.dim(2)) : 1;
  dirty_ = true;
  update();
  emit imageChanged();
}

void ImageItem::setImage(const NdArray& image) {
  setImageData(image);
  if (image_.empty()) return;
  const auto lo = image_.minValue();
  const auto hi = image_.maxValue();
  if (lo && hi && std::isfinite(*lo) && std::isfinite(*hi)) {
    low_ = *lo;
    high_ = *hi;
  }
}

void ImageItem::setImage(const NdArray& image, double low, double high) {
  setLevels(low, high);
  setImageData(image);
}

void ImageItem::setLevels(double low, double high) {
  if (!std::isfinite(low) || !std::isfinite(high)) {
    if (!loggedLevels_) qCWarning(lcImageItem, "Non-finite display levels ignored");
    loggedLevels_ = true;
    return;
  }
  if (low == low_ && high == high_) return;
  low_ = low;
  high_ = high;
  dirty_ = true;
  update();
}

void ImageItem::setLookupTable(const QVector<QRgb>& table) {
  if (!table.isEmpty() && table.size() != 256) {
    qCWarning(lcImageItem, "Lookup table of %lld entries refused: 256 expected", qlonglong(table.size()));
    return;
  }
  lut_ = table;
  dirty_ = true;
  update();
}

void ImageItem::clear() {
  if (image_.empty() && width_ == 0) return;
  prepareGeometryChange();
  image_ = NdArray();
  width_ = height_ = channels_ = 0;
  rendered_ = QImage();
  dirty_ = false;
  update();
  emit imageChanged();
}

const QImage& ImageItem::renderedImage() const {
  if (dirty_) render();
  return rendered_;
}

void ImageItem::render() const {
  dirty_ = false;
  if (image_.empty()) {
    rendered_ = QImage();
    return;
  }
  if (rendered_.width() != width_ || rendered_.height() != height_)
    rendered_ = QImage(width_, height_, QImage::Format_ARGB32_Premultiplied);
  const LevelMap map = levelMap(low_, high_);
  if (channels_ == 1) {
    const QVector<QRgb>& source = lut_.isEmpty() ? greyTable() : lut_;
    QRgb lut[256];
    for (int i = 0; i < 256; ++i) lut[i] = qPremultiply(source[i]);
    visitDType(image_.dtype(), [&](auto zero) {
      using T = decltype(zero);
      renderScalar(image_.data<T>(), width_, height_, map, lut, rendered_);
    });
  } else {
    visitDType(image_.dtype(), [&](auto zero) {
      using T = decltype(zero);
      renderColour(image_.data<T>(), width_, height_, channels_, map, rendered_);
    });
  }
}

QRectF ImageItem::boundingRect() const { return QRectF(0, 0, width_, height_); }

void ImageItem::paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*) {
  const QImage& picture = renderedImage();
  if (picture.isNull()) return;
  painter->setRenderHint(QPainter::SmoothPixmapTransform, false);
  painter->drawImage(boundingRect(), picture);
}

}  // namespace varnel
