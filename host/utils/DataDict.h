#pragma once

#include "host/core/CurveRecord.h"
#include "host/core/Value.h"

namespace varnel {

// The host's record wrapper: the typed forms of record dictionaries coming
// from the workspace or a group file.
class DataDict {
 public:
  // The record of a curve-record dictionary (its "permute" and "flip" are
  // the record's members). Throws std::invalid_argument naming what does not fit.
  static CurveRecordPtr from_dict(const Value& dictionary);

  // A record store from a mapping of orientation keys to record
  // dictionaries; an entry "volume_size" (three numbers) is the store's
  // shape, (1, 1, 1) without it. Throws std::invalid_argument.
  static CurveDict from_mapping(const Value& mapping);
};

}  // namespace varnel
