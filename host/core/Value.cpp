/*
 * Dict keeps its items in a vector in insertion order and finds keys by a linear scan. DictBuilder
 * adds a hash index beside that vector for bulk building. Value wraps a variant whose alternatives
 * follow the order of Kind, so kind() is the variant index. The typed getters all go through
 * get(), which throws naming both kinds, while asInt and asDouble first convert between the
 * numeric kinds.
 */
#include "host/core/Value.h"

#include <cmath>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace varnel {

const Value* Dict::find(const std::string& key) const {
  // First match in insertion order; the cost grows with the number of items.
  for (const auto& [k, v] : items_)
    if (k == key) return &v;
  return nullptr;
}

Value* Dict::find(const std::string& key) {
  return const_cast<Value*>(std::as_const(*this).find(key));
}

const Value& Dict::at(const std::string& key) const {
  if (const Value* v = find(key)) return *v;
  throw std::out_of_range("key not found: " + key);
}

Value& Dict::operator[](const std::string& key) {
  if (Value* v = find(key)) return *v;
  // A new key goes at the end, keeping insertion order; references to items may be invalidated by
  // this growth.
  items_.emplace_back(key, Value());
  return items_.back().second;
}

void Dict::set(const std::string& key, Value value) { (*this)[key] = std::move(value); }

void Dict::appendNew(std::string key, Value value) { items_.emplace_back(std::move(key), std::move(value)); }

bool Dict::erase(const std::string& key) {
  for (auto it = items_.begin(); it != items_.end(); ++it) {
    if (it->first == key) {
      items_.erase(it);
      return true;
    }
  }
  return false;
}

// Order counts: the same items in another order compare unequal.
bool Dict::operator==(const Dict& other) const { return items_ == other.items_; }

void DictBuilder::set(std::string key, Value value) {
  // The key is copied into the index before it is moved into the item. The stored index is the
  // item's future position: "a" then "b" get 0 and 1, and "a" again overwrites item 0 in place.
  const auto [at, added] = index_.try_emplace(key, dict_.items_.size());
  if (added)
    dict_.items_.emplace_back(std::move(key), std::move(value));
  else
    dict_.items_[at->second].second = std::move(value);
}

Dict DictBuilder::take() {
  // Clears the index with the dict, so a reused builder starts empty.
  index_.clear();
  return std::exchange(dict_, Dict());
}

const char* Value::kindName(Kind kind) {
  switch (kind) {
    case Kind::None: return "none";
    case Kind::Bool: return "bool";
    case Kind::Int: return "int";
    case Kind::Double: return "double";
    case Kind::Text: return "text";
    case Kind::List: return "list";
    case Kind::Dict: return "dict";
    case Kind::Array: return "array";
  }
  return "unknown";
}

template <class T>
const T& Value::get(Kind wanted) const {
  if (const T* p = std::get_if<T>(&v_)) return *p;
  throw std::invalid_argument(std::string("value is ") + kindName(kind()) + ", not " + kindName(wanted));
}

bool Value::asBool() const { return get<bool>(Kind::Bool); }

std::int64_t Value::asInt() const {
  if (isBool()) return asBool() ? 1 : 0;
  if (isDouble()) {
    const double d = std::get<double>(v_);
    // Accepts only integral doubles below 9.2e18 in magnitude, inside int64 range. So 3.0 gives 3,
    // while 3.5, 1e19 or NaN fall through to get(), which throws naming double.
    if (std::trunc(d) == d && std::abs(d) < 9.2e18) return static_cast<std::int64_t>(d);
  }
  return get<std::int64_t>(Kind::Int);
}

double Value::asDouble() const {
  if (isBool()) return asBool() ? 1.0 : 0.0;
  // Int converts to double, rounding values beyond 2^53.
  if (isInt()) return static_cast<double>(std::get<std::int64_t>(v_));
  return get<double>(Kind::Double);
}

const std::string& Value::asText() const { return get<std::string>(Kind::Text); }
const List& Value::asList() const { return get<List>(Kind::List); }
List& Value::asList() { return const_cast<List&>(get<List>(Kind::List)); }
const Dict& Value::asDict() const { return get<Dict>(Kind::Dict); }
Dict& Value::asDict() { return const_cast<Dict&>(get<Dict>(Kind::Dict)); }
const NdArray& Value::asArray() const { return get<NdArray>(Kind::Array); }
NdArray& Value::asArray() { return const_cast<NdArray&>(get<NdArray>(Kind::Array)); }

bool Value::operator==(const Value& other) const {
  if (kind() != other.kind()) return false;
  // Arrays compare through NdArray::equals, not the variant's operator.
  if (isArray()) return asArray().equals(other.asArray());
  return v_ == other.v_;
}

std::string withArticle(const std::string& noun) {
  // By sound: "an int", "an array", but "a uint8".
  const bool vowel = !noun.empty() && std::string_view("aeioAEIO").find(noun.front()) != std::string_view::npos;
  return (vowel ? "an " : "a ") + noun;
}

}  // namespace varnel
