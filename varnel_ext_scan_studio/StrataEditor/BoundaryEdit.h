#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "host/core/CurveRecord.h"
#include "host/core/NdArray.h"

namespace scan_studio {

// Row shift between a stored boundary row and the row the views show it at:
// nothing when the display is not flattened, else the record's flatten offset
// (one number, or one shift per frame and column). The shift applies to every
// finite row and to nothing else: non-finite values are gaps, whichever way
// a row is converted.
class DisplayShift {
 public:
  // Throws std::invalid_argument when the record's offset map is not frames x columns.
  DisplayShift(const varnel::CurveRecord& record, bool flattened, std::int64_t frames, std::int64_t columns);

  double at(std::int64_t frame, std::int64_t column) const {
    return map_ ? map_->get(frame * columns_ + column) : scalar_;
  }
  bool none() const { return !map_ && scalar_ == 0; }

 private:
  double scalar_ = 0;
  const varnel::NdArray* map_ = nullptr;
  std::int64_t columns_ = 0;
};

// Whether a stored boundary value lies on a frame of `frameRows` rows:
// within [0, frameRows]. Any other value (NaN, the infinities, FLT_MAX or
// 1e30 that devices store where an A-scan has no boundary) is a gap in every
// view, and decides no range; the stored value itself stays as read.
inline bool onFrame(double row, double frameRows) { return row >= 0 && row <= frameRows; }

// Writes value into stored; true when that changed the stored value (a NaN
// over a NaN changes nothing: both are the same gap).
inline bool storeValue(float& stored, float value) {
  if (stored == value || (std::isnan(stored) && std::isnan(value))) return false;
  stored = value;
  return true;
}

// The key of the idx-th curve of the record, in the record's own key order
// (the order the curve editor numbers its curves by). Throws std::out_of_range.
const std::string& layerKeyAt(const varnel::CurveRecord& record, std::size_t idx);

// Frame `frame` of layer `key` in displayed rows: stored row plus shift, gaps kept.
std::vector<double> displayedRow(const varnel::CurveRecord& record, const std::string& key, std::int64_t frame,
                                 bool flattened);

// Stores a row the user edited, given in displayed rows, into frame `frame`
// of layer `key`: stored = displayed - shift for finite values, gaps stay
// gaps; a gap over a stored value off the frame's `frameRows` rows (the gap
// the views drew for it) keeps that value as read. The layer array is changed in place, so everyone holding the record
// sees the edit. Everything is checked before anything is written: an
// unknown layer, a frame outside the layer or a row whose length is not the
// layer's column count throws std::invalid_argument and changes nothing.
// True when some stored value changed (see storeValue): only that is an edit.
bool storeEditedRow(varnel::CurveRecord& record, const std::string& key, std::int64_t frame,
                    std::span<const double> curve, bool flattened, double frameRows);

// The layer's float32 array, for code that writes curves in place. Throws
// std::invalid_argument when the record has no such 2-D float32 layer.
varnel::NdArray& editableLayer(varnel::CurveRecord& record, const std::string& key);

}  // namespace scan_studio
