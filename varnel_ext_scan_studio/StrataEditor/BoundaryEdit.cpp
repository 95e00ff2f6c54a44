/*
 * Converts boundary curve rows between stored rows and the rows the views display, and writes
 * edited rows back into a curve record's float32 layers. DisplayShift holds the offset that
 * separates the two: zero when not flattened, otherwise the record's flatten offset, either one
 * number or a frames x columns map. displayedRow adds that shift to each finite stored value, and
 * storeEditedRow subtracts it before writing. storeEditedRow runs every check, including building
 * the DisplayShift, before it writes any column.
 */
#include "varnel_ext_scan_studio/StrataEditor/BoundaryEdit.h"

#include <cmath>
#include <stdexcept>

namespace scan_studio {

// When not flattened, scalar_ stays 0 and map_ stays null, so at() returns 0 for every cell.
DisplayShift::DisplayShift(const varnel::CurveRecord& record, bool flattened, std::int64_t frames,
                           std::int64_t columns)
    : columns_(columns) {
  if (!flattened) return;
  if (const auto* scalar = std::get_if<double>(&record.flatten_offset)) {
    // A NaN or infinite scalar offset counts as no shift.
    scalar_ = std::isfinite(*scalar) ? *scalar : 0.0;
    return;
  }
  const varnel::NdArray& map = std::get<varnel::NdArray>(record.flatten_offset);
  if (map.ndim() != 2 || map.dim(0) != frames || map.dim(1) != columns)
    throw std::invalid_argument("the flatten offset " + varnel::shapeText(map.shape()) + " does not fit curves of " +
                                varnel::shapeText({frames, columns}));
  // Only a pointer into the record is kept, so this shift must not outlive the record.
  map_ = &map;
}

const std::string& layerKeyAt(const varnel::CurveRecord& record, std::size_t idx) {
  if (idx >= record.curves.size())
    throw std::out_of_range("curve " + std::to_string(idx) + " is not among the record's " +
                            std::to_string(record.curves.size()) + " curves");
  return record.curves[idx].first;
}

varnel::NdArray& editableLayer(varnel::CurveRecord& record, const std::string& key) {
  varnel::NdArray* layer = record.curve(key);
  if (!layer) throw std::invalid_argument("the curve record has no layer " + key);
  if (layer->ndim() != 2 || layer->dtype() != varnel::DType::Float32)
    throw std::invalid_argument("layer " + key + " is not a 2-D float32 array");
  return *layer;
}

std::vector<double> displayedRow(const varnel::CurveRecord& record, const std::string& key, std::int64_t frame,
                                 bool flattened) {
  const varnel::NdArray* layer = record.curve(key);
  // An unknown layer, a wrong rank or an out-of-range frame yields an empty row rather than an
  // exception.
  if (!layer || layer->ndim() != 2 || frame < 0 || frame >= layer->dim(0)) return {};
  const std::int64_t columns = layer->dim(1);
  const DisplayShift shift(record, flattened, layer->dim(0), columns);
  std::vector<double> row(static_cast<std::size_t>(columns));
  for (std::int64_t c = 0; c < columns; ++c) {
    const double stored = layer->get(frame * columns + c);
    // For example, stored 120 with shift 5 shows 125, while a stored NaN stays NaN.
    row[static_cast<std::size_t>(c)] = std::isfinite(stored) ? stored + shift.at(frame, c) : stored;
  }
  return row;
}

bool storeEditedRow(varnel::CurveRecord& record, const std::string& key, std::int64_t frame,
                    std::span<const double> curve, bool flattened, double frameRows) {
  varnel::NdArray& layer = editableLayer(record, key);
  const std::int64_t frames = layer.dim(0), columns = layer.dim(1);
  if (frame < 0 || frame >= frames)
    throw std::invalid_argument("frame " + std::to_string(frame + 1) + " is outside layer " + key + " of " +
                                std::to_string(frames) + " frames");
  if (static_cast<std::int64_t>(curve.size()) != columns)
    throw std::invalid_argument("an edited row of " + std::to_string(curve.size()) + " columns for layer " + key +
                                " of " + std::to_string(columns));
  const DisplayShift shift(record, flattened, frames, columns);
  // Layers are row-major, so frame f starts at f * columns.
  float* row = layer.data<float>() + frame * columns;
  bool changed = false;
  for (std::int64_t c = 0; c < columns; ++c) {
    const double shown = curve[static_cast<std::size_t>(c)];
    // A NaN shown over a stored value such as 1e30 keeps that value, but a NaN over an on-frame
    // value is written as a NaN.
    if (std::isnan(shown) && !onFrame(row[c], frameRows)) continue;
    changed |= storeValue(row[c], static_cast<float>(std::isfinite(shown) ? shown - shift.at(frame, c) : shown));
  }
  return changed;
}

}  // namespace scan_studio
