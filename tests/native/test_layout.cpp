/*
 * Checks the arithmetic that turns a configuration into level sizes, table offsets, vertex indices
 * and decoder blocks. The grid tests go from GridLayout::make through the hash and dense index
 * functions to the corners of a single point, mostly against fixed numbers. The network tests
 * start from JSON text and follow it to the flat weight length, the fallbacks for missing keys and
 * the refusals. Small helpers pull one property out of all levels so that a whole grid is compared
 * at once. Each test builds its own layouts, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "reference_net.hpp"
#include "vesk/core/errors.hpp"
#include "vesk/native/kernels.hpp"
#include "vesk/native/layout.hpp"

using namespace vesk;
using namespace vesk::native;

namespace {

// Sizes count table entries, not floats; an entry holds one float per feature.
std::vector<std::int64_t> sizes(const GridLayout& g) {
  std::vector<std::int64_t> out;
  for (const auto& lv : g.levels) out.push_back(lv.table_size);
  return out;
}
std::vector<std::int64_t> resolutions(const GridLayout& g) {
  std::vector<std::int64_t> out;
  for (const auto& lv : g.levels) out.push_back(lv.resolution);
  return out;
}
// The total is appended as a last offset, so neighbouring values differ by the floats of one
// level: 64 entries of 2 features give 128.
std::vector<std::int64_t> offsets(const GridLayout& g) {
  std::vector<std::int64_t> out;
  for (const auto& lv : g.levels) out.push_back(lv.offset);
  out.push_back(g.n_params);
  return out;
}
std::vector<bool> hashed(const GridLayout& g) {
  std::vector<bool> out;
  for (const auto& lv : g.levels) out.push_back(lv.hashed);
  return out;
}

}  // namespace

// The arguments of make are dimensions, levels, features per level, log2 of the largest table,
// base resolution and the scale between levels.
TEST(NativeLayout, GridGeometryWorkedExamples) {
  {
    const auto g = GridLayout::make(2, 16, 2, 19, 16, 2.0);
    for (int l = 0; l < 16; ++l) {
      EXPECT_EQ(g.levels[l].resolution, 16LL << l);
      EXPECT_EQ(g.levels[l].scale, static_cast<double>((16LL << l) - 1));
      // Level 5 has 512 squared = 262144 vertices and fits in 2^19 = 524288 entries; level 6 has
      // 1024 squared = 1048576 and must be hashed.
      EXPECT_EQ(g.levels[l].hashed, l >= 6);
    }
    const std::vector<std::int64_t> head = {256, 1024, 4096, 16384, 65536, 262144};
    for (int l = 0; l < 16; ++l) EXPECT_EQ(g.levels[l].table_size, l < 6 ? head[l] : 524288) << l;
    // Offsets count floats: 256 entries of 2 features put level 1 at 512, and 1024 more entries
    // put level 2 at 2560.
    const std::vector<std::int64_t> first = {0, 512, 2560, 10752, 43520, 174592, 698880};
    for (int l = 0; l < 7; ++l) EXPECT_EQ(g.levels[l].offset, first[l]);
    for (int l = 7; l < 16; ++l) EXPECT_EQ(g.levels[l].offset - g.levels[l - 1].offset, 1048576);
    // 698880 floats before level 6, then ten hashed levels of 1048576 each.
    EXPECT_EQ(g.n_params, 11184640);
    EXPECT_EQ(g.output_dim(), 32);
  }
  {
    // The last level has 32 cubed = 32768 = 2^15 vertices, exactly the limit, and is still dense.
    const auto g = GridLayout::make(3, 4, 2, 15, 4, 2.0);
    EXPECT_EQ(resolutions(g), (std::vector<std::int64_t>{4, 8, 16, 32}));
    EXPECT_EQ(sizes(g), (std::vector<std::int64_t>{64, 512, 4096, 32768}));
    EXPECT_EQ(hashed(g), (std::vector<bool>{false, false, false, false}));
    EXPECT_EQ(offsets(g), (std::vector<std::int64_t>{0, 128, 1152, 9344, 74880}));
  }
  {
    // 27 vertices are rounded up to 32, a multiple of 8, while 216 is one already. 12 cubed = 1728
    // exceeds 1024, so the last level is hashed.
    const auto g = GridLayout::make(3, 3, 2, 10, 3, 2.0);
    EXPECT_EQ(resolutions(g), (std::vector<std::int64_t>{3, 6, 12}));
    EXPECT_EQ(sizes(g), (std::vector<std::int64_t>{32, 216, 1024}));
    EXPECT_EQ(hashed(g), (std::vector<bool>{false, false, true}));
    EXPECT_EQ(offsets(g), (std::vector<std::int64_t>{0, 64, 496, 2544}));
  }
  {
    const auto g = GridLayout::make(1, 1, 2, 4, 13, 2.0);  // 13 rounds up to 16 = 2^4: still dense
    EXPECT_EQ(sizes(g), (std::vector<std::int64_t>{16}));
    EXPECT_FALSE(g.levels[0].hashed);
  }
  {
    const auto g = GridLayout::make(2, 1, 1, 2, 16, 2.0);  // hashed below 8 entries: not rounded
    EXPECT_EQ(sizes(g), (std::vector<std::int64_t>{4}));
    EXPECT_TRUE(g.levels[0].hashed);
  }
  {
    // Single-precision geometry: level 5 has a raw scale of about 121.5 and
    // rounds up to 122; the next fine levels would differ in double precision.
    const auto g = GridLayout::make(2, 12, 2, 16, 16, 1.5);
    EXPECT_EQ(resolutions(g), (std::vector<std::int64_t>{16, 24, 36, 54, 81, 122, 183, 274, 411, 616, 923, 1384}));
  }
  // 256 + 1024 + 4096 + 4096 entries of 2 features; only the last level is cut to the table limit.
  EXPECT_EQ(GridLayout::make(2, 4, 2, 12, 16, 2.0).n_params, 18944);
  EXPECT_EQ(GridLayout::make(3, 2, 2, 10, 4, 2.0).n_params, 1152);
  EXPECT_EQ(GridLayout::make(2, 1, 1, 10, 3, 2.0).levels[0].table_size, 16);  // 9 aligned to 16
  // Zero levels are a valid, empty grid and not an error.
  const auto empty = GridLayout::make(2, 0, 2, 10, 16, 2.0);
  EXPECT_EQ(empty.n_params, 0);
  EXPECT_EQ(empty.output_dim(), 0);
}

TEST(NativeLayout, HashAndDenseIndexWorkedExamples) {
  using detail::dense_sum;
  using detail::floor_mod;
  using detail::grid_hash;
  const std::int64_t a[2] = {3, 5};
  // The first coordinate enters unchanged and the second times 2654435761, modulo 2^32, joined by
  // exclusive or: 5 * 2654435761 wraps to 387276917, and 387276917 ^ 3 = 387276918.
  EXPECT_EQ(grid_hash(a, 2), 387276918u);
  EXPECT_EQ(grid_hash(a, 2) % 524288u, 352374u);
  EXPECT_EQ(grid_hash(a, 2) % 4096u, 118u);
  const std::int64_t b[2] = {1, 0}, c[2] = {0, 1}, d[3] = {3, 5, 7}, e[2] = {-1, 0};
  EXPECT_EQ(grid_hash(b, 2), 1u);
  EXPECT_EQ(grid_hash(c, 2), 2654435761u);
  EXPECT_EQ(grid_hash(d, 3), 1191511397u);
  // A coordinate of -1 wraps to 2^32 - 1, so negative vertices still hash to a valid entry.
  EXPECT_EQ(grid_hash(e, 2), 4294967295u);
  EXPECT_EQ(grid_hash(e, 2) % 524288u, 524287u);
  // 3 + 5 * 16: the first coordinate runs fastest.
  EXPECT_EQ(dense_sum(a, 2, 16), 83);
  const std::int64_t f[2] = {16, 15};
  EXPECT_EQ(floor_mod(dense_sum(f, 2, 16), 256), 0);
  // The sum here is -1, for which the built-in % would give -1; the floored remainder gives 255.
  EXPECT_EQ(floor_mod(dense_sum(e, 2, 16), 256), 255);

  // The test's own reference agrees on the same vertices.
  const auto g = GridLayout::make(2, 2, 2, 12, 16, 16.0);  // level 0 dense 256, level 1 hashed 4096
  ASSERT_FALSE(g.levels[0].hashed);
  ASSERT_TRUE(g.levels[1].hashed);
  // The same 118 and 255 as above, now through the layout's own table sizes.
  EXPECT_EQ(vesk_test::reference_index(g, 1, a), 118);
  EXPECT_EQ(vesk_test::reference_index(g, 0, e), 255);
}

TEST(NativeLayout, LookupCornersAtKnownPoints) {
  // x = 0 puts each axis at position 0.5: vertices 0 and 1 with weight 1/2.
  const auto g = GridLayout::make(2, 1, 2, 19, 16, 2.0);
  detail::LevelPlan lv;
  lv.scale = g.levels[0].scale_f32;
  lv.resolution = g.levels[0].resolution;
  lv.table_size = g.levels[0].table_size;
  // The plan points to lv, so lv has to be filled in first and outlive it.
  detail::GridPlan plan{2, 2, 1.0f, 0, 1, &lv};
  std::uint32_t idx[4];
  float w[4];
  const float origin[2] = {0.0f, 0.0f};
  detail::point_corners(plan, lv, origin, idx, w);
  // Corners come with the first axis fastest: (0,0), (1,0), (0,1), (1,1), at index x + 16 * y.
  EXPECT_EQ((std::vector<std::uint32_t>(idx, idx + 4)), (std::vector<std::uint32_t>{0, 1, 16, 17}));
  // One half times one half is exact in binary, so equality is safe to ask for.
  for (float wc : w) EXPECT_EQ(wc, 0.25f);
  // x = 1 at s = 15: position 15.5, the upper corner is vertex 16, one past the
  // last; its dense index runs into the next row and wraps modulo the table.
  const float corner[2] = {1.0f, 1.0f};
  detail::point_corners(plan, lv, corner, idx, w);
  EXPECT_EQ(idx[0], 15u + 15u * 16u);
  // Vertex (16, 16) gives 272, which wraps to entry 16.
  EXPECT_EQ(idx[3], static_cast<std::uint32_t>((16 + 16 * 16) % 256));
}

TEST(NativeLayout, NetworkFromConfigurationAndFlatLength) {
  struct Case {
    const char* name;
    vesk_test::SmallNet net;
    int n_in, n_out;
  };
  vesk_test::SmallNet hash3d;
  vesk_test::SmallNet no_t;
  no_t.disable_temporal = true;
  vesk_test::SmallNet block;
  block.n_bands = 6;
  block.block_h = 2;
  block.block_w = 2;
  // Inputs are levels times features summed over both grids, 4 * 2 + 4 * 2 = 16, or 8 without the
  // temporal one. Outputs are bands times block area, 6 * 2 * 2 = 24.
  const Case cases[] = {{"hash3d", hash3d, 16, 3}, {"disable_temporal", no_t, 8, 3}, {"block 2x2", block, 16, 24}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto L = NetworkLayout::from_json(c.net.json());
    EXPECT_EQ(L.decoder_in_dim(), c.n_in);
    EXPECT_EQ(L.output_dim(), c.n_out);
    const auto& D = L.decoder;
    EXPECT_EQ(D.n_in_padded, padded_width(c.n_in));
    EXPECT_EQ(D.n_out_padded, padded_width(c.n_out));
    // An input block, n_hidden - 1 square blocks and an output block, with padded input and output
    // widths and no room for biases. The default SmallNet gives 32 * 16 + 32 * 32 + 16 * 32 =
    // 2048.
    const std::int64_t M = static_cast<std::int64_t>(D.width) * D.n_in_padded +
                           static_cast<std::int64_t>(D.n_hidden - 1) * D.width * D.width +
                           static_cast<std::int64_t>(D.n_out_padded) * D.width;
    EXPECT_EQ(D.n_params, M);
    const std::int64_t temporal = c.net.disable_temporal ? 0 : L.temporal.n_params;
    EXPECT_EQ(L.weight_count, L.spatial.n_params + temporal + M);
    // The flat vector holds the spatial tables, then the temporal ones if enabled, then the
    // decoder.
    EXPECT_EQ(L.decoder_offset, L.spatial.n_params + temporal);
  }
  // The worked decoder: 40 inputs, 64 wide, 2 hidden layers, 6 outputs.
  const auto D = MlpLayout::make(40, 64, 2, 6);
  EXPECT_EQ(D.n_params, 8192);
  // 40 inputs pad to 48 and 6 outputs to 16: 48 * 64 = 3072, plus 64 * 64 gives 7168, plus 16 * 64
  // gives 8192.
  EXPECT_EQ(D.block_offsets, (std::vector<std::int64_t>{0, 3072, 7168}));
  EXPECT_EQ(D.block_rows(2), 16);
  const std::pair<int, int> pads[] = {{0, 0}, {1, 16}, {15, 16}, {16, 16}, {17, 32}, {40, 48}, {64, 64}};
  for (auto [x, p] : pads) EXPECT_EQ(padded_width(x), p) << x;
}

TEST(NativeLayout, MissingKeysTakeTheReaderFallbacks) {
  const auto L = NetworkLayout::from_json("{}");
  EXPECT_EQ(L.n_bands, 1);
  EXPECT_EQ(L.spatial.n_levels, 9);
  EXPECT_EQ(L.spatial.features_per_level, 4);
  EXPECT_EQ(L.spatial.log2_hashmap_size, 19);
  EXPECT_EQ(L.spatial.levels[0].resolution, 512);
  EXPECT_EQ(L.temporal.n_levels, 9);
  EXPECT_EQ(L.temporal.levels[0].resolution, 16);
  EXPECT_EQ(L.decoder.width, 128);
  EXPECT_EQ(L.decoder.n_hidden, 6);
  // Nine levels of 4 features in each of the two grids.
  EXPECT_EQ(L.decoder_in_dim(), 72);
  EXPECT_EQ(L.output_dim(), 1);
}

TEST(NativeLayout, RefusesLayoutsItCannotRunAndMalformedValues) {
  struct Case {
    std::string json;
    std::string needle;
    bool capability;
  };
  // The flag separates well-formed settings the runtime cannot run from malformed ones; each kind
  // has its own exception type. In the row that names level 9, 16 * 0.727^8 is still about 1.25,
  // but 16 * 0.727^9 is about 0.91.
  const Case cases[] = {
      {R"({"temporal_mode": "latent"})", "temporal_mode='latent'", true},
      {R"({"spatial_dims": 3, "enable_deformation": true})", "spatial_dims=3, deformation network", true},
      {R"({"type": "Foo", "norm_mode": 2})", "model type 'Foo', norm_mode=2", true},
      {R"({"n_hidden_layers": 0})", "n_hidden_layers", false},
      {R"({"xy_hash_size": "big"})", "xy_hash_size", false},
      {R"({"block_size": [2]})", "block_size", false},
      {R"({"decoder_hidden": -4})", "decoder_hidden", false},
      {R"({"xy_per_level_scale": 0})", "per_level_scale", false},
      {R"({"xy_base_resolution": 1, "xy_per_level_scale": 0.5, "xy_n_levels": 4})", "below 1", false},
      {R"({"t_base_resolution": 16, "t_per_level_scale": 0.727, "t_n_levels": 12})", "level 9 has resolution", false},
      {R"([1, 2])", "JSON object", false},
      {R"({"n_bands": )", "not valid JSON", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    try {
      (void)NetworkLayout::from_json(c.json);
      // Reached only if from_json did not throw.
      ADD_FAILURE() << "accepted";
    } catch (const NativeCapabilityError& e) {
      EXPECT_TRUE(c.capability);
      EXPECT_NE(std::string(e.what()).find(c.needle), std::string::npos) << e.what();
    } catch (const std::invalid_argument& e) {  // ValueError and TypeError
      EXPECT_FALSE(c.capability);
      EXPECT_NE(std::string(e.what()).find(c.needle), std::string::npos) << e.what();
    }
  }
  // What the runtime accepts besides the defaults.
  EXPECT_NO_THROW(
      (void)NetworkLayout::from_json(R"({"norm_mode": null, "spatial_dims": "2", "temporal_mode": "hash3d"})"));
  // A whole number written as 3.0 passes, and so does a block_size with a third item, while the
  // single-item list above is refused.
  EXPECT_NO_THROW((void)NetworkLayout::from_json(R"({"norm_mode": 3.0, "block_size": [2, 3, 9]})"));
}

// Every finite positive setting either gives levels whose vertices all lie at
// or above zero for inputs in [0, 1] (what both back ends evaluate alike) or
// is refused.
TEST(NativeLayout, LevelGeometryIsUsableOrRefused) {
  const double bases[] = {0.25, 0.5, 0.999, 1.0, 1.5, 3.0, 16.0, 512.0, 1e6};
  // The extremes go past what an integer holds: 1e6 * 8^15 is about 3.5e19, beyond the signed
  // 64-bit range.
  const double scales[] = {1e-3, 0.25, 0.5, 0.727, 0.999, 1.0, 1.0001, 1.43, 2.0, 8.0};
  for (double base : bases) {
    for (double scale : scales) {
      for (int levels : {1, 4, 16}) {
        SCOPED_TRACE(std::to_string(base) + " " + std::to_string(scale) + " " + std::to_string(levels));
        GridLayout g;
        try {
          g = GridLayout::make(3, levels, 2, 12, base, scale);
        } catch (const ValueError& e) {
          const std::string m = e.what();
          // A refusal counts as a pass only if its message gives one of these two reasons.
          EXPECT_TRUE(m.find("below 1") != std::string::npos || m.find("unusable resolution") != std::string::npos)
              << m;
          continue;
        }
        for (const auto& lv : g.levels) {
          // The scale is the unrounded resolution less 1. A base of 0.25 would give -0.75, and an
          // input of 1 would then reach floor(-0.25) = -1, a vertex below zero.
          EXPECT_GE(lv.scale_f32, 0.0f);
          EXPECT_GE(lv.resolution, 1);
          // The lowest vertex an input in [0, 1] reaches.
          EXPECT_GE(std::floor(std::min(0.0f, lv.scale_f32) + 0.5f), 0.0f);
        }
      }
    }
  }
}

// One value too few and one too many are both refused: the vector is neither padded nor cut.
TEST(NativeLayout, WeightLengthMustMatchExactly) {
  const auto L = NetworkLayout::from_json(vesk_test::SmallNet{}.json());
  EXPECT_NO_THROW(L.check_weight_count(static_cast<std::size_t>(L.weight_count)));
  EXPECT_THROW(L.check_weight_count(static_cast<std::size_t>(L.weight_count - 1)), ValueError);
  EXPECT_THROW(L.check_weight_count(static_cast<std::size_t>(L.weight_count + 1)), ValueError);
}
