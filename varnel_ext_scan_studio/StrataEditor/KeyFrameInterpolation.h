#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "host/core/CurveRecord.h"
#include "host/core/NdArray.h"

namespace scan_studio {

// Key marks per layer key: a uint8 array shaped like the layer's curves
// (frames x columns), 1 where the column was edited by hand in that frame.
using KeyMarks = std::map<std::string, varnel::NdArray>;

// One edit handed to interpolation: the layer, the edited frame (0-based) and
// the edited columns [first, end).
struct InterpRange {
  std::string key;
  std::int64_t frame = 0;
  std::int64_t first = 0;
  std::int64_t end = 0;
};

// All-zero marks for every curve of the record.
KeyMarks zeroKeyMarks(const varnel::CurveRecord& record);

// Of the key frames arr, the nearest one below v and the nearest one above v
// that lie within d of v, with v itself between them: [lower, v, upper],
// [lower, v], [v, upper] or [v]. A key frame equal to v counts as neither.
std::vector<std::int64_t> get_closest_within(std::span<const std::int64_t> arr, std::int64_t v, std::int64_t d);

// Marks the edited columns of range.frame as key columns of the layer, then,
// for every column of the layer, refills the frames between range.frame and
// the nearest key frame on either side no farther than `step` with the
// monotone cubic through the two end values (with two points its end slopes
// are both the secant, so the fill is the straight line between them). Ends
// keep their values; a pair with a non-finite end is left alone. The fill is
// straight in displayed rows (stored row plus the flatten offset when
// `flattened`); only the refilled cells are written, as stored rows.
//
// Marks that do not fit the layer (missing, or shaped for another record) are
// rebuilt as zeros first. A request for a layer the record lacks, or for a
// frame outside it, changes nothing and gives false. changed, when given,
// learns whether a stored value changed (a fill equal to what was stored is none).
bool interpolateKeyFrames(varnel::CurveRecord& record, KeyMarks& marks, const InterpRange& range, std::int64_t step,
                          bool flattened, bool* changed = nullptr);

}  // namespace scan_studio
