// The rule every road holds a band to, that a fill far above its data is
// refused, decided from a record of fixed size: the binary exponents of what
// the band keeps and its largest magnitudes; and the line of a band that
// trains with values that read back as noise.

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
using ::testing::Not;

// Adds the values one at a time in the given order, the way a pass over pixels would build its
// record.
KeptMagnitudes kept_of(const std::vector<float>& values) {
  KeptMagnitudes k;
  for (const float v : values) k.add(v);
  return k;
}

// The measures the rule decides from, as a case expects them.
struct Measures {
  // far and below split the values other than 0 at the far bound. far_distinct counts different
  // far magnitudes, sign ignored, and stops at the 16 the record can hold; held_by_largest counts
  // the values that have one of those magnitudes. noise counts values under a much lower bound,
  // 2^(E-21). With -9999 the exponent E is 14 and that bound is 0.0078125, so of 200 values spread
  // from 0.001 to 1 only the first two, 0.001 and about 0.006, are noise although all 200 lie
  // below.
  std::uint64_t far, below, far_distinct, held_by_largest, noise;
};

// The checks are non-fatal, so one run reports every measure that differs and not just the first.
void expect_measures(const FarValues& v, const Measures& want) {
  EXPECT_EQ(v.far, want.far);
  EXPECT_EQ(v.below, want.below);
  EXPECT_EQ(v.far_distinct, want.far_distinct);
  EXPECT_EQ(v.held_by_largest, want.held_by_largest);
  EXPECT_EQ(v.noise, want.noise);
}

// The cast avoids a signed-to-unsigned conversion, so times must not be negative.
std::vector<float> repeated(float v, int times) { return std::vector<float>(static_cast<std::size_t>(times), v); }

// Keeps the parts in the order given, which matters to the merge test because it cuts bands by
// position.
std::vector<float> joined(std::initializer_list<std::vector<float>> parts) {
  std::vector<float> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// `n` values spread evenly from `low` to `high`.
std::vector<float> spread(float low, float high, int n) {
  std::vector<float> out;
  // n must be at least 2, since the step divides by n - 1. The first value is exactly low; the
  // last may differ from high by float rounding.
  for (int i = 0; i < n; ++i) out.push_back(low + (high - low) * static_cast<float>(i) / static_cast<float>(n - 1));
  return out;
}

// With 2^E the least power of two above the largest magnitude, values of
// magnitude 2^(E-10) or more are far, the others below; a band is refused
// when values lie below (at least 1 % of its values other than 0) and its
// far values are a fill's: at most four distinct magnitudes, or the 16
// largest held by two values each on average and by half the far values.
TEST(FarFillRule, TheFarValuesTellAFillFromData) {
  // Infinities and NaN are added like any other value, and a band made of them and zeros alone
  // must not be refused.
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    std::vector<float> values;
    bool refused;
    // Left empty, the case checks only whether the band is refused; otherwise the counts behind
    // that decision are pinned down too.
    std::optional<Measures> measures = std::nullopt;
  };
  // The limits are tested from both sides. One low value among 101 is under 1 % and passes, while
  // one among 100 is exactly 1 % and is refused. Sixteen magnitudes held by 32 values average
  // exactly two and are refused. Fifteen ones and the next fifteen fractions make only 30 values
  // for 16 magnitudes, so that band passes. Seven magnitudes are more than four, yet 58 values
  // hold them, so the band with repeated blends is refused.
  const std::vector<Case> cases = {
      {"no value", {}, false},
      {"zeros and no numbers", {0.0f, -0.0f, inf, std::numeric_limits<float>::quiet_NaN()}, false},
      {"a band of one value", {7.0f, 7.0f}, false, Measures{2, 0, 1, 2, 0}},
      // Where the far values start: 2^-9 beside a largest of 1 (E = 1).
      {"2^-9 beside 1 is far", joined({{1.0f}, repeated(0x1p-9f, 3)}), false, Measures{4, 0, 2, 4, 0}},
      {"just below 2^-9 is below", joined({{1.0f}, repeated(0x1.fffffep-10f, 3)}), true, Measures{1, 3, 1, 1, 0}},
      {"a largest just below a power of two", joined({{0x1.fffffep-1f}, repeated(0x1p-10f, 3)}), false,
       Measures{4, 0, 2, 4, 0}},
      {"the same beside that power", joined({{1.0f}, repeated(0x1p-10f, 3)}), true, Measures{1, 3, 1, 1, 0}},
      // A fill, however few its pixels and whatever lies below it.
      {"1e20 beside 10 to 42", {10.0f, 42.0f, 1e20f, 25.0f}, true, Measures{1, 3, 1, 1, 3}},
      {"1e20 beside humidity", joined({spread(1e-7f, 1e-5f, 40), repeated(1e20f, 60)}), true,
       Measures{60, 40, 1, 60, 40}},
      {"-1e20 and 1e20 beside -42 to 42", {-42.0f, 1e20f, 42.0f, -1e20f, 3.0f}, true, Measures{2, 3, 1, 2, 3}},
      {"-9999 beside reflectances", joined({spread(0.001f, 1.0f, 200), {-9999.0f}}), true,
       Measures{1, 200, 1, 1, 2}},
      {"a 0/1 flag beside a fill", joined({repeated(1.0f, 30), repeated(1e20f, 60), repeated(0.0f, 30)}), true,
       Measures{60, 30, 1, 60, 30}},
      {"INT32_MAX beside 500 to 5000", joined({spread(500.0f, 5000.0f, 100), repeated(2147483647.0f, 3)}), true},
      {"a fill on one pixel and three blends", joined({spread(10, 42, 100), {1e20f, 2.5e19f, 6.25e18f, 1.5e18f}}),
       true, Measures{4, 100, 4, 4, 100}},
      {"a fill over many pixels and its repeated blends",
       joined({spread(10, 42, 100), repeated(1e20f, 40), repeated(7.5e19f, 4), repeated(5e19f, 4), repeated(2.5e19f, 4),
               repeated(1.25e19f, 4), {3e19f, 4e19f}}),
       true, Measures{58, 100, 7, 58, 100}},
      {"sixteen repeated far values", joined({spread(10, 42, 100), repeated(0x1p60f, 2), repeated(0x1.1p60f, 2),
               repeated(0x1.2p60f, 2), repeated(0x1.3p60f, 2), repeated(0x1.4p60f, 2), repeated(0x1.5p60f, 2),
               repeated(0x1.6p60f, 2), repeated(0x1.7p60f, 2), repeated(0x1.8p60f, 2), repeated(0x1.9p60f, 2),
               repeated(0x1.ap60f, 2), repeated(0x1.bp60f, 2), repeated(0x1.cp60f, 2), repeated(0x1.dp60f, 2),
               repeated(0x1.ep60f, 2), repeated(0x1.fp60f, 2)}),
       true, Measures{32, 100, 16, 32, 100}},
      // Data: far values many and spread, or residues too few to matter.
      {"five distinct far values beside data",
       joined({spread(0.01f, 1.0f, 100), {1e5f, 3e4f, 5e4f, 7e3f, 2e4f}}), false, Measures{5, 100, 5, 5, 6}},
      {"seventeen far values, each once but one",
       joined({spread(10, 42, 100), repeated(0x1p60f, 2), spread(0x1.1p60f, 0x1.fp60f, 16)}), false,
       Measures{18, 100, 16, 16, 100}},
      {"trace precipitation beside rain", joined({spread(1e-9f, 1e-6f, 950), spread(1e-4f, 3e-2f, 50)}), false},
      {"drizzle beside rain", joined({spread(1e-12f, 1e-10f, 60), spread(1e-6f, 1e-4f, 40)}), false},
      {"snow depth with -1e-30", joined({spread(0.01f, 2.0f, 50), repeated(-1e-30f, 50)}), false},
      {"fractions beside residues that outnumber them",
       joined({repeated(1.0f, 15), spread(0.1f, 0.99f, 20), repeated(1e-9f, 65)}), false,
       Measures{35, 65, 16, 30, 65}},
      {"one residue in a hundred and one", joined({repeated(1.0f, 100), {1.0f - 0.99999994f}}), false,
       Measures{100, 1, 1, 100, 1}},
      {"one in a hundred is no residue", joined({repeated(1.0f, 99), {1.0f - 0.99999994f}}), true,
       Measures{99, 1, 1, 99, 1}},
      // Two far values beside data are a fill's, whatever they are.
      {"radar 0.01 to 1 with one target at 1e5 and 3e4", joined({spread(0.01f, 1.0f, 100), {1e5f, 3e4f}}), true},
      {"elevations", spread(-11000.0f, 8848.0f, 500), false},
      {"counts with one 1e-5", joined({spread(1.0f, 250.0f, 250), {1e-5f}}), false},
      {"calm water beside ships", joined({spread(1e-4f, 3e-3f, 300), spread(3e3f, 1e4f, 6)}), false,
       Measures{6, 300, 6, 6, 300}},
      {"subnormals beside data", joined({spread(10, 42, 100), {1e-40f, 2e-40f}}), false},
  };
  for (const Case& c : cases) {
    // Puts the case name into every failure message, since all cases fail on the same source
    // lines.
    SCOPED_TRACE(c.name);
    const KeptMagnitudes kept = kept_of(c.values);
    const std::optional<FarValues> v = far_values(kept);
    // The decision is checked even for bands without listed measures, including the empty one.
    EXPECT_EQ(fill_far_above_data(kept).has_value(), c.refused);
    if (!c.measures) continue;
    // v is dereferenced on the next line, so a missing result has to end the test here.
    ASSERT_TRUE(v);
    expect_measures(*v, *c.measures);
  }
}

// The values beside the measures: the fill (and its other sign), the far
// and the values below, every value's least and greatest (0 included) and
// where noise starts.
TEST(FarFillRule, TheMeasuresNameTheFillAndTheValuesBesideIt) {
  // Both 1e20 and 5e19 are far, because the far bound is 2^57, about 1.44e17. That leaves 12 and
  // -3 as the values below, and 0 is tracked apart from both groups.
  const KeptMagnitudes kept = kept_of({-1e20f, 1e20f, 5e19f, 0.0f, 12.0f, -3.0f});
  const std::optional<FarValues> v = far_values(kept);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->largest, 1e20f);
  // When the largest magnitude occurs with both signs, the fill is given as the positive one, even
  // though -1e20 was added first here.
  EXPECT_EQ(v->fill, 1e20f);
  EXPECT_TRUE(v->both_signs);
  EXPECT_EQ(v->far_low, -1e20f);
  EXPECT_EQ(v->far_high, 1e20f);
  EXPECT_EQ(v->below_low, -3.0);
  EXPECT_EQ(v->below_high, 12.0);
  EXPECT_EQ(v->least, -1e20f);
  EXPECT_TRUE(v->zeros);
  // frexp returns a fraction in [0.5, 1), so its exponent is the E of the far rule. For 1e20 it is
  // 67, which puts the start of noise at 2^46, a factor of 2^11 under the far bound.
  int e = 0;
  (void)std::frexp(1e20, &e);
  EXPECT_EQ(v->noise_below, std::ldexp(1.0, e - 21));
  const std::optional<FarValues> negative = far_values(kept_of({-9999.0f, 0.5f, 0.25f}));
  ASSERT_TRUE(negative);
  // With a single sign present the fill keeps that sign, so the reader sees the value that is
  // really in the data.
  EXPECT_EQ(negative->fill, -9999.0);
  EXPECT_FALSE(negative->both_signs);
  EXPECT_EQ(negative->least, -9999.0);
  EXPECT_FALSE(negative->zeros);
}

// Records of parts of a band, merged, decide as the record of the whole:
// what a pass of many frames or of several threads keeps. Each band is cut
// at every place, and the parts merged either way round.
TEST(FarFillRule, MergedRecordsDecideAsOne) {
  // A part may decide nothing of the whole: a largest added later makes
  // the values below it.
  KeptMagnitudes merged = kept_of({10.0f, 42.0f, 0.0f});
  // On its own this part is fine: beside 42 the far bound is 2^-4, and 10 and 42 are both far.
  // Merging in 1e20 moves the bound to 2^57 and puts them below it. The decision must therefore be
  // taken on the merged record and cannot be combined from decisions on the parts.
  EXPECT_FALSE(fill_far_above_data(merged));
  merged.merge(kept_of({1e20f}));
  EXPECT_TRUE(fill_far_above_data(merged));
  // A magnitude passed over in one part and held in the other keeps its
  // whole count.
  merged = kept_of(spread(100.0f, 200.0f, 20));
  merged.merge(kept_of({150.0f, 150.0f, 1e3f}));

  // The bands cover what a merge can get wrong: a fill that falls in either part, copies of one
  // magnitude split by the cut, more distinct magnitudes than the 16 a record holds, and 0.6 and
  // -0.6, which must be counted as one magnitude.
  const std::vector<std::vector<float>> bands = {
      {1e20f, 10.0f, 42.0f, 0.0f, 25.0f},
      {1e20f, 1e20f, 1.0f, 0.0f, 1e20f, 1.0f},
      joined({spread(1.0f, 40.0f, 40), spread(1.0f, 40.0f, 40), {0x1p-20f, 0.0f}}),
      joined({spread(1e-4f, 3e-3f, 30), spread(3e3f, 1e4f, 20), {3e3f, 3e3f}}),
      {0.6f, 0.9f, 1e-7f, 0.7f, -0.6f, 0.6f, -0.9f},
  };
  for (const std::vector<float>& band : bands) {
    const KeptMagnitudes whole = kept_of(band);
    // The range includes 0 and band.size(), so each band is also merged with an empty record,
    // which must change nothing.
    for (std::size_t cut = 0; cut <= band.size(); ++cut) {
      // The index is found by pointer difference, which works only because band is a reference
      // into bands.
      SCOPED_TRACE(::testing::Message() << "band " << &band - bands.data() << ", cut at " << cut);
      const KeptMagnitudes first = kept_of({band.begin(), band.begin() + static_cast<std::ptrdiff_t>(cut)});
      const KeptMagnitudes second = kept_of({band.begin() + static_cast<std::ptrdiff_t>(cut), band.end()});
      // merge changes the record it is called on, so both directions start from copies and leave
      // first and second intact.
      KeptMagnitudes forward = first, backward = second;
      forward.merge(second);
      backward.merge(first);
      for (const KeptMagnitudes* m : {&forward, &backward}) {
        for (std::size_t k = 0; k < whole.bins().size(); ++k) {
          const KeptMagnitudes::Bin &a = m->bins()[k], &b = whole.bins()[k];
          ASSERT_EQ(a.count, b.count) << k;
          // A bin without values has no least or greatest worth comparing.
          if (a.count == 0) continue;
          ASSERT_EQ(a.least, b.least) << k;
          ASSERT_EQ(a.greatest, b.greatest) << k;
        }
        // The sizes are compared first because the loop below indexes both lists up to the size of
        // the whole record's list.
        ASSERT_EQ(m->largest().size(), whole.largest().size());
        for (std::size_t k = 0; k < whole.largest().size(); ++k) {
          // Comparing by index also requires both records to list their magnitudes in the same
          // order.
          EXPECT_EQ(m->largest()[k].magnitude, whole.largest()[k].magnitude) << k;
          EXPECT_EQ(m->largest()[k].count, whole.largest()[k].count) << k;
        }
        EXPECT_EQ(m->zeros(), whole.zeros());
        EXPECT_EQ(fill_far_above_data(*m).has_value(), fill_far_above_data(whole).has_value());
      }
    }
  }
}

// Each case lists fragments that the message must contain and fragments that it must not, so the
// wording between them can change without touching the test.
TEST(FarFillRule, TheRefusalNamesTheFillTheValuesBelowAndWaysOutThatKeepEveryPixel) {
  // The lambda returns a value, which rules out a fatal ASSERT here. A missing result is recorded
  // as a failure and replaced by an empty FarValues so that the table can still be built.
  const auto measured = [](const std::vector<float>& values) {
    const std::optional<FarValues> v = far_values(kept_of(values));
    EXPECT_TRUE(v);
    return v.value_or(FarValues{});
  };
  struct Case {
    const char* name;
    FarValues v;
    // Text the message puts straight after the fill, such as " under data_scale 0.0001"; empty
    // when the band has no scale.
    std::string under;
    // Values in the message are as decoded, while the gdal_calc threshold applies to stored ones
    // and is divided by this. For 3e34 the far bound is 2^105, about 4.05648e31, and dividing by
    // 0.0001 gives the 4.05648e+35 expected below.
    double scale;
    const char* remedy;
    const char* how_range;
    std::vector<std::string> said;
    // Holds the advice that must stay away, such as decibels for a band with a value at or below
    // 0.
    std::vector<std::string> not_said = {};
  };
  // The zeroing way out, beside data at `far`.
  const auto residues = [](const char* far) {
    // The text stops right after ">=", so that each case can append its own threshold and the
    // closing quote.
    return std::string("; if ") + far +
           " is data and the values below are residues that mean 0, set them to 0 before encoding "
           "(gdal_calc.py -A IN --outfile OUT --calc=\"A*(abs(A)>=";
  };
  // The numbers follow from the data. 3071 spread values and one fill make the 3072, and a
  // thousandth of a span of about 1e20 is the 1e+17. A fill of both signs doubles the span, hence
  // 2e+17. The threshold 1.44115e+17 is 2^57, the far bound beside 1e20.
  const std::vector<Case> cases = {
      {"one fill value",
       measured(joined({spread(10, 42, 3071), {1e20f}})),
       "",
       1.0,
       kFillValueRemedy,
       kValidRangeFromAutoEncode,
       {"band 1 in chunk [0, 0, 0] keeps values of 10 to 42 beside 1e+20: 3071 of its 3072 values other than 0 lie a "
        "thousand times or more below 1e+20 and would come back as noise, about 1e+17 off (a thousandth of the span, "
        "what training leaves); if 1e+20 is a fill value, " +
            std::string(kFillValueRemedy) + kValidRangeFromAutoEncode + residues("1e+20") + "1.44115e+17)\")"},
       {"another", "blended"}},
      {"a blended fill",
       measured(joined({spread(10, 42, 100), {1e20f, 2.5e19f, 6.25e18f}})),
       "",
       1.0,
       kFillValueRemedy,
       kValidRangeFromAutoEncode,
       {"keeps values of 10 to 42 beside values of 6.25e+18 to 1e+20: 100 of its 103 values",
        " (a nodata value takes out 1e+20 alone, not the values of 6.25e+18 to 1e+20 beside it that resampling may "
        "have blended from it: a valid range takes out those)",
        "; if 1e+20 and the values near it are data, convert the band to decibels before encoding (gdal_calc.py -A "
        "IN --outfile OUT --calc=\"10*log10(A)\": every value is above 0)"}},
      {"a pair of both signs",
       measured({-42, 42, -1e20f, 1e20f, 3}),
       "",
       1.0,
       kFillValueRemedy,
       kValidRangeFromAutoEncode,
       {"keeps values of -42 to 42 beside values of -1e+20 to 1e+20: ", "about 2e+17 off",
        "if 1e+20 is a fill value (and -1e+20 another), "},
       {"blended", "decibels"}},
      {"under a scale",
       measured(joined({spread(0.1f, 0.419f, 50), {3e34f}})),
       " under data_scale 0.0001",
       0.0001,
       kFillValueRemedy,
       kValidRangeFromAutoEncode,
       {"keeps values of 0.1 to 0.419 beside 3e+34 under data_scale 0.0001: ",
        "if 3e+34 (3e+38 as stored) is a fill", residues("3e+34") + "4.05648e+35)\")"}},
      {"loaded by a compressor, band 3 of several",
       measured({10, 42, -1e20f, 0}),
       "",
       1.0,
       kLoadedFillValueRemedy,
       "",
       {"if -1e+20 is a fill value, declare it as the files' nodata value or exclude it with "
        "LoadDatasetFolderOptions::valid_range; ",
        "gdal_calc.py -A IN --A_band=3 --outfile OUT"},
       {"auto_encode", "decibels"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The last argument is a band number, and 0 leaves --A_band out of the command. It is chosen
    // by the end of the case name, so renaming the case that ends in "several" would change what
    // is tested.
    const std::string text = far_fill_refusal("band 1 in chunk [0, 0, 0]", c.v, c.under, c.scale, c.remedy,
                                              c.how_range, std::string(c.name).ends_with("several") ? 3 : 0);
    for (const std::string& part : c.said) EXPECT_THAT(text, HasSubstr(part));
    for (const std::string& part : c.not_said) EXPECT_THAT(text, Not(HasSubstr(part)));
    // No way out trains a fill into noise.
    EXPECT_THAT(text, Not(HasSubstr("exempts")));
  }
  // The words a configuration is given a valid range in, from auto_encode.
  EXPECT_THAT(kValidRangeFromAutoEncode, HasSubstr("--save-config FILE, set data.input_valid_range in FILE, then run "
                                                   "vesklib compress -c FILE"));
}

// One line a band where more than 5 % of its values other than 0 read back
// as noise, over every record it is judged in; decibels only where every
// value is above 0.
TEST(NoiseLine, SaysTheShareHowFarOffAndWaysToKeepThemThatKeepEveryPixel) {
  struct Case {
    const char* name;
    std::vector<std::vector<float>> records;  // merged into one tally
    double scale;
    // Without a value, no line may be produced for the band at all.
    std::optional<std::vector<std::string>> said;
    std::vector<std::string> not_said = {};
  };
  // The largest value, 1e4, lies under 2^14, so noise starts at 2^(14-21) = 0.0078125 and takes in
  // all 300 small values: 300 of 306 is 98 %. Adding 300 zeros leaves that share as it is, because
  // zeros are not counted. Over two chunks 30 of 36 and 0 of 500 add up to 30 of 536, or 5.6 %.
  // With a scale of 0.5 the bound in the command doubles to 0.015625, while the one in the
  // sentence stays.
  const std::vector<Case> cases = {
      {"calm water beside ships",
       {joined({spread(1e-4f, 3e-3f, 300), spread(3e3f, 1e4f, 6)})},
       1.0,
       std::vector<std::string>{
           "band 1: 98 % of its values other than 0 (300 of 306) lie below 0.0078125, about a millionth of its "
           "largest magnitude, and read back as noise, about 10 off (a thousandth of its span, what training leaves); "
           "to keep them, convert the band to decibels before encoding (gdal_calc.py -A IN --outfile OUT "
           "--calc=\"10*log10(A)\": every value is above 0), or, where they are trace amounts that mean 0, set them "
           "to 0 so that they read back as 0 (gdal_calc.py -A IN --outfile OUT --calc=\"A*(abs(A)>=0.0078125)\")"}},
      {"half the pixels 0: no decibels",
       {joined({repeated(0.0f, 300), spread(1e-4f, 3e-3f, 300), spread(3e3f, 1e4f, 6)})},
       1.0,
       std::vector<std::string>{"(300 of 306)", "to keep them, where they are trace amounts that mean 0, set them"},
       {"decibels", "log10"}},
      {"a negative value: no decibels",
       {joined({spread(-3e-3f, -1e-4f, 300), spread(3e3f, 1e4f, 6)})},
       1.0,
       std::vector<std::string>{"to keep them, where they are trace"},
       {"decibels"}},
      {"over two chunks, one without noise",
       {joined({spread(1e-4f, 3e-3f, 30), spread(3e3f, 1e4f, 6)}), spread(1.0f, 2.0f, 500)},
       1.0,
       std::vector<std::string>{"band 1: 5.6 % of its values other than 0 (30 of 536)"}},
      {"5 % is not more than a few", {joined({spread(1e-9f, 2e-9f, 5), spread(0.5f, 1.0f, 95)})}, 1.0, std::nullopt},
      {"just over 5 %", {joined({spread(1e-9f, 2e-9f, 6), spread(0.5f, 1.0f, 94)})}, 1.0,
       std::vector<std::string>{"(6 of 100)"}},
      {"under a scale, the bound as stored",
       {joined({spread(1e-4f, 3e-3f, 300), spread(3e3f, 1e4f, 6)})},
       0.5,
       std::vector<std::string>{"lie below 0.0078125,", "--calc=\"A*(abs(A)>=0.015625)\""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NoiseTally tally;
    for (const auto& r : c.records) {
      // Each record gets a tally of its own, which is then merged, so every record is judged by
      // its own largest value and the merge is tested along the way.
      NoiseTally one;
      one.add(*far_values(kept_of(r)), c.scale);
      tally.merge(one);
    }
    const std::optional<std::string> line = tally.line("band 1");
    // Prints the line, if there is one, to show what was said when nothing was expected.
    ASSERT_EQ(line.has_value(), c.said.has_value()) << line.value_or("");
    if (!line) continue;
    for (const std::string& part : *c.said) EXPECT_THAT(*line, HasSubstr(part));
    for (const std::string& part : c.not_said) EXPECT_THAT(*line, Not(HasSubstr(part)));
  }
  NoiseTally tally;
  tally.add(*far_values(kept_of(joined({spread(1e-4f, 3e-3f, 300), spread(3e3f, 1e4f, 6)}))));
  // Given a band number, the command selects that band with --A_band=2; the cases above pass none
  // and expect a command without it.
  EXPECT_THAT(tally.line("band 2", 2).value_or(""), HasSubstr("gdal_calc.py -A IN --A_band=2 --outfile OUT"));
}

TEST(LogRule, AValueAtOrBelowMinusOneRefusesUseLogNamingTheBandAndItsLeastValue) {
  // The limit itself is refused: -0.999 still has a finite log1p, while -1 gives minus infinity
  // and anything lower gives NaN. A least value of positive infinity is accepted too.
  EXPECT_FALSE(log_refusal("band 1", -0.999, "use_log"));
  EXPECT_FALSE(log_refusal("band 1", std::numeric_limits<double>::infinity(), "use_log"));
  EXPECT_EQ(log_refusal("band 2", -1.0, "use_log").value_or(""),
            "band 2 holds values down to -1, and use_log cannot take a value at or below -1: its log1p is no number, "
            "so such values would be left out of training and read back as values never there; set use_log to false "
            "for this input");
  // The least value is printed as it is, fraction included, and not cut to the limit of -1.
  EXPECT_THAT(log_refusal("band 1", -41.5, "PrepareOptions::use_log").value_or(""),
              HasSubstr("band 1 holds values down to -41.5, "));
}

TEST(NoPixelRule, TheRefusalNamesTheBandsThatLeaveNoPixel) {
  struct Case {
    const char* name;
    // One entry per band, in band order: whether it holds data in some pixel, and whether it lacks
    // data in some pixel. The message counts bands from 1, so entry 0 is band 1.
    std::vector<bool> has_data, has_gaps;
    // Names the valid range in use. When it is not empty, the message offers correcting it as a
    // second way out.
    std::string range;
    std::optional<std::string> said;  // none: not refused
  };
  // Empty bands are named first, since one of them is enough to leave no pixel. If every band
  // holds data, the blame falls on those with gaps: in the third case band 3 has none and is not
  // mentioned. When no band holds data there is no band to leave out, so this rule gives no
  // message, even with a range.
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
    // A case that expects no refusal ends after this check, as there is no text to compare.
    ASSERT_EQ(text.has_value(), c.said.has_value());
    if (!text) continue;
    // Every refusal opens with the same sentence, so the table lists only what follows it.
    EXPECT_THAT(*text, HasSubstr("no pixel would hold data, so the container would hold none: " + *c.said));
  }
}

}  // namespace
}  // namespace vesk
