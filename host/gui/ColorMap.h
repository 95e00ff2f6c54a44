#pragma once

#include <memory>

#include <QColor>
#include <QRgb>
#include <QString>
#include <QStringList>
#include <QVector>

#include "host/core/NdArray.h"

namespace varnel {

class ColorMap;
using ColorMapPtr = std::shared_ptr<const ColorMap>;

// A named colour map given by its published 256-entry table, sampled
// linearly between entries.
class ColorMap {
 public:
  ColorMap(QString name, QVector<QRgb> table);

  // The known maps: "afmhot", "CET-L1", "turbo". A new object on every call
  // (callers that care about identity keep the pointer); null for unknown names.
  static ColorMapPtr get(const QString& name);
  static QStringList names();

  const QString& name() const { return name_; }
  // The kit's text form: ColorMap(name='turbo', entries=256).
  QString toString() const;

  // nPts colours sampled evenly from the first to the last entry:
  // uint8, nPts x 3 (red, green, blue). nPts < 1 gives an empty 0 x 3 table.
  NdArray getLookupTable(int nPts = 256) const;
  // The same as opaque QRgb values.
  QVector<QRgb> lookupTable(int nPts = 256) const;
  // Colour at x in [0, 1] (clamped).
  QColor mapToQColor(double x) const;

  const QVector<QRgb>& table() const { return table_; }

 private:
  QString name_;
  QVector<QRgb> table_;
};

}  // namespace varnel
