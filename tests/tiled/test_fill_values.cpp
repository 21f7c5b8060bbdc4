// Fill values float32 files do not declare, beside ordinary values: what the
// run keeps of a band must come back as numbers, so a value that float32
// training and reading cannot bring back is refused, and refused before any
// chunk trains; what the nodata value or the valid range takes out trains.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "encoder/compressor_test_util.hpp"
#include "support/geotiff.hpp"
#include "support/printed.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/tiny_network.hpp"
#include "tiled/fake_cube.hpp"
#include "vesk/core/errors.hpp"
#include "vesk/core/float_fill.hpp"
#include "vesk/dataset/dataset.hpp"
#include "vesk/tiled/encoder.hpp"
#include "vesk/tiled/encoder_detail.hpp"
#include "vesk/tiled/input_checks.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr float kFloatMin = -std::numeric_limits<float>::max();

// Three 32 x 32 float32 frames of values 10-42, one band; `fill` says what
// one frame holds at a few pixels instead.
struct Fill {
  std::vector<std::array<int, 2>> pixels;
  std::vector<double> values;  // one per pixel
  int frame = 0;
};

void write_frames(const fs::path& dir, const Fill& fill, std::optional<double> nodata = std::nullopt) {
  const test::GeoTiffSpec spec{.width = 32, .height = 32, .type = test::PixelType::Float32, .nodata = nodata};
  for (int t = 0; t < 3; ++t) {
    test::write_geotiff(dir / fmt::format("s_2024-01-{:02d}.tif", 10 + t), spec, [&](int, int r, int c) {
      for (std::size_t k = 0; k < fill.pixels.size() && t == fill.frame; ++k) {
        if (fill.pixels[k][0] == r && fill.pixels[k][1] == c) return fill.values[k];
      }
      return 10.0 + std::fmod(r * 1.3 + c * 0.7 + t, 32.0);
    });
  }
}

EncodeTiledOptions quick(std::optional<std::array<double, 2>> valid_range = std::nullopt) {
  return {.params_override = test::tiny_network_override({.epochs = 2}),
          .valid_range = valid_range,
          .bake_preview = false};
}

TEST(FillValues, AnUndeclaredFillBesideOrdinaryValuesIsRefusedAndWhatTakesItOutTrains) {
  test::ScopedEnv cap{"VESKLIB_NATIVE_BATCH_CAP", "256"};
  const std::string remedy =
      "declare it as the files' nodata value or exclude it with data.input_valid_range";
  struct Case {
    const char* name;
    Fill fill;
    std::optional<double> nodata;
    std::optional<std::array<double, 2>> valid_range;
    std::optional<std::string> refusal;  // none: it trains
  };
  const Case cases[] = {
      {"+3e38 and -3e38", {{{3, 3}, {5, 5}}, {3e38, -3e38}}, std::nullopt, std::nullopt,
       "band 1 in chunk [0, 0, 0] keeps values from -3e+38 to 3e+38, a span that training and reading in float32 "
       "cannot bring back"},
      {"the float32 minimum", {{{3, 3}}, {kFloatMin}}, std::nullopt, std::nullopt,
       "band 1 in chunk [0, 0, 0] keeps values from -3.40282e+38 to"},
      {"+3e38", {{{3, 3}}, {3e38}}, std::nullopt, std::nullopt, "if 3e+38 is a fill value, " + remedy},
      {"the float32 minimum declared to six digits", {{{3, 3}, {0, 1}, {7, 2}}, {kFloatMin, kFloatMin, kFloatMin}},
       -3.40282e+38, std::nullopt, std::nullopt},
      {"the float32 minimum declared exactly", {{{3, 3}}, {kFloatMin}}, static_cast<double>(kFloatMin), std::nullopt,
       std::nullopt},
      {"the six-digit value as fill, declared so", {{{3, 3}}, {-3.40282e+38}}, -3.40282e+38, std::nullopt,
       std::nullopt},
      {"+3e38 and -3e38 outside the valid range", {{{3, 3}, {5, 5}}, {3e38, -3e38}}, std::nullopt,
       std::array<double, 2>{0, 1000}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    write_frames(dir / "in", c.fill, c.nodata);
    const fs::path out = dir / "x.vesk";
    if (c.refusal) {
      const std::string msg = test::error_text<ValueError>([&] { encode_tiled(dir / "in", out, quick(c.valid_range)); });
      EXPECT_THAT(msg, HasSubstr(*c.refusal));
      EXPECT_THAT(msg, HasSubstr(remedy));
      EXPECT_FALSE(fs::exists(out));
      EXPECT_FALSE(fs::exists(dir / "x.vesk.parts"));
      // The dry run refuses what the run refuses.
      EXPECT_THAT(test::error_text<ValueError>([&] { check_encode_run(dir / "in", out, quick(c.valid_range)); }),
                  HasSubstr(*c.refusal));
      continue;
    }
    EXPECT_NO_THROW(test::printed([&] { encode_tiled(dir / "in", out, quick(c.valid_range)); }));
    if (!fs::exists(out)) continue;
    // Every value kept reads back as a number near what was written; the
    // fill pixels are no data.
    auto ds = vesk::open(out);
    for (int t = 0; t < 3; ++t) {
      const NDArray<float> frame = ds->read(t);
      int fills = 0, wrong = 0;
      for (int r = 0; r < 32; ++r) {
        for (int col = 0; col < 32; ++col) {
          const float v = frame[static_cast<std::size_t>(r * 32 + col)];
          bool is_fill = false;
          for (const auto& p : c.fill.pixels) is_fill = is_fill || (t == 0 && p[0] == r && p[1] == col);
          if (is_fill) {
            fills += std::isnan(v) ? 1 : 0;
          } else if (!(std::isfinite(v) && v > 0.0f && v < 60.0f)) {
            ++wrong;
          }
        }
      }
      EXPECT_EQ(fills, t == 0 ? static_cast<int>(c.fill.pixels.size()) : 0) << "frame " << t;
      EXPECT_EQ(wrong, 0) << "frame " << t;
    }
  }
}

// A tiled run of 8 chunks whose last holds the fill value: refused before
// the first chunk trains, leaving nothing.
TEST(FillValues, AFillInALateChunkIsRefusedBeforeAnyChunkTrains) {
  test::ScopedEnv cap{"VESKLIB_NATIVE_BATCH_CAP", "256"};
  test::TempDir dir;
  write_frames(dir / "in", {{{30, 30}}, {3e38}, 2});
  EncodeTiledOptions options = quick();
  options.xy_tile_size = 16;
  options.t_tile_size = 2;  // 2 time segments x 2 rows x 2 columns
  const fs::path out = dir / "new" / "x.vesk";
  std::atomic<int> trained{0};
  tiled::set_chunk_training_hook([&](const tiled::ChunkId&) { ++trained; });
  struct HookGuard {
    ~HookGuard() { tiled::set_chunk_training_hook({}); }
  } guard;
  std::string said;
  const std::string msg = test::error_text<ValueError>([&] { encode_tiled(dir / "in", out, options); }, &said);
  EXPECT_THAT(said, HasSubstr("8 chunks"));
  EXPECT_THAT(msg, HasSubstr((dir / "in").string() + ": band 1 in chunk [1, 1, 1] keeps values from"));
  EXPECT_EQ(trained.load(), 0);
  EXPECT_THAT(said, Not(HasSubstr("[encode_tiled] chunk [0, 0, 0]")));
  EXPECT_FALSE(fs::exists(dir / "new"));
}

// What the checks judge is what the run keeps: a pixel another band's nodata
// value makes no data, values the valid range takes out, and a range bound
// past float32, compared as written.
TEST(FillValues, TheChecksJudgeOnlyTheValuesTheRunKeeps) {
  struct Case {
    const char* name;
    float band1, band2;  // at pixel (1, 1); elsewhere 20 and 0.002
    std::optional<double> nodata;
    double scale;
    std::optional<std::array<double, 2>> valid_range;
    std::optional<std::string> refusal;  // none: kept
  };
  const Case cases[] = {
      {"another band's nodata value", -9999.0f, 3e38f, -9999.0, 100, std::nullopt, std::nullopt},
      {"no nodata value", 20.0f, 3e38f, std::nullopt, 100, std::nullopt,
       "the largest magnitude of band 2 in chunk [0, 0, 0], 3e+38, becomes 3e+40"},
      {"the zero check on kept values", 20.0f, 3e38f, std::nullopt, 1e-6, std::array<double, 2>{0, 1},
       "the largest magnitude of band 2 in chunk [0, 0, 0], 0.002, becomes 2e-09, which the float16 chunk slab "
       "stores as 0"},
      {"a bound past float32 that leaves the product out", 20.0f, 3e38f, std::nullopt, 100,
       std::array<double, 2>{0, 1.0e+39}, std::nullopt},
      {"a bound past float32 that holds the product", 20.0f, 3e38f, std::nullopt, 100,
       std::array<double, 2>{0, 1.0e+41}, "3e+38, becomes 3e+40"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::FakeCube cube(1, 4, 4, 2);
    cube.nodata = c.nodata;
    cube.value = [&](std::int64_t, std::int64_t r, std::int64_t col, std::int64_t b) {
      if (r == 1 && col == 1) return b == 0 ? c.band1 : c.band2;
      return b == 0 ? 20.0f : 0.002f;
    };
    const std::vector<double> scale{c.scale};
    const tiled::ReadJob job{{0, 0, 0}, {0, 1, 0, 4, 0, 4}};
    auto read = [&] {
      (void)tiled::read_chunk_volume(cube, 0, 1, 0, 4, 0, 4, scale, c.valid_range, "chunk [0, 0, 0]",
                                     tiled::ReadDType::float16);
    };
    auto check = [&] { tiled::check_chunk_volume(cube, job, scale, c.valid_range, tiled::ReadDType::float16); };
    if (c.refusal) {
      EXPECT_THAT(test::error_text<ValueError>(read), HasSubstr(*c.refusal));
      EXPECT_THAT(test::error_text<ValueError>(check), HasSubstr(*c.refusal));
    } else {
      EXPECT_NO_THROW(read());
      EXPECT_NO_THROW(check());
    }
  }
}

TEST(FillValues, ASpanReadsBackWhenItAndASpanMoreOnEitherSideStayWithinFloat32) {
  const double flt_max = std::numeric_limits<float>::max();
  struct Case {
    double low, high;
    bool reads_back;
  };
  const Case cases[] = {
      {10, 42, true},
      {-1e38, 1e38, false},           // twice the span is past float32
      {10, 3e38, false},              // the largest and a span more
      {kFloatMin, 42, false},
      {10, 1e38, true},
      {-flt_max / 4, flt_max / 4, true},
      {1e38, 1e38 + 1e30, true},      // large values of a narrow span
      {flt_max, flt_max, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kept_span_reads_back(c.low, c.high), c.reads_back) << c.low << " .. " << c.high;
  }
  // The float32 extreme as fill: a value and a nodata value that read, to
  // six digits, as the extreme of one sign are one fill value.
  const float six_digits = static_cast<float>(-3.40282e+38);
  ASSERT_NE(six_digits, kFloatMin);
  struct Fill {
    float x, nodata;
    bool fill;
  };
  const Fill fills[] = {
      {kFloatMin, six_digits, true},  {six_digits, six_digits, true},  {six_digits, kFloatMin, true},
      {-kFloatMin, six_digits, false}, {-3.4028e38f, six_digits, false}, {-9999.0f, -9999.0f, true},
      {-9998.0f, -9999.0f, false},     {std::numeric_limits<float>::infinity(), -kFloatMin, false},
  };
  for (const Fill& f : fills) EXPECT_EQ(is_float32_fill(f.x, f.nodata), f.fill) << f.x << " vs " << f.nodata;
  // An integer type whose whole range comes back needs no reading; one a
  // scale takes near float32 does, and floating-point types always.
  EXPECT_FALSE(values_need_reading("int16", {0.0001}));
  EXPECT_FALSE(values_need_reading("uint64", {1.0}));
  EXPECT_TRUE(values_need_reading("int16", {1e34}));
  EXPECT_TRUE(values_need_reading("float32", {1.0}));
  EXPECT_TRUE(values_need_reading("float64", {0.0001}));
}

}  // namespace
}  // namespace vesk
