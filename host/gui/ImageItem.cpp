/*
 * Turns an NdArray into a cached QImage and draws it scaled over a rectangle of one data unit per
 * pixel. The setters only store the array, the levels or the lookup table and mark the item dirty.
 * render() rebuilds the picture lazily when paint() or renderedImage() next asks for it. It maps
 * each row through the levels to indices 0..255 in one branch-free loop, then looks those up in a
 * premultiplied table for scalar images or packs them as channels for colour images.
 */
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

// Built once on first use: entry i is the opaque grey qRgb(i, i, i).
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
};

// A zero or negative span gives a huge scale, so values above low go to 255 and values at or below
// it go to 0. Example with levels [0, 255]: the scale is 256/255, so 254 gives 254.996, truncated
// to 254, and 255 gives 256, clamped to 255.
LevelMap levelMap(double low, double high) {
  const double span = high - low;
  return {low, span > 0 ? 256.0 / span : 1e300};
}

// Levels to table indices 0..255 for n values; a non-finite value gives
// `nonFinite`. Returns how many were non-finite. One plain loop the compiler
// vectorises: it is the cost of every frame drawn.
// Kept out of line: inlined into its callers GCC 12 leaves it scalar.
[[gnu::noinline]] std::int32_t levelIndices(const float* __restrict in, std::int32_t* __restrict out,
                                            std::size_t n, float low, float scale, std::int32_t nonFinite) {
  constexpr float biggest = std::numeric_limits<float>::max();
  std::int32_t count = 0;
  for (std::size_t k = 0; k < n; ++k) {
    const float v = in[k];
    float t = (v - low) * scale;
    t = t > 0.0f ? t : 0.0f;  // NaN lands on 0 too
    // Clamping before the integer conversion keeps an infinite or huge t inside the range an int32
    // can take.
    t = t < 255.0f ? t : 255.0f;
    // Infinities and NaN both fail abs(v) <= max. bad is 0 or 1, so the next line picks nonFinite
    // or i without a branch.
    const std::int32_t bad = !(std::abs(v) <= biggest);
    const std::int32_t i = std::int32_t(t);
    out[k] = i + bad * (nonFinite - i);
    count += bad;
  }
  return count;
}

// One row of any element type as the indices of levelIndices.
template <class T>
std::int32_t rowIndices(const T* row, std::size_t n, const LevelMap& map, std::int32_t nonFinite,
                        std::vector<float>& scratch, std::int32_t* out) {
  const float* values = nullptr;
  if constexpr (std::is_same_v<T, float>) {
    values = row;
  } else {
    scratch.resize(n);
    for (std::size_t k = 0; k < n; ++k) scratch[k] = float(row[k]);
    values = scratch.data();
  }
  // 1e300 is outside the float range, so the scale is capped at 1e30 before it is narrowed.
  return levelIndices(values, out, n, float(map.low), float(std::min(map.scale, 1e30)), nonFinite);
}

// Returns whether any value was non-finite (drawn transparent).
template <class T>
bool renderScalar(const T* src, int width, int height, const LevelMap& map, const QRgb* lut, QImage& out) {
  // Index 256 is the transparent colour that levelIndices gives to non-finite values.
  QRgb colours[257];
  std::copy_n(lut, 256, colours);
  colours[256] = 0;
  std::vector<std::int32_t> index(static_cast<std::size_t>(width));
  std::vector<float> scratch;
  std::int32_t nonFiniteCount = 0;
  for (int r = 0; r < height; ++r) {
    nonFiniteCount += rowIndices(src + std::size_t(r) * width, std::size_t(width), map, 256, scratch, index.data());
    auto* line = reinterpret_cast<QRgb*>(out.scanLine(r));
    for (int c = 0; c < width; ++c) line[c] = colours[index[std::size_t(c)]];
  }
  return nonFiniteCount > 0;
}

// Each channel through the levels (non-finite values count as 0), then packed.
template <class T>
void renderColour(const T* src, int width, int height, int channels, const LevelMap& map, QImage& out) {
  // The channels of a row are contiguous, so a row of width x channels values is mapped in one
  // call. Non-finite channels become index 0.
  const std::size_t count = std::size_t(width) * std::size_t(channels);
  std::vector<std::int32_t> values(count);
  std::vector<float> scratch;
  const std::int32_t* b = values.data();
  for (int r = 0; r < height; ++r) {
    rowIndices(src + std::size_t(r) * count, count, map, 0, scratch, values.data());
    auto* line = reinterpret_cast<QRgb*>(out.scanLine(r));
    if (channels == 4) {
      // Alpha goes through the levels like the other channels, and the colour is premultiplied to
      // match the picture's format.
      for (int c = 0; c < width; ++c) line[c] = qPremultiply(qRgba(b[4 * c], b[4 * c + 1], b[4 * c + 2], b[4 * c + 3]));
    } else {
      for (int c = 0; c < width; ++c) line[c] = qRgb(b[3 * c], b[3 * c + 1], b[3 * c + 2]);
    }
  }
}

}  // namespace

ImageItem::ImageItem(QGraphicsItem* parent) : QGraphicsObject(parent) {
  // Pixels are drawn from a cached picture; the item's own cache would only copy it.
  setCacheMode(NoCache);
}

void ImageItem::setImageData(const NdArray& image) {
  // Accepted shapes are rows x columns, or rows x columns x 3 or 4. Each of the first two sides
  // may be at most 2^20, which keeps them within int.
  const bool shapeOk = image.ndim() == 2 || (image.ndim() == 3 && (image.dim(2) == 3 || image.dim(2) == 4));
  if (!shapeOk || image.dim(0) > (1 << 20) || image.dim(1) > (1 << 20)) {
    if (!loggedShape_)
      qCWarning(lcImageItem, "Image of shape %s refused: expected rows x columns (x 3 or 4)",
                shapeText(image.shape()).c_str());
    loggedShape_ = true;
    clear();
    return;
  }
  const bool resized = image.dim(0) != height_ || image.dim(1) != width_;
  // boundingRect depends on the shape, so the scene is told before width and height change. A
  // frame of the same shape skips this.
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
  // Levels are set after the data, which still works because the picture is only rebuilt later. A
  // missing or non-finite extreme keeps the previous levels.
  const auto lo = image_.minValue();
  const auto hi = image_.maxValue();
  if (lo && hi && std::isfinite(*lo) && std::isfinite(*hi)) {
    low_ = *lo;
    high_ = *hi;
  }
}

void ImageItem::setImage(const NdArray& image, double low, double high) {
  // Non-finite levels are rejected there and the old levels kept, but the image is still taken.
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
  // Refused tables are logged every time, unlike shapes and levels.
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
  // The buffer is reallocated only when the size changes; otherwise the previous frame's memory is
  // overwritten.
  if (rendered_.width() != width_ || rendered_.height() != height_)
    rendered_ = QImage(width_, height_, QImage::Format_ARGB32_Premultiplied);
  const LevelMap map = levelMap(low_, high_);
  if (channels_ == 1) {
    const QVector<QRgb>& source = lut_.isEmpty() ? greyTable() : lut_;
    QRgb lut[256];
    // The table is premultiplied once per render to match the picture's format, so translucent
    // entries keep their alpha.
    for (int i = 0; i < 256; ++i) lut[i] = qPremultiply(source[i]);
    // A previous render may have relabelled the buffer as RGB32. Both formats use 32 bits per
    // pixel, so relabelling it back needs no copy.
    rendered_.reinterpretAsFormat(QImage::Format_ARGB32_Premultiplied);
    // visitDType calls the lambda with a zero of the array's element type, which picks the
    // template instance.
    const bool holes = visitDType(image_.dtype(), [&](auto zero) {
      using T = decltype(zero);
      return renderScalar(image_.data<T>(), width_, height_, map, lut, rendered_);
    });
    // An opaque picture is copied rather than blended when drawn.
    const bool opaque = !holes && std::all_of(source.begin(), source.end(), [](QRgb c) { return qAlpha(c) == 255; });
    if (opaque) rendered_.reinterpretAsFormat(QImage::Format_RGB32);
  } else {
    rendered_.reinterpretAsFormat(QImage::Format_ARGB32_Premultiplied);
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
  // Without smoothing, each pixel stays a flat square when the view zooms in.
  painter->setRenderHint(QPainter::SmoothPixmapTransform, false);
  painter->drawImage(boundingRect(), picture);
}

}  // namespace varnel
