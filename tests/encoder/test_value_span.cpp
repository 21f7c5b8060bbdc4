// The swamp rule every road holds a band to, decided from a record of fixed
// size: the binary exponents of what the band keeps.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "vesk/encoder/value_span.hpp"

namespace vesk {
namespace {

using ::testing::HasSubstr;

KeptMagnitudes kept_of(const std::vector<float>& values) {
  KeptMagnitudes k;
  for (const float v : values) k.add(v);
  return k;
}

// With E the exponent of the largest magnitude (1 for 1.0, as frexp gives
// it), values below 2^(E-21) are swamped unless one lies from 2^(E-21) up to
// below 2^(E-10); the rest are the far values.
TEST(SwampRule, TheExponentsOfTheKeptValuesDecideExactly) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    std::vector<float> values;
    std::optional<SwampedValues> swamped;
  };
  const Case cases[] = {
      {"just below 2^(E-21)", {1.0f, 0x1.fffffep-21f}, SwampedValues{1, 1, 0x1.fffffep-21, 0x1.fffffep-21}},
      {"at 2^(E-21): a bridge", {1.0f, 0x1p-20f}, std::nullopt},
      {"a bridge just below 2^(E-10)", {1.0f, 0x1p-30f, 0x1.fffffep-10f}, std::nullopt},
      {"2^(E-10) is far", {1.0f, 0x1p-30f, 0x1p-9f}, SwampedValues{0x1p-9, 1, 0x1p-30, 0x1p-30}},
      {"a largest just below a power of two", {0x1.fffffep-1f, 0x1p-21f}, std::nullopt},
      {"the same value beside that power", {1.0f, 0x1p-21f}, SwampedValues{1, 1, 0x1p-21, 0x1p-21}},
      {"1e20 beside 10 to 42", {10.0f, 42.0f, 1e20f, 25.0f}, SwampedValues{1e20f, 1e20f, 10, 42}},
      {"-1e20 and 1e20 beside -42 to 42", {-42.0f, 1e20f, 42.0f, -1e20f}, SwampedValues{-1e20f, 1e20f, -42, 42}},
      {"zeros never count", {1e20f, 0.0f, -0.0f}, std::nullopt},
      {"a band of one value", {7.0f, 7.0f}, std::nullopt},
      {"no value", {}, std::nullopt},
      {"no number is recorded",
       {1.0f, inf, -inf, std::numeric_limits<float>::quiet_NaN(), 0x1p-30f},
       SwampedValues{1, 1, 0x1p-30, 0x1p-30}},
      {"subnormal values by their own exponents",
       {0x1p-126f, 0x1p-147f},
       SwampedValues{0x1p-126, 0x1p-126, 0x1p-147, 0x1p-147}},
      {"a subnormal bridge", {0x1p-126f, 0x1p-147f, 0x1p-140f}, std::nullopt},
      {"radar 0.01 to 1 with targets to 1e5", {0.01f, 0.2f, 1.0f, 1e5f, 3e4f}, std::nullopt},
      {"reflectances 0 to 1 beside -9999", {0.0f, 0.004f, 0.3f, 1.0f, -9999.0f}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<SwampedValues> s = swamped_values(kept_of(c.values));
    ASSERT_EQ(s.has_value(), c.swamped.has_value());
    if (!s) continue;
    EXPECT_EQ(s->far_low, c.swamped->far_low);
    EXPECT_EQ(s->far_high, c.swamped->far_high);
    EXPECT_EQ(s->small_low, c.swamped->small_low);
    EXPECT_EQ(s->small_high, c.swamped->small_high);
  }
}

// Records of parts of a band, merged, decide as the record of the whole:
// what a pass of many frames or of several threads keeps.
TEST(SwampRule, MergedRecordsDecideAsOne) {
  const std::vector<float> far_part{1e20f, 3.0f}, small_part{10.0f, 42.0f, 0.0f}, bridge_part{1e15f};
  KeptMagnitudes merged = kept_of(far_part);
  merged.merge(kept_of(small_part));
  const std::optional<SwampedValues> s = swamped_values(merged);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->far_low, static_cast<double>(1e20f));
  EXPECT_EQ(s->small_low, 3.0);
  EXPECT_EQ(s->small_high, 42.0);
  merged.merge(kept_of(bridge_part));
  EXPECT_FALSE(swamped_values(merged));
}

TEST(SwampRule, TheRefusalNamesTheFarValuesWhatTheySwampAndTheRemedies) {
  struct Case {
    const char* name;
    SwampedValues s;
    std::string under;
    double scale;
    const char* remedy;
    std::vector<std::string> said;
  };
  const Case cases[] = {
      {"one far value",
       {1e20, 1e20, 10, 42},
       "",
       1.0,
       kFillValueRemedy,
       {"band 1 in chunk [0, 0, 0] keeps 1e+20 beside values of 10 to 42: ",
        "if 1e+20 is a fill value, " + std::string(kFillValueRemedy)}},
      {"several, one swamped",
       {9.96921e36, 1e38, 10, 10},
       "",
       1.0,
       kFillValueRemedy,
       {"keeps values from 9.96921e+36 to 1e+38 beside the value 10: ", "if 1e+38 is a fill value"}},
      {"under a scale",
       {3e34, 3e34, 0.1, 0.419},
       " under data_scale 0.0001",
       0.0001,
       kFillValueRemedy,
       {"keeps 3e+34 beside values of 0.1 to 0.419 under data_scale 0.0001: ", "if 3e+34 (3e+38 as stored) is a fill"}},
      {"loaded by a compressor",
       {-1e20, -1e20, 10, 42},
       "",
       1.0,
       kLoadedFillValueRemedy,
       {"if -1e+20 is a fill value, declare it as the files' nodata value or exclude it with "
        "LoadDatasetFolderOptions::valid_range"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = swamp_refusal("band 1 in chunk [0, 0, 0]", c.s, c.under, c.scale, c.remedy);
    for (const std::string& part : c.said) EXPECT_THAT(text, HasSubstr(part));
    EXPECT_THAT(text, HasSubstr("below 2^-20 of a band's largest magnitude, with none from there to 2^-10 of it"));
  }
}

TEST(NoPixelRule, TheRefusalNamesTheBandsThatLeaveNoPixel) {
  struct Case {
    const char* name;
    std::vector<bool> has_data, has_gaps;
    std::string range;
    std::optional<std::string> said;  // none: not refused
  };
  const Case cases[] = {
      {"the second band empty",
       {true, false},
       {false, true},
       "",
       "band 2 holds no data in any pixel (a value is no data where it is NaN or masked), and a pixel is no data "
       "when any of its bands is; leave band 2 out (how)"},
      {"two bands empty, a range given",
       {false, true, false},
       {true, true, true},
       "the range",
       "bands 1 and 3 hold no data in any pixel (a value is no data where it is NaN or masked), and a pixel is no "
       "data when any of its bands is; leave bands 1 and 3 out (how) or correct the range"},
      {"data never together",
       {true, true, true},
       {true, true, false},
       "",
       "bands 1 and 2 each hold data, but never together in one pixel"},
      {"no band holds data", {false, false}, {true, true}, "the range", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<std::string> text =
        no_pixel_refusal(c.has_data, c.has_gaps, "NaN or masked", " (how)", c.range);
    ASSERT_EQ(text.has_value(), c.said.has_value());
    if (!text) continue;
    EXPECT_THAT(*text, HasSubstr("no pixel would hold data, so the container would hold none: " + *c.said));
  }
}

}  // namespace
}  // namespace vesk
