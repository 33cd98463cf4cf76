/*
 * Checks two rules: a ValueMap keeps the order in which its keys first came, and a Value keeps its
 * kind, so equal-looking values of different kinds differ. Order counts in map equality too, and
 * the tests compare whole item lists to check places and values at once.
 */
#include "core/value.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

using core::Value;
using core::ValueMap;

TEST(ValueMap, KeepsInsertionOrderAndReassignedKeyKeepsItsPlace) {
  ValueMap m;
  m.set("b", 1);
  m.set("a", 2);
  m.set("c", 3);
  m.set("b", "again");
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m.items()[0].first, "b");
  EXPECT_EQ(m.items()[0].second, Value("again"));
  EXPECT_EQ(m.items()[1].first, "a");
  EXPECT_EQ(m.items()[2].first, "c");
  EXPECT_TRUE(m.erase("a"));
  EXPECT_FALSE(m.erase("a"));
  EXPECT_EQ(m.find("a"), nullptr);
  // An erased key has lost its place, so setting it again puts it last, unlike the reassigned b
  // above, which stayed first.
  m.set("a", 4);
  EXPECT_EQ(m.items().back().first, "a");
}

TEST(ValueMap, EqualityDependsOnOrder) {
  ValueMap ab{{"a", 1}, {"b", 2}};
  ValueMap ba{{"b", 2}, {"a", 1}};
  EXPECT_FALSE(ab == ba);
  EXPECT_TRUE(ab == (ValueMap{{"a", 1}, {"b", 2}}));
}

TEST(Value, KindsStayApart) {
  EXPECT_TRUE(Value().is_none());
  EXPECT_TRUE(Value(true).is_bool());
  EXPECT_TRUE(Value(0).is_int());
  EXPECT_TRUE(Value("").is_text());
  EXPECT_TRUE(Value(core::Bytes{""}).is_bytes());
  EXPECT_FALSE(Value("") == Value(core::Bytes{""}));
  // Plain C++ would call 1 equal to true and to 1.0; here the kind counts as well.
  EXPECT_FALSE(Value(1) == Value(true));
  EXPECT_FALSE(Value(1) == Value(1.0));
}

TEST(Value, UnsignedOnlyAboveInt64Max) {
  const auto max = static_cast<unsigned long long>(std::numeric_limits<int64_t>::max());
  // One number has one kind: 9223372036854775807 is still an int, and the next one up is the first
  // uint.
  EXPECT_TRUE(Value(max).is_int());
  EXPECT_TRUE(Value(max + 1).is_uint());
  EXPECT_EQ(Value(max + 1).as_uint(), max + 1);
}

TEST(Value, GetOnNonMapIsNull) {
  EXPECT_EQ(Value(3).get("x"), nullptr);
  Value m(ValueMap{{"x", 5}});
  ASSERT_NE(m.get("x"), nullptr);
  EXPECT_EQ(*m.get("x"), Value(5));
}

TEST(ValueMap, FromItemsKeepsFirstPlacesAndLastValuesOrRefusesRepeats) {
  using Items = std::vector<ValueMap::Item>;
  // b comes with 1, 3 and 5 and a with 2 and 6, so the kept map is b 5, a 6, c 4: the place from
  // the first, the value from the last.
  const Items repeated{{"b", 1}, {"a", 2}, {"b", 3}, {"c", 4}, {"b", 5}, {"a", 6}};
  const std::optional<ValueMap> kept = ValueMap::from_items(repeated, core::RepeatedKeys::KeepLastValue);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->items(), (Items{{"b", 5}, {"a", 6}, {"c", 4}}));
  EXPECT_FALSE(ValueMap::from_items(repeated, core::RepeatedKeys::Refuse));
  const Items unique{{"z", 1}, {"", 2}, {"a", 3}};
  for (const auto repeats : {core::RepeatedKeys::KeepLastValue, core::RepeatedKeys::Refuse}) {
    const std::optional<ValueMap> map = ValueMap::from_items(unique, repeats);
    ASSERT_TRUE(map);
    EXPECT_EQ(map->items(), unique);
  }
  // No items give an empty map, not the nullopt that stands for a refusal.
  EXPECT_EQ(ValueMap::from_items({}, core::RepeatedKeys::Refuse), ValueMap());
}
