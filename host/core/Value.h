#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "host/core/NdArray.h"

namespace varnel {

class Value;

// Insertion-ordered text-keyed dictionary (group files, records, workspace variables).
class Dict {
 public:
  using Item = std::pair<std::string, Value>;

  bool contains(const std::string& key) const { return find(key) != nullptr; }
  const Value* find(const std::string& key) const;
  Value* find(const std::string& key);
  const Value& at(const std::string& key) const;  // throws std::out_of_range
  Value& operator[](const std::string& key);       // inserts none at the end when missing
  void set(const std::string& key, Value value);   // replaces in place or appends
  bool erase(const std::string& key);
  // Appends without the lookup set() does, for bulk loading; the caller
  // guarantees the key is not present yet.
  void appendNew(std::string key, Value value);

  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }
  auto begin() { return items_.begin(); }
  auto end() { return items_.end(); }

  bool operator==(const Dict& other) const;

 private:
  friend class DictBuilder;
  std::vector<Item> items_;
};

// Builds a dict of many items (a struct of a hundred thousand fields) in
// time linear in their number, where set() would look each key up through
// the items: a key given again replaces its value where it first stood, as
// set() does.
class DictBuilder {
 public:
  void set(std::string key, Value value);
  std::size_t size() const { return dict_.size(); }
  // The dict built; the builder is empty after.
  Dict take();

 private:
  Dict dict_;
  std::unordered_map<std::string, std::size_t> index_;
};

using List = std::vector<Value>;

// A dynamic value: none, bool, int64, double, text, list, ordered dict or array.
class Value {
 public:
  enum class Kind { None, Bool, Int, Double, Text, List, Dict, Array };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool v) : v_(v) {}
  Value(int v) : v_(static_cast<std::int64_t>(v)) {}
  Value(std::int64_t v) : v_(v) {}
  Value(double v) : v_(v) {}
  Value(const char* v) : v_(std::string(v)) {}
  Value(std::string v) : v_(std::move(v)) {}
  Value(List v) : v_(std::move(v)) {}
  Value(Dict v) : v_(std::move(v)) {}
  Value(NdArray v) : v_(std::move(v)) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool isNone() const { return kind() == Kind::None; }
  bool isBool() const { return kind() == Kind::Bool; }
  bool isInt() const { return kind() == Kind::Int; }
  bool isDouble() const { return kind() == Kind::Double; }
  bool isNumber() const { return isInt() || isDouble() || isBool(); }
  bool isText() const { return kind() == Kind::Text; }
  bool isList() const { return kind() == Kind::List; }
  bool isDict() const { return kind() == Kind::Dict; }
  bool isArray() const { return kind() == Kind::Array; }

  // Typed access; throws std::invalid_argument naming the kinds on a mismatch.
  bool asBool() const;
  std::int64_t asInt() const;   // bool, int, or a double with an integral value
  double asDouble() const;      // any number
  const std::string& asText() const;
  const List& asList() const;
  List& asList();
  const Dict& asDict() const;
  Dict& asDict();
  const NdArray& asArray() const;
  NdArray& asArray();

  bool operator==(const Value& other) const;

  static const char* kindName(Kind kind);

 private:
  template <class T> const T& get(Kind wanted) const;

  std::variant<std::monostate, bool, std::int64_t, double, std::string, List, Dict, NdArray> v_;
};

using ValuePtr = std::shared_ptr<Value>;

// The noun with its indefinite article, as messages name a kind of value:
// "a dict", "an int", "an int64 array", "a uint8 array".
std::string withArticle(const std::string& noun);

}  // namespace varnel
