/*
 * Holds a named table of colours and samples it. mapToQColor interpolates linearly between the two
 * entries around a fraction, lookupTable takes evenly spaced samples with it, and getLookupTable
 * repacks those samples as a uint8 array with red, green and blue columns. get builds the known
 * maps from the colormaps tables, making a new object on every call.
 */
#include "host/gui/ColorMap.h"

#include <algorithm>
#include <cmath>

#include "host/gui/ColorMapTables.h"

namespace varnel {

ColorMap::ColorMap(QString name, QVector<QRgb> table) : name_(std::move(name)), table_(std::move(table)) {
  // An empty table is replaced by black to white, so the sampling below never indexes an empty
  // table.
  if (table_.isEmpty()) table_ = {qRgb(0, 0, 0), qRgb(255, 255, 255)};
}

ColorMapPtr ColorMap::get(const QString& name) {
  if (name == QLatin1String("afmhot")) return std::make_shared<const ColorMap>(name, colormaps::afmhot());
  if (name == QLatin1String("CET-L1")) return std::make_shared<const ColorMap>(name, colormaps::cetL1());
  if (name == QLatin1String("turbo")) return std::make_shared<const ColorMap>(name, colormaps::turbo());
  return nullptr;
}

QStringList ColorMap::names() { return {QStringLiteral("afmhot"), QStringLiteral("CET-L1"), QStringLiteral("turbo")}; }

QString ColorMap::toString() const {
  return QStringLiteral("ColorMap(name='%1', entries=%2)").arg(name_).arg(table_.size());
}

QColor ColorMap::mapToQColor(double x) const {
  // NaN and infinities map to the first entry.
  if (!std::isfinite(x)) x = 0;
  // Example with 256 entries: x = 0.5 gives pos 127.5, so i = 127, j = 128 and f = 0.5, an even
  // mix of the two. At x = 1, i is the last entry and j is clamped to it as well.
  const double pos = std::clamp(x, 0.0, 1.0) * double(table_.size() - 1);
  const int i = std::min(int(pos), int(table_.size()) - 1);
  const int j = std::min(i + 1, int(table_.size()) - 1);
  const double f = pos - i;
  auto mix = [f](int a, int b) { return int(std::lround(a + (b - a) * f)); };
  const QRgb a = table_[i];
  const QRgb b = table_[j];
  return QColor(mix(qRed(a), qRed(b)), mix(qGreen(a), qGreen(b)), mix(qBlue(a), qBlue(b)));
}

QVector<QRgb> ColorMap::lookupTable(int nPts) const {
  QVector<QRgb> out;
  if (nPts < 1) return out;
  out.reserve(nPts);
  // When nPts equals the table size, the stored table is returned as it is rather than resampled.
  if (nPts == table_.size()) return table_;
  // A single point takes the first entry.
  for (int i = 0; i < nPts; ++i) out.append(mapToQColor(nPts == 1 ? 0.0 : double(i) / (nPts - 1)).rgb());
  return out;
}

NdArray ColorMap::getLookupTable(int nPts) const {
  const QVector<QRgb> colours = lookupTable(nPts);
  // Shape n x 3, so an empty lookup gives 0 x 3.
  NdArray out(DType::UInt8, {std::int64_t(colours.size()), 3});
  auto* p = out.data<std::uint8_t>();
  for (const QRgb c : colours) {
    *p++ = std::uint8_t(qRed(c));
    *p++ = std::uint8_t(qGreen(c));
    *p++ = std::uint8_t(qBlue(c));
  }
  return out;
}

}  // namespace varnel
