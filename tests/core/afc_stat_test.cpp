// The one reader of "st_size": whole non-negative numbers only.
#include "core/afc_stat.h"

#include <gtest/gtest.h>

namespace {

using core::Value;
using core::ValueMap;

// Nests the value under the one key the rows turn on, so rows built with it differ only in what
// that key holds.
Value stat_with(Value size) {
  ValueMap map;
  map.set("st_size", std::move(size));
  return Value(std::move(map));
}

// Digit text counts as a number, so "007" gives 7, but a sign, blank or point in it rejects the
// text. The upper limit is the same for both forms: 9223372036854775807 fits int64_t, while 2^63,
// one more, gives no size as text or as unsigned.
TEST(StatSize, OnlyWholeNonNegativeNumbersCount) {
  const struct {
    const char* name;
    Value stat;
    std::optional<int64_t> size;
  } cases[] = {
      {"integer", stat_with(Value(int64_t{4096})), 4096},
      {"zero", stat_with(Value(int64_t{0})), 0},
      {"unsigned", stat_with(Value(uint64_t{12})), 12},
      {"digits", stat_with(Value(std::string("007"))), 7},
      {"largest", stat_with(Value(std::string("9223372036854775807"))), INT64_MAX},
      {"beyond 64 bits", stat_with(Value(std::string("9223372036854775808"))), std::nullopt},
      {"unsigned beyond", stat_with(Value(uint64_t{1} << 63)), std::nullopt},
      {"negative", stat_with(Value(int64_t{-1})), std::nullopt},
      {"real", stat_with(Value(12.0)), std::nullopt},
      {"huge real", stat_with(Value(1e300)), std::nullopt},
      {"boolean", stat_with(Value(true)), std::nullopt},
      {"signed text", stat_with(Value(std::string("+5"))), std::nullopt},
      {"blank-padded", stat_with(Value(std::string(" 5"))), std::nullopt},
      {"decimal text", stat_with(Value(std::string("12.0"))), std::nullopt},
      {"empty text", stat_with(Value(std::string())), std::nullopt},
      {"missing", Value(ValueMap{}), std::nullopt},
  };
  // An empty optional never equals 0, so a rejected value cannot pass for a size of zero.
  for (const auto& c : cases) EXPECT_EQ(core::stat_size(c.stat), c.size) << c.name;
}

}  // namespace
