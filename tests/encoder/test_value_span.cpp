// The rule every road holds a band to, that what comes back of it is its
// data, decided from a record of fixed size: the binary exponents of what
// the band keeps.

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

void expect_same(const std::optional<LostValues>& got, const std::optional<LostValues>& want) {
  ASSERT_EQ(got.has_value(), want.has_value());
  if (!got) return;
  EXPECT_EQ(got->lost_low, want->lost_low);
  EXPECT_EQ(got->lost_high, want->lost_high);
  EXPECT_EQ(got->kept_low, want->kept_low);
  EXPECT_EQ(got->kept_high, want->kept_high);
  EXPECT_EQ(got->lost, want->lost);
  EXPECT_EQ(got->kept, want->kept);
}

// With E the exponent of the largest magnitude (1 for 1.0, as frexp gives
// it), values other than 0 below 2^(E-21) are lost. A band that loses some
// is refused when they are most of its values other than 0, or when what
// comes back lies 21 exponents or more above every lost value and the
// largest lost is at least 2^-14; it trains otherwise.
TEST(SwampRule, TheExponentsAndTheCountsDecideExactly) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    std::vector<float> values;
    std::optional<LostValues> refused;
  };
  const Case cases[] = {
      // Where a value is lost.
      {"just below 2^(E-21)",
       {1.0f, 0x1.fffffep-21f, 0x1.fffffep-21f},
       LostValues{0x1.fffffep-21, 0x1.fffffep-21, 1, 1, 2, 1}},
      {"at 2^(E-21) it comes back", {1.0f, 0x1p-20f, 0x1p-20f}, std::nullopt},
      {"a largest just below a power of two", {0x1.fffffep-1f, 0x1p-21f, 0x1p-21f}, std::nullopt},
      {"the same values beside that power", {1.0f, 0x1p-21f, 0x1p-21f}, LostValues{0x1p-21, 0x1p-21, 1, 1, 2, 1}},
      {"subnormal values by their own exponents",
       {0x1p-126f, 0x1p-147f, 0x1p-147f},
       LostValues{0x1p-147, 0x1p-147, 0x1p-126, 0x1p-126, 2, 1}},
      {"a subnormal value that comes back", {0x1p-126f, 0x1p-140f, 0x1p-140f}, std::nullopt},
      {"no number is recorded",
       {1.0f, inf, -inf, std::numeric_limits<float>::quiet_NaN(), 0x1p-30f, 0x1p-30f},
       LostValues{0x1p-30, 0x1p-30, 1, 1, 2, 1}},
      {"zeros never count", {1e20f, 0.0f, -0.0f, 0.0f}, std::nullopt},
      {"a band of one value", {7.0f, 7.0f}, std::nullopt},
      {"no value", {}, std::nullopt},
      // Most of the band lost, whatever lies above it.
      {"1e20 beside 10 to 42", {10.0f, 42.0f, 1e20f, 25.0f}, LostValues{10, 42, 1e20f, 1e20f, 3, 1}},
      {"-1e20 and 1e20 beside -42 to 42",
       {-42.0f, 1e20f, 42.0f, -1e20f, 3.0f},
       LostValues{-42, 42, -1e20f, 1e20f, 3, 2}},
      {"a fill blended by resampling",
       {10.0f, 42.0f, 30.0f, 1e20f, 2.5e19f, 5e19f},
       LostValues{10, 42, 2.5e19f, 1e20f, 3, 3}},
      {"calm water beside three ships",
       {3e3f, 1e4f, 5e3f, 1e-4f, 2e-4f, 1e-3f, 3e-3f},
       LostValues{1e-4f, 3e-3f, 3e3f, 1e4f, 4, 3}},
      {"tiny values on most of the band", {1.0f, 1e-7f, 2e-7f}, LostValues{1e-7f, 2e-7f, 1, 1, 2, 1}},
      {"lost on as many as come back", {1.0f, 0.5f, 1e-7f, 2e-7f}, std::nullopt},
      // Fewer lost, nothing near their scale: a flag or classes beside a fill.
      {"a 0/1 flag beside a fill on more pixels",
       {1e20f, 0.0f, 1.0f, 1e20f, 1.0f, 0.0f, 1e20f},
       LostValues{1, 1, 1e20f, 1e20f, 2, 3}},
      {"classes 1 to 4 beside a fill",
       {1e20f, 1.0f, 2.0f, 1e20f, 3.0f, 4.0f, 1e20f, 1e20f, 1e20f},
       LostValues{1, 4, 1e20f, 1e20f, 4, 5}},
      {"one flag value beside one fill among zeros", {1e20f, 1.0f, 0.0f, 0.0f}, LostValues{1, 1, 1e20f, 1e20f, 1, 1}},
      {"2^-14 beside a fill", {200.0f, 200.0f, 0x1p-14f}, LostValues{0x1p-14, 0x1p-14, 200, 200, 1, 2}},
      {"a residue just below 2^-14", {200.0f, 200.0f, 0x1.fffffep-15f}, std::nullopt},
      {"21 exponents above the lost", {0x1p21f, 0x1p21f, 1.0f}, LostValues{1, 1, 0x1p21, 0x1p21, 1, 2}},
      {"20 exponents above the lost", {0x1p21f, 0x1p20f, 1.0f}, std::nullopt},
      {"a residue of 1 - 0.99999994 beside 0 and 1",
       {0.0f, 1.0f, 1.0f, 1.0f, 1.0f - 0.99999994f, 0.0f, 1.0f},
       std::nullopt},
      {"soil moisture with -1e-30", {0.05f, 0.3f, 0.45f, -1e-30f}, std::nullopt},
      // A few lost values beside data that reaches down near them.
      {"radar 0.01 to 1 with targets to 1e5", {0.01f, 0.2f, 1.0f, 1e5f, 3e4f}, std::nullopt},
      {"reflectances 0 to 1 beside -9999", {0.0f, 0.004f, 0.3f, 1.0f, -9999.0f}, std::nullopt},
      {"counts with one 1e-5", {1.0f, 17.0f, 250.0f, 1e-5f}, std::nullopt},
      {"one residue of 1e-7 beside reflectances", {0.02f, 0.31f, 0.6f, 1e-7f}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_same(lost_data(kept_of(c.values)), c.refused);
  }
}

// Records of parts of a band, merged, decide as the record of the whole:
// what a pass of many frames or of several threads keeps. Each band is cut
// at every place, and the parts merged either way round.
TEST(SwampRule, MergedRecordsDecideAsOne) {
  // A part may decide nothing of the whole: a residue beside one value
  // trains, and two more of it are most of the band.
  KeptMagnitudes merged = kept_of({1.0f, 1e-7f});
  EXPECT_FALSE(lost_data(merged));
  merged.merge(kept_of({2e-7f, 3e-7f}));
  expect_same(lost_data(merged), LostValues{1e-7f, 3e-7f, 1, 1, 3, 1});
  // A largest added later makes lost what came back.
  merged = kept_of({10.0f, 42.0f, 0.0f});
  EXPECT_FALSE(lost_data(merged));
  merged.merge(kept_of({1e20f}));
  expect_same(lost_data(merged), LostValues{10, 42, 1e20f, 1e20f, 2, 1});

  const std::vector<std::vector<float>> bands = {
      {1e20f, 10.0f, 42.0f, 0.0f, 25.0f},       // most lost
      {1e20f, 1e20f, 1.0f, 0.0f, 1e20f, 1.0f},  // a flag beside a fill
      {1.0f, 1e-7f, 0.5f, 0.7f},                // a residue
      {1e-4f, 2e-4f, 3e3f, 1e4f, 1e-3f},        // calm water and ships
      {0.6f, 0.9f, 1e-7f, 0.7f, -0.6f, 0.6f},   // both signs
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
        }
        expect_same(lost_data(*m), lost_data(whole));
      }
    }
  }
}

TEST(SwampRule, TheRefusalNamesWhatIsLostHowFarOffThePossibleFillAndTheWaysOut) {
  struct Case {
    const char* name;
    LostValues v;
    std::string under;
    double scale;
    const char* remedy;
    const char* exemption;
    std::vector<std::string> said;
  };
  const Case cases[] = {
      {"one fill value",
       {10, 42, 1e20, 1e20, 3071, 1},
       "",
       1.0,
       kFillValueRemedy,
       kFarValuesKeptExemption,
       {"band 1 in chunk [0, 0, 0] keeps values of 10 to 42 beside 1e+20: 3071 of its 3072 values other than 0 lie "
        "below about a millionth of its largest magnitude and would come back as noise, about 1e+17 off (a thousandth "
        "of the span, what training leaves); if 1e+20 is a fill value, " +
        std::string(kFillValueRemedy) + "; "}},
      {"a blended fill",
       {10, 42, 6.25e18, 1e20, 2000, 300},
       "",
       1.0,
       kFillValueRemedy,
       kFarValuesKeptExemption,
       {"keeps values of 10 to 42 beside values of 6.25e+18 to 1e+20: 2000 of its 2300 values",
        "if 1e+20 is a fill value, " + std::string(kFillValueRemedy) +
            " (a nodata value takes out 1e+20 alone, not the values of 6.25e+18 to 1e+20 beside it that resampling "
            "may have blended from it: a valid range takes out those); "}},
      {"a pair of both signs",
       {-42, 42, -1e20, 1e20, 10, 2},
       "",
       1.0,
       kFillValueRemedy,
       kFarValuesKeptExemption,
       {"keeps values of -42 to 42 beside values of -1e+20 to 1e+20: ", "about 2e+17 off",
        "if 1e+20 is a fill value (and -1e+20 another), "}},
      {"a flag beside a fill on more pixels",
       {1, 1, 1e20, 1e20, 40, 60},
       "",
       1.0,
       kFillValueRemedy,
       kFarValuesKeptExemption,
       {"keeps 1 beside 1e+20: 40 of its 100 values other than 0"}},
      {"calm water beside ships",
       {1e-4, 3e-3, 3e3, 1e4, 3069, 3},
       "",
       1.0,
       kFillValueRemedy,
       kFarValuesKeptExemption,
       {"keeps values of 0.0001 to 0.003 beside values of 3000 to 10000: 3069 of its 3072 ", "about 10 off"}},
      {"under a scale",
       {0.1, 0.419, 3e34, 3e34, 3071, 1},
       " under data_scale 0.0001",
       0.0001,
       kFillValueRemedy,
       kFarValuesKeptExemption,
       {"keeps values of 0.1 to 0.419 beside 3e+34 under data_scale 0.0001: ", "if 3e+34 (3e+38 as stored) is a fill"}},
      {"loaded by a compressor",
       {10, 42, -1e20, -1e20, 5, 1},
       "",
       1.0,
       kLoadedFillValueRemedy,
       kLoadedFarValuesKeptExemption,
       {"if -1e+20 is a fill value, declare it as the files' nodata value or exclude it with "
        "LoadDatasetFolderOptions::valid_range; "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text =
        lost_data_refusal("band 1 in chunk [0, 0, 0]", c.v, c.under, c.scale, c.remedy, c.exemption);
    for (const std::string& part : c.said) EXPECT_THAT(text, HasSubstr(part));
    // The way out for data with a heavy tail, and why use_log is not one.
    EXPECT_THAT(text, HasSubstr("; if they are data with a heavy tail, convert the band to decibels (10*log10(x), "
                                "with gdal_calc.py) before encoding, as use_log's log1p leaves 1e-4 at 1e-4; "));
    EXPECT_TRUE(text.ends_with(c.exemption)) << text;
  }
  // The words a configuration is given a valid range in, from auto_encode.
  EXPECT_THAT(kFarValuesKeptExemption, HasSubstr("--save-config FILE, set data.input_valid_range in FILE, then run "
                                                 "vesklib compress -c FILE"));
  // Code that named the remedy alone still builds, and ends with the tiled
  // road's exemption.
  EXPECT_TRUE(lost_data_refusal("band 1", {10, 42, 1e20, 1e20, 3, 1}, "", 1.0, kFillValueRemedy)
                  .ends_with(kFarValuesKeptExemption));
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
