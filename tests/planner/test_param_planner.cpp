/*
 * Checks the planner that turns a probed raster series into network and tiling parameters. The
 * first tests pin the small solvers for level scale, hash size, parameter count and memory with
 * hand-worked numbers. Later ones run estimate_params on synthetic probes and follow the resulting
 * Plan into the network geometry, the text report and the configuration sections. Much of the
 * expected output is exact, down to rounding, key order and line breaks, so a change to a solver
 * constant usually shows up in several tests at once.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "vesk/core/errors.hpp"
#include "vesk/models/network.hpp"
#include "vesk/planner/param_planner.hpp"

namespace vesk {
namespace {

// Builds a probe without touching the disk: the file names are invented, and there is one date per
// frame, on consecutive days from 2020-01-01. Valid range, CRS, notes and band scaling keep their
// defaults, so a test that depends on one of them sets it afterwards.
ProbeResult make_probe(std::int64_t T, std::int64_t H, std::int64_t W, std::int64_t bands = 1,
                       std::string dtype = "float32") {
  ProbeResult p;
  p.input_folder = "/data/input";
  p.H = H;
  p.W = W;
  p.T = T;
  p.n_bands = bands;
  p.dtype = std::move(dtype);
  for (std::int64_t t = 0; t < T; ++t) {
    p.dates.push_back(DateTime(2020, 1, 1).add_days(t));
    p.input_files.push_back("/data/input/f" + std::to_string(t) + ".tif");
  }
  return p;
}

// ---- solvers -------------------------------------------------------------------

TEST(SolveScaleLevels, WorkedCases) {
  // The solver looks for a scale and level count with base * scale^(levels - 1) reaching extent *
  // overshoot. It starts from n_default, drops levels while the scale would be under 1.1 and adds
  // levels while it would be over 2.0, up to l_max.
  struct Case {
    double extent, base;
    std::int64_t n_default;
    SolveScaleOptions opt;
    double scale;
    std::int64_t levels;
  };
  // For 2500 the ratio is 2525 / 64 = 39.45, and its 11th root is 1.39668, rounded up to 1.3967 so
  // that rounding does not leave the finest level short. For 129 two levels would need 2.016, so a
  // third is added and the scale becomes sqrt(2.0156), rounded up to 1.4198. At 1e7 both limits
  // bind, and 64 * 2^15 stays below the extent. An n_default above l_max is kept, as the 30-level
  // case shows.
  const std::vector<Case> cases = {
      {2500, 64, 12, {.overshoot = 1.01}, 1.3967, 12},
      {100, 64, 12, {.overshoot = 1.01}, 1.1209, 5},
      {2e5, 64, 12, {.overshoot = 1.01}, 1.9571, 13},
      {1e7, 64, 12, {.overshoot = 1.01}, 2.0, 16},
      {10, 64, 12, {.overshoot = 1.01}, 1.1, 2},
      {128, 64, 2, {}, 2.0, 2},
      {129, 64, 2, {}, 1.4198, 3},
      {200, 16, 8, {}, 1.4346, 8},
      {20, 16, 8, {}, 1.1181, 3},
      {16, 16, 8, {}, 1.1, 2},
      {1000, 16, 30, {}, 1.1533, 30},
      {10, 64, 1, {.l_min = 1, .overshoot = 1.01}, 1.1, 1},
  };
  for (const auto& c : cases) {
    const auto r = _solve_scale_levels(c.extent, c.base, c.n_default, c.opt);
    EXPECT_EQ(r.scale, c.scale) << "extent " << c.extent;
    EXPECT_EQ(r.n_levels, c.levels) << "extent " << c.extent;
  }
  EXPECT_THROW(_solve_scale_levels(100, 0, 12), ValueError);
}

TEST(SolveHash, SizeFirstRule) {
  struct Case {
    double n_cells;
    SolveHashOptions opt;
    std::int64_t h;
  };
  // By default the table of 2^h slots holds more than a quarter and at most half of the cells: for
  // 2500 * 2500 cells, 2^21 is 0.34 of them. The pair 262143 and 262144 sits on the edge, because
  // 2^17 is exactly half of the second and slightly more than half of the first. Sizes are then
  // held between 16 and 25, and the lower limit wins even over a hard_cap of 10.  When frac_lo and
  // frac_hi are crossed, frac_lo decides: 2^20 is 1.05 of 1e6 cells.
  const std::vector<Case> cases = {
      {2500.0 * 2500, {}, 21},
      {1500.0 * 1500, {}, 20},
      {3000.0 * 3000, {}, 22},
      {1024.0 * 1024, {}, 19},
      {262143, {}, 16},
      {262144, {}, 17},
      {67108864, {}, 25},
      {134217728, {}, 25},
      {1e8, {}, 25},
      {0, {}, 16},
      {-5, {}, 16},
      {1e9, {.hard_cap = 10}, 16},
      {1e6, {.frac_lo = 0.9, .frac_hi = 0.1}, 20},
      {1e6, {.target_frac = 4.0}, 18},
      {1e6, {.target_frac = 0.01}, 18},
  };
  for (const auto& c : cases) EXPECT_EQ(_solve_hash(c.n_cells, c.opt), c.h) << "n_cells " << c.n_cells;
}

TEST(CountParams, HashGridAndDecoder) {
  struct Case {
    std::int64_t base;
    double scale;
    std::int64_t levels, hash, features, dims, expected;
  };
  // Each level adds the smaller of resolution^dims and 2^hash, and the sum is multiplied by the
  // features. Base 4 with scale 1.5 has resolutions 4, 6 and 9, so (16 + 36 + 81) * 2 = 266; with
  // only 64 slots the last level is cut and the result is 232. Base 3 gives 4.5, which rounds to
  // the even 4, then 6.75, which rounds to 7, so 9 + 16 + 49 = 74. Resolutions that would round to
  // zero count as one cell.
  const std::vector<Case> cases = {
      {4, 1.5, 3, 16, 2, 2, 266},
      {4, 1.5, 3, 6, 2, 2, 232},
      {3, 1.5, 3, 16, 1, 2, 74},
      {1, 0.5, 3, 16, 2, 2, 6},
      {4, 2.0, 2, 8, 2, 3, 640},
      {256, 1.0, 1, 16, 2, 2, 65536 * 2},
      {4, 1.5, 0, 16, 2, 2, 0},
      // Resolutions far beyond 64-bit cell counts stop at the table.
      {1 << 20, 2.0, 4, 20, 2, 3, 4 * (1 << 20) * 2},
      // Tables of 2^32 slots and more: the cell count saturates instead of overflowing.
      {std::int64_t{1} << 39, 2.0, 1, 40, 2, 2, std::int64_t{1} << 41},
      {std::int64_t{1} << 20, 2.0, 1, 40, 1, 2, std::int64_t{1} << 40},
      {std::int64_t{3}, 2.0, 1, 62, 1, 3, 27},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(_count_hash_params(c.base, c.scale, c.levels, c.hash, c.features, c.dims), c.expected)
        << c.base << " " << c.scale << " " << c.levels;
  }
  // The table size is a signed 64-bit power of two, so 62 is the largest exponent that fits; a
  // negative exponent has no meaning.
  EXPECT_THROW(_count_hash_params(4, 1.5, 3, -1, 2, 2), ValueError);
  EXPECT_THROW(_count_hash_params(4, 1.5, 3, 63, 2, 2), ValueError);
  // Every layer counts weights and biases: 8 * 16 + 16 = 144 into the first, 2 * (16 * 16 + 16) =
  // 544 for the hidden ones and 16 * 3 + 3 = 51 out, 739 together. With no hidden layers the 144
  // and 51 remain, 195.
  EXPECT_EQ(_decoder_params(16, 2, 8, 3), 739);
  EXPECT_EQ(_decoder_params(16, 0, 8, 3), 195);
}

TEST(CollisionRatio, FinestLevelRule) {
  // The finest level alone decides the size: 16 * 1.5^3 = 54 cells per axis make 2916 cells, which
  // would fit in 2^12 slots, but the result is raised to 16. For base 512 the finest level has
  // 8192^2 = 2^26 cells, limited to 25. A ratio of 2.0 halves the need to 2^25, which then fits
  // without the limit.
  EXPECT_EQ(solve_hash_size_for_collision_ratio(16, 1.5, 4, 2), 16);
  EXPECT_EQ(solve_hash_size_for_collision_ratio(512, 2.0, 5, 2), 25);
  EXPECT_EQ(solve_hash_size_for_collision_ratio(512, 2.0, 5, 2, 2.0), 25);
  EXPECT_EQ(solve_hash_size_for_collision_ratio(512, 2.0, 5, 2, 2.0, 24), 24);
  EXPECT_EQ(solve_hash_size_for_collision_ratio(4096, 1.5, 1, 2), 24);
  // One cell more per axis than 4096 passes 2^24 cells, and the exponent is rounded up to 25.
  EXPECT_EQ(solve_hash_size_for_collision_ratio(4097, 1.5, 1, 2), 25);
  // The resolution becomes the whole number 4096 before it is squared. Squaring 4096.5 directly
  // would exceed 2^24 cells and ask for 25.
  EXPECT_EQ(solve_hash_size_for_collision_ratio(4096.5, 1.5, 1, 2), 24);
  // The lower limit of 16 takes precedence over a smaller cap passed by the caller.
  EXPECT_EQ(solve_hash_size_for_collision_ratio(512, 2.0, 5, 2, 1.0, 10), 16);
  EXPECT_EQ(solve_hash_size_for_collision_ratio(1e7, 2.0, 5, 3), 25);  // no 64-bit overflow
  try {
    solve_hash_size_for_collision_ratio(16, 1.5, 4, 2, 0.5);
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "max_collision_ratio must be >= 1.0");
  }
  // NaN compares false with everything, so a plain test for values below 1.0 would let it through;
  // it has to be refused explicitly, and so does infinity.
  EXPECT_THROW(solve_hash_size_for_collision_ratio(16, 1.5, 4, 2, NAN), ValueError);
  EXPECT_THROW(solve_hash_size_for_collision_ratio(16, 1.5, 4, 2, INFINITY), ValueError);
}

TEST(Sizing, ResidualThresholdAndGpuMemory) {
  // The upper end of each range is inclusive, so every boundary appears together with its
  // successor. The steps multiply the base threshold of 0.005 by 1, 4, 10 and 20. Zero and
  // negative counts fall into the first range.
  const std::vector<std::pair<std::int64_t, double>> thr = {{100'000'000, 0.005},
                                                            {100'000'001, 0.02},
                                                            {1'000'000'000, 0.02},
                                                            {1'000'000'001, 0.05},
                                                            {5'000'000'000, 0.05},
                                                            {5'000'000'001, 0.1},
                                                            {0, 0.005},
                                                            {-3, 0.005}};
  for (const auto& [n, t] : thr) EXPECT_DOUBLE_EQ(_residual_threshold_for(n), t) << n;
  // The second argument replaces the base: 2e9 values use the factor 10, so 0.01 becomes 0.1, and
  // a base of 0.0 stays zero whatever the count.
  EXPECT_DOUBLE_EQ(_residual_threshold_for(2'000'000'000, 0.01), 0.1);
  EXPECT_EQ(_residual_threshold_for(2'000'000'000, 0.0), 0.0);

  // The estimate is a fixed 2 GB, plus 24 bytes per parameter, plus 0.05 GB per output channel.
  // Ten million parameters add 0.2235 GB to the 2.15 of the default three channels. The channel
  // count is the product of the last two arguments, held between 1 and 80: 16 * 6 = 96 costs the
  // same as 80, and 0 * 3 is charged as one channel.
  EXPECT_DOUBLE_EQ(_estimate_gpu_mem_gb(0), 2.15);
  EXPECT_EQ(_estimate_gpu_mem_gb(10'000'000), 2.3735174179077148);
  EXPECT_EQ(_estimate_gpu_mem_gb(0, 16, 6), 6.0);
  EXPECT_EQ(_estimate_gpu_mem_gb(0, 80, 1), 6.0);
  EXPECT_DOUBLE_EQ(_estimate_gpu_mem_gb(0, 79, 1), 5.95);
  EXPECT_DOUBLE_EQ(_estimate_gpu_mem_gb(0, 0, 3), 2.05);
}

TEST(PlanRecord, ConstantsAndDefaults) {
  const auto& t = DTYPE_SCALE();
  // The table is an ordered list, so both its length and the position of each type are fixed here.
  ASSERT_EQ(t.size(), 5u);
  const std::vector<std::string> names = {"uint8", "uint16", "int16", "float32", "float64"};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(t[i].first, names[i]);
  EXPECT_EQ(t[0].second, 1.0 / 255.0);
  EXPECT_FALSE(dtype_scale("int8"));
  EXPECT_FALSE(dtype_scale("uint32"));
  EXPECT_FALSE(_gpu_free_gb());
  Plan a, b;
  EXPECT_TRUE(a.feasible);
  EXPECT_TRUE(a.downgrades.empty());
  EXPECT_EQ(a.str(), "");
  // Changing one plan must not show up in another, so the list of downgrades may not be shared
  // between instances.
  a.downgrades.push_back({"WARN", "x"});
  EXPECT_TRUE(b.downgrades.empty());
}

// ---- estimate_params -------------------------------------------------------------

TEST(EstimateParams, SpatialTiling) {
  struct Case {
    std::int64_t H, W;
    std::optional<std::int64_t> ov;
    std::int64_t tile;
  };
  // Images up to 3000 pixels on the longer side stay whole. Beyond that the side is split into the
  // fewest parts of at most 2500 pixels, rounded up: 5001 needs three parts of 1667, and 10980
  // needs five of 2196. An override replaces this rule and can tile a small image, as 1000 does
  // for 2000 pixels. Zero, negative values and a tile as large as the image turn tiling off.
  const std::vector<Case> cases = {
      {3000, 3000, {}, -1},     {3001, 10, {}, 1501},   {5000, 5000, {}, 2500},   {5001, 5001, {}, 1667},
      {10980, 10980, {}, 2196}, {4008, 8016, {}, 2004}, {8000, 8000, 5000, 5000}, {8000, 8000, 0, -1},
      {8000, 8000, -1, -1},     {8000, 8000, 8000, -1}, {2000, 2000, 1000, 1000},
  };
  for (const auto& c : cases) {
    const Plan plan = estimate_params(make_probe(1, c.H, c.W), {.xy_tile_size_override = c.ov});
    EXPECT_EQ(plan.params.xy_tile_size, c.tile) << c.H << "x" << c.W;
    EXPECT_EQ(plan.params.tiled_enabled, c.tile > 0);
    EXPECT_EQ(plan.params.t_tile_size, -1);
  }
}

// The exported limits are named values for callers; the plans are sized by
// the level solver's own bound (16 levels) and the estimator's temporal table
// cap (22), so a plan may hold more levels than L_MAX_XY or L_MAX_T name.
TEST(EstimateParams, ExportedLimitsAreNotThePlansBounds) {
  struct Named {
    const char* name;
    int value, expected;
  };
  const std::vector<Named> named = {
      {"CLIFF_LOG2", CLIFF_LOG2, 27}, {"L_MAX_XY", L_MAX_XY, 10},       {"L_MAX_T", L_MAX_T, 8},
      {"L_MIN", L_MIN, 2},            {"HASH_MIN", HASH_MIN, 16},       {"HASH_MAX_XY", HASH_MAX_XY, 25},
      {"HASH_MAX_T", HASH_MAX_T, 24},
  };
  for (const auto& n : named) EXPECT_EQ(n.value, n.expected) << n.name;
  // This default, not L_MAX_XY, is what limits the solver when it adds levels.
  EXPECT_EQ(SolveScaleOptions{}.l_max, 16);

  struct Case {
    const char* name;
    ProbeResult probe;
    EstimateOptions opt;
    std::int64_t xy_levels;
    double xy_scale;
    std::int64_t t_levels;
    double t_scale;
    std::int64_t t_hash;
  };
  const std::vector<Case> cases = {
      // 200000 blocks across: 13 spatial levels, above L_MAX_XY.
      {"wide strip", make_probe(1, 1, 200000), {.xy_tile_size_override = 0}, 13, 1.9571, 1, 1.0, 8},
      // 5000 frames in one segment: 10 temporal levels, above L_MAX_T, and a
      // temporal table capped at 22, below HASH_MAX_T.
      {"long series", make_probe(5000, 64, 64), {.t_tile_size_override = 0}, 2, 1.1, 10, 1.8933, 22},
  };
  // Both overrides are 0 to keep the axis undivided. With automatic tiling, the 200000-pixel strip
  // and the 5000 frames would be cut into short pieces, and neither plan would exceed the named
  // limits.
  for (const auto& c : cases) {
    const PlanParams p = estimate_params(c.probe, c.opt).params;
    EXPECT_EQ(p.xy_n_levels, c.xy_levels) << c.name;
    EXPECT_EQ(p.xy_per_level_scale, c.xy_scale) << c.name;
    EXPECT_EQ(p.t_n_levels, c.t_levels) << c.name;
    EXPECT_EQ(p.t_per_level_scale, c.t_scale) << c.name;
    EXPECT_EQ(p.t_hash_size, c.t_hash) << c.name;
  }
}

TEST(EstimateParams, TemporalSegmentationAndGrid) {
  struct Case {
    std::int64_t T;
    std::optional<std::int64_t> ov;
    std::int64_t seg, t_hash;
    double spatial_scale;
  };
  // Series of up to 200 frames stay in one segment; longer ones are split into the fewest segments
  // of at most 200, rounded up, so 401 frames give three of 134. Hyperparameters follow the
  // segment length, which keeps the table at 16 and spatial_scale at 0.1 for every automatic row.
  // An override of 0 leaves the whole series in one segment: the table then grows to its cap of
  // 22, and spatial_scale falls as the series gets longer.
  const std::vector<Case> cases = {
      {200, {}, -1, 16, 0.1},    {201, {}, 101, 16, 0.1}, {365, {}, 183, 16, 0.1}, {401, {}, 134, 16, 0.1},
      {5000, {}, 200, 16, 0.1},  {365, 0, -1, 19, 0.1},   {1000, 0, -1, 22, 0.07}, {2000, 0, -1, 22, 0.024},
      {5000, 0, -1, 22, 0.0168}, {2, {}, -1, 16, 0.1},
  };
  for (const auto& c : cases) {
    const Plan plan = estimate_params(make_probe(c.T, 64, 64), {.t_tile_size_override = c.ov});
    const auto& p = plan.params;
    EXPECT_EQ(p.t_tile_size, c.seg) << "T " << c.T;
    EXPECT_EQ(p.tiled_enabled, c.seg > 0) << "T " << c.T;
    EXPECT_EQ(p.t_hash_size, c.t_hash) << "T " << c.T;
    EXPECT_EQ(p.spatial_scale, c.spatial_scale) << "T " << c.T;
    EXPECT_FALSE(p.disable_temporal);
  }
  // A single frame switches the temporal branch off, whatever the override.
  const Plan one = estimate_params(make_probe(1, 64, 64), {.t_tile_size_override = 1});
  EXPECT_TRUE(one.params.disable_temporal);
  EXPECT_EQ(one.params.t_tile_size, -1);
  EXPECT_EQ(one.params.t_base_resolution, 4);
  EXPECT_EQ(one.params.t_per_level_scale, 1.0);
  EXPECT_EQ(one.params.t_n_levels, 1);
  EXPECT_EQ(one.params.t_hash_size, 8);
  EXPECT_EQ(one.params.t_features_per_level, 1);
  EXPECT_EQ(one.params.spatial_scale, 1.0);
}

TEST(EstimateParams, BudgetBlockAndParameterSet) {
  ProbeResult probe = make_probe(100, 2000, 2000, 3, "uint16");
  // The dates are deliberately out of order, and one carries a time of day. The plan has to take
  // the earliest and latest date rather than the first and last entry, and its end date is the day
  // after the latest, 2024-03-05.
  probe.dates = {DateTime(2024, 3, 1, 10), DateTime(2024, 3, 5), DateTime(2024, 2, 28)};
  Plan plan = estimate_params(probe);
  EXPECT_EQ(plan.estimated.gpu_mem_total_gb, 8.0);
  // The budget is 85 percent of the total, here the default of 8 GB.
  EXPECT_DOUBLE_EQ(plan.estimated.gpu_mem_budget_gb, 6.8);
  EXPECT_EQ(plan.params.xy_hash_size, _solve_hash(4e6));
  EXPECT_EQ(plan.params.t_hash_size, 16);
  EXPECT_EQ(plan.params.data_scale, 0.0001);
  EXPECT_EQ(plan.params.project_name, "auto_input");
  EXPECT_EQ(plan.params.global_start_date, DateTime(2024, 2, 28));
  // The end date is exclusive, so the day of the last frame lies inside the range.
  EXPECT_EQ(plan.params.global_end_date, DateTime(2024, 3, 6));
  EXPECT_EQ(plan.params.residual_threshold, std::vector<double>(3, 0.05));  // 1.2e9 values
  EXPECT_FALSE(plan.params.input_valid_range);                              // nothing masked unless the data says so
  EXPECT_EQ(plan.params.n_hidden_layers, 3);

  const Json d = plan.params.to_dict();
  // The dictionary grows from 48 to 49 keys when a valid range is known, because input_valid_range
  // is left out otherwise. Adding or removing a parameter changes this count and the section sizes
  // checked in PlanToConfigDict.
  EXPECT_EQ(d.size(), 48u);
  EXPECT_EQ(d["global_start_date"], "2024-02-28");
  EXPECT_EQ(d["global_end_date"], "2024-03-06");
  EXPECT_TRUE(d["residual_threshold"].is_array());
  probe.valid_range = std::array<double, 2>{-100.0, 7.0};
  probe.n_bands = 1;
  plan = estimate_params(probe);
  const Json d1 = plan.params.to_dict();
  EXPECT_EQ(d1.size(), 49u);
  EXPECT_EQ(d1["input_valid_range"], Json::array({-100.0, 7.0}));
  // A single band is written as a plain number, while three bands above gave an array.
  EXPECT_TRUE(d1["residual_threshold"].is_number_float());
  EXPECT_EQ(std::next(d1.begin(), 5).key(), "input_valid_range");
  EXPECT_EQ(std::prev(d1.end()).key(), "residual_threshold");

  // The budget does not fall below 1 GB, even when the stated memory is zero or negative: 1.0 *
  // 0.85 is raised to 1.0, and 24 * 0.85 gives 20.4.
  const std::vector<std::pair<double, double>> budgets = {{1.0, 1.0}, {0.0, 1.0}, {-3.0, 1.0}, {24.0, 20.4}};
  for (const auto& [gpu, budget] : budgets) {
    EXPECT_DOUBLE_EQ(estimate_params(probe, {.gpu_mem_gb = gpu}).estimated.gpu_mem_budget_gb, budget);
  }
  // Blocks: the spatial grid resolves blocks.
  plan = estimate_params(probe, {.block_size_override = std::array<std::int64_t, 2>{2, 4}});
  // The larger block side sets the cells per axis: 2000 / 4 = 500, hence 250000 cells. Dividing
  // the area by 2 * 4 would give 500000 cells and a table one size larger.
  EXPECT_EQ(plan.params.xy_hash_size, _solve_hash(250000));
  EXPECT_EQ(plan.params.block_size, (std::array<std::int64_t, 2>{2, 4}));
  EXPECT_THROW(estimate_params(probe, {.block_size_override = std::array<std::int64_t, 2>{0, 2}}), ValueError);
  // Dtype without a table entry.
  probe.dtype = "int32";
  EXPECT_EQ(estimate_params(probe).params.data_scale, 1.0);
  // The global date range is taken from the frame dates, so a probe without dates cannot be
  // planned.
  probe.dates.clear();
  EXPECT_THROW(estimate_params(probe), ValueError);
}

TEST(EstimateParams, DataScaleIsTheFilesOwnWhenTheyDeclareOne) {
  struct Case {
    const char* what;
    std::string dtype;
    std::vector<BandScaling> scaling;
    double data_scale;  // NaN: refused
    const char* report_line;
  };
  // NaN marks the rows where planning must throw. It never compares equal, so the loop has to test
  // it with isnan.
  const double refused = std::nan("");
  // A plan carries a single data_scale for all bands. Files are therefore accepted when their
  // bands agree on one scale and the offset is absent or zero. A mix of scaled and unscaled bands,
  // two different scales or a real offset is refused, since one factor could not reproduce the
  // values. When no band declares anything, the table for the dtype supplies the scale.
  const std::vector<Case> cases = {
      {"int16 declaring 0.01", "int16", {{0.01, 0.0}}, 0.01, "  Scale:   values x 0.01  (the files' band scale)"},
      // Its numbers are not in the other band's scale: no one scale reads both.
      {"a band without a scale beside one with",
       "uint16",
       {{std::nullopt, std::nullopt}, {0.5, std::nullopt}},
       refused,
       ""},
      {"nothing declared",
       "int16",
       {{std::nullopt, std::nullopt}},
       0.0001,
       "  Scale:   values x 0.0001  (the default for the type: the files declare no scale)"},
      {"no record", "uint8", {}, 1.0 / 255.0, "  (the default for the type: the files declare no scale)"},
      {"an offset", "int16", {{0.01, 273.15}}, refused, ""},
      {"different scales", "int16", {{0.01, std::nullopt}, {0.1, std::nullopt}}, refused, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The band count follows the number of scaling records, with at least one band for the row
    // that has no record.
    ProbeResult probe =
        make_probe(4, 32, 32, static_cast<std::int64_t>(std::max<std::size_t>(c.scaling.size(), 1)), c.dtype);
    probe.input_files = {"/in/t_D20240101_.tif"};
    probe.band_scaling = c.scaling;
    if (std::isnan(c.data_scale)) {
      try {
        estimate_params(probe);
        ADD_FAILURE() << "planned";
      } catch (const ValueError& e) {
        // The message must name the input file, so that a user can find the raster that was
        // refused.
        EXPECT_NE(std::string(e.what()).find("/in/t_D20240101_.tif"), std::string::npos) << e.what();
      }
      continue;
    }
    const Plan plan = estimate_params(probe);
    EXPECT_EQ(plan.params.data_scale, c.data_scale);
    EXPECT_NE(plan.report.find(c.report_line), std::string::npos) << plan.report;
  }
}

TEST(EstimateParams, AdvisoryWarningKeepsParams) {
  // A tiny budget: the advisory check warns and changes nothing.
  const ProbeResult probe = make_probe(50, 2400, 2400, 6, "uint16");
  // Only the memory differs between the two calls, so equal params below show that the budget does
  // not feed back into the sizing.
  const Plan ok = estimate_params(probe, {.gpu_mem_gb = 80.0});
  const Plan warn = estimate_params(probe, {.gpu_mem_gb = 1.0});
  EXPECT_TRUE(ok.downgrades.empty());
  ASSERT_EQ(warn.downgrades.size(), 1u);
  EXPECT_EQ(warn.downgrades[0].rule, "WARN");
  EXPECT_EQ(warn.downgrades[0].msg.rfind("estimated GPU need ", 0), 0u);
  EXPECT_NE(warn.downgrades[0].msg.find(" GB > budget 1.0 GB. Params kept as-is (size-driven). If training OOMs, "
                                        "lower tile_size or xy_hash_size."),
            std::string::npos);
  EXPECT_TRUE(warn.feasible);
  EXPECT_EQ(warn.params, ok.params);
  EXPECT_NE(warn.report.find("[WARN] estimated GPU need"), std::string::npos);
  // Estimates follow their definitions.
  const auto& e = ok.estimated;
  EXPECT_EQ(e.total_params_M, double(e.total_params) / 1e6);
  // One byte is counted per parameter, so the file size in MB is the parameter count over 2^20.
  EXPECT_EQ(e.file_mb, double(e.total_params) / 1048576.0);
  // The arguments 1 and 6 are the area of the default 1 x 1 block and the six bands, that is six
  // output channels.
  EXPECT_EQ(e.gpu_mem_gb, _estimate_gpu_mem_gb(e.total_params, 1, 6));
}

TEST(EstimateParams, SmallMediumHugeInputs) {
  struct Case {
    const char* name;
    ProbeResult probe;
    EstimateOptions opt;
    std::int64_t xy_tile, t_tile;
  };
  // The 200-frame series sits exactly on the temporal limit and stays unsegmented, while its 3660
  // pixels split into two tiles of 1830. The mosaic gives 40 tiles of 2500 per axis, and the
  // override 4096 is used unchanged although it does not divide 100000 evenly.
  const std::vector<Case> cases = {
      {"single image", make_probe(1, 128, 128, 3, "uint8"), {}, -1, -1},
      {"tile series", make_probe(200, 3660, 3660, 6, "int16"), {.gpu_mem_gb = 24.0}, 1830, -1},
      {"mosaic", make_probe(1, 100000, 100000, 4, "uint16"), {.gpu_mem_gb = 16.0}, 2500, -1},
      {"mosaic forced tiles", make_probe(12, 100000, 100000, 4, "uint16"), {.xy_tile_size_override = 4096}, 4096, -1},
  };
  for (const auto& c : cases) {
    const Plan plan = estimate_params(c.probe, c.opt);
    EXPECT_TRUE(plan.feasible) << c.name;
    EXPECT_EQ(plan.params.xy_tile_size, c.xy_tile) << c.name;
    EXPECT_EQ(plan.params.t_tile_size, c.t_tile) << c.name;
    EXPECT_GE(plan.params.xy_hash_size, HASH_MIN);
    EXPECT_LE(plan.params.xy_hash_size, HASH_MAX_XY);
    EXPECT_LE(plan.params.xy_n_levels, planner_detail::SOLVER_L_MAX);
    EXPECT_GE(plan.params.n_hidden_layers, 1);
    EXPECT_GE(plan.estimated.wall_min, 1.0);
    // Rebuilding the report from the finished plan must give the stored text, so build_report may
    // depend only on the probe and the plan's other fields.
    EXPECT_EQ(plan.report, build_report(c.probe, plan));
    EXPECT_NE(plan.report.find(kCoverageLine), std::string::npos);
    std::cout << "---- " << c.name << "\n" << plan.report << "\n";
  }
}

// ---- the network built from a plan -----------------------------------------------

NetworkSettings settings_from(const PlanParams& p) {
  // Copies by hand the plan fields that shape the network. A new PlanParams field that affects the
  // geometry has to be added here too; otherwise the network silently keeps its default and the
  // comparison below no longer describes the plan.
  NetworkSettings s;
  s.n_output_dims = p.n_bands;
  s.xy_hash_size = p.xy_hash_size;
  s.xy_base_resolution = p.xy_base_resolution;
  s.xy_n_levels = p.xy_n_levels;
  s.xy_per_level_scale = p.xy_per_level_scale;
  s.xy_features_per_level = p.xy_features_per_level;
  s.t_hash_size = p.t_hash_size;
  s.t_base_resolution = p.t_base_resolution;
  s.t_n_levels = p.t_n_levels;
  s.t_per_level_scale = p.t_per_level_scale;
  s.t_features_per_level = p.t_features_per_level;
  s.spatial_scale = p.spatial_scale;
  s.decoder_hidden = p.decoder_hidden;
  s.n_hidden_layers = p.n_hidden_layers;
  s.disable_temporal = p.disable_temporal;
  // The block is passed separately from n_bands, because the decoder emits bands times block area:
  // 4 bands with 2 x 2 blocks make 16 channels.
  s.block_size = {p.block_size[0], p.block_size[1]};
  return s;
}

// The planning count rounds level resolutions to nearest and counts cells,
// while the network rounds up, counts vertices and pads tables: the network
// holds at least as many grid weights and at most 2 % more. The planned
// decoder has biases, one more square hidden layer and unpadded widths; the
// network's has none of these, which gives the exact difference below.
TEST(EstimateParams, PlanCountVersusBuiltNetwork) {
  struct Case {
    ProbeResult probe;
    EstimateOptions opt;
  };
  // The cases cover a single frame without a temporal encoder, short and long series, and 2 x 2
  // blocks, which reduce the spatial grid and widen the output.
  const std::vector<Case> cases = {
      {make_probe(1, 128, 128, 3), {}},
      {make_probe(24, 512, 384, 6), {}},
      {make_probe(200, 3660, 3660, 6), {}},
      {make_probe(12, 2000, 2000, 4), {.block_size_override = std::array<std::int64_t, 2>{2, 2}}},
  };
  for (const auto& c : cases) {
    const Plan plan = estimate_params(c.probe, c.opt);
    const auto structure = NetworkStructure::from_settings(settings_from(plan.params), "plan");
    std::int64_t grid_weights = HashGridGeometry::make(structure.enc_spatial).n_params();
    // The temporal encoder is optional and is absent for the single-frame case, so it must be
    // tested before it is dereferenced.
    if (structure.enc_phenology) grid_weights += HashGridGeometry::make(*structure.enc_phenology).n_params();
    const std::int64_t planned = plan.estimated.total_params;
    // The planned total is compared with the grid weights alone; the decoder is checked separately
    // below.
    EXPECT_GE(grid_weights, planned) << plan.params.xy_n_levels;
    EXPECT_LE(double(grid_weights), 1.02 * double(planned));
    // Decoder: planned count (with biases) against the network's.
    const std::int64_t decoder_flat = structure.decoder.flat_size();
    const std::int64_t decoder_plan = _decoder_params(plan.params.decoder_hidden, plan.params.n_hidden_layers,
                                                      structure.decoder.in_dim, structure.decoder.out_dim);
    const std::int64_t W = plan.params.decoder_hidden, in = structure.decoder.in_dim, out = structure.decoder.out_dim;
    // W * W is the extra square layer, and W * (n_hidden_layers + 1) + out are the biases; with W
    // = 64 and three hidden layers that is 4096 + 256 + out. The two subtracted terms are the
    // weights the network spends on padding its input and output widths, which the plan does not
    // count.
    EXPECT_EQ(decoder_plan - decoder_flat,
              W * W + W * (plan.params.n_hidden_layers + 1) + out - W * (pad16(in) - in) - W * (pad16(out) - out));
    EXPECT_EQ(structure.flat_size(), grid_weights + decoder_flat);
  }
}

// ---- report and configuration --------------------------------------------------

Plan example_plan_one() {
  // Sets only the fields the report examples need and leaves the rest at the PlanParams defaults,
  // such as the decoder size and the epochs printed in the report. The second example starts from
  // this plan and overwrites part of it.
  Plan plan;
  auto& p = plan.params;
  p.n_bands = 6;
  p.block_size = {1, 1};
  p.xy_base_resolution = 64;
  p.xy_per_level_scale = 1.5;
  p.xy_n_levels = 10;
  p.xy_hash_size = 22;
  p.xy_features_per_level = 4;
  p.t_base_resolution = 16;
  p.t_per_level_scale = 1.25;
  p.t_n_levels = 3;
  p.t_hash_size = 16;
  p.t_features_per_level = 4;
  p.spatial_scale = 0.1;
  // The values are positional: parameters, parameters in millions, GPU need, budget, free memory,
  // file size and minutes. They are not consistent with each other on purpose of no calculation
  // here; the report prints them as given.
  plan.estimated = {19240000, 19.24, 3.1, 6.8, 8.0, 38.2, 12.6};
  return plan;
}

std::string joined(const std::vector<std::string>& lines) {
  // Puts line breaks between the lines only, matching a report that does not end with one.
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

TEST(BuildReport, WorkedExamples) {
  ProbeResult a;
  a.input_folder = "/data/scene";
  a.input_files.assign(24, "x.tif");
  a.file_size_total = 300LL * 1048576;
  a.T = 24;
  a.H = 2400;
  a.W = 1800;
  a.n_bands = 6;
  a.dtype = "uint16";
  // The later date comes first and the other has a time of day; the report must show them in
  // calendar order and without the time.
  a.dates = {DateTime(2023, 12, 20), DateTime(2023, 1, 5, 13)};
  a.crs = "EPSG:4326";
  // The finest level is 64 * 1.5^9, rounded to 2460. Over 2400 that prints as 1.02, because the
  // quotient 1.025 is held slightly below its decimal value. The table has 2^22 slots, shown as
  // 4.0M in units of 2^20, and 4194304 / 2400^2 = 0.73. The temporal grid ends at 16 * 1.25^2 =
  // 25.
  EXPECT_EQ(build_report(a, example_plan_one()),
            joined({"--- Auto-estimated params -------------------------",
                    "Input: /data/scene",
                    "  Files:   24  (300.0 MB on disk)",
                    "  Frames:  24  (time-series)",
                    "  Shape:   2400 x 1800 x 6 bands  (uint16)",
                    "  Scale:   values x 1.0  (the default for the type: the files declare no scale)",
                    "  Dates:   2023-01-05 -> 2023-12-20",
                    "  CRS:     EPSG:4326",
                    "",
                    "Tiling:",
                    "  XY: off (image <= 3000 px) \u2014 full image, extent=2400",
                    "  T:  off (<= 200 frames) \u2014 single time chunk over 24 frames",
                    "",
                    "Spatial:",
                    "  finest 2460 px = 1.02x extent  (n_levels=10, base=64, scale=1.5)",
                    "  hash_size=22 (4.0M slots, 0.73x extent\u00b2),  features_per_level=4",
                    "",
                    "Temporal:",
                    "  finest 25 steps  (n_levels=3, base=16, scale=1.25)",
                    "  hash_size=16, features_per_level=4, spatial_scale=0.1",
                    "",
                    "Decoder: 64 x 3  |  quant: int8  |  mask: dynamic  |  residuals: False",
                    "",
                    "Estimated:",
                    "  total params:    19.2 M",
                    "  GPU memory:      3.1 GB  (budget 6.8 GB, free 8.0 GB)  [OK]",
                    "  file size:       ~38 MB",
                    "  wall time:       ~13 min (epochs=30, with early stop)",
                    kCoverageLine,
                    "",
                    "--- Phase 2 feasibility ---------------------------------",
                    "  no downgrades needed."}));

  ProbeResult b;
  b.input_folder = "/data/year";
  b.input_files.assign(365, "x.tif");
  b.file_size_total = 10000LL * 1048576;
  b.T = 365;
  b.H = 5000;
  b.W = 4000;
  b.n_bands = 6;
  b.dtype = "int16";
  for (int d = 0; d < 365; ++d) b.dates.push_back(DateTime(2023, 1, 1).add_days(d));
  Plan plan = example_plan_one();
  auto& p = plan.params;
  p.xy_tile_size = 2000;
  p.t_tile_size = 150;
  p.block_size = {2, 2};
  p.xy_per_level_scale = 1.5;
  p.xy_n_levels = 9;
  p.xy_hash_size = 21;
  p.t_per_level_scale = 1.5;
  p.t_n_levels = 4;
  p.t_hash_size = 20;
  p.spatial_scale = 0.0343;
  // 7.25, 95.5 and 148.5 are exact ties in binary, and the report rounds them to the even
  // neighbour: 7.2, 96 and 148. Rounding halves up would print 7.3 and 149.
  plan.estimated = {41970000, 41.97, 7.25, 6.8, 8.0, 95.5, 148.5};
  plan.downgrades = {{"WARN",
                      "estimated GPU need 7.2 GB > budget 6.8 GB. Params kept as-is (size-driven). If training "
                      "OOMs, lower tile_size or xy_hash_size."}};
  // Tiles are counted per axis and rounded up: 5000 / 2000 gives 3, 4000 / 2000 gives 2 and 365 /
  // 150 gives 3, so 6 * 3 = 18 chunks. Blocks of 2 x 2 turn six bands into 24 channels and the
  // 2000-pixel tile into 1000 cells per axis. The finest level, 64 * 1.5^8 = 1640, is compared
  // with those cells, and so is the table: 2^21 / 1000^2 = 2.10. There is no CRS line because this
  // probe has none.
  const std::string expected_b =
      joined({"--- Auto-estimated params -------------------------",
              "Input: /data/year",
              "  Files:   365  (10000.0 MB on disk)",
              "  Frames:  365  (time-series)",
              "  Shape:   5000 x 4000 x 6 bands  (int16)",
              "  Scale:   values x 1.0  (the default for the type: the files declare no scale)",
              "  Dates:   2023-01-01 -> 2023-12-31",
              "",
              "Tiling:",
              "  XY: xy_tile_size=2000  ->  3x2 spatial tiles (hyperparams sized per tile, extent=2000)",
              "  T:  t_tile_size=150  ->  3 temporal segments (t-hyperparams sized per segment)",
              "  => 6 x 3 = 18 total chunks",
              "",
              "Spatial:",
              "  block_size=(2, 2) (decoder outputs 24 channels per query)",
              "  finest 1640 cells = 1.64x block grid (1000 cells/axis = extent / 2)  (n_levels=9, base=64, scale=1.5)",
              "  hash_size=21 (2.0M slots, 2.10x block grid\u00b2),  features_per_level=4",
              "",
              "Temporal:",
              "  finest 54 steps  (n_levels=4, base=16, scale=1.5)",
              "  hash_size=20, features_per_level=4, spatial_scale=0.0343",
              "",
              "Decoder: 64 x 3  |  quant: int8  |  mask: dynamic  |  residuals: False",
              "",
              "Estimated:",
              "  total params:    42.0 M",
              "  GPU memory:      7.2 GB  (budget 6.8 GB, free 8.0 GB)  [OVER]",
              "  file size:       ~96 MB",
              "  wall time:       ~148 min (epochs=30, with early stop)",
              kCoverageLine,
              "",
              "--- Phase 2 feasibility ---------------------------------",
              "  [WARN] estimated GPU need 7.2 GB > budget 6.8 GB. Params kept as-is (size-driven). If training OOMs, "
              "lower tile_size or xy_hash_size."});
  EXPECT_EQ(build_report(b, plan), expected_b);

  // The verdict is appended after the unchanged report, separated by an empty line.
  plan.feasible = false;
  EXPECT_EQ(build_report(b, plan), expected_b + "\n\n!! NOT FEASIBLE on this GPU with these inputs.");
}

TEST(BuildReport, SingleFrameCrsNotesAndTies) {
  ProbeResult probe = make_probe(1, 100, 100);
  // Exactly 60 characters is the longest CRS that is printed whole; the search below ends with a
  // newline to prove that no dots follow.
  probe.crs = std::string(60, 'c');
  probe.notes = {"first note", "second note"};
  Plan plan = estimate_params(probe);
  std::string r = plan.report;
  EXPECT_NE(r.find("  Frames:  1  (single frame, disable_temporal=ON)"), std::string::npos);
  // With the temporal branch off, the report drops its tiling line, its section and the chunk
  // total, and the decoder line follows the spatial section directly.
  EXPECT_EQ(r.find("  T:"), std::string::npos);
  EXPECT_EQ(r.find("Temporal:"), std::string::npos);
  EXPECT_EQ(r.find("total chunks"), std::string::npos);
  EXPECT_NE(r.find("  CRS:     " + std::string(60, 'c') + "\n"), std::string::npos);
  EXPECT_NE(r.find("  Note:    first note\n  Note:    second note\n"), std::string::npos);
  EXPECT_NE(r.find("features_per_level=4\n\nDecoder:"), std::string::npos);
  EXPECT_NE(r.find("  Files:   1  (0.0 MB on disk)"), std::string::npos);
  EXPECT_NE(r.back(), '\n');

  // Over 60 characters: cut at 60 characters (a multi-byte one counts once).
  probe.crs = std::string(59, 'c') + "\u00e9" + "tail";
  // The 60th character takes two bytes in UTF-8. Cutting at 60 bytes would split it and leave
  // invalid text before the dots.
  r = build_report(probe, plan);
  EXPECT_NE(r.find("  CRS:     " + std::string(59, 'c') + "\u00e9...\n"), std::string::npos);

  // [OVER] is judged on unrounded values.
  plan.estimated.gpu_mem_gb = 7.25;
  plan.estimated.gpu_mem_budget_gb = 7.2;
  EXPECT_NE(build_report(probe, plan).find("7.2 GB  (budget 7.2 GB"), std::string::npos);
  EXPECT_NE(build_report(probe, plan).find("[OVER]"), std::string::npos);
  // Equal need and budget still count as fitting; only a larger need is reported as over.
  plan.estimated.gpu_mem_gb = 7.2;
  EXPECT_NE(build_report(probe, plan).find("[OK]"), std::string::npos);

  // A tile larger than the image: one tile on that axis.
  plan.params.xy_tile_size = 500;
  plan.params.t_tile_size = -1;
  // 100 / 500 is rounded up to one tile, so the count cannot become zero.
  EXPECT_NE(build_report(probe, plan).find("xy_tile_size=500  ->  1x1 spatial tiles"), std::string::npos);
  probe.dates.clear();
  EXPECT_THROW(build_report(probe, plan), ValueError);
}

TEST(PlanToConfigDict, SectionsAndKeys) {
  ProbeResult probe = make_probe(365, 5000, 4000, 6, "int16");
  const Plan plan = estimate_params(probe);
  // The two tile sizes checked below follow the automatic rules: 5000 pixels split into 2 * 2500,
  // and 365 frames into segments of 183.
  const Json cfg = plan_to_config_dict(plan, std::filesystem::path("/data/in"), "/out/model.vesk");
  std::vector<std::string> sections;
  for (auto it = cfg.begin(); it != cfg.end(); ++it) sections.push_back(it.key());
  // The sections are compared in iteration order, so the object must keep the order in which they
  // were inserted.
  EXPECT_EQ(sections, (std::vector<std::string>{"project", "paths", "data", "train", "output", "tiled"}));
  EXPECT_EQ(cfg["project"]["name"], "auto_input");
  EXPECT_EQ(cfg["project"]["description"],
            "Auto-generated by `vesklib auto_encode --save-config`. Edit freely, then run: vesklib compress -c "
            "<this file>");
  // The input arrives as a path object and the output as text, and both are stored as plain
  // strings.
  EXPECT_EQ(cfg["paths"], (Json{{"input_path", "/data/in"}, {"output_model", "/out/model.vesk"}}));
  EXPECT_EQ(cfg["data"].size(), 6u);  // no input_valid_range: the probe knows none
  EXPECT_EQ(cfg["data"]["global_start_date"], "2020-01-01");
  EXPECT_EQ(cfg["data"]["global_end_date"], "2020-12-31");  // last of 365 days in a leap year, plus one
  EXPECT_EQ(cfg["train"].size(), 32u);
  EXPECT_FALSE(cfg["train"].contains("batch_size"));
  EXPECT_EQ(cfg["train"]["block_size"], Json::array({1, 1}));
  EXPECT_EQ(cfg["output"].size(), 6u);
  EXPECT_EQ(cfg["tiled"],
            (Json{{"enabled", true}, {"xy_tile_size", 2500}, {"t_tile_size", 183}, {"overlap", 0}, {"t_overlap", 0}}));
  // Every parameter occurs exactly once (project_name as name, tiled_enabled as enabled).
  const Json flat = plan.params.to_dict();
  // Comparing each section entry with the flat dictionary catches wrong or unknown values, but not
  // a parameter that was left out. The final count covers that: 6 + 32 + 6 = 44 entries, plus the
  // four that are stored elsewhere under project and tiled, make 48.
  std::size_t seen = 0;
  for (const char* s : {"data", "train", "output"}) {
    for (auto it = cfg[s].begin(); it != cfg[s].end(); ++it) {
      EXPECT_EQ(*it, flat[it.key()]) << it.key();
      ++seen;
    }
  }
  EXPECT_EQ(seen + 4, flat.size());  // + project_name, tiled_enabled, xy_tile_size, t_tile_size
}

}  // namespace
}  // namespace vesk
