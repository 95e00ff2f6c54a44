#pragma once

#include <QRgb>
#include <QVector>

// The published 256-entry tables of the kit's colour maps, as sRGB bytes
// (each channel rounded from its published fraction).
namespace varnel::colormaps {

// Black-red-yellow-white heat: red 2x, green 2x - 0.5, blue 2x - 1, clipped to [0, 1].
QVector<QRgb> afmhot();
// CET-L1, linear grey: CIELAB lightness rising evenly from 0 to 100 with no chroma.
QVector<QRgb> cetL1();
// Turbo, the improved rainbow map.
QVector<QRgb> turbo();

}  // namespace varnel::colormaps
