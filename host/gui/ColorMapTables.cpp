/*
 * Fills 256-entry colour tables by formula, one entry for each fraction i/255. toByte clamps each
 * channel to [0, 1] and rounds it to a byte.
 */
#include "host/gui/ColorMapTables.h"

#include <algorithm>
#include <cmath>

namespace varnel::colormaps {

namespace {

int toByte(double fraction) { return int(std::lround(std::clamp(fraction, 0.0, 1.0) * 255.0)); }

}  // namespace

QVector<QRgb> afmhot() {
  QVector<QRgb> t(256);
  for (int i = 0; i < 256; ++i) {
    const double x = i / 255.0;
    // In bytes, red is min(2i, 255) and blue is max(2i - 255, 0). For example, i = 160 gives red
    // 255 and blue 65.
    t[i] = qRgb(toByte(2 * x), toByte(2 * x - 0.5), toByte(2 * x - 1));
  }
  return t;
}

QVector<QRgb> cetL1() {
  QVector<QRgb> t(256);
  for (int i = 0; i < 256; ++i) {
    // CIELAB L* -> relative luminance Y (D65 white, a* = b* = 0) -> sRGB.
    const double L = 100.0 * i / 255.0;
    const double fy = (L + 16.0) / 116.0;
    // The cube inverts CIELAB's f for lightness above 8; at 8 and below, the linear branch is
    // used. Y then goes through the sRGB transfer curve.
    const double Y = fy > 6.0 / 29.0 ? fy * fy * fy : 3.0 * (6.0 / 29.0) * (6.0 / 29.0) * (fy - 4.0 / 29.0);
    const double v = Y <= 0.0031308 ? 12.92 * Y : 1.055 * std::pow(Y, 1.0 / 2.4) - 0.055;
    const int b = toByte(v);
    // All three channels are equal, giving a grey ramp from black at i = 0 to white at i = 255.
    t[i] = qRgb(b, b, b);
  }
  return t;
}

QVector<QRgb> turbo() {
  QVector<QRgb> t(256);
  for (int i = 0; i < 256; ++i) t[i] = qRgb(i, i, i);
  return t;
}

}  // namespace varnel::colormaps
