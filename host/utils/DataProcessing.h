#pragma once

#include <cstdint>
#include <string>

#include "host/core/CurveRecord.h"
#include "host/core/NdArray.h"

namespace varnel {

struct LabelConversionOptions {
  std::string permute = "0,1,2";  // orientation the label volume is shown in
  std::string flip = "None";
};

// The host's array and curve-record operations.
class DataProcessing {
 public:
  // A valid workspace variable name made from name: letters, digits and
  // underscores, not starting with a digit. Other characters become "_", a
  // leading digit gets a "_" before it; a name with nothing usable left
  // (empty, or only underscores) gives fallback. A valid name comes back
  // unchanged.
  static std::string validate_variable_name(const std::string& name, const std::string& fallback);

  // The curve record of a label volume given with its axes reversed
  // (columns, rows, frames) of the orientation named by options.permute.
  // Labels follow the models' convention: region k+1 lies below boundary k,
  // 0 above the first, 15 is fluid. Boundary k of an A-scan is the first row
  // whose label is above k (fluid ignored); NaN when there is none. The record
  // carries volume_size (frames, rows, columns) of the loaded volume and the
  // orientation texts. Throws std::invalid_argument when the label volume does
  // not fit that size in that orientation or permute is not an axis order.
  static CurveRecordPtr convert_array_to_curve_dict(const NdArray& labelVolume, std::int64_t frames,
                                                    std::int64_t rows, std::int64_t columns,
                                                    const LabelConversionOptions& options = {});
};

}  // namespace varnel
