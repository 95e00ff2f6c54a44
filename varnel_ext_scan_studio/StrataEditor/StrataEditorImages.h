#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <QRgb>
#include <QVector>

#include "host/core/CurveRecord.h"
#include "host/core/NdArray.h"
#include "host/gui/CurvePen.h"
#include "varnel_ext_scan_studio/StrataEditor/BoundaryEdit.h"

// The pictures the workspace's views show, computed from the scan state
// without any widget: grey B-frames, the OCTA overlay, boundary rows with the
// flattening offset, the en-face height map and its square display.
// Volumes are (frame, row, column); curve arrays frames x columns.
namespace scan_studio::strata_images {

using FlattenOffset = std::variant<double, varnel::NdArray>;

// Frame `frame` of a volume scaled to 0..255 (float32) against the grey window
// [low, high]: the host's mat2gray times 255. NaN voxels stay NaN.
varnel::NdArray greyFrame(const varnel::NdArray& volume, std::int64_t frame, double low, double high);

// The slow-scan cut at `column` across all frames, rows x frames, scaled as greyFrame.
varnel::NdArray greySlowCut(const varnel::NdArray& volume, std::int64_t column, double low, double high);

// RGBA (rows x columns x 4, uint8) of a 0..255 grey image: colour from the
// 256-entry table at the truncated grey value, opacity the grey value itself.
// NaN pixels are transparent; values outside 0..255 are clipped.
varnel::NdArray octaOverlay(const varnel::NdArray& grey, const QVector<QRgb>& lut);

// One frame's boundary row of a frames x columns curve array, or one column's
// values across the frames; std::out_of_range outside the array.
std::vector<double> curveRow(const varnel::NdArray& curve, std::int64_t frame);
std::vector<double> curveColumn(const varnel::NdArray& curve, std::int64_t column);

// The rows of the frames the record's boundaries lie on: its volume size's
// second axis in its permute order (see permutedSize).
double frameRowsOf(const varnel::CurveRecord& record);
// Makes every value not on the frame a gap (NaN).
void gapsOffFrame(std::vector<double>& rows, double frameRows);

// Whether a boundary (one row, or a whole layer) takes the flattening offset
// on display: only when some value lies below row 1, i.e. is greater than 1.
// An all-zero boundary (not traced yet) or one of gaps only lies flat. Of a
// layer, values not on a frame of `frameRows` rows are gaps.
bool takesFlattenOffset(const std::vector<double>& rows);
bool takesFlattenOffset(const varnel::NdArray& curve, double frameRows);

// Adds the flattening offset to displayed rows: a number shifts every value,
// an array holds one shift per value (same length). Throws std::invalid_argument
// when an array offset does not fit.
void addOffset(std::vector<double>& rows, const std::vector<double>& offset);
void addOffset(std::vector<double>& rows, double offset);

// Row `frame` (or column `column` across frames) of a frames x columns offset map.
std::vector<double> offsetRow(const varnel::NdArray& offset, std::int64_t frame);
std::vector<double> offsetColumn(const varnel::NdArray& offset, std::int64_t column);

// The record's "volume_size" read in its "permute" order. Throws
// std::invalid_argument for a permute text that is not three axes 0..2.
std::array<std::int64_t, 3> permutedSize(const varnel::CurveRecord& record);

// The height map of one boundary as the en-face view and the 3-D surface use
// it: s0 - (curve + offset), float32 frames x columns, where s0 is the size of
// the record's first permuted axis and the offset applies (whole array) when
// `flattened` and the whole layer takes it (takesFlattenOffset). A value not
// on the frame (frameRowsOf) is a gap (NaN). Throws std::invalid_argument when
// an offset map does not fit the curve.
varnel::NdArray boundaryHeight(const varnel::CurveRecord& record, const varnel::NdArray& curve, bool flattened);

// How a boundary is drawn: its colour, width 3, dashed for line-style index 0
// and solid otherwise, broken at gaps, shown while its box is checked.
varnel::CurvePen boundaryPen(const QColor& colour, int lineStyleIndex, bool visible);

// A 2-D array with its axes swapped; other arrays are returned as they are.
varnel::NdArray transposed(const varnel::NdArray& image);

// The interpolation marks as an RGBA overlay (uint8, rows x columns x 4):
// opaque magenta where marked, transparent elsewhere.
varnel::NdArray interpolationOverlay(const varnel::NdArray& marks);

}  // namespace scan_studio::strata_images

namespace scan_studio {

// Stretches a 2-D image (or a 3-D one whose last axis holds channels) to a
// square of the longer side by nearest-neighbour indices (halves to even).
// Other arrays, and images that are square already, come back as they are
// (sharing their buffer).
varnel::NdArray _nearest_square_upsample(const varnel::NdArray& img);

}  // namespace scan_studio
