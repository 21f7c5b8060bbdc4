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
// below 2^(E-10), or the rest, the far values, are three distinct values or
// more, or the small values are one or two on fewer pixels than the far ones.
TEST(SwampRule, TheExponentsAndTheDistinctFarValuesDecideExactly) {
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
      {"2^(E-10) is far", {1.0f, 0x1p-30f, 0x1p-31f, 0x1p-32f, 0x1p-9f}, SwampedValues{0x1p-9, 1, 0x1p-32, 0x1p-30}},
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
      // The far values decide which side may be a fill value.
      {"one residue of 1e-7 beside reflectances", {0.02f, 0.31f, 0.6f, 1e-7f}, std::nullopt},
      {"two far values, repeated", {0.3f, 0.6f, 0.3f, 0.6f, 1e-7f, 2e-7f, 3e-7f, 0.6f}, SwampedValues{0.3f, 0.6f, 1e-7f, 3e-7f}},
      {"a third far value between two of one exponent", {0.6f, 0.9f, 1e-7f, 0.7f}, std::nullopt},
      {"a third far value below two of one exponent", {0.7f, 0.9f, 1e-7f, 0.6f}, std::nullopt},
      {"a third far value above two of one exponent", {0.6f, 0.7f, 1e-7f, 0.9f}, std::nullopt},
      {"far values of both signs in one exponent",
       {-0.6f, 0.6f, 1e-7f, 2e-7f, 3e-7f, -0.6f},
       SwampedValues{-0.6f, 0.6f, 1e-7f, 3e-7f}},
      {"three far values in three exponents", {1.0f, 0.4f, 0.2f, 1e-7f}, std::nullopt},
      {"two far values in two exponents", {1.0f, 0.4f, 1.0f, 1e-7f, 2e-7f, 3e-7f}, SwampedValues{0.4f, 1.0f, 1e-7f, 3e-7f}},
      {"two fill values beside data", {3e20f, 10.0f, 1e20f, 25.0f, 42.0f, 3e20f}, SwampedValues{1e20f, 3e20f, 10, 42}},
      // The small values decide whether they are data a fill swamps or residues.
      {"a residue beside a band of 0 and 1", {0.0f, 1.0f, 1.0f, 1.0f, 5.96e-8f, 0.0f, 1.0f}, std::nullopt},
      {"residues beside a band of two values", {0.3f, 0.6f, 0.3f, 0.6f, 1e-7f, 0.6f}, std::nullopt},
      {"one value beside a fill on fewer pixels", {10.0f, 10.0f, 1e20f, 10.0f}, SwampedValues{1e20f, 1e20f, 10, 10}},
      {"three point targets beside radar power over water",
       {3e3f, 1e4f, 5e3f, 1e-4f, 3e-3f},
       std::nullopt},
      {"many small values beside one far value", {1e-4f, 2e-4f, 3e-4f, 1e4f}, SwampedValues{1e4f, 1e4f, 1e-4f, 3e-4f}},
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
// what a pass of many frames or of several threads keeps. Each band is cut
// at every place, and the parts merged either way round.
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

  const std::vector<std::vector<float>> bands = {
      {0.6f, 0.9f, 1e-7f, 0.7f, 0.6f},   // a third far value between
      {0.7f, 0.9f, 0.7f, 1e-7f, 0.6f},   // below
      {0.6f, 0.7f, 1e-7f, 0.9f, 0.7f},   // above
      {0.6f, 0.9f, 0.6f, 1e-7f, 0.9f},   // two, repeated
      {0.6f, 0.6f, 1e-7f, 0.6f},         // one
      {-0.6f, 0.6f, 1e-7f, -0.6f, 0.6f}, // both signs
  };
  for (const std::vector<float>& band : bands) {
    const KeptMagnitudes whole = kept_of(band);
    for (std::size_t cut = 0; cut <= band.size(); ++cut) {
      SCOPED_TRACE(::testing::Message() << "band " << &band - bands.data() << ", cut at " << cut);
      const KeptMagnitudes first = kept_of({band.begin(), band.begin() + static_cast<std::ptrdiff_t>(cut)});
      const KeptMagnitudes second = kept_of({band.begin() + static_cast<std::ptrdiff_t>(cut), band.end()});
      KeptMagnitudes forward = first, backward = second;
      forward.merge(second);
      backward.merge(first);
      for (const KeptMagnitudes* m : {&forward, &backward}) {
        for (std::size_t k = 0; k < whole.bins().size(); ++k) {
          const KeptMagnitudes::Bin &a = m->bins()[k], &b = whole.bins()[k];
          ASSERT_EQ(a.count, b.count) << k;
          if (a.count == 0) continue;
          ASSERT_EQ(a.least, b.least) << k;
          ASSERT_EQ(a.greatest, b.greatest) << k;
          ASSERT_EQ(a.between, b.between) << k;
        }
        EXPECT_EQ(swamped_values(*m).has_value(), swamped_values(whole).has_value());
      }
    }
  }
}

TEST(SwampRule, TheRefusalNamesTheFarValuesWhatTheySwampTheRuleAndTheRemedies) {
  struct Case {
    const char* name;
    SwampedValues s;
    std::string under;
    double scale;
    const char* remedy;
    const char* exemption;
    std::vector<std::string> said;
  };
  const Case cases[] = {
      {"one far value",
       {1e20, 1e20, 10, 42},
       "",
       1.0,
       kFillValueRemedy,
       kFarValuesKeptExemption,
       {"band 1 in chunk [0, 0, 0] keeps 1e+20 beside values of 10 to 42: ",
        "; if 1e+20 is a fill value, " + std::string(kFillValueRemedy) + "; " + kFarValuesKeptExemption}},
      {"two far values, one swamped",
       {9.96921e36, 1e38, 10, 10},
       "",
       1.0,
       kFillValueRemedy,
       kFarValuesKeptExemption,
       {"keeps 9.96921e+36 and 1e+38 beside the value 10: ", "if 1e+38 is a fill value (and 9.96921e+36 another), "}},
      {"a pair of both signs",
       {-1e20, 1e20, 10, 42},
       "",
       1.0,
       kFillValueRemedy,
       kFarValuesKeptExemption,
       {"keeps -1e+20 and 1e+20 beside values of 10 to 42: ", "if 1e+20 is a fill value (and -1e+20 another), "}},
      {"under a scale",
       {3e34, 3e34, 0.1, 0.419},
       " under data_scale 0.0001",
       0.0001,
       kFillValueRemedy,
       kFarValuesKeptExemption,
       {"keeps 3e+34 beside values of 0.1 to 0.419 under data_scale 0.0001: ", "if 3e+34 (3e+38 as stored) is a fill"}},
      {"loaded by a compressor",
       {-1e20, -1e20, 10, 42},
       "",
       1.0,
       kLoadedFillValueRemedy,
       kLoadedFarValuesKeptExemption,
       {"if -1e+20 is a fill value, declare it as the files' nodata value or exclude it with "
        "LoadDatasetFolderOptions::valid_range; a LoadDatasetFolderOptions::valid_range that keeps every value "
        "exempts the band"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = swamp_refusal("band 1 in chunk [0, 0, 0]", c.s, c.under, c.scale, c.remedy, c.exemption);
    for (const std::string& part : c.said) EXPECT_THAT(text, HasSubstr(part));
    // The rule as it is decided.
    EXPECT_THAT(text, HasSubstr("with 2^E the least power of two above a band's largest magnitude, its values other "
                                "than 0 below 2^(E-21) are too small beside it"));
    EXPECT_THAT(text, HasSubstr("none from 2^(E-21) up to below 2^(E-10), and only one or two distinct values from "
                                "2^(E-10) on, beside small values of three or more distinct values or on no more "
                                "pixels than those"));
    EXPECT_TRUE(text.ends_with(c.exemption)) << text;
  }
  // The words a configuration is given a valid range in, from auto_encode.
  EXPECT_THAT(kFarValuesKeptExemption, HasSubstr("--save-config FILE, set data.input_valid_range in FILE, then run "
                                                 "vesklib compress -c FILE"));
  // Code that named the remedy alone still builds, and ends with the tiled
  // road's exemption.
  EXPECT_TRUE(swamp_refusal("band 1", {1e20, 1e20, 10, 42}, "", 1.0, kFillValueRemedy).ends_with(kFarValuesKeptExemption));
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
