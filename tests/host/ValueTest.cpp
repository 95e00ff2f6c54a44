/*
 * Checks the Value and Dict types. A Dict keeps each key where it was first inserted and
 * overwrites its value in place. DictBuilder gives the same result as key-by-key set(), and take()
 * empties it. Typed accessors throw std::invalid_argument naming both kinds and convert only exact
 * values. Equality goes deep through lists, dicts and arrays.
 */
#include "host/core/Value.h"

#include <gtest/gtest.h>

#include <cmath>

using varnel::Dict;
using varnel::List;
using varnel::Value;

TEST(Value, DictKeepsInsertionOrderAndReplacesInPlace) {
  Dict d;
  d.set("b", 1);
  d.set("a", 2);
  d.set("b", 3);
  std::vector<std::string> keys;
  for (const auto& [k, v] : d) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(d.at("b").asInt(), 3);
  EXPECT_TRUE(d.erase("a"));
  EXPECT_FALSE(d.contains("a"));
  EXPECT_THROW(d.at("a"), std::out_of_range);
}

// The bulk builder gives what set() gives for the same keys, repeats
// included: each key where it first stood, holding its last value.
TEST(Value, DictBuilderMatchesSetOneKeyAtATime) {
  // Keys b and a repeat, so the result holds four keys in first-seen order b, a, c, d, with the
  // last values 4, 5, 3 and 6.
  const std::vector<std::pair<std::string, int>> steps = {{"b", 1}, {"a", 2}, {"c", 3}, {"b", 4}, {"a", 5}, {"d", 6}};
  Dict bySet;
  varnel::DictBuilder built;
  for (const auto& [key, value] : steps) {
    bySet.set(key, value);
    built.set(key, value);
  }
  EXPECT_EQ(built.size(), 4u);
  const Dict d = built.take();
  EXPECT_EQ(d, bySet);
  std::vector<std::string> keys;
  for (const auto& [k, v] : d) keys.push_back(k + "=" + std::to_string(v.asInt()));
  EXPECT_EQ(keys, (std::vector<std::string>{"b=4", "a=5", "c=3", "d=6"}));
  EXPECT_EQ(built.size(), 0u);
  built.set("a", 7);  // nothing of the dict taken is remembered
  Dict fresh;
  fresh.set("a", 7);
  EXPECT_EQ(built.take(), fresh);
}

TEST(Value, TypedAccessNamesBothKinds) {
  const Value text("abc");
  try {
    text.asDict();
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "value is text, not dict");
  }
  // 2.0 is whole and converts to 2; 2.5 would lose its fraction and is refused.
  EXPECT_EQ(Value(2.0).asInt(), 2);
  EXPECT_THROW(Value(2.5).asInt(), std::invalid_argument);
  EXPECT_EQ(Value(true).asDouble(), 1.0);
}

TEST(Value, EqualityIsDeepAndComparesArrayContents) {
  Dict inner;
  inner.set("x", varnel::NdArray::fromVector<float>({2}, {1.f, std::nanf("")}));
  const Value a(List{Value(1), Value(inner)});
  Dict copy;
  copy.set("x", varnel::NdArray::fromVector<float>({2}, {1.f, std::nanf("")}));
  // Equal arrays with NaN at the same place still compare equal, so array contents are compared
  // bytewise rather than with IEEE equality.
  EXPECT_EQ(a, Value(List{Value(1), Value(copy)}));
  // Value(1.0) holds a double, not an int, so equality also compares the kind.
  EXPECT_NE(a, Value(List{Value(1.0), Value(copy)}));
}
