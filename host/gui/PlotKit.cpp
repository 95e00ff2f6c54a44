/*
 * Keeps process-wide plot options in one map guarded by a mutex, shared through a function-local
 * static, and turns the "background" option into a colour.
 */
#include "host/gui/PlotKit.h"

#include <QHash>
#include <QMutex>
#include <QMutexLocker>

namespace varnel {

namespace {

struct Options {
  QMutex mutex;
  QHash<QString, QVariant> values;
};

Options& options() {
  static Options instance;
  return instance;
}

}  // namespace

void PlotKit::setConfigOption(const QString& name, const QVariant& value) {
  QMutexLocker lock(&options().mutex);
  options().values.insert(name, value);
}

QVariant PlotKit::getConfigOption(const QString& name) {
  QMutexLocker lock(&options().mutex);
  return options().values.value(name);
}

QColor PlotKit::backgroundColor() {
  const QString text = getConfigOption(QStringLiteral("background")).toString();
  if (text.size() == 9 && text.startsWith(QLatin1Char('#'))) {
    bool ok = false;
    // Eight hex digits are read as RRGGBBAA: "#11223344" gives red 0x11, green 0x22, blue 0x33 and
    // alpha 0x44.
    const uint rgba = text.mid(1).toUInt(&ok, 16);
    if (ok) return QColor(int((rgba >> 24) & 0xff), int((rgba >> 16) & 0xff), int((rgba >> 8) & 0xff), int(rgba & 0xff));
  }
  const QColor colour = QColor::fromString(text);
  return colour.isValid() ? colour : QColor(Qt::black);
}

}  // namespace varnel
