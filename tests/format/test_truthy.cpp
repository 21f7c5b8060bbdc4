// Which stored option values count as set: every reader of flags and
// "is this present" checks in records goes through one rule.

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "vesk/core/json.hpp"
#include "vesk/format/convert.hpp"

using namespace vesk;

TEST(Truthy, FlagValuesOfEveryKind) {
  struct Case {
    const char* name;
    Json value;
    bool expected;
  };
  const Case cases[] = {
      {"null", nullptr, false},
      {"false", false, false},
      {"true", true, true},
      {"zero", 0, false},
      {"one", 1, true},
      {"unsigned zero", Json(std::uint64_t{0}), false},
      {"negative", -2, true},
      {"float zero", 0.0, false},
      {"float", 0.5, true},
      {"NaN", std::numeric_limits<double>::quiet_NaN(), true},
      {"empty text", "", false},
      {"text", "no", true},
      {"one space", " ", true},
      {"empty list", Json::array(), false},
      {"list", Json::array({0}), true},
      {"empty dictionary", Json::object(), false},
      {"dictionary", Json::object({{"a", 0}}), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_detail::truthy(c.value), c.expected) << c.name << ": " << json_dumps(c.value);
  }
}
