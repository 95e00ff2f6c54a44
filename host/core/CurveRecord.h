#pragma once

#include <array>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "host/core/NdArray.h"
#include "host/core/Value.h"

namespace varnel {

// The 14 boundary keys in panel order; RPEBM is the flattening reference.
inline constexpr std::array<const char*, 14> kLayerKeys = {
    "PVD", "ILM", "NFLGCL", "GCLIPL", "IPLINL", "INLOPL", "OPLONL",
    "ELM", "EZ",  "EZIZ", "IZRPE",  "RPEBM",  "SATHAL", "CHOROID"};

// Layer boundaries of one volume orientation. Each curve is a float array of
// frames x columns holding the boundary's row per column; NaN leaves a gap.
struct CurveRecord {
  // Curves in insertion order (the order the editor numbers them by).
  std::vector<std::pair<std::string, NdArray>> curves;
  std::string permute = "0,1,2";
  std::string flip = "None";
  std::array<std::int64_t, 3> volume_size{1, 1, 1};
  // False when the source gave "volume_size" as none or with fewer than three
  // values; volume_size is then (1, 1, 1) until completeVolumeSize fills it in.
  bool volume_size_known = true;
  // Either one shift for the whole volume or a frames x columns array of row shifts.
  std::variant<double, NdArray> flatten_offset = 0.0;
  double flatten_baseline = -1;
  std::array<int, 3> flatten_permute{0, 1, 2};

  NdArray* curve(const std::string& key);
  const NdArray* curve(const std::string& key) const;
  void setCurve(const std::string& key, NdArray values);
  // An unknown volume size becomes shape (the loaded volume's); a known one stays.
  void completeVolumeSize(const std::array<std::int64_t, 3>& shape);

  // Conversion to and from the dictionary form used by files and the workspace
  // (an unknown volume size is none there). fromValue throws
  // std::invalid_argument naming the first entry that does not fit.
  Value toValue() const;
  static CurveRecord fromValue(const Value& value);
};

using CurveRecordPtr = std::shared_ptr<CurveRecord>;

// The part of a value that stands for a record: files and workspace variables
// may wrap it as {"curve": record}. A dictionary holding a dictionary under
// "curve" gives that one; any other value gives itself. Whether the result is
// a usable record is each reader's own check.
const Value& unwrapCurveRecord(const Value& value);

// The record a value read from a file stands for: fromValue of its unwrapped
// record. The boundary readers and the group road (a record picked inside a
// group file) read one alike, so a struct that loads as a boundary file is
// also a record when picked. Throws std::invalid_argument naming what does not fit.
CurveRecord storedCurveRecord(const Value& value);

// Records of one scan by orientation key ("None_012" is the identity), with
// the shape (frames, rows, columns) the store was made for.
struct CurveDict : std::map<std::string, CurveRecordPtr> {
  using std::map<std::string, CurveRecordPtr>::map;
  std::array<std::int64_t, 3> volume_size{1, 1, 1};
  // False when the source gave "volume_size" as none or with fewer than three
  // values; volume_size is then (1, 1, 1) until completeVolumeSize fills it in.
  bool volume_size_known = true;
};

}  // namespace varnel
