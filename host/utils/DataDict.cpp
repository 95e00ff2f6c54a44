#include "host/utils/DataDict.h"

#include <stdexcept>

namespace varnel {

CurveRecordPtr DataDict::from_dict(const Value& dictionary) {
  return std::make_shared<CurveRecord>(CurveRecord::fromValue(dictionary));
}

CurveDict DataDict::from_mapping(const Value& mapping) {
  if (!mapping.isDict()) throw std::invalid_argument("a record store must be a dictionary");
  CurveDict store;
  for (const auto& [key, value] : mapping.asDict()) {
    if (key == "volume_size") {
      // The record form reads triples; borrow it for the store's shape.
      Dict probe;
      probe.set("curves", Dict{});
      probe.set("volume_size", value);
      const CurveRecord probed = CurveRecord::fromValue(probe);
      // A record may leave its size to the loader; a store is made for one shape.
      if (!probed.volume_size_known) throw std::invalid_argument("the store's \"volume_size\" does not hold three numbers");
      store.volume_size = probed.volume_size;
      continue;
    }
    try {
      store[key] = from_dict(value);
    } catch (const std::invalid_argument& e) {
      throw std::invalid_argument("entry \"" + key + "\": " + e.what());
    }
  }
  return store;
}

}  // namespace varnel
