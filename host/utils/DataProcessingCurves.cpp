// Curve-record store helpers of DataProcessing: orientation keys and zero records.
#include "host/utils/DataProcessing.h"

#include <algorithm>

namespace varnel {

// Removes every comma and space from the axis order and puts the flip first, so ("2, 0,1",
// "Up-Down") gives "Up-Down_201"; any other character of permute is kept as it is.
std::string DataProcessing::generate_curve_dict_key(const std::string& permute, const std::string& flip) {
  std::string digits;
  std::copy_if(permute.begin(), permute.end(), std::back_inserter(digits), [](char c) { return c != ',' && c != ' '; });
  return flip + "_" + digits;
}

CurveRecordPtr DataProcessing::create_zero_curve(std::int64_t frames, std::int64_t rows, std::int64_t columns) {
  auto record = std::make_shared<CurveRecord>();
  // One Float32 curve of frames x columns per key of kLayerKeys; rows is used only in volume_size.
  for (const char* key : kLayerKeys) record->setCurve(key, NdArray(DType::Float32, {frames, columns}));
  record->volume_size = {frames, rows, columns};
  return record;
}

CurveDict DataProcessing::create_zero_curve_dict(std::int64_t frames, std::int64_t rows, std::int64_t columns) {
  // 6 axis orders x 3 flips give 18 records in the store.
  static const char* const permutes[] = {"0,1,2", "0,2,1", "1,0,2", "1,2,0", "2,0,1", "2,1,0"};
  static const char* const flips[] = {"None", "Left-Right", "Up-Down"};
  const std::array<std::int64_t, 3> shape{frames, rows, columns};
  CurveDict store;
  for (const char* permute : permutes) {
    // Curves run over the frames and columns of the volume as this orientation shows it.
    const auto axis = [&](int i) { return shape[static_cast<std::size_t>(permute[2 * i] - '0')]; };
    for (const char* flip : flips) {
      auto record = create_zero_curve(axis(0), axis(1), axis(2));
      // Replaces the shown shape that create_zero_curve stored, so every record carries the loaded
      // shape.
      record->volume_size = shape;
      record->permute = permute;
      record->flip = flip;
      store[generate_curve_dict_key(permute, flip)] = std::move(record);
    }
  }
  return store;
}

bool DataProcessing::validate_curve(const Value& value) {
  if (!value.isDict()) return false;
  const Dict& d = value.asDict();
  const Value* curves = d.find("curves");
  if (!curves || !curves->isDict()) return false;
  // Every entry must be a 2-D array; an empty "curves" dictionary passes.
  for (const auto& [key, v] : curves->asDict())
    if (!v.isArray() || v.asArray().ndim() != 2) return false;
  const Value* permute = d.find("permute");
  const Value* flip = d.find("flip");
  if (!permute || !permute->isText() || !flip || !flip->isText()) return false;
  const Value* size = d.find("volume_size");
  if (!size) return false;
  if (size->isNone()) return true;
  // An array size must be 1-D and not boolean; its length is not checked. A list passes when every
  // item is an int or a double, so an empty list passes too.
  if (size->isArray()) return size->asArray().ndim() == 1 && size->asArray().dtype() != DType::Bool;
  if (size->isList())
    return std::all_of(size->asList().begin(), size->asList().end(),
                       [](const Value& item) { return item.isInt() || item.isDouble(); });
  return false;
}

}  // namespace varnel
