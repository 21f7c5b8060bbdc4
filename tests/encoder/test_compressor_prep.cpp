// Native training layout: normalisation, validity, blocks, tables, worker
// threads, the streaming set-up, the block slot map and the pool transform.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "compressor_test_util.hpp"
#include "support/geotiff.hpp"
#include "support/temp_dir.hpp"
#include "vesk/core/errors.hpp"
#include "vesk/core/thread_start.hpp"
#include "vesk/encoder/compressor.hpp"
#include "vesk/native/work_pool.hpp"

using namespace vesk;
using vesk::test::error_text;
using vesk::test::FakeModel;
using vesk::test::printed;
using vesk::test::quiet_compressor;
using vesk::test::ScopedEnv;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Works for a float or a half volume; widening float16 to float32 is exact, so comparisons on the
// result lose nothing. Any other element type would make std::get throw.
std::vector<float> as_floats(const Volume& v) {
  if (const auto* f = std::get_if<NDArray<float>>(&v)) return f->to_vector();
  const auto& h = std::get<NDArray<half>>(v);
  std::vector<float> out(h.size());
  halves_to_floats(h.data(), out.data(), h.size());
  return out;
}

// Keys come back in the order the Json iterates them. The streaming test compares that order too,
// not just the set of names.
std::vector<std::string> keys_of(const Json& j) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  return keys;
}

// Spreads the frames evenly over [0, 1]: four frames give 0, 1/3, 2/3, 1. A single frame gets 0.0,
// which avoids dividing zero by zero.
Json t_norms(std::size_t frames) {
  Json t = Json::array();
  for (std::size_t k = 0; k < frames; ++k) t.push_back(frames > 1 ? double(k) / double(frames - 1) : 0.0);
  return t;
}

// Equal floats, NaN equal to NaN.
void expect_same(const std::vector<float>& got, const std::vector<float>& want) {
  // A failed ASSERT only leaves this helper, not the calling test. It still has to come first,
  // because the loop indexes both vectors by the length of got.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    // NaN compares unequal to itself, so EXPECT_EQ would reject a correct NaN. The finite branch
    // is exact, with no tolerance, and fails when got holds an unexpected NaN.
    if (std::isnan(want[i])) {
      EXPECT_TRUE(std::isnan(got[i])) << "at " << i;
    } else {
      EXPECT_EQ(got[i], want[i]) << "at " << i;
    }
  }
}

// One row per frame and block, in frame, block row, block column order. mask has one flag per row
// and ranges one {low, high} pair per band.
struct Layout {
  std::vector<float> values;  // rows x cols
  std::vector<bool> mask;
  std::vector<std::array<double, 2>> ranges;
};

// The layout rules written out plainly, one pixel at a time. `half_math`
// rounds every arithmetic result to float16, as a float16 cube is computed;
// `half_out` rounds the stored targets to float16.
Layout expected_layout(std::vector<float> v, const std::vector<bool>& nodata, std::size_t T, std::size_t H,
                       std::size_t W, std::size_t C, bool use_log, bool force_zero, std::size_t bh, std::size_t bw,
                       bool half_math, bool half_out) {
  // Applied after each single operation rather than once at the end, because float16 arithmetic
  // rounds at every step and the two can differ in the last bit.
  const auto r = [half_math](float x) { return half_math ? half(x).to_float() : x; };
  const std::size_t N = T * H * W;
  std::vector<bool> valid(N);
  for (std::size_t p = 0; p < N; ++p) {
    // A no-data pixel loses all its bands, even those that held a readable value. This happens
    // before the logarithm, and log1p(0) is 0, so the pixel stays zero either way.
    if (nodata[p]) {
      for (std::size_t c = 0; c < C; ++c) v[p * C + c] = 0.0f;
    }
    // With force_zero the zeroed pixel counts as data: it enters the band ranges and sets the
    // mask. Without it the pixel does neither.
    valid[p] = force_zero || !nodata[p];
  }
  if (use_log) {
    // Non-finite input passes through here: NaN stays NaN and +inf stays +inf. Values below -1
    // become NaN, and the range search skips them all.
    for (float& x : v) x = r(std::log1p(x));
  }
  Layout out;
  std::vector<float> norm(v.size());
  for (std::size_t c = 0; c < C; ++c) {
    // The inverted start lets the first finite value replace both ends. If a band has none, both
    // ends stay infinite and the check after the loop can tell.
    float lo = kInf, hi = -kInf;
    for (std::size_t p = 0; p < N; ++p) {
      const float x = v[p * C + c];
      if (valid[p] && std::isfinite(x)) lo = std::min(lo, x), hi = std::max(hi, x);
    }
    // A band without a single valid finite value gets the range [0, 1], so a finite pair is
    // stored.
    if (!std::isfinite(lo) || !std::isfinite(hi)) lo = 0.0f, hi = 1.0f;
    out.ranges.push_back({lo, hi});
    // The float32 span the readers multiply by; a constant band divides 0.
    const float den = hi > lo ? hi - lo : 1e-6f;
    for (std::size_t p = 0; p < N; ++p) {
      const float x = v[p * C + c];
      // The order of the tests matters. A no-data pixel becomes 0 whatever it holds, while a valid
      // pixel holding NaN or an infinity becomes NaN. Subtraction and division are rounded
      // separately.
      norm[p * C + c] = !valid[p] ? 0.0f : std::isfinite(x) ? r(r(x - lo) / den) : kNaN;
    }
  }
  // Rounds up, so a partial block at the right or bottom edge still gets a row. For 3 x 5 pixels,
  // 2 bands and 2 x 2 blocks: nbh = 4 / 2 = 2, nbw = 6 / 2 = 3, cols = 8.
  const std::size_t nbh = (H + bh - 1) / bh, nbw = (W + bw - 1) / bw, cols = bh * bw * C;
  // Slots that fall outside the raster are never written later, so this fill is what makes padding
  // zero and leaves it out of the mask.
  out.values.assign(T * nbh * nbw * cols, 0.0f);
  out.mask.assign(T * nbh * nbw, false);
  for (std::size_t t = 0; t < T; ++t) {
    for (std::size_t i = 0; i < nbh; ++i) {
      for (std::size_t j = 0; j < nbw; ++j) {
        // With 2 x 3 blocks per frame, frame 1, block (0, 1) is row (1 * 2 + 0) * 3 + 1 = 7.
        const std::size_t s = (t * nbh + i) * nbw + j;
        for (std::size_t di = 0; di < bh; ++di) {
          for (std::size_t dj = 0; dj < bw; ++dj) {
            const std::size_t y = i * bh + di, x = j * bw + dj;
            // Without this check, x >= W would read the start of the next pixel row, and y >= H
            // the next frame or past the end of norm.
            if (y >= H || x >= W) continue;
            const std::size_t p = (t * H + y) * W + x;
            // One valid pixel inside the raster is enough to make the whole block valid.
            if (valid[p]) out.mask[s] = true;
            for (std::size_t c = 0; c < C; ++c) {
              const float value = norm[p * C + c];
              // The bands of one pixel lie side by side, and the pixels of a block follow row by
              // row. With bw = 2 and C = 2, pixel (1, 0) of the block, band 1, is column (1 * 2 +
              // 0) * 2 + 1 = 5.
              out.values[s * cols + (di * bw + dj) * C + c] = half_out ? half(value).to_float() : value;
            }
          }
        }
      }
    }
  }
  return out;
}

std::vector<bool> to_bools(const NDArray<bool>& a) { return std::vector<bool>(a.begin(), a.end()); }

// ---------------------------------------------------------------------------
// A small dated folder: 3 frames of 3 x 5 pixels, 2 bands. Band 0 is
// 10 t + 2 r + c, band 1 is (t + 1)(5 r + c) / 2 + 3. Frame 1 pixel (0, 2)
// has band 0 at the file's no-data value (no data) and frame 2 pixel (1, 1)
// is all zero (data: a zero is a measurement).
class PreparedFolder : public testing::Test {
 protected:
  // gtest calls this once for the whole suite, so both tests read the same three files.
  static void SetUpTestSuite() {
    dir_ = new vesk::test::TempDir();
    const vesk::test::GeoTiffSpec spec{.width = 5, .height = 3, .bands = 2, .nodata = -9999.0};
    for (int t = 0; t < 3; ++t) {
      // The names differ only in the digit before the suffix, 1 to 3, so name order is frame
      // order. The tests rely on frame t being the file written for t.
      vesk::test::write_geotiff(dir_->path() / ("scene_D2024030" + std::to_string(t + 1) + "_sr.tif"), spec,
                                [t](int b, int r, int c) -> double {
                                  // Only band 0 carries the no-data value; band 1 of the same
                                  // pixel still holds 5. The tests expect the whole pixel to be
                                  // treated as missing.
                                  if (t == 1 && r == 0 && c == 2 && b == 0) return -9999.0;
                                  // The formulas would give 23 and 12 here. The zero pulls the
                                  // minimum of band 1 down from 3 to 0, which shows in the range
                                  // if the pixel is wrongly dropped.
                                  if (t == 2 && r == 1 && c == 1) return 0.0;
                                  return b == 0 ? 10.0 * t + 2 * r + c : 0.5 * (t + 1) * (5 * r + c) + 3;
                                });
    }
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  // Static because the suite set-up runs before any fixture object exists.
  static vesk::test::TempDir* dir_;
};
vesk::test::TempDir* PreparedFolder::dir_ = nullptr;

// Covers eight combinations of mode, block size and logarithm, and checks each against
// expected_layout. A model is then built from the same compressor, since its configuration takes
// values from the prepared state.
TEST_F(PreparedFolder, LoadPrepareAndBuildMatchTheRules) {
  for (const std::string mode : {"native_cpu", "native_wgpu"}) {
    for (const int block : {1, 2}) {
      for (const bool use_log : {false, true}) {
        SCOPED_TRACE(mode + " block " + std::to_string(block) + (use_log ? " log" : ""));
        VESKCompressor c = quiet_compressor(mode);
        printed([&] { c.load_dataset_folder(dir_->path(), {.expected_bands = 2, .scale_factor = 1.0}); });
        // Copied before the preparation call, which releases both the volume and the no-data mask,
        // as checked below.
        const std::vector<float> cube = as_floats(*c.volume);
        const std::vector<bool> nodata = to_bools(*c.nodata_mask_vol);
        // Exactly one: a no-data value in one band marks the pixel, and the all-zero pixel is not
        // marked.
        ASSERT_EQ(std::count(nodata.begin(), nodata.end(), true), 1);
        // The mode decides the element type, and the reference then rounds both its arithmetic and
        // its stored targets to match.
        const bool f16 = c.dtype_np == VolumeDType::float16;

        const std::string out = printed([&] {
          c.prepare_training_data_optimized({.use_log = use_log, .block_size = {double(block), double(block)}});
        });
        EXPECT_FALSE(c.volume || c.nodata_mask_vol);
        const Layout want =
            expected_layout(cube, nodata, 3, 3, 5, 2, use_log, false, std::size_t(block), std::size_t(block), f16, f16);
        // The 3 x 5 raster gives 15 cells of one pixel, or 2 x 3 = 6 blocks of 2 x 2.
        const std::size_t cells = block == 1 ? 15 : 6;
        ASSERT_TRUE(c.cpu_values && c.cpu_mask && c.xyz_cache && c.time_lut);
        EXPECT_EQ(std::holds_alternative<NDArray<half>>(*c.cpu_values), f16);
        // For 2 x 2 blocks this is 18 rows of 8 columns, that is four pixels of two bands each.
        EXPECT_EQ(volume_shape(*c.cpu_values), (Shape{3 * cells, std::size_t(block * block * 2)}));
        expect_same(as_floats(*c.cpu_values), want.values);
        EXPECT_EQ(to_bools(*c.cpu_mask), want.mask);
        ASSERT_TRUE(c.channel_ranges);
        EXPECT_EQ(*c.channel_ranges, want.ranges);
        EXPECT_EQ(c.meta_info["data_range"], Json(want.ranges));
        // This mask stays on the pixel grid, 3 * 3 * 5 flags, whatever the block size; cpu_mask
        // has one flag per block.
        EXPECT_EQ(c.native_pixel_mask->size(), 45u);
        ASSERT_EQ(c.time_lut->size(), 3u);
        // The table holds float32, so the stored double is narrowed before the exact comparison.
        for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ((*c.time_lut)[k], c.meta_info["t_norms"][k].get<float>());

        // Cell centres of the block grid.
        const NDArray<float>& xyz = *c.xyz_cache;
        ASSERT_EQ(xyz.shape(), (Shape{cells, 2}));
        // Centres are (index + 0.5) / count, with x in column 0 and y in column 1. Row nbw is the
        // first cell of the second block row: for 2 x 2 blocks x = 0.5 / 3 and y = 1.5 / 2.
        const float nbw = block == 1 ? 5.0f : 3.0f, nbh = block == 1 ? 3.0f : 2.0f;
        EXPECT_EQ(xyz(0, 0), 0.5f / nbw);
        EXPECT_EQ(xyz(0, 1), 0.5f / nbh);
        EXPECT_EQ(xyz(std::size_t(nbw), 0), 0.5f / nbw);
        EXPECT_EQ(xyz(std::size_t(nbw), 1), 1.5f / nbh);

        EXPECT_EQ(c.meta_info["norm_mode"], 3);
        EXPECT_EQ(c.meta_info["use_log"], use_log);
        // The original shape keeps counting pixels, while height, width and pixel_norm_params
        // below count blocks.
        EXPECT_EQ(c.meta_info["original_shape"], Json::array({3, 3, 5, 2}));
        EXPECT_EQ(c.meta_info["block_size"], Json::array({block, block}));
        EXPECT_EQ(c.meta_info["height"], block == 1 ? 3 : 2);
        EXPECT_EQ(c.meta_info["width"], block == 1 ? 5 : 3);
        EXPECT_EQ(c.meta_info["pixel_norm_params"], Json({{"H", block == 1 ? 3 : 2}, {"W", block == 1 ? 5 : 3}}));
        EXPECT_EQ(c.meta_info.contains("padded_shape"), block != 1);
        if (block != 1) {
          // The block counts times the block size: 2 * 2 = 4 rows and 3 * 2 = 6 columns.
          EXPECT_EQ(c.meta_info["padded_shape"], Json::array({3, 4, 6, 2}));
          EXPECT_NE(out.find(" -> Native block reshape: 3x5 -> 2x3, output=8\n"), std::string::npos);
        }
        EXPECT_NE(out.find(" -> Native spatial cache created: Shape (" + std::to_string(cells) +
                           ", 2)\nReady for Native Training.\n"),
                  std::string::npos);

        // The 22-key configuration follows the prepared cube.
        auto fake = std::make_shared<FakeModel>();
        // The factory hands back the fake, so the build fills in the configuration without a real
        // trainer.
        c.trainer_factory = [fake](const Json&, const std::string&) { return fake; };
        printed([&] {
          c.build_vesk_model({.xy_hash_size = 12,
                              .xy_base_resolution = 8,
                              .xy_n_levels = 4,
                              .xy_per_level_scale = 2.0,
                              .xy_features_per_level = 2,
                              .t_hash_size = 10,
                              .t_base_resolution = 2,
                              .t_n_levels = 4,
                              .t_per_level_scale = 2.0,
                              .t_features_per_level = 2,
                              .spatial_scale = 1.0,
                              .decoder_hidden = 16,
                              .n_hidden_layers = 1,
                              .block_size = {double(block), double(block)}});
        });
        // An exact count, so adding or removing a configuration key has to be matched here. The
        // options above carry no band count; the 2 checked below comes from the prepared data.
        EXPECT_EQ(c.config.size(), 22u);
        EXPECT_EQ(c.config["train_mode"], mode);
        EXPECT_EQ(c.config["n_bands"], 2);
        EXPECT_EQ(c.config["block_size"], Json::array({block, block}));
      }
    }
  }
}

// Checks single entries against numbers worked out from the formulas of the fixture, independently
// of expected_layout.
TEST_F(PreparedFolder, HandComputedValues) {
  // Band 0 ranges over [0, 28], band 1 over [0, 24] (the zero pixel is data);
  // each divides by its span exactly.
  VESKCompressor c = quiet_compressor("native_cpu");
  printed([&] { c.load_dataset_folder(dir_->path(), {.expected_bands = 2, .scale_factor = 1.0}); });
  const std::string out = printed([&] { c.prepare_training_data_optimized(); });
  EXPECT_NE(out.find("[Native] Preparing NDArray training data (Force Zero Training: False)...\n"
                     "    Band 0: Range [0.0000, 28.0000]\n"
                     "    Band 1: Range [0.0000, 24.0000]\n"),
            std::string::npos)
      << out;
  // With the default 1 x 1 blocks a row is frame * 15 + r * 5 + c. Row 17 is therefore frame 1,
  // pixel (0, 2), and row 36 is frame 2, pixel (1, 1).
  const auto& v = std::get<NDArray<float>>(*c.cpu_values);
  const float d0 = 28.0f, d1 = 24.0f;
  EXPECT_EQ(v(1, 0), 1.0f / d0);  // frame 0, pixel (0, 1)
  EXPECT_EQ(v(1, 1), 3.5f / d1);
  EXPECT_EQ(v(44, 0), 28.0f / d0);  // frame 2, pixel (2, 4)
  EXPECT_EQ(v(17, 0), 0.0f);        // no data
  EXPECT_EQ(v(36, 1), 0.0f);        // the zero pixel, at the bottom of band 1's range
  const auto& mask = *c.cpu_mask;
  // Rows 17 and 36 both hold 0 in band 1; only the mask tells missing data from a measured zero.
  EXPECT_TRUE(mask[1] && mask[44] && mask[36]);
  EXPECT_FALSE(mask[17]);

  // 2 x 2 blocks: frame 1, block (0, 1) covers pixels (0, 2) (no data), (0, 3), (1, 2), (1, 3).
  VESKCompressor b = quiet_compressor("native_cpu");
  printed([&] { b.load_dataset_folder(dir_->path(), {.expected_bands = 2, .scale_factor = 1.0}); });
  // The fractional 2.9 is cut down to 2, not rounded up to 3, so the blocks are 2 x 2.
  printed([&] { b.prepare_training_data_optimized({.block_size = {2.0, 2.9}}); });
  const auto& bv = std::get<NDArray<float>>(*b.cpu_values);
  // Two block rows and three block columns per frame make this row 7. The even columns 0, 2, 4 and
  // 6 are band 0 of the four pixels.
  const std::size_t s = (1 * 2 + 0) * 3 + 1;
  EXPECT_EQ(bv(s, 0), 0.0f);
  EXPECT_EQ(bv(s, 2), 13.0f / d0);
  EXPECT_EQ(bv(s, 4), 14.0f / d0);
  EXPECT_EQ(bv(s, 6), 15.0f / d0);
  // The missing pixel leaves a zero in its slot, but the other three keep the block valid.
  EXPECT_TRUE((*b.cpu_mask)[s]);
  // Frame 0, block (1, 2): only pixel (2, 4) is inside the raster.
  EXPECT_EQ(bv(5, 0), 8.0f / d0);
  // Columns 0 and 1 belong to pixel (2, 4). The other six are the slots of pixels (2, 5), (3, 4)
  // and (3, 5), all padding.
  for (std::size_t k = 2; k < 8; ++k) EXPECT_EQ(bv(5, k), 0.0f);
  EXPECT_TRUE((*b.cpu_mask)[5]);
}

// ---------------------------------------------------------------------------
// Cubes assigned by the caller

TEST(CompressorPrep, ValueRulesAndTheCallersCube) {
  // Two bands over four pixels, pixel 3 without data: band 0 has one valid
  // finite value (constant band), band 1 none at all.
  const std::vector<float> values = {5, kNaN, kNaN, kNaN, kInf, -kInf, 7, 2};
  // The no-data pixel holds 7 and 2, neither of which may show up in a range. When forced it
  // counts as 0 and 0.
  for (const bool force_zero : {false, true}) {
    SCOPED_TRACE(force_zero ? "force zero" : "no-data left out");
    VESKCompressor c = quiet_compressor("native_cpu");
    NDArray<float> cube(Shape{1, 2, 2, 2}, values);
    c.volume = cube;  // the compressor works on its own copy
    c.nodata_mask_vol = NDArray<bool>(Shape{1, 2, 2}, std::vector<bool>{false, false, false, true});
    c.meta_info["t_norms"] = Json::array({0.0});
    printed([&] { c.prepare_training_data_optimized({.force_zero_training = force_zero}); });
    // The second check matters most: element 7 belongs to the no-data pixel, which preparation
    // zeroes, so an array shared with the caller would show 0 here.
    EXPECT_EQ(cube.to_vector()[0], 5.0f);
    EXPECT_EQ(cube.to_vector()[7], 2.0f);
    const auto got = std::get<NDArray<float>>(*c.cpu_values).to_vector();
    if (!force_zero) {
      expect_same(got, {0.0f, kNaN, kNaN, kNaN, kNaN, kNaN, 0.0f, 0.0f});
      // Validity follows the no-data mask alone. Pixels 1 and 2 have only non-finite values and
      // are still marked valid.
      EXPECT_EQ(to_bools(*c.cpu_mask), (std::vector<bool>{true, true, true, false}));
      // Band 0 has only the value 5, a constant band that normalises to 0. Band 1 has no finite
      // value and falls back to [0, 1].
      EXPECT_EQ(*c.channel_ranges, (std::vector<std::array<double, 2>>{{5.0, 5.0}, {0.0, 1.0}}));
    } else {
      // The no-data pixel is a zero that takes part in the ranges.
      expect_same(got, {1.0f, kNaN, kNaN, kNaN, kNaN, kNaN, 0.0f, 0.0f});
      EXPECT_EQ(to_bools(*c.cpu_mask), (std::vector<bool>{true, true, true, true}));
      // The forced zero widens band 0 to [0, 5], so its 5 becomes 1 instead of 0. Band 1 now has
      // that zero as its only finite value.
      EXPECT_EQ(*c.channel_ranges, (std::vector<std::array<double, 2>>{{0.0, 5.0}, {0.0, 0.0}}));
    }
    EXPECT_EQ(to_bools(*c.native_pixel_mask), to_bools(*c.cpu_mask));
    // 1 x 1 blocks leave the pixel grid keys alone.
    EXPECT_FALSE(c.meta_info.contains("height") || c.meta_info.contains("padded_shape"));
  }
}

TEST(CompressorPrep, Float16CubeIntoFloat32TargetsAndExactBlocks) {
  // A float16 cube on a float32 compressor: arithmetic in float16, targets widened.
  std::mt19937 gen(7);
  std::uniform_real_distribution<float> dist(0.0f, 100.0f);
  const std::size_t T = 2, H = 4, W = 6, C = 3;
  std::vector<float> raw(T * H * W * C);
  // Rounded to float16 right away, so raw is exactly what the half cube holds and the reference
  // starts from the same numbers.
  for (auto& x : raw) x = half(dist(gen)).to_float();
  std::vector<bool> nodata(T * H * W, false);
  // Pixel 5 is frame 0, (0, 5). Pixel 30 is 24 + 6, that is frame 1, (1, 0).
  nodata[5] = nodata[30] = true;
  NDArray<half> cube(Shape{T, H, W, C});
  floats_to_halves(raw.data(), cube.data(), raw.size());

  VESKCompressor c = quiet_compressor("native_cpu");
  c.volume = std::move(cube);
  c.nodata_mask_vol = NDArray<bool>(Shape{T, H, W}, nodata);
  c.meta_info["t_norms"] = t_norms(T);
  const std::string out = printed([&] { c.prepare_training_data_native(true, 3, false, {2, 2}); });
  // The last two flags separate the steps: arithmetic rounded to float16, stored targets left as
  // float32.
  const Layout want = expected_layout(raw, nodata, T, H, W, C, true, false, 2, 2, true, false);
  ASSERT_TRUE(std::holds_alternative<NDArray<float>>(*c.cpu_values));
  expect_same(as_floats(*c.cpu_values), want.values);
  EXPECT_EQ(to_bools(*c.cpu_mask), want.mask);
  EXPECT_EQ(c.meta_info["padded_shape"], Json::array({2, 4, 6, 3}));  // no padding needed
  // The output width is 2 * 2 pixels times 3 bands.
  EXPECT_NE(out.find(" -> Native block reshape: 4x6 -> 2x3, output=12\n"), std::string::npos);
}

// Every case starts from a valid compressor, breaks one thing, and expects an exception with the
// volume and metadata left as they were.
TEST(CompressorPrep, BadInputFailsBeforeTheCubeIsTouched) {
  const std::vector<float> values = {1, 2, 3, 4};
  struct Case {
    std::string name;
    // Runs after the valid cube, mask and frame times are in place, so it can replace or remove
    // one of them.
    std::function<void(VESKCompressor&)> setup;
    std::function<void(VESKCompressor&)> call;
    std::string message;  // empty: only the kind is checked
  };
  const auto prepare = [](VESKCompressor& c) { c.prepare_training_data_optimized(); };
  const std::vector<Case> cases = {
      {"zero threads", [](VESKCompressor&) { ::setenv("VESKLIB_NATIVE_PREP_THREADS", "0", 1); }, prepare,
       "VESKLIB_NATIVE_PREP_THREADS must be positive"},
      {"threads not a number", [](VESKCompressor&) { ::setenv("VESKLIB_NATIVE_PREP_THREADS", "two", 1); }, prepare, ""},
      {"mask of another size", [](VESKCompressor& c) { c.nodata_mask_vol = NDArray<bool>(Shape{3}, false); }, prepare,
       ""},
      {"no t_norms", [](VESKCompressor& c) { c.meta_info.erase("t_norms"); }, prepare, ""},
      {"t_norms of another length",
       [](VESKCompressor& c) {
         c.meta_info["t_norms"] = Json::array({0.0, 1.0});
       },
       prepare, ""},
      {"block of zero", [](VESKCompressor&) {},
       [](VESKCompressor& c) {
         c.prepare_training_data_native(false, 3, false, {0, 2});
       },
       ""},
      {"coordinate mode", [](VESKCompressor&) {},
       [](VESKCompressor& c) {
         c.prepare_training_data_native(false, 1, false, {1, 1});
       },
       "native training integration currently requires cords_norm_mode=3"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Starts each case with the variable unset, so a value that an earlier case put in with setenv
    // does not reach the next one.
    ScopedEnv env("VESKLIB_NATIVE_PREP_THREADS", std::nullopt);
    VESKCompressor c = quiet_compressor("native_cpu");
    c.volume = NDArray<float>(Shape{1, 2, 2, 1}, values);
    c.nodata_mask_vol = NDArray<bool>(Shape{1, 2, 2}, std::vector<bool>{false, true, false, false});
    c.meta_info["t_norms"] = Json::array({0.0});
    k.setup(c);
    std::string message;
    try {
      // Exceptions other than the two kinds caught below leave the loop and fail the test, so the
      // kind is checked even when no message is given.
      printed([&] { k.call(c); });
      ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument& e) {  // ValueError or TypeError
      message = e.what();
    } catch (const std::out_of_range& e) {  // KeyError
      message = e.what();
    }
    if (!k.message.empty()) {
      EXPECT_EQ(message, k.message);
    }
    // A successful preparation releases both members, so finding them here shows that the call
    // stopped before that step.
    ASSERT_TRUE(c.volume && c.nodata_mask_vol);
    // The default mask marks pixel 1, whose value is 2. Had the zeroing of no-data pixels begun,
    // that value would be 0.
    EXPECT_EQ(std::get<NDArray<float>>(*c.volume).to_vector(), values);
    EXPECT_FALSE(c.cpu_values || c.meta_info.contains("use_log"));
  }
  VESKCompressor c = quiet_compressor("native_cpu");
  // A fresh compressor has neither volume nor mask. This is a RuntimeError, unlike the argument
  // errors above.
  EXPECT_EQ(error_text<RuntimeError>([&] { c.prepare_training_data_optimized(); }),
            "native data preparation requires an in-memory volume and mask");
}

TEST(CompressorPrep, WorkerCountRule) {
  struct Case {
    // nullopt stands for a variable that is not set.
    std::optional<std::string> env;
    std::size_t rows, workers;
  };
  // The processors this process may run on (taskset, a container's cpuset).
  const auto cpus = static_cast<std::size_t>(vesk::native::detail::usable_cores());
  // The table fits one worker per full million rows, at least one, capped by the variable.
  // 1,999,999 rows get one, and 5,000,000 rows get five under a cap of 16 but three under a cap of
  // 3. With the variable unset the cap is the usable cores, at most 8.
  const std::vector<Case> cases = {
      {"8", 1999999, 1},
      {"8", 2000000, 2},
      {"16", 5000000, 5},
      {"3", 5000000, 3},
      {"1", 9000000, 1},
      {std::nullopt, 10, 1},
      {std::nullopt, 50000000, std::min<std::size_t>(cpus, 8)},
  };
  for (const auto& k : cases) {
    ScopedEnv env("VESKLIB_NATIVE_PREP_THREADS", k.env);
    EXPECT_EQ(native_prep_thread_count(k.rows), k.workers) << k.env.value_or("unset") << " " << k.rows;
  }
  // Rejected even for 10 rows, which would get a single worker whatever the cap.
  ScopedEnv env("VESKLIB_NATIVE_PREP_THREADS", "-2");
  EXPECT_THROW(native_prep_thread_count(10), ValueError);
}

TEST(CompressorPrep, WorkerThreadsGiveTheOneThreadResultExactly) {
  // 2,000,000 rows: the smallest cube that gets a second worker.
  const std::size_t T = 2, H = 1000, W = 1000, C = 1, N = T * H * W;
  std::mt19937 gen(11);
  std::uniform_real_distribution<float> dist(-0.5f, 50.0f);
  std::uniform_int_distribution<int> pick(0, 999);
  std::vector<float> raw(N * C);
  for (auto& x : raw) {
    const int k = pick(gen);
    // About one value in a thousand becomes NaN and another one in a thousand infinite, so every
    // span is likely to meet both while searching for the range.
    x = k == 0 ? kNaN : k == 1 ? kInf : dist(gen);
  }
  NDArray<bool> nodata(Shape{T, H, W});
  for (std::size_t p = 0; p < N; ++p) nodata[p] = pick(gen) < 10;

  for (const std::string mode : {"native_cpu", "native_wgpu"}) {
    SCOPED_TRACE(mode);
    std::vector<Volume> results;
    std::vector<NDArray<bool>> masks;
    std::vector<std::vector<std::array<double, 2>>> ranges;
    for (const std::string threads : {"1", "4"}) {
      ScopedEnv env("VESKLIB_NATIVE_PREP_THREADS", threads);
      // Two workers and not four, because of the row count. If the threshold rose, both runs would
      // use one thread and the comparison would prove nothing; this assertion catches that.
      ASSERT_EQ(native_prep_thread_count(N), threads == "1" ? 1u : 2u);
      VESKCompressor c = quiet_compressor(mode);
      if (c.dtype_np == VolumeDType::float16) {
        NDArray<half> cube(Shape{T, H, W, C});
        floats_to_halves(raw.data(), cube.data(), raw.size());
        c.volume = std::move(cube);
      } else {
        c.volume = NDArray<float>(Shape{T, H, W, C}, raw);
      }
      c.nodata_mask_vol = nodata;
      c.meta_info["t_norms"] = t_norms(T);
      printed([&] { c.prepare_training_data_optimized(); });
      // Moved out because the compressor is destroyed at the end of the iteration and the results
      // are compared after the loop.
      results.push_back(std::move(*c.cpu_values));
      masks.push_back(std::move(*c.cpu_mask));
      ranges.push_back(*c.channel_ranges);
    }
    // The visitor takes its type from the first result. If the second run had stored another
    // element type, std::get would throw and fail the test.
    std::visit(
        [&](const auto& a) {
          using A = std::decay_t<decltype(a)>;
          const A& b = std::get<A>(results[1]);
          ASSERT_EQ(a.nbytes(), b.nbytes());
          EXPECT_EQ(std::memcmp(a.data(), b.data(), a.nbytes()), 0);  // NaNs included, bit for bit
        },
        results[0]);
    EXPECT_EQ(std::memcmp(masks[0].data(), masks[1].data(), masks[0].size()), 0);
    EXPECT_EQ(ranges[0], ranges[1]);
  }
}

// A preparation thread that cannot start (refused by the system, or no
// memory for its state or name) leaves its span to the calling thread: the
// result is the one-thread result, and the thread already started is joined
// rather than left to end the process. Each case runs in a child.
TEST(CompressorPrep, SpansWhoseThreadCannotStartRunOnTheCaller) {
  // In this style gtest runs the child by starting the test program afresh instead of only
  // forking, which matters where threads may already be running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // 2,000,000 rows: two spans, each normalised twice (range, then values).
  const std::size_t T = 2, H = 1000, W = 1000, N = T * H * W;
  const auto prepare = [&](const std::string& threads, int failed, ThreadStartFailure how) {
    std::vector<float> raw(N);
    // The values run from -3.5 to 972.5 and contain no NaN, so the plain vector comparison in the
    // child is enough.
    for (std::size_t i = 0; i < N; ++i) raw[i] = float(i % 977) - 3.5f;
    ScopedEnv env("VESKLIB_NATIVE_PREP_THREADS", threads);
    VESKCompressor c = quiet_compressor("native_cpu");
    c.volume = NDArray<float>(Shape{T, H, W, 1}, raw);
    c.nodata_mask_vol = NDArray<bool>(Shape{T, H, W}, false);
    c.meta_info["t_norms"] = t_norms(T);
    // Set right before the preparation so that thread starts during the set-up are not counted,
    // and cleared with 0 right after it.
    fail_thread_start_for_tests(failed, how);
    printed([&] { c.prepare_training_data_optimized(); });
    fail_thread_start_for_tests(0);
    return as_floats(*c.cpu_values);
  };
  // Two kinds of failure at four positions make eight children.
  for (const ThreadStartFailure how : {ThreadStartFailure::refused, ThreadStartFailure::out_of_memory})
    for (const int failed : {1, 2, 3, 4}) {
      SCOPED_TRACE(testing::Message() << "preparation thread " << failed
                                      << (how == ThreadStartFailure::refused ? " refused" : " without memory"));
      // The child exits with 0 only when both runs agree. A thread left unjoined would end it
      // through std::terminate, which is not a normal exit and fails too. _Exit skips the
      // destructors of static objects.
      EXPECT_EXIT(
          {
            // The work pool starts its helpers before the countdown.
            (void)vesk::native::detail::pool_capacity();
            const std::vector<float> one = prepare("1", 0, how);
            std::_Exit(prepare("2", failed, how) == one ? 0 : 1);
          },
          testing::ExitedWithCode(0), "");
    }
}

// ---------------------------------------------------------------------------
// Streaming set-up

class FakeSource : public StreamingSource {
 public:
  // Public so that a test can change or clear it after the compressor already shares the source.
  std::optional<std::pair<double, double>> range = std::make_pair(0.0, 10000.0);
  std::int64_t n_timesteps() const override { return 4; }
  // Height 5 and width 7 are both odd, so 2 x 2 blocks need padding in both directions: 3 x 4 = 12
  // blocks.
  std::int64_t height() const override { return 5; }
  std::int64_t width() const override { return 7; }
  std::int64_t n_bands() const override { return 1; }
  std::optional<std::pair<double, double>> valid_range() const override { return range; }
};

TEST(CompressorPrep, StreamingSetUpBuildsTablesOnly) {
  VESKCompressor c = quiet_compressor("native_cpu");
  auto source = std::make_shared<FakeSource>();
  c.streaming_source = source;
  c.meta_info["t_norms"] = t_norms(4);
  const std::string out = printed([&] { c.prepare_training_data_optimized({.use_log = true, .block_size = {2, 2}}); });
  // The whole output is compared, so any additional printed line fails here.
  EXPECT_EQ(out, " -> Native streaming spatial cache: Shape (12, 2)\nReady for Native Streaming Training.\n");
  EXPECT_FALSE(c.cpu_values || c.cpu_mask || c.native_pixel_mask);
  EXPECT_EQ(c.xyz_cache->shape(), (Shape{12, 2}));
  EXPECT_EQ(c.time_lut->size(), 4u);
  // Computed in float32 and then widened, as the stored range is compared exactly. A logarithm
  // taken in double would differ in the low digits.
  const double high = static_cast<double>(std::log1p(10000.0f));
  EXPECT_NEAR(high, 9.21044, 1e-5);
  EXPECT_EQ(c.meta_info["data_range"], Json::array({Json::array({0.0, high})}));
  // Order counts as well: t_norms comes first because the test set it before the preparation added
  // the rest.
  EXPECT_EQ(keys_of(c.meta_info),
            (std::vector<std::string>{"t_norms", "norm_mode", "data_range", "use_log", "block_size", "height", "width",
                                      "pixel_norm_params", "original_shape", "padded_shape"}));
  EXPECT_EQ(c.meta_info["padded_shape"], Json::array({4, 6, 8, 1}));
  EXPECT_EQ(c.meta_info["height"], 3);
  EXPECT_EQ(c.meta_info["width"], 4);

  // The source is shared, so clearing the range here reaches the compressor, which asks for it
  // again on the second call.
  source->range.reset();
  EXPECT_EQ(error_text<ValueError>([&] { c.prepare_training_data_optimized(); }),
            "native streaming requires input_valid_range");
}

// ---------------------------------------------------------------------------
// Block slot map

TEST(CompressorBlockSlots, MapsSlotsToPixels) {
  VESKCompressor c = quiet_compressor("native_cpu");
  // T = 2, H = 5, W = 7; every pixel valid except 6 and 44.
  NDArray<bool> mask(Shape{70}, true);
  // A pixel number is (t * 5 + y) * 7 + x. Pixel 6 is frame 0, (0, 6), and pixel 44 is 35 + 9,
  // that is frame 1, (1, 2).
  mask[6] = false;
  mask[44] = false;
  c.native_pixel_mask = mask;
  c.meta_info["original_shape"] = Json::array({2, 5, 7, 1});

  // frames and cells are read in pairs, one query per position, so both lists need the same
  // length.
  const auto slots = [&c](std::vector<std::int64_t> frames, std::vector<std::int64_t> cells) {
    return c.native_block_slot_info(frames, cells);
  };

  c.config = Json{{"block_size", {1, 1}}};
  // The width counts blocks per row and splits a cell number into row and column. It has to change
  // together with the block size: 7 here, 4 for the 2 x 2 blocks below.
  c.meta_info["width"] = 7;
  auto one = slots({1, 1}, {9, 10});
  EXPECT_EQ(one.pixel_indices.to_vector(), (std::vector<std::int64_t>{44, 45}));
  EXPECT_EQ(to_bools(one.valid_slots), (std::vector<bool>{false, true}));

  c.config = Json{{"block_size", {2.0, 2.0}}};
  c.meta_info["width"] = 4;
  auto corner = slots({0}, {3});  // block (0, 3): pixels (0, 6), (0, 7), (1, 6), (1, 7)
  EXPECT_EQ(corner.valid_slots.shape(), (Shape{1, 4}));
  // Pixel (0, 7) lies outside the raster, yet its number 7 is also that of pixel (1, 0). A number
  // alone therefore does not show that a slot is padding; valid_slots must be read with it.
  EXPECT_EQ(corner.pixel_indices.to_vector(), (std::vector<std::int64_t>{6, 7, 13, 14}));
  // Slot 0 is masked out, slots 1 and 3 are outside the raster, and only pixel 13 remains.
  EXPECT_EQ(to_bools(corner.valid_slots), (std::vector<bool>{false, false, true, false}));
  auto bottom = slots({0, 1}, {8, 8});  // block (2, 0): rows 4 and 5 (outside)
  EXPECT_EQ(to_bools(bottom.valid_slots), (std::vector<bool>{true, true, false, false, true, true, false, false}));
  EXPECT_EQ(bottom.pixel_indices(1, 2), 70);  // past the last pixel: looked up clamped, still outside

  c.native_pixel_mask.reset();  // streaming: inside the raster is enough
  // Pixel 6 becomes valid now that no mask excludes it, while the two slots beyond the right edge
  // stay invalid.
  EXPECT_EQ(to_bools(slots({0}, {3}).valid_slots), (std::vector<bool>{true, false, true, false}));
  // An empty query still reports four slots per row, so callers can rely on the second dimension.
  auto none = slots({}, {});
  EXPECT_EQ(none.valid_slots.shape(), (Shape{0, 4}));

  c.config = Json{{"type", "VESKNetwork"}};  // no block size: one slot per query
  c.meta_info["width"] = 7;
  EXPECT_EQ(slots({0}, {8}).pixel_indices.shape(), (Shape{1, 1}));

  EXPECT_THROW(slots({0, 1}, {3}), ValueError);
  c.meta_info.erase("width");
  EXPECT_THROW(slots({0}, {3}), KeyError);
  // The width is still missing at this point, so getting RuntimeError rather than KeyError shows
  // that the configuration is checked first.
  c.config = Json();
  EXPECT_THROW(slots({0}, {3}), RuntimeError);
}

// ---------------------------------------------------------------------------
// Streamed pool transform

TEST(CompressorStreamingPool, LaysPoolsOutLikeTheCube) {
  VESKCompressor c = quiet_compressor("native_cpu");
  auto source = std::make_shared<FakeSource>();
  source->range = std::make_pair(0.0, 10.0);
  c.streaming_source = source;
  const std::size_t K = 2, H = 5, W = 7, C = 2;
  std::vector<float> raw(K * H * W * C);
  // Gives the values 0.0 to 1.0 in steps of 0.1, as a source that has already normalised its data
  // would.
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<float>(i % 11) / 10.0f;
  // Element 3 is band 1 of pixel (0, 1) in frame 0. The NaN has to come through the transform
  // unchanged.
  raw[3] = kNaN;

  // Blocks of one pixel leave both shape and values as they are.
  c.config = Json{{"block_size", {1, 1}}};
  NDArray<float> same = c.transform_native_streaming_pool(NDArray<float>(Shape{K, H, W, C}, raw));
  EXPECT_EQ(same.shape(), (Shape{K, H, W, C}));
  expect_same(same.to_vector(), raw);

  c.config = Json{{"block_size", {2.0, 2.0}}};
  NDArray<half> pool16(Shape{K, H, W, C});
  floats_to_halves(raw.data(), pool16.data(), raw.size());
  // A half pool comes back as float, so the expected values below are first rounded to float16 in
  // the same way.
  NDArray<float> blocks = c.transform_native_streaming_pool(std::move(pool16));
  ASSERT_EQ(blocks.shape(), (Shape{K, 3, 4, 8}));
  // Frame 1, block (2, 3): pixel (4, 6) then padding.
  const float expect = half(raw[((1 * H + 4) * W + 6) * C + 1]).to_float();
  // Pixel (4, 6) is the first slot of its block, so its band 1 is column 1. The remaining columns
  // 2 to 7 lie outside the raster.
  EXPECT_EQ(blocks(1, 2, 3, 1), expect);
  for (std::size_t k = 2; k < 8; ++k) EXPECT_EQ(blocks(1, 2, 3, k), 0.0f);
  // Frame 0, block (0, 1), slot 2 = pixel (1, 2).
  EXPECT_EQ(blocks(0, 0, 1, 4), half(raw[((0 * H + 1) * W + 2) * C]).to_float());
  // A pool of two dimensions has no height and width to cut into blocks.
  EXPECT_THROW(c.transform_native_streaming_pool(NDArray<float>(Shape{4, 2})), ValueError);

  // Log flag: back to physical values, then log-normalised by the valid range.
  c.config = Json{{"block_size", {1, 1}}};
  c.meta_info["use_log"] = true;
  // The source divided by the span of the valid range, 10: its top comes
  // back as the top of the logarithms' span, exactly 1.
  NDArray<float> logged =
      c.transform_native_streaming_pool(NDArray<float>(Shape{1, 1, 3, 1}, std::vector<float>{0.0f, 1.0f, kNaN}));
  // Stored 0 is physical 0, whose logarithm is 0. Stored 1 is physical 10, and log1p(10) /
  // log1p(10) is 1.
  EXPECT_EQ(logged[0], 0.0f);
  EXPECT_EQ(logged[1], 1.0f);
  EXPECT_TRUE(std::isnan(logged[2]));
  // log1p(-2) is the logarithm of a negative number, so the low end of the range is NaN and the
  // result becomes NaN rather than an error.
  source->range = std::make_pair(-2.0, 10.0);
  EXPECT_TRUE(std::isnan(c.transform_native_streaming_pool(NDArray<float>(Shape{1}, 0.0f))[0]));
}

}  // namespace
