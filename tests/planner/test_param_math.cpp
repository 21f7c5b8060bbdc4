/*
 * Checks two calculators that write a worksheet to a stream and also return their result: one
 * sizes levels and hash tables from image dimensions, the other turns a grid size into a date
 * range and a smoothing step. Printed text and returned values are both compared, so wording,
 * rounding and spacing belong to the contract. Failure cases also pin how much is printed before
 * the exception. The last test captures the standard output of the program entry.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "vesk/core/errors.hpp"
#include "vesk/planner/param_math.hpp"

namespace vesk {
namespace {

TEST(SuggestConfig, WorkedWorksheet) {
  std::ostringstream out;
  // The long side 8016 over base 256 gives (8016/256)^(1/7) = 1.6356 for 8 levels, and each step
  // is cut to a whole number, 418.7 to 418. Half of the pixels count as valid by default,
  // 16,064,064, whose log2 of 23.94 is rounded up to 24. The temporal count is 8016 * 365 * 0.5 =
  // 1,462,920, which gives 21.
  const Json r = suggest_vsk_config(8016, 4008, 365, {}, out);
  EXPECT_EQ(out.str(),
            "\n=== VSK Configuration Auto-Calculator ===\n"
            "Input: 8016x4008 pixels, 365 frames.\n"
            "Goal:  Base=256 -> Target=8016, Levels=8\n"
            "\n[1] Multi-Resolution Hierarchy:\n"
            " -> Calculated Scale: 1.6356\n"
            " -> Resolution Steps: [256, 418, 684, 1120, 1832, 2996, 4900, 8016]\n"
            "    (OK) Scale is in the golden range [1.4 - 2.0].\n"
            "\n[2] Spatial Hashmap (XY Plane):\n"
            " -> Estimated Valid Pixels: 16,064,064\n"
            " -> Ideal Log2 Size: 23.94\n"
            " -> Suggested xy_hash_size: 24 (Capacity: 16,777,216)\n"
            "\n[3] Temporal Hashmap (XT/YT Planes):\n"
            " -> Estimated Spatio-Temporal Entries: 1,462,920\n"
            " -> Ideal Log2 Size: 20.48\n"
            " -> Suggested t_hash_size: 21 (Capacity: 2,097,152)\n"
            "\n=== Final Recommended Config ===\n"
            "{'n_levels': 8, 'base_resolution': 256, 'per_level_scale': 1.6356, 'xy_hash_size': 24, "
            "'t_hash_size': 21, 'xt_hash_size': 21, 'yt_hash_size': 21}\n");
  EXPECT_EQ(r.dump(), R"({"n_levels":8,"base_resolution":256,"per_level_scale":1.6356,"xy_hash_size":24,)"
                      R"("t_hash_size":21,"xt_hash_size":21,"yt_hash_size":21})");
}

TEST(SuggestConfig, LimitsAndVerdicts) {
  struct Case {
    std::int64_t w, h, t;
    SuggestConfigOptions opt;
    std::int64_t xy, th;
    double scale;
  };
  // Memory of 23 holds the spatial table at 21, while 40 lets it reach the 24 or 25 that the pixel
  // count asks for. Small inputs meet lower bounds instead: 512 * 512 * 0.5 is 2^17 pixels, yet
  // the spatial size is 19, and the temporal size stops at 17.
  const std::vector<Case> cases = {
      {8016, 4008, 365, {.gpu_mem_gb = 23}, 21, 21, 1.6356},
      {8016, 4008, 365, {.gpu_mem_gb = 40}, 24, 21, 1.6356},
      {8016, 4008, 365, {.valid_pixel_ratio = 1.0, .gpu_mem_gb = 40}, 25, 22, 1.6356},
      {512, 512, 12, {}, 19, 17, 1.1041},
      {3660,
       3660,
       73,
       {.base_resolution = 16, .n_levels = 16, .valid_pixel_ratio = 0.8, .gpu_mem_gb = 8},
       21,
       18,
       1.4365},
      {1024, 1024, 12, {.base_resolution = 256, .n_levels = 3}, 19, 17, 2.0},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    const Json r = suggest_vsk_config(c.w, c.h, c.t, c.opt, out);
    EXPECT_EQ(r["xy_hash_size"], c.xy) << c.w;
    EXPECT_EQ(r["t_hash_size"], c.th) << c.w;
    EXPECT_EQ(r["per_level_scale"].get<double>(), c.scale) << c.w;
  }
  std::ostringstream small;
  suggest_vsk_config(512, 512, 12, {}, small);
  EXPECT_NE(small.str().find("    (!) Warning: Scale < 1.4. Levels are too dense.\n"), std::string::npos);
  // The last step is 511, not 512: the steps use the unrounded scale, the product lands just under
  // 512, and it is truncated.
  EXPECT_NE(small.str().find(", 511]\n"), std::string::npos);
  std::ostringstream one;
  suggest_vsk_config(1024, 1024, 12, {.n_levels = 1}, one);
  EXPECT_NE(one.str().find("Scale: 1.0000\n -> Resolution Steps: [256]\n"), std::string::npos);
  EXPECT_NE(one.str().find("'per_level_scale': 1.0,"), std::string::npos);
  std::ostringstream zero;
  suggest_vsk_config(1024, 1024, 12, {.n_levels = 0}, zero);
  EXPECT_NE(zero.str().find("Steps: []\n"), std::string::npos);
  std::ostringstream steep;
  // The longer side drives the scale: sqrt(100000 / 16) is about 79 per level.
  suggest_vsk_config(100000, 10, 12, {.base_resolution = 16, .n_levels = 3}, steep);
  EXPECT_NE(steep.str().find("(!) Warning: Scale > 2.0."), std::string::npos);

  // Failures after the lines already printed.
  std::ostringstream bad;
  EXPECT_THROW(suggest_vsk_config(100, 100, 12, {.base_resolution = 0}, bad), ValueError);
  EXPECT_NE(bad.str().find("Goal:"), std::string::npos);
  EXPECT_EQ(bad.str().find("[1]"), std::string::npos);
  std::ostringstream no_pixels;
  // A zero ratio leaves no pixels to take a logarithm of. The size is worked out before its
  // heading is written, so section 2 does not appear at all.
  EXPECT_THROW(suggest_vsk_config(100, 100, 12, {.valid_pixel_ratio = 0.0}, no_pixels), ValueError);
  EXPECT_EQ(no_pixels.str().find("[2]"), std::string::npos);
  std::ostringstream no_t;
  EXPECT_THROW(suggest_vsk_config(100, 100, 0, {}, no_t), ValueError);
  EXPECT_NE(no_t.str().find("Suggested xy_hash_size"), std::string::npos);
  EXPECT_EQ(no_t.str().find("[3]"), std::string::npos);
}

TEST(TimeParams, WorksheetAndEdges) {
  std::ostringstream out;
  // 16 * 1.41^10 is 496.95, cut to 496 cells. At 10 days each they span 4960 days, and the step is
  // 1.0 / 4960.
  const auto [end, eps] = calculate_time_params("2010-02-01", 16, 11, 1.41, 10.0, 1.0, out);
  EXPECT_EQ(end, "2023-09-01");
  EXPECT_EQ(eps, 0.00020161290322580645);
  EXPECT_EQ(out.str(),
            "--- Veskora Time Parameters ---\n"
            "Grid Max Cells:      496\n"
            "Resolution:          10.0 days/cell\n"
            "Total Span:          4960.0 days\n"
            "Global Start:        2010-02-01\n"
            "Global End:          2023-09-01\n"
            "Smooth Interval:     1.0 days (Physical)\n"
            "Calculated Eps:      0.00020161 (Normalized)\n"
            "------------------------------\n");

  struct Case {
    // CalcNumber keeps integers and floating values apart, which shows in the text: 5 prints as 5
    // and 5.0 as 5.0.
    CalcNumber base, levels, scale, days, smooth;
    const char* end;
    double eps;
    const char* fragment;
  };
  // A span of zero or less gives the fallback step 0.001 instead of a division. A negative span
  // still moves the end back: 7.5 days before 2010-02-01 falls on 2010-01-24.
  const std::vector<Case> cases = {
      {16, 1, 1.41, 5.0, 1.0, "2010-04-22", 0.0125, "Total Span:          80.0 days\n"},
      {0, 11, 1.41, 5.0, 1.0, "2010-02-01", 0.001, "Calculated Eps:      0.00100000 (Normalized)\n"},
      {16, 1, 2, 5, 1.0, "2010-04-22", 0.0125, "Resolution:          5 days/cell\n"},
      {1, 1, 1, -7.5, 1.0, "2010-01-24", 0.001, "Total Span:          -7.5 days\n"},
      {16, 3, 2, 5, 0.5, "2010-12-18", 0.5 / 320, "Grid Max Cells:      64\n"},
  };
  for (const auto& c : cases) {
    std::ostringstream o;
    const auto [e, x] = calculate_time_params("2010-02-01", c.base, c.levels, c.scale, c.days, c.smooth, o);
    EXPECT_EQ(e, c.end) << c.fragment;
    EXPECT_DOUBLE_EQ(x, c.eps) << c.fragment;
    EXPECT_NE(o.str().find(c.fragment), std::string::npos) << o.str();
  }
  std::ostringstream tiny;
  const auto small = calculate_time_params("2010-02-01", 16, 1, 1, 5.0, 3.2e-7, tiny);
  EXPECT_DOUBLE_EQ(small.second, 4e-9);  // returned unrounded, printed as 0.00000000
  EXPECT_NE(tiny.str().find("0.00000000 (Normalized)"), std::string::npos);

  // Failures print nothing.
  for (const char* text : {"2010-02-30", "2010/02/01", "2010-02-01x"}) {
    // A day that does not exist, wrong separators and trailing text are each refused.
    std::ostringstream o;
    EXPECT_THROW(calculate_time_params(text, 16, 11, 1.41, 10.0, 1.0, o), ValueError) << text;
    EXPECT_EQ(o.str(), "");
  }
  std::ostringstream far;
  // The span is 16 * 2^39 cells of 10 days, so the end date cannot be represented and the call
  // fails before its first line of output.
  EXPECT_THROW(calculate_time_params("2010-02-01", 16, 40, 2, 10.0, 1.0, far), ValueError);
  EXPECT_EQ(far.str(), "");
}

TEST(TimeParams, ProgramEntryPrintsTheExampleOnly) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(param_math_main(), 0);
  const std::string text = testing::internal::GetCapturedStdout();
  // rfind with position 0 matches only at the start, so nothing may be printed ahead of the
  // worksheet.
  EXPECT_EQ(text.rfind("--- Veskora Time Parameters ---\n", 0), 0u);
  EXPECT_NE(text.find("Global End:          2023-09-01\n"), std::string::npos);
  EXPECT_EQ(text.find("VSK Configuration"), std::string::npos);
}

}  // namespace
}  // namespace vesk
