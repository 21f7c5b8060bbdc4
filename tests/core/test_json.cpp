/*
 * Pins the exact text that the JSON writer produces and what the reader accepts, refuses and
 * returns. Tables cover float spelling, escapes and indentation; malformed documents must raise
 * ValueError, in one case with an exact position in the message. The last tests join both halves,
 * sending random doubles and a whole document through text and back without loss.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "vesk/core/errors.hpp"
#include "vesk/core/json.hpp"

using vesk::Json;
using vesk::json_dumps;
using vesk::json_loads;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

struct DoubleCase {
  double value;
  const char* text;
};

}  // namespace

// The table straddles both changes of notation: 0.0001 stays fixed but 1e-5 becomes 1e-05, and
// 9999999999999998.0 stays fixed but 1e16 becomes 1e+16. Digits describe the stored double, not
// the literal: near 1.2345678901234567e17 doubles are 16 apart, the nearest is 123456789012345664,
// and so the text ends in 66.
TEST(JsonDumps, FloatTexts) {
  const std::vector<DoubleCase> cases = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {-2.0, "-2.0"},
      {0.1, "0.1"},
      {0.005, "0.005"},
      {0.0001, "0.0001"},
      {0.00012345, "0.00012345"},
      {1e-5, "1e-05"},
      {1.5e-7, "1.5e-07"},
      {123.456, "123.456"},
      {1e15, "1000000000000000.0"},
      {9007199254740992.0, "9007199254740992.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e+16"},
      {1.2345678901234567e17, "1.2345678901234566e+17"},
      {1e100, "1e+100"},
      {-1e-100, "-1e-100"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1.0 / 3.0, "0.3333333333333333"},
      {2.5e-3, "0.0025"},
      {123456789.0, "123456789.0"},
      {kNaN, "NaN"},
      {kInf, "Infinity"},
      {-kInf, "-Infinity"},
  };
  for (const auto& c : cases) {
    // Comparing text lets NaN match and tells -0.0 from 0.0, which comparing numbers would not.
    EXPECT_EQ(json_dumps(Json(c.value)), c.text) << "value " << c.text;
  }
}

TEST(JsonDumps, ValueTexts) {
  struct Case {
    Json value;
    // -1 puts everything on one line with a space after commas and colons; 0 breaks lines without
    // indenting them; a positive value is the number of spaces per level. Empty containers stay
    // closed up as [] or {} in every layout.
    int indent;
    std::string text;
  };
  // Quotes, backslashes and characters below 0x20 are escaped, while the slash, 0x7f and non-ASCII
  // text pass through. The explicit string lengths matter: without one, the case holding a zero
  // byte would be an empty string.
  const std::vector<Case> cases = {
      {Json(nullptr), -1, "null"},
      {Json(true), -1, "true"},
      {Json(false), 2, "false"},
      {Json(0), -1, "0"},
      {Json(-42), -1, "-42"},
      {Json(std::numeric_limits<std::int64_t>::min()), -1, "-9223372036854775808"},
      {Json(std::numeric_limits<std::uint64_t>::max()), -1, "18446744073709551615"},
      {Json("plain"), -1, "\"plain\""},
      {Json("q\"b\\s/"), -1, "\"q\\\"b\\\\s/\""},
      {Json("\n\r\t\b\f"), -1, "\"\\n\\r\\t\\b\\f\""},
      {Json(std::string("\x01\x1f\x7f", 3)), -1, "\"\\u0001\\u001f\x7f\""},
      {Json(std::string("\0", 1)), -1, "\"\\u0000\""},
      {Json("Bänd µ 日本 😀"), -1, "\"Bänd µ 日本 😀\""},
      {Json::array(), -1, "[]"},
      {Json::object(), 2, "{}"},
      {Json::array({1, 2.5, "x"}), -1, "[1, 2.5, \"x\"]"},
      {Json::parse(R"({"b": 1, "a": [1, {}], "c": {"d": null}})"), -1,
       "{\"b\": 1, \"a\": [1, {}], \"c\": {\"d\": null}}"},
      {Json::parse(R"({"b": 1, "a": [1, {}], "c": {"d": null}})"), 2,
       "{\n  \"b\": 1,\n  \"a\": [\n    1,\n    {}\n  ],\n  \"c\": {\n    \"d\": null\n  }\n}"},
      {Json::parse(R"({"a": [[], [1]]})"), 4,
       "{\n    \"a\": [\n        [],\n        [\n            1\n        ]\n    ]\n}"},
      {Json::parse(R"({"a": [1, 2]})"), 0, "{\n\"a\": [\n1,\n2\n]\n}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_dumps(c.value, c.indent), c.text) << "indent " << c.indent;
  }
}

TEST(JsonDumps, KeepsInsertionOrderAndRejectsBadValues) {
  Json o = Json::object();
  o["z"] = 1;
  o["a"] = 2.0;
  o["m"] = "é";
  EXPECT_EQ(json_dumps(o), "{\"z\": 1, \"a\": 2.0, \"m\": \"é\"}");

  // The byte 0xff cannot occur in UTF-8, so writing must fail rather than emit invalid text.
  EXPECT_THROW(json_dumps(Json(std::string("bad \xff byte"))), vesk::ValueError);
  EXPECT_THROW(json_dumps(Json(std::string("\xed\xa0\x80"))), vesk::ValueError);  // encoded surrogate
  // Binary data has no JSON form, which is an error of type, not of value.
  EXPECT_THROW(json_dumps(Json::binary({1, 2})), vesk::TypeError);
}

TEST(JsonLoads, ReadsValuesAndTokens) {
  Json v = json_loads(R"( {"i": 3, "f": 3.0, "e": 1e2, "neg": -0.0, "big": 18446744073709551615,
                          "huge": 123456789012345678901234567890, "s": "a\u00e9\ud83d\ude00\/",
                          "n": NaN, "p": Infinity, "m": -Infinity, "t": true, "z": null, "l": []} )");
  // The spelling decides the type: 3 is an integer, while 3.0 and 1e2 are floats although their
  // values are whole. An integer too large for 64 bits, such as "huge", falls back to a float.
  EXPECT_TRUE(v["i"].is_number_integer());
  EXPECT_EQ(v["i"].get<int>(), 3);
  EXPECT_TRUE(v["f"].is_number_float());
  EXPECT_TRUE(v["e"].is_number_float());
  EXPECT_EQ(v["e"].get<double>(), 100.0);
  // -0.0 == 0.0 holds, so only the sign bit shows that the minus was kept.
  EXPECT_TRUE(std::signbit(v["neg"].get<double>()));
  EXPECT_EQ(v["big"].get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_TRUE(v["huge"].is_number_float());
  EXPECT_EQ(v["s"].get<std::string>(), "aé😀/");
  EXPECT_TRUE(std::isnan(v["n"].get<double>()));
  EXPECT_EQ(v["p"].get<double>(), kInf);
  EXPECT_EQ(v["m"].get<double>(), -kInf);
  EXPECT_EQ(v["t"], true);
  EXPECT_TRUE(v["z"].is_null());
  EXPECT_TRUE(v["l"].is_array());
  // Overflow and underflow of the exponent read as infinity and zero.
  EXPECT_EQ(json_loads("1e400").get<double>(), kInf);
  EXPECT_EQ(json_loads("-1e400").get<double>(), -kInf);
  EXPECT_EQ(json_loads("1e-400").get<double>(), 0.0);
  // A repeated key keeps its first position and takes the last value.
  EXPECT_EQ(json_dumps(json_loads(R"({"a": 1, "b": 2, "a": 3})")), "{\"a\": 3, \"b\": 2}");
}

TEST(JsonLoads, RejectsMalformedText) {
  // NaN is accepted only in that exact spelling, so "nan" and "-NaN" belong here. The 100000 open
  // brackets must end in a ValueError too, not in an exhausted stack.
  const std::vector<std::string> bad = {
      "",
      "   ",
      "\xEF\xBB\xBF{}",  // byte-order mark
      "{} x",            // trailing garbage
      "[1, 2]]",
      "{\"a\": 1,}",
      "[1,]",
      "{'a': 1}",
      "{\"a\" 1}",
      "nan",
      "-NaN",
      "+1",
      "01",
      "1.",
      ".5",
      "\"unterminated",
      "\"tab\there\"",
      "\"bad \\x escape\"",
      "\"\\u12\"",
      "\"\\ud800\"",   // lone surrogate
      "\"\xff\"",      // invalid UTF-8
      "\"\xc0\x80\"",  // overlong
      "tru",
      std::string(100000, '['),  // nesting deeper than any stored file
  };
  for (const auto& text : bad) {
    EXPECT_THROW(json_loads(text), vesk::ValueError) << "text: " << text.substr(0, 40);
  }
  try {
    json_loads("{\"a\": 1} x");
    FAIL();
  } catch (const vesk::ValueError& e) {
    // The object fills offsets 0 to 7 and the space is 8, so the stray x is char 9; columns count
    // from 1, which makes it column 10.
    EXPECT_STREQ(e.what(), "Extra data: line 1 column 10 (char 9)");
  }
}

TEST(JsonRoundTrip, RandomDoublesReadBackExactly) {
  std::mt19937_64 gen(20240611);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::uniform_int_distribution<int> expo(-30, 30);
  for (int i = 0; i < 20000; ++i) {
    double v;
    if (i % 2 == 0) {
      v = (unit(gen) - 0.5) * std::pow(10.0, expo(gen));
    } else {
      // Odd rounds reinterpret random bits as a double, which reaches subnormals and extreme
      // exponents that the scaled draws of even rounds miss. Infinities and NaN are skipped.
      std::uint64_t bits = gen();
      std::memcpy(&v, &bits, sizeof v);
      if (!std::isfinite(v)) continue;
    }
    const std::string text = json_dumps(Json(v));
    const Json back = json_loads(text);
    ASSERT_TRUE(back.is_number_float()) << text;
    // Compares all the bytes, so a lost sign of zero would fail here where == would pass.
    ASSERT_EQ(std::memcmp(&v, &back.get_ref<const double&>(), sizeof v), 0) << text;
    // Integral values always carry a fractional part or an exponent, so they
    // read back as floats rather than integers.
    ASSERT_NE(text.find_first_of(".e"), std::string::npos) << text;
  }
}

TEST(JsonRoundTrip, DocumentsSurviveBothLayouts) {
  const std::string text =
      "{\n  \"format\": \"vesk\",\n  \"shape\": [\n    3,\n    4\n  ],\n  \"fill\": NaN,\n  \"name\": \"ü\",\n"
      "  \"nested\": {\n    \"x\": -1.5e-07,\n    \"e\": []\n  }\n}";
  // The input is already in the two-space layout, so it serves as its own expected output: key
  // order, NaN and the empty list must all come back unchanged.
  EXPECT_EQ(json_dumps(json_loads(text), 2), text);
  const std::string line = json_dumps(json_loads(text));
  EXPECT_EQ(line,
            "{\"format\": \"vesk\", \"shape\": [3, 4], \"fill\": NaN, \"name\": \"ü\", \"nested\": {\"x\": -1.5e-07, "
            "\"e\": []}}");
}
