/*
 * Holds a curve record and converts it to and from its Value dictionary form. The record is made
 * of named 2-D curves kept in insertion order, plus permute, flip, volume size and flatten
 * settings. fromValue checks each key's type and throws std::invalid_argument on the first
 * mismatch, while toValue writes every key. unwrapCurveRecord lets callers accept a record stored
 * under a "curve" key.
 */
#include "host/core/CurveRecord.h"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace varnel {

NdArray* CurveRecord::curve(const std::string& key) {
  // Linear search in insertion order: the first curve with the key is returned, or null when there
  // is none.
  for (auto& [k, v] : curves)
    if (k == key) return &v;
  return nullptr;
}

const NdArray* CurveRecord::curve(const std::string& key) const {
  // The non-const overload only searches, so casting away const here modifies nothing.
  return const_cast<CurveRecord*>(this)->curve(key);
}

// Replaces an existing curve in place, keeping its position, or appends a new one at the end.
void CurveRecord::setCurve(const std::string& key, NdArray values) {
  if (NdArray* existing = curve(key))
    *existing = std::move(values);
  else
    curves.emplace_back(key, std::move(values));
}

void CurveRecord::completeVolumeSize(const std::array<std::int64_t, 3>& shape) {
  // A size that is already known is never overwritten; only an open size takes the given shape.
  if (volume_size_known) return;
  volume_size = shape;
  volume_size_known = true;
}

const Value& unwrapCurveRecord(const Value& value) {
  if (!value.isDict()) return value;
  const Value* inner = value.asDict().find("curve");
  // Only a "curve" entry that is itself a dictionary is unwrapped; otherwise the value is returned
  // as it is.
  return inner && inner->isDict() ? *inner : value;
}

CurveRecord storedCurveRecord(const Value& value) { return CurveRecord::fromValue(unwrapCurveRecord(value)); }

Value CurveRecord::toValue() const {
  Dict curveDict;
  for (const auto& [key, values] : curves) curveDict.set(key, values);
  Dict d;
  d.set("curves", std::move(curveDict));
  d.set("permute", permute);
  d.set("flip", flip);
  // An open size is written as None, which fromValue reads back as open.
  if (volume_size_known)
    d.set("volume_size", NdArray::fromVector<std::int64_t>({3}, {volume_size[0], volume_size[1], volume_size[2]}));
  else
    d.set("volume_size", Value());
  if (const auto* scalar = std::get_if<double>(&flatten_offset))
    d.set("flatten_offset", *scalar);
  else
    d.set("flatten_offset", std::get<NdArray>(flatten_offset));
  d.set("flatten_baseline", flatten_baseline);
  d.set("flatten_permute", NdArray::fromVector<std::int64_t>({3}, {flatten_permute[0], flatten_permute[1], flatten_permute[2]}));
  return d;
}

namespace {

// The numbers of an array or a list of numbers.
std::vector<double> numbers(const Value& v, const char* name) {
  std::vector<double> values;
  if (v.isArray()) {
    values = v.asArray().toDoubles();
  } else if (v.isList()) {
    for (const auto& item : v.asList()) {
      if (!item.isNumber()) throw std::invalid_argument(std::string("\"") + name + "\" holds a non-number");
      values.push_back(item.asDouble());
    }
  } else {
    throw std::invalid_argument(std::string("\"") + name + "\" is not a triple");
  }
  return values;
}

// Three numbers as whole numbers of T (fractions truncate as int() does); a
// damaged file's NaN, infinity or out-of-range value is refused, not cast.
template <class T>
std::array<T, 3> wholeTriple(const std::vector<double>& t, const char* name) {
  if (t.size() != 3) throw std::invalid_argument(std::string("\"") + name + "\" does not hold three numbers");
  std::array<T, 3> out{};
  for (std::size_t i = 0; i < 3; ++i) {
    // Both bounds are exact doubles: -2^(n-1) and 2^(n-1).
    constexpr double lo = static_cast<double>(std::numeric_limits<T>::min());
    constexpr double hi = -lo;
    // Comparing the truncated value keeps fractions just below the upper bound in range, and NaN
    // fails both comparisons so it is refused. For int, 2147483647.9 passes and becomes
    // 2147483647, while 2147483648.0 is refused.
    if (!(std::trunc(t[i]) >= lo && std::trunc(t[i]) < hi))
      throw std::invalid_argument(std::string("\"") + name + "\" holds a value that is not a whole number in range");
    out[i] = static_cast<T>(t[i]);
  }
  return out;
}

}  // namespace

CurveRecord CurveRecord::fromValue(const Value& value) {
  if (!value.isDict()) throw std::invalid_argument("a curve record must be a dictionary");
  const Dict& d = value.asDict();
  const Value* curvesValue = d.find("curves");
  if (!curvesValue || !curvesValue->isDict()) throw std::invalid_argument("curve record has no \"curves\" dictionary");

  CurveRecord r;
  for (const auto& [key, v] : curvesValue->asDict()) {
    if (!v.isArray() || v.asArray().ndim() != 2)
      throw std::invalid_argument("curve \"" + key + "\" is not a 2-D array");
    // Each curve is stored converted to Float32, in the dictionary's iteration order.
    r.curves.emplace_back(key, v.asArray().astype(DType::Float32));
  }
  if (const Value* v = d.find("permute")) {
    if (!v->isText()) throw std::invalid_argument("\"permute\" is not text");
    r.permute = v->asText();
  }
  if (const Value* v = d.find("flip")) {
    if (!v->isText()) throw std::invalid_argument("\"flip\" is not text");
    r.flip = v->asText();
  }
  if (const Value* v = d.find("volume_size")) {
    // Boundaries saved without their volume's shape, or with frames left out,
    // are completed by whoever loads them with a volume.
    const std::vector<double> size = v->isNone() ? std::vector<double>{} : numbers(*v, "volume_size");
    // None, an empty list or fewer than three numbers leave the size open, while more than three
    // are refused by wholeTriple. For example, [512, 512, 100.9] gives 512, 512, 100.
    if (size.size() < 3)
      r.volume_size_known = false;
    else
      r.volume_size = wholeTriple<std::int64_t>(size, "volume_size");
  } else {
    // No size at all is as open as a size of none.
    r.volume_size_known = false;
  }
  if (const Value* v = d.find("flatten_offset")) {
    if (v->isArray())
      r.flatten_offset = v->asArray();
    else if (v->isNumber())
      r.flatten_offset = v->asDouble();
    else
      throw std::invalid_argument("\"flatten_offset\" is neither a number nor an array");
  }
  if (const Value* v = d.find("flatten_baseline")) {
    if (!v->isNumber()) throw std::invalid_argument("\"flatten_baseline\" is not a number");
    r.flatten_baseline = v->asDouble();
  }
  // flatten_permute must hold exactly three numbers; unlike volume_size, an empty list or None
  // throws here.
  if (const Value* v = d.find("flatten_permute")) r.flatten_permute = wholeTriple<int>(numbers(*v, "flatten_permute"), "flatten_permute");
  // Keys that are absent keep the values a default-constructed CurveRecord holds.
  return r;
}

}  // namespace varnel
