#pragma once

#include <QColor>
#include <QString>
#include <QVariant>

namespace varnel {

// Process-wide configuration of the 2-D plotting kit. Plot widgets read it
// when they are created, so options are set before the first plot exists.
class PlotKit {
 public:
  PlotKit() = delete;

  // Known options: "background" (a colour text; "#RRGGBBAA" carries alpha last).
  static void setConfigOption(const QString& name, const QVariant& value);
  // The option's value, or an invalid QVariant when it was never set.
  static QVariant getConfigOption(const QString& name);

  // The "background" option as a colour; "#RRGGBBAA" is read with alpha last
  // (QColor itself would read eight digits as #AARRGGBB). Black when unset or unreadable.
  static QColor backgroundColor();
};

}  // namespace varnel
