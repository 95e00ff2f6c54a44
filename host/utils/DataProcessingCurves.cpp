// Curve-record store helpers of DataProcessing: orientation keys and zero records.
#include "host/utils/DataProcessing.h"

#include <algorithm>

namespace varnel {

std::string DataProcessing::generate_curve_dict_key(const std::string& permute, const std::string& flip) {
  std::string digits;
  std::copy_if(permute.begin(), permute.end(), std::back_inserter(digits), [](char c) { return c != ',' && c != ' '; });
  return flip + "_" + digits;
}

CurveRecordPtr DataProcessing::create_zero_curve(std::int64_t frames, std::int64_t rows, std::int64_t columns) {
  auto record = std::make_shared<CurveRecord>();
  for (const char* key : kLayerKeys) record->setCurve(key, NdArray(DType::Float32, {frames, columns}));
  record->volume_size = {frames, rows, columns};
  return record;
}

CurveDict DataProcessing::create_zero_curve_dict(std::int64_t frames, std::int64_t rows, std::int64_t columns) {
  static const char* const permutes[] = {"0,1,2", "0,2,1", "1,0,2", "1,2,0", "2,0,1", "2,1,0"};
  static const char* const flips[] = {"None", "Left-Right", "Up-Down"};
  const std::array<std::int64_t, 3> shape{frames, rows, columns};
  CurveDict store;
  for (const char* permute : permutes) {
    // Curves run over the frames and columns of the volume as this orientation shows it.
    const auto axis = [&](int i) { return shape[static_cast<std::size_t>(permute[2 * i] - '0')]; };
    for (const char* flip : flips) {
      auto record = create_zero_curve(axis(0), axis(1), axis(2));
      record->volume_size = shape;
      record->permute = permute;
      record->flip = flip;
      store[generate_curve_dict_key(permute, flip)] = std::move(record);
    }
  }
  return store;
}

}  // namespace varnel
