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
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "encoder/compressor_test_util.hpp"
#include "support/gdal_tools.hpp"
#include "support/geotiff.hpp"
#include "support/printed.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/tiny_network.hpp"
#include "support/tool_geotiffs.hpp"
#include "tiled/fake_cube.hpp"
#include "vesk/core/errors.hpp"
#include "vesk/core/float_fill.hpp"
#include "vesk/dataset/dataset.hpp"
#include "vesk/sources/npy_convert.hpp"
#include "vesk/sources/sources.hpp"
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
      {"the float32 minimum declared to five digits", {{{3, 3}, {0, 1}}, {kFloatMin, kFloatMin}}, -3.4028e+38,
       std::nullopt, std::nullopt},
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
    // The library road refuses what the tiled road refuses, naming the
    // setting it reads.
    VESKCompressor lib = test::quiet_compressor();
    std::optional<std::pair<double, double>> range;
    if (c.valid_range) range.emplace((*c.valid_range)[0], (*c.valid_range)[1]);
    test::printed([&] { lib.load_dataset_folder(dir / "in", {.scale_factor = 1.0, .valid_range = range}); });
    const auto prepare = [&] { lib.prepare_training_data_optimized(); };
    if (c.refusal) {
      const std::string msg = test::error_text<ValueError>(prepare);
      // The same words, of a band without chunks and with the setting it reads.
      std::string words = *c.refusal;
      const std::string chunk = "band 1 in chunk [0, 0, 0]";
      if (words.starts_with(chunk)) words.replace(0, chunk.size(), "band 1");
      if (const std::size_t at = words.find(remedy); at != std::string::npos) {
        words.replace(at, remedy.size(), kLoadedFillValueRemedy);
      }
      EXPECT_THAT(msg, HasSubstr(words));
      EXPECT_THAT(msg, HasSubstr(kLoadedFillValueRemedy));
      EXPECT_THAT(msg, Not(HasSubstr("data.input_valid_range")));
    } else {
      EXPECT_NO_THROW(test::printed(prepare));
    }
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
    // A case that trains and writes nothing fails here.
    EXPECT_TRUE(fs::exists(out));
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
  // A log shows the pass start, before its progress line.
  const std::size_t start = said.find("[encode_tiled] checking the values of 8 chunks before training\n");
  ASSERT_NE(start, std::string::npos) << said;
  EXPECT_LT(start, said.find("Checking the values of folder"));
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

// Counts the chunks that start training while it lives.
struct TrainedChunks {
  std::atomic<int> count{0};
  TrainedChunks() {
    tiled::set_chunk_training_hook([this](const tiled::ChunkId&) { ++count; });
  }
  ~TrainedChunks() { tiled::set_chunk_training_hook({}); }
};

// Three 32 x 32 float32 frames of value(t, row, column) in `dir`, `bands`
// bands alike but for `band_value` (band b > 0), the files declaring `scale`
// (none for 1) and `nodata`.
void write_series(const fs::path& dir, const std::function<double(int t, int r, int c)>& value, double scale = 1.0,
                  std::optional<double> nodata = std::nullopt, int bands = 1,
                  const std::function<double(int b, int t, int r, int c)>& band_value = {},
                  test::PixelType type = test::PixelType::Float32) {
  const test::GeoTiffSpec spec{.width = 32,
                               .height = 32,
                               .bands = bands,
                               .type = type,
                               .nodata = nodata,
                               .scale = scale == 1.0 ? std::nullopt : std::optional<double>(scale)};
  for (int t = 0; t < 3; ++t) {
    test::write_geotiff(dir / fmt::format("s_2024-01-{:02d}.tif", 10 + t), spec, [&](int b, int r, int c) {
      return b > 0 && band_value ? band_value(b, t, r, c) : value(t, r, c);
    });
  }
}

double ordinary(int t, int r, int c) { return 10.0 + std::fmod(r * 1.3 + c * 0.7 + t, 32.0); }

// The largest RMSE a quality line of the run printed.
double printed_rmse(const std::string& said) {
  const std::size_t at = said.find("RMSE=");
  EXPECT_NE(at, std::string::npos) << said;
  return at == std::string::npos ? 0.0 : std::stod(said.substr(at + 5));
}

// A number in [0, 1) of (t, r, c), the same each run: the values of a
// synthetic band.
double hashed(int t, int r, int c, int salt = 0) {
  // In unsigned arithmetic, which wraps.
  std::uint32_t h = static_cast<std::uint32_t>(t) * 73856093u ^ static_cast<std::uint32_t>(r) * 19349663u ^
                    static_cast<std::uint32_t>(c) * 83492791u ^ static_cast<std::uint32_t>(salt) * 2654435761u;
  h ^= h >> 13;
  h *= 0x5bd1e995u;
  h ^= h >> 15;
  return (h % 100000u) / 100000.0;
}

// Whether pixel (r, c) of a frame is one of `count` pixels spread over it.
bool one_of(int count, int r, int c) { return (r * 32 + c) % (1024 / count) == 7 && (r * 32 + c) / (1024 / count) < count; }

// The rule that what comes back of a band is its data, on both roads, band
// by band of one chunk: values below about a millionth of the band's largest
// magnitude come back as noise, so a band whose data they are (most of its
// pixels, beside a fill however resampled or beside real targets; a flag or
// classes beside a fill) is refused before anything trains, judged as
// scaled, naming the value of largest magnitude as the possible fill; tiny
// residues beside data and heavy tails whose values reach down near the
// small ones train, and every value comes back within the band's error, the
// residues as values of 0 would.
TEST(FillValues, AFillFarFromTheDataIsRefusedOnBothRoadsAndTinyResiduesAndHeavyTailsTrain) {
  test::ScopedEnv cap{"VESKLIB_NATIVE_BATCH_CAP", "256"};
  const auto fill_at = [](double fill, double (*base)(int, int, int)) {
    return [fill, base](int t, int r, int c) { return t == 0 && r == 3 && c == 3 ? fill : base(t, r, c); };
  };
  // 1000 to 4190, and 3e38 at one pixel.
  const auto far_thousands = [](int t, int r, int c) {
    return t == 0 && r == 3 && c == 3 ? 3e38 : 1000.0 + 100.0 * std::fmod(r * 1.3 + c * 0.7 + t, 32.0);
  };
  const auto whole = [](int t, int r, int c) { return std::round(ordinary(t, r, c)); };
  // `base`, but `tiny` at the pixels `where` holds.
  using Where = std::function<bool(int, int, int)>;
  const auto beside = [](std::function<double(int, int, int)> base, double tiny, Where where) {
    return [=](int t, int r, int c) { return where(t, r, c) ? tiny : base(t, r, c); };
  };
  const auto uniform = [](double low, double high, int salt = 0) {
    return [=](int t, int r, int c) { return low + (high - low) * hashed(t, r, c, salt); };
  };
  const Where one_pixel = [](int t, int r, int c) { return t == 1 && r == 9 && c == 9; };
  const Where few = [](int t, int r, int c) { return t != 1 && one_of(3, r, c); };
  const auto share = [](int percent) {
    return Where([percent](int t, int r, int c) { return hashed(t, r, c, 99) * 100.0 < percent; });
  };
  // 20 float32 subnormal values in each frame.
  const auto subnormals = [](int t, int r, int c) {
    return one_of(20, r, c) ? 1e-40 * (1 + (r + t) % 3) : ordinary(t, r, c);
  };
  const Where subnormal_pixels = [](int, int r, int c) { return one_of(20, r, c); };
  // Mostly 1e-4 to 4e-4, and three values a frame from 1000 to 1000.2:
  // three distinct values in float32, one in a float16 slab.
  const auto near_thousand = [](int t, int r, int c) {
    return one_of(3, r, c) ? 1000.0 + 0.1 * ((r * 32 + c) / 341) : 1e-4 + 3e-4 * hashed(t, r, c);
  };
  struct Case {
    const char* name;
    std::function<double(int, int, int)> value;
    double scale;
    std::optional<std::string> refusal;  // after "band 1 ..."; none: it trains
    std::string fill = {};               // the value a refusal names as the possible fill
    std::optional<std::array<double, 2>> valid_range = std::nullopt;
    test::PixelType type = test::PixelType::Float32;
    // The tiled road reads the folder converted to an NPY series, where
    // numpy.ma's filled() would have left 1e20.
    bool npy = false;
    Where residues = {};  // tiny values: they read back as 0 there would
    // A GDAL tool every file is passed through (its arguments before the
    // source and the destination), as a user resamples a fill: the refusal
    // is then a pattern (ContainsRegex), since the tool decides the values.
    std::vector<std::string> tool = {};
  };
  // 10 to 42 beside a 1e20 ocean over the rows before `rows`.
  const auto ocean = [](int rows) {
    return [rows](int t, int r, int c) { return r < rows ? 1e20 : ordinary(t, r, c); };
  };
  // A flag, or classes 0 to `top`, beside a 1e20 fill over rows 0 to 19: the
  // fill covers more pixels than the values other than 0.
  const auto beside_fill = [](int top, double fill = 1e20) {
    return [top, fill](int t, int r, int c) { return r < 20 ? fill : std::floor((top + 1) * hashed(t, r, c, 5)); };
  };
  const std::vector<std::string> bilinear{"gdal_translate", "-q", "-outsize", "50%", "50%", "-r", "bilinear"};
  const std::vector<std::string> average{"gdal_translate", "-q", "-outsize", "50%", "50%", "-r", "average"};
  const std::vector<std::string> warp{"gdalwarp", "-q", "-t_srs", "EPSG:4326", "-r", "bilinear"};
  const std::vector<std::string> mode{"gdal_translate", "-q", "-outsize", "50%", "50%", "-r", "mode"};
  const std::vector<std::string> max{"gdal_translate", "-q", "-outsize", "50%", "50%", "-r", "max"};
  // Data values (and blends a thousand times below the fill), then the fill
  // and the values it blended into, if any.
  const std::string resampled = "keeps values of [0-9.e+-]+ to [0-9.e+-]+ beside (values of [0-9.e+]+ to )?1e\\+20";
  // Values of `low` to `high`, their least and greatest at some pixels.
  const auto ranging = [](double low, double high) {
    return [=](int t, int r, int c) { return low + (high - low) * ((r * 32 + c + t) % 100) / 99.0; };
  };
  const auto over = [](int rows, double fill, std::function<double(int, int, int)> base) {
    return [=](int t, int r, int c) { return r < rows ? fill : base(t, r, c); };
  };
  const std::vector<Case> cases = {
      // Refused: one value or a pair, far from every other.
      {"1e20", fill_at(1e20, ordinary), 1.0, "keeps values of 10 to 41.9 beside 1e+20", "1e+20"},
      {"-1e20", fill_at(-1e20, ordinary), 1.0, "keeps values of 10 to 41.9 beside -1e+20", "-1e+20"},
      {"-1e20 and 1e20, at many pixels",
       [](int t, int r, int c) { return r == 3 ? (c % 2 ? 1e20 : -1e20) : ordinary(t, r, c); }, 1.0,
       "keeps values of 10 to 41.9 beside values of -1e+20 to 1e+20", "1e+20"},
      {"the NetCDF default fill", fill_at(9.96921e36, ordinary), 1.0,
       "keeps values of 10 to 41.9 beside 9.96921e+36", "9.96921e+36"},
      {"1e38", fill_at(1e38, ordinary), 1.0, "keeps values of 10 to 41.9 beside 1e+38", "1e+38"},
      {"INT32_MAX beside whole numbers", fill_at(2147483647.0, whole), 1.0, "keeps values of 10 to 42 beside 2.14748e+09",
       "2.14748e+09", std::nullopt, test::PixelType::Int32},
      {"4294967295 beside whole numbers", fill_at(4294967295.0, whole), 1.0,
       "keeps values of 10 to 42 beside 4.29497e+09", "4.29497e+09", std::nullopt, test::PixelType::UInt32},
      {"3e38 under 0.0001", far_thousands, 0.0001, "keeps values of 0.1 to 0.419 beside 3e+34",
       "3e+34 (3e+38 as stored)"},
      {"3e38 under 0.5", far_thousands, 0.5, "keeps values of 500 to 2095 beside 1.5e+38", "1.5e+38 (3e+38 as stored)"},
      {"3e38 under 1e-6", far_thousands, 1e-6, "keeps values of 0.001 to 0.00419 beside 3e+32",
       "3e+32 (3e+38 as stored)"},
      {"a numpy.ma series filled with 1e20",
       [](int t, int r, int c) { return (r + 3 * c + t) % 7 == 0 ? 1e20 : ordinary(t, r, c); }, 1.0,
       "keeps values of 10 to 41.9 beside 1e+20", "1e+20", std::nullopt, test::PixelType::Float32, true},
      // Refused: a fill blended into the data by resampling, on fewer pixels
      // than the data (most of the band is lost) and on more (nothing that
      // comes back lies near the data's scale).
      {"a 1e20 ocean, gdal_translate -r bilinear", ocean(11), 1.0, resampled, "1e+20", std::nullopt,
       test::PixelType::Float32, false, {}, bilinear},
      {"a 1e20 ocean, gdal_translate -r average", ocean(11), 1.0, resampled, "1e+20", std::nullopt,
       test::PixelType::Float32, false, {}, average},
      {"a 1e20 ocean, gdalwarp -t_srs EPSG:4326 -r bilinear", ocean(11), 1.0, resampled, "1e+20", std::nullopt,
       test::PixelType::Float32, false, {}, warp},
      {"a 1e20 ocean over most pixels, gdal_translate -r bilinear", ocean(21), 1.0, resampled, "1e+20",
       std::nullopt, test::PixelType::Float32, false, {}, bilinear},
      {"a 1e20 ocean over most pixels, gdal_translate -r average", ocean(21), 1.0, resampled, "1e+20", std::nullopt,
       test::PixelType::Float32, false, {}, average},
      {"a 1e20 ocean over most pixels, gdalwarp -t_srs EPSG:4326 -r bilinear", ocean(21), 1.0, resampled, "1e+20",
       std::nullopt, test::PixelType::Float32, false, {}, warp},
      {"a 1e20 ocean, gdal_translate -r mode", ocean(11), 1.0, resampled, "1e+20", std::nullopt,
       test::PixelType::Float32, false, {}, mode},
      {"a 1e20 ocean, gdal_translate -r max", ocean(11), 1.0, resampled, "1e+20", std::nullopt,
       test::PixelType::Float32, false, {}, max},
      // Refused: a fill however small the data beside it, however few its
      // pixels and whatever the data.
      {"specific humidity beside 1e20 on 60 % of the pixels", over(19, 1e20, ranging(1e-7, 1e-5)), 1.0,
       "keeps values of 1e-07 to 1e-05 beside 1e+20", "1e+20"},
      {"specific humidity beside 9.96921e36 on 60 % of the pixels", over(19, 9.96921e36, ranging(1e-7, 1e-5)), 1.0,
       "keeps values of 1e-07 to 1e-05 beside 9.96921e+36", "9.96921e+36"},
      {"specific humidity beside 1e20 on 60 %, gdal_translate -r bilinear", over(19, 1e20, ranging(1e-7, 1e-5)), 1.0,
       resampled, "1e+20", std::nullopt, test::PixelType::Float32, false, {}, bilinear},
      {"a land flux beside 1e20 over 67 % ocean", over(21, 1e20, ranging(1e-8, 3e-7)), 1.0,
       "keeps values of 1e-08 to 3e-07 beside 1e+20", "1e+20"},
      {"INT32_MAX beside int32 500 to 5000",
       [](int t, int r, int c) { return t == 0 && r == 3 && c == 3 ? 2147483647.0 : 500.0 + 4500.0 * ((r * 32 + c + t) % 100) / 99.0; },
       1.0, "keeps values of 500 to 5000 beside 2.14748e+09", "2.14748e+09", std::nullopt, test::PixelType::Int32},
      {"1e20 on a handful of pixels", beside(ordinary, 1e20, [](int, int r, int c) { return one_of(5, r, c); }), 1.0,
       "keeps values of 10 to 41.9 beside 1e+20", "1e+20"},
      {"1e20 inside a valid range that keeps it", fill_at(1e20, ordinary), 1.0,
       "keeps values of 10 to 41.9 beside 1e+20", "1e+20", std::array<double, 2>{0, 1e21}},
      // Refused: a flag or classes beside a fill on more pixels.
      {"a 0/1 flag beside a 1e20 fill", beside_fill(1), 1.0, "keeps 1 beside 1e+20", "1e+20"},
      {"0/1/2 classes beside a 1e20 fill", beside_fill(2), 1.0, "keeps values of 1 to 2 beside 1e+20", "1e+20"},
      {"an int32 0/1 flag beside INT32_MAX", beside_fill(1, 2147483647.0), 1.0, "keeps 1 beside 2.14748e+09",
       "2.14748e+09", std::nullopt, test::PixelType::Int32},
      {"a numpy.ma flag filled with 1e20", beside_fill(1), 1.0, "keeps 1 beside 1e+20", "1e+20", std::nullopt,
       test::PixelType::Float32, true},
      {"-9999 beside reflectances",
       [](int t, int r, int c) {
         return t == 0 && r == 3 && c == 3 ? -9999.0 : std::fmod(r * 0.013 + c * 0.007 + t * 0.1, 1.0);
       },
       1.0, "keeps values of 0.007 to 0.82 beside -9999", "-9999"},
      // Refused: three far values, a fill's and two blends' for all the
      // values tell (a float16 slab would round them to one).
      {"three far values a float16 slab rounds to one", near_thousand, 1.0, "keeps values of 0.0001 to 0.000399697 beside values of 1000 to 1000.2", "1000.2"},
      // Trained, with a line: heavy tails whose far values are many and
      // spread, most of whose small values read back as noise.
      {"radar power over calm water with three point targets a frame",
       [](int t, int r, int c) { return one_of(3, r, c) ? 3e3 + 7e3 * hashed(t, r, c, 1) : 1e-4 + 2.9e-3 * hashed(t, r, c); },
       1.0, std::nullopt},
      {"night lights",
       [](int t, int r, int c) {
         return hashed(t, r, c, 2) < 0.1 ? 100 + 6e4 * hashed(t, r, c, 1) : 1e-3 + 9e-3 * hashed(t, r, c);
       },
       1.0, std::nullopt},
      {"population",
       [](int t, int r, int c) {
         const double u = hashed(t, r, c, 2);
         return u < 0.5 ? 0.0 : u < 0.9 ? 0.008 + 0.004 * hashed(t, r, c) : 1e3 + 4.9e4 * hashed(t, r, c, 1);
       },
       1.0, std::nullopt},
      {"trace precipitation on 95 % beside rain",
       [](int t, int r, int c) {
         return hashed(t, r, c, 3) < 0.95 ? 1e-9 + (1e-6 - 1e-9) * hashed(t, r, c) : 1e-4 + 3e-2 * hashed(t, r, c, 1);
       },
       1.0, std::nullopt},
      {"drizzle on 60 % beside rain",
       [](int t, int r, int c) {
         return hashed(t, r, c, 3) < 0.6 ? 1e-12 + (1e-10 - 1e-12) * hashed(t, r, c)
                                         : 1e-6 + (1e-4 - 1e-6) * hashed(t, r, c, 1);
       },
       1.0, std::nullopt},
      {"snow depth with -1e-30 on half the pixels",
       [](int t, int r, int c) { return hashed(t, r, c, 3) < 0.5 ? -1e-30 : 0.01 + 2.0 * hashed(t, r, c, 1); }, 1.0,
       std::nullopt},
      {"cloud fractions beside residues that outnumber them",
       [](int t, int r, int c) {
         const double u = hashed(t, r, c, 4);
         return u < 0.15 ? 1.0 : u < 0.35 ? 0.1 + 0.9 * hashed(t, r, c) : 1e-9;
       },
       1.0, std::nullopt},
      // Trained: tiny residues beside ordinary data.
      {"reflectances with one pixel of 1e-7", beside(uniform(0.02, 0.6), 1e-7, one_pixel), 1.0, std::nullopt, {},
       std::nullopt, test::PixelType::Float32, false, one_pixel},
      {"soil moisture with 3% of -1e-30", beside(uniform(0.05, 0.45), -1e-30, share(3)), 1.0, std::nullopt, {},
       std::nullopt, test::PixelType::Float32, false, share(3)},
      {"sea-ice fractions with 5% of 1e-12", beside(uniform(0.15, 1.0), 1e-12, share(5)), 1.0, std::nullopt, {},
       std::nullopt, test::PixelType::Float32, false, share(5)},
      {"10 to 42 with 20 float32 subnormals a frame", subnormals, 1.0, std::nullopt, {}, std::nullopt,
       test::PixelType::Float32, false, subnormal_pixels},
      {"cover fractions with one residue of 1 - 0.99999994",
       beside([](int t, int r, int c) { return std::floor(101 * hashed(t, r, c)) / 100.0; },
              1.0 - static_cast<double>(0.99999994f), one_pixel),
       1.0, std::nullopt, {}, std::nullopt, test::PixelType::Float32, false, one_pixel},
      {"counts with one 1e-5", beside([](int t, int r, int c) { return std::floor(1 + 250 * hashed(t, r, c)); }, 1e-5,
                                      one_pixel),
       1.0, std::nullopt, {}, std::nullopt, test::PixelType::Float32, false, one_pixel},
      {"rain with a few 1e-7", beside(uniform(1, 50), 1e-7, few), 1.0, std::nullopt, {}, std::nullopt,
       test::PixelType::Float32, false, few},
      {"a 0/1 fraction with a few 1 - 0.99999994",
       beside([](int t, int r, int c) { return std::floor(2 * hashed(t, r, c)); },
              1.0 - static_cast<double>(0.99999994f), few),
       1.0, std::nullopt, {}, std::nullopt, test::PixelType::Float32, false, few},
      {"temperatures with a few 1e-30", beside(uniform(200, 320), 1e-30, few), 1.0, std::nullopt, {}, std::nullopt,
       test::PixelType::Float32, false, few},
      // Trained before, and still.
      {"radar intensities with point targets",
       [](int t, int r, int c) {
         if (one_of(4, r, c)) return 1e3 + 1e5 * hashed(t, r, c, 1);
         return 0.01 + 0.99 * std::fmod(r * 0.031 + c * 0.017 + t * 0.1, 1.0);
       },
       1.0, std::nullopt},
      {"elevations",
       [](int t, int r, int c) { return -11000.0 + (8848.0 + 11000.0) * (r * 32 + c) / 1023.0 + 0.5 * t; }, 1.0,
       std::nullopt},
      {"precipitation mostly 0",
       [](int t, int r, int c) {
         return (r * 32 + c + 7 * t) % 100 == 0 ? 0.1 + 499.9 * std::fmod(r * 0.37 + c * 0.11, 1.0) : 0.0;
       },
       1.0, std::nullopt},
      {"a band constant but for a few values",
       [](int t, int r, int c) { return t == 1 && (r == 5 || c == 9) ? 7.25 : (r == 20 && c == 2 ? 0.0 : 7.0); }, 1.0,
       std::nullopt},
  };
  // The bands that train with more than 5 % of their values other than 0
  // reading back as noise, and whether every value is above 0 (the line
  // offers decibels then, and only then).
  const std::map<std::string, bool> noisy = {
      {"radar power over calm water with three point targets a frame", true},
      {"night lights", true},
      {"population", false},
      {"radar intensities with point targets", true},
      {"drizzle on 60 % beside rain", true},
      {"snow depth with -1e-30 on half the pixels", false},
      {"cloud fractions beside residues that outnumber them", true},
      {"sea-ice fractions with 5% of 1e-12", true},
  };
  const std::string no_tools = test::missing_gdal_tools({"gdal_translate", "gdalwarp"});
  // What a refusal says of the values below, whatever they are.
  const std::string lost_said = " values other than 0 lie a thousand times or more below ";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.tool.empty() && !no_tools.empty()) {
      ADD_FAILURE() << no_tools;
      continue;
    }
    test::TempDir dir;
    write_series(dir / "in", c.value, c.scale, std::nullopt, 1, {}, c.type);
    // The files as read, passed through the tool where there is one.
    fs::path tifs = dir / "in";
    if (!c.tool.empty()) {
      tifs = dir / "made";
      fs::create_directories(tifs);
      for (const auto& entry : fs::directory_iterator(dir / "in")) {
        std::vector<std::string> argv = c.tool;
        argv.push_back(entry.path().string());
        argv.push_back((tifs / entry.path().filename()).string());
        test::run_gdal_tool(argv);
      }
    }
    fs::path in = tifs;
    if (c.npy) {
      in = dir / "npy";
      test::printed([&] { convert_tif_folder_to_npy(tifs, in); });
    }
    const fs::path out = dir / "new" / "x.vesk";
    const std::string tiled_under = c.scale == 1.0 ? "" : fmt::format(" under data_scale {}", c.scale);
    const std::string loaded_under = c.scale == 1.0 ? "" : fmt::format(" under scale_factor {}", c.scale);
    const auto says = [&](const std::string& msg, const std::string& before, const std::string& under) {
      if (c.tool.empty()) {
        EXPECT_THAT(msg, HasSubstr(before + *c.refusal + under + ": "));
      } else {
        EXPECT_THAT(msg, HasSubstr(before + "keeps values of "));
        EXPECT_THAT(msg, ::testing::ContainsRegex(*c.refusal + under + ": "));
      }
      EXPECT_THAT(msg, HasSubstr(lost_said));
    };

    // The library road: the folder loaded under the same scale, prepared.
    VESKCompressor lib = test::quiet_compressor();
    std::optional<std::pair<double, double>> range;
    if (c.valid_range) range.emplace((*c.valid_range)[0], (*c.valid_range)[1]);
    test::printed([&] { lib.load_dataset_folder(tifs, {.scale_factor = c.scale, .valid_range = range}); });
    const auto prepare = [&] { lib.prepare_training_data_optimized(); };
    if (c.refusal) {
      const std::string msg = test::error_text<ValueError>(prepare);
      says(msg, "band 1 ", loaded_under);
      EXPECT_THAT(msg, HasSubstr("; if " + c.fill + " is a fill value"));
      EXPECT_THAT(msg, HasSubstr(kLoadedFillValueRemedy));
      EXPECT_THAT(msg, Not(HasSubstr("data.input_valid_range")));
      // No way out trains a fill into noise.
      EXPECT_THAT(msg, Not(HasSubstr("exempts")));
    } else {
      // The same line, of a band without chunks.
      std::string prepared;
      EXPECT_NO_THROW(prepared = test::printed(prepare));
      EXPECT_EQ(prepared.find("band 1: ") != std::string::npos &&
                    prepared.find(" % of its values other than 0 (") != std::string::npos,
                noisy.count(c.name) == 1)
          << prepared;
    }

    // The tiled road, and its dry run.
    TrainedChunks trained;
    if (c.refusal) {
      const std::string msg = test::error_text<ValueError>([&] { encode_tiled(in, out, quick(c.valid_range)); });
      says(msg, in.string() + ": band 1 in chunk [0, 0, 0] ", tiled_under);
      EXPECT_THAT(msg, HasSubstr("; if " + c.fill + " is a fill value"));
      EXPECT_THAT(msg, HasSubstr(kFillValueRemedy));
      EXPECT_THAT(msg, HasSubstr(kValidRangeFromAutoEncode));
      EXPECT_THAT(msg, Not(HasSubstr("LoadDatasetFolderOptions")));
      EXPECT_THAT(msg, Not(HasSubstr("exempts")));
      EXPECT_EQ(trained.count.load(), 0);
      EXPECT_FALSE(fs::exists(dir / "new"));
      says(test::error_text<ValueError>([&] { check_encode_run(in, out, quick(c.valid_range)); }),
           "band 1 in chunk [0, 0, 0] ", tiled_under);
      continue;
    }
    std::string planned;
    EXPECT_NO_THROW(planned = test::printed([&] { check_encode_run(in, out, quick(c.valid_range)); }));
    std::string said;
    EXPECT_NO_THROW(said = test::printed([&] { encode_tiled(in, out, quick(c.valid_range)); })) << said;
    EXPECT_EQ(trained.count.load(), 1);
    // One line for a band whose values read back as noise, in the dry run
    // too, offering decibels only where every value is above 0.
    const std::string line = "[encode_tiled] band 1: ";
    const auto it = noisy.find(c.name);
    for (const std::string* output : {&planned, &said}) {
      if (it == noisy.end()) {
        EXPECT_THAT(*output, Not(HasSubstr(line))) << *output;
        continue;
      }
      EXPECT_THAT(*output, ::testing::ContainsRegex("\\[encode_tiled\\] band 1: [0-9.]+ % of its values other than 0 "
                                                    "\\([0-9]+ of [0-9]+\\) lie below [0-9.e+-]+, about a millionth"));
      const std::size_t at = output->find(line);
      const std::string text = at == std::string::npos ? "" : output->substr(at, output->find('\n', at) - at);
      EXPECT_EQ(text.find("10*log10(A)") != std::string::npos, it->second) << text;
      EXPECT_THAT(text, HasSubstr("set them to 0 so that they read back as 0 (gdal_calc.py -A IN --outfile OUT "
                                  "--calc=\"A*(abs(A)>="));
      // One line, however many times the band is judged.
      EXPECT_EQ(output->find(line, at + 1), std::string::npos) << *output;
    }
    // A case that is refused fails here, and the table goes on.
    EXPECT_TRUE(fs::exists(out));
    if (!fs::exists(out)) continue;
    // Nothing is no data: every value reads back as a number, and the quality
    // line says how far from the input they are.
    const auto read_all = [](const fs::path& container) {
      auto ds = vesk::open(container);
      std::vector<NDArray<float>> frames;
      for (int t = 0; t < 3; ++t) frames.push_back(ds->read(t));
      return frames;
    };
    const std::vector<NDArray<float>> got = read_all(out);
    double sse = 0.0;
    int wrong = 0;
    for (int t = 0; t < 3; ++t) {
      for (int r = 0; r < 32; ++r) {
        for (int col = 0; col < 32; ++col) {
          const float v = got[static_cast<std::size_t>(t)][static_cast<std::size_t>(r * 32 + col)];
          wrong += std::isfinite(v) ? 0 : 1;
          const double e = v - static_cast<double>(static_cast<float>(c.value(t, r, col)));
          sse += e * e;
        }
      }
    }
    EXPECT_EQ(wrong, 0);
    const double rmse = std::sqrt(sse / 3072.0);
    EXPECT_NEAR(printed_rmse(said), rmse, 0.1 * rmse + 1e-3) << said;
    if (!c.residues) continue;
    // The residues come back as values of 0 would: the same band with 0 in
    // their place trains to the same read-back there, within a tenth of the
    // band's error.
    test::TempDir zeroed;
    write_series(zeroed / "in", beside(c.value, 0.0, c.residues), c.scale, std::nullopt, 1, {}, c.type);
    EXPECT_NO_THROW(test::printed([&] { encode_tiled(zeroed / "in", zeroed / "x.vesk", quick()); }));
    if (!fs::exists(zeroed / "x.vesk")) continue;
    const std::vector<NDArray<float>> as_zero = read_all(zeroed / "x.vesk");
    int residues = 0;
    for (int t = 0; t < 3; ++t) {
      for (int r = 0; r < 32; ++r) {
        for (int col = 0; col < 32; ++col) {
          if (!c.residues(t, r, col)) continue;
          ++residues;
          const std::size_t i = static_cast<std::size_t>(r * 32 + col);
          const auto ti = static_cast<std::size_t>(t);
          EXPECT_NEAR(got[ti][i], as_zero[ti][i], 0.1 * rmse) << "frame " << t << " row " << r << " column " << col;
        }
      }
    }
    EXPECT_GT(residues, 0);
  }
}

// The ways out a line or a refusal names, followed as printed (the
// gdal_calc.py command run on each file), train the band, lose no pixel and
// leave nothing to say: decibels where every value is above 0, trace values
// set to 0 beside 0 or negative values, residues set to 0 beside fractions
// whose exact 1.0 outnumber the others.
TEST(FillValues, TheWaysOutALineOrARefusalNamesWorkWhenFollowedAsPrinted) {
  test::ScopedEnv cap{"VESKLIB_NATIVE_BATCH_CAP", "256"};
  const std::string no_tools = test::missing_gdal_tools({"gdal_calc.py"});
  if (!no_tools.empty()) GTEST_FAIL() << no_tools;
  struct Case {
    const char* name;
    std::function<double(int, int, int)> value;
    bool refused;     // the way out is in the refusal, else in the line
    std::string way;  // what the command computes, as printed
  };
  const auto calm_water = [](int t, int r, int c) {
    return one_of(3, r, c) ? 3e3 + 7e3 * hashed(t, r, c, 1) : 1e-4 + 2.9e-3 * hashed(t, r, c);
  };
  const std::vector<Case> cases = {
      {"calm water beside ships, in decibels", calm_water, false, "10*log10(A)"},
      {"calm water beside ships, trace values set to 0", calm_water, false, "A*(abs(A)>="},
      {"population, half of it 0",
       [](int t, int r, int c) {
         const double u = hashed(t, r, c, 2);
         return u < 0.5 ? 0.0 : u < 0.9 ? 0.008 + 0.004 * hashed(t, r, c) : 1e3 + 4.9e4 * hashed(t, r, c, 1);
       },
       false, "A*(abs(A)>="},
      {"snow depth with -1e-30",
       [](int t, int r, int c) { return hashed(t, r, c, 3) < 0.5 ? -1e-30 : 0.01 + 2.0 * hashed(t, r, c, 1); }, false,
       "A*(abs(A)>="},
      {"fractions whose exact 1.0 outnumber the others, beside residues",
       [](int t, int r, int c) {
         const double u = hashed(t, r, c, 4);
         return u < 0.4 ? 1.0 : u < 0.5 ? 0.1 + 0.9 * hashed(t, r, c) : 1e-9;
       },
       true, "A*(abs(A)>="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    write_series(dir / "in", c.value);
    std::string said;
    if (c.refused) {
      said = test::error_text<ValueError>([&] { check_encode_run(dir / "in", dir / "x.vesk", quick()); });
    } else {
      said = test::printed([&] { check_encode_run(dir / "in", dir / "x.vesk", quick()); });
    }
    // The command as printed, for IN and OUT.
    const std::string command = "gdal_calc.py -A IN --outfile OUT --calc=\"" + c.way;
    const std::size_t at = said.find(command);
    ASSERT_NE(at, std::string::npos) << said;
    const std::size_t from = at + command.size() - c.way.size();
    const std::string calc = said.substr(from, said.find('"', from) - from);
    fs::create_directories(dir / "out");
    for (const auto& entry : fs::directory_iterator(dir / "in")) {
      test::run_gdal_tool({"gdal_calc.py", "--quiet", "-A", entry.path().string(), "--outfile",
                           (dir / "out" / entry.path().filename()).string(), "--calc=" + calc});
    }
    const fs::path out = dir / "made.vesk";
    std::string trained;
    ASSERT_NO_THROW(trained = test::printed([&] { encode_tiled(dir / "out", out, quick()); })) << calc;
    EXPECT_THAT(trained, Not(HasSubstr("[encode_tiled] band 1: "))) << calc;
    auto ds = vesk::open(out);
    int lost = 0;
    for (int t = 0; t < 3; ++t) {
      const NDArray<float> frame = ds->read(t);
      for (std::size_t i = 0; i < frame.size(); ++i) lost += std::isfinite(frame[i]) ? 0 : 1;
    }
    EXPECT_EQ(lost, 0) << calc;
  }
}

// The year files of several variables hold their nodata value as stored,
// before the layout's scale: a float32 fill declared to six digits is no
// data, and a value the scale takes to the nodata value is data.
TEST(FillValues, YearFilesCompareTheirNodataValueWithTheValuesAsStored) {
  test::ScopedEnv cap{"VESKLIB_NATIVE_BATCH_CAP", "256"};
  const auto stored = [](int b, int r, int c) { return std::fmod(r * 1.3 + c * 0.7 + b, 41.67); };
  struct Case {
    const char* name;
    double nodata, at_pixel;  // the nodata value, and what LAI stores at pixel (3, 3)
    bool no_data;             // whether that pixel is no data
  };
  const Case cases[] = {
      {"the float32 fill declared to six digits", -3.40282e+38, kFloatMin, true},
      {"a value the scale takes to the nodata value", 45.0, 450.0, false},
  };
  const Json layout = Json::parse(
      R"({"variables": [{"subdir": "LAI", "scale": 0.1}, {"subdir": "FPAR", "scale": 0.1}], "bands_per_file": 2})");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    for (const char* v : {"LAI", "FPAR"}) {
      test::write_geotiff(dir / "in" / v / "x_2021.tif",
                          {.width = 32, .height = 32, .bands = 2, .type = test::PixelType::Float32, .nodata = c.nodata},
                          [&](int b, int r, int col) {
                            return std::string(v) == "LAI" && r == 3 && col == 3 ? c.at_pixel : stored(b, r, col);
                          });
    }
    std::unique_ptr<DataSource> src = open_source(dir / "in", {.dataset_mode = "dual_var_multiband", .layout = layout});
    for (int t = 0; t < 2; ++t) {
      const NDArray<float> frame = src->read_window(t, 0, 32, 0, 32);
      const float at = frame[(3 * 32 + 3) * 2];
      EXPECT_EQ(std::isnan(at), c.no_data) << "frame " << t << ": " << at;
      EXPECT_EQ(frame[(3 * 32 + 4) * 2], static_cast<float>(stored(t, 3, 4)) * 0.1f);
    }
    src.reset();

    EncodeTiledOptions options = quick();
    options.dataset_mode = "dual_var_multiband";
    options.layout = layout;
    const fs::path out = dir / "x.vesk";
    std::string said;
    ASSERT_NO_THROW(said = test::printed([&] { encode_tiled(dir / "in", out, options); }));
    if (c.no_data) {
      EXPECT_THAT(said, HasSubstr("Band 0: Range [0.0000, 4.16"));
    }
    auto ds = vesk::open(out);
    for (int t = 0; t < 2; ++t) {
      const NDArray<float> frame = ds->read(t);
      int wrong = 0;
      for (int p = 0; p < 32 * 32; ++p) {
        for (int b = 0; b < 2; ++b) {
          const float v = frame[static_cast<std::size_t>(p * 2 + b)];
          if (p == 3 * 32 + 3) {
            wrong += std::isnan(v) == c.no_data ? 0 : 1;
          } else if (!(std::isfinite(v) && (!c.no_data || (v > -1.0f && v < 5.0f)))) {
            ++wrong;
          }
        }
      }
      EXPECT_EQ(wrong, 0) << "frame " << t;
    }
  }
}

// An input with data, every pixel of which a band takes out (a pixel is no
// data when any of its bands is), is refused on both roads before anything
// is written, naming the band and how to leave it out; an input without any
// data runs as before.
TEST(FillValues, ARunInWhichEveryPixelIsNoDataIsRefusedNamingTheBandThatTakesThemOut) {
  test::ScopedEnv cap{"VESKLIB_NATIVE_BATCH_CAP", "256"};
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::function<double(int b, int t, int r, int c)> value;  // two bands
    std::optional<double> nodata;
    std::optional<std::array<double, 2>> valid_range;
    test::PixelType type;
    std::optional<std::string> refusal;  // after "no pixel would hold data, so the container would hold none: "
    std::string leave_out;               // the tiled road's way to leave the band out
  };
  const std::vector<Case> cases = {
      {"a second band of the float32 fill, declared to six digits",
       [](int b, int t, int r, int c) { return b == 1 ? kFloatMin : ordinary(t, r, c); }, -3.40282e+38, std::nullopt,
       test::PixelType::Float32,
       "band 2 holds no data in any pixel (a value is no data where it is the nodata value -3.40282e+38, NaN or "
       "masked), and a pixel is no data when any of its bands is",
       "leave band 2 out of the input (every band of a file is read: write the files without it, with "
       "gdal_translate -b, say)"},
      {"a second band of NaN", [&](int b, int t, int r, int c) { return b == 1 ? nan : ordinary(t, r, c); },
       std::nullopt, std::nullopt, test::PixelType::Float32,
       "band 2 holds no data in any pixel (a value is no data where it is NaN or masked)", "leave band 2 out"},
      {"a range that takes out the first band",
       [](int b, int t, int r, int c) { return b == 1 ? 150.0 + ordinary(t, r, c) : ordinary(t, r, c); }, std::nullopt,
       std::array<double, 2>{100, 200}, test::PixelType::Float32,
       "band 1 holds no data in any pixel (a value is no data where it is NaN, masked or outside "
       "data.input_valid_range [100, 200])",
       "leave band 1 out of the input (every band of a file is read: write the files without it, with "
       "gdal_translate -b, say) or correct data.input_valid_range"},
      {"bands with data never in one pixel",
       [&](int b, int t, int r, int c) { return (r + c + b) % 2 == 0 ? nan : ordinary(t, r, c); }, std::nullopt,
       std::nullopt, test::PixelType::Float32, "bands 1 and 2 each hold data, but never together in one pixel",
       "leave one of bands 1 and 2 out"},
      {"a second int16 band of the nodata value",
       [](int b, int t, int r, int c) { return b == 1 ? -9999.0 : ordinary(t, r, c); }, -9999.0, std::nullopt,
       test::PixelType::Int16,
       "band 2 holds no data in any pixel (a value is no data where it is the nodata value -9999, NaN or masked)",
       "leave band 2 out"},
      {"no data at all", [&](int, int, int, int) { return nan; }, std::nullopt, std::nullopt, test::PixelType::Float32,
       std::nullopt, ""},
  };
  const std::string said_first = "no pixel would hold data, so the container would hold none: ";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    write_series(
        dir / "in", [&](int t, int r, int col) { return c.value(0, t, r, col); }, 1.0, c.nodata, 2,
        [&](int b, int t, int r, int col) { return c.value(b, t, r, col); }, c.type);
    const fs::path out = dir / "new" / "x.vesk";
    TrainedChunks trained;
    const auto run = [&] { encode_tiled(dir / "in", out, quick(c.valid_range)); };
    VESKCompressor lib = test::quiet_compressor();
    std::optional<std::pair<double, double>> range;
    if (c.valid_range) range.emplace((*c.valid_range)[0], (*c.valid_range)[1]);
    const auto load = [&] {
      test::printed([&] {
        lib.load_dataset_folder(dir / "in", {.expected_bands = 2, .scale_factor = 1.0, .valid_range = range});
      });
    };
    if (!c.refusal) {
      // As before: a container of no data, and a cube prepared as one.
      EXPECT_NO_THROW(test::printed(run));
      EXPECT_TRUE(fs::exists(out));
      load();
      EXPECT_NO_THROW(test::printed([&] { lib.prepare_training_data_optimized(); }));
      continue;
    }
    const std::string msg = test::error_text<ValueError>(run);
    EXPECT_THAT(msg, HasSubstr((dir / "in").string() + ": " + said_first + *c.refusal));
    EXPECT_THAT(msg, HasSubstr(c.leave_out));
    EXPECT_EQ(trained.count.load(), 0);
    EXPECT_FALSE(fs::exists(dir / "new"));
    EXPECT_THAT(test::error_text<ValueError>([&] { check_encode_run(dir / "in", out, quick(c.valid_range)); }),
                HasSubstr(said_first + *c.refusal));
    EXPECT_FALSE(fs::exists(dir / "new"));

    // The library road: the same folder loaded and prepared.
    load();
    const std::string loaded = test::error_text<ValueError>([&] { lib.prepare_training_data_optimized(); });
    EXPECT_THAT(loaded, HasSubstr(said_first));
    EXPECT_THAT(loaded,
                HasSubstr("(LoadDatasetFolderOptions::expected_bands reads only the first bands of each file)"));
    if (c.valid_range) {
      EXPECT_THAT(loaded, HasSubstr("or correct LoadDatasetFolderOptions::valid_range"));
    } else {
      EXPECT_THAT(loaded, Not(HasSubstr("valid_range")));
    }
    EXPECT_THAT(loaded, Not(HasSubstr("data.input_valid_range")));
  }
}

// Files of integers below 2^21 are read before training only where their
// headers leave a pixel that may be no data: a nodata value, a valid range,
// a mask of the file's own.
TEST(FillValues, IntegerFilesAreReadBeforeTrainingWhereTheirHeadersLeaveAPixelThatMayBeNoData) {
  // Of 8 bits, whose values lie within 255 of each other: no fill can lie
  // a thousand times above them.
  const test::GeoTiffSpec spec{.width = 32, .height = 32, .type = test::PixelType::UInt8};
  const auto value = [](int, int r, int c) { return r + c; };
  struct Case {
    const char* name;
    std::function<void(const fs::path& file)> write;
    bool folder;
    std::optional<std::array<double, 2>> valid_range;
    bool may_lack_data;
  };
  const Case cases[] = {
      {"plain files", [&](const fs::path& f) { test::write_geotiff(f, spec, value); }, true, std::nullopt, false},
      {"a plain file", [&](const fs::path& f) { test::write_geotiff(f, spec, value); }, false, std::nullopt, false},
      {"a nodata value",
       [&](const fs::path& f) {
         test::GeoTiffSpec with = spec;
         with.nodata = 255.0;
         test::write_geotiff(f, with, value);
       },
       true, std::nullopt, true},
      {"a valid range", [&](const fs::path& f) { test::write_geotiff(f, spec, value); }, true,
       std::array<double, 2>{0, 10}, true},
      {"a mask inside the files",
       [&](const fs::path& f) {
         test::write_geotiff(f, spec, value);
         test::add_mask(f, test::MaskPlace::internal, [](int r, int) { return r == 0; });
       },
       true, std::nullopt, true},
      {"a mask beside a file",
       [&](const fs::path& f) {
         test::write_geotiff(f, spec, value);
         test::add_mask(f, test::MaskPlace::beside, [](int r, int) { return r == 0; });
       },
       false, std::nullopt, true},
      {"an alpha band",
       [&](const fs::path& f) {
         test::write_geotiff_with_alpha(f, spec, value, [](int r, int) { return r == 0 ? 0.0 : 255.0; });
       },
       true, std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const fs::path in = c.folder ? dir / "in" : dir / "in.tif";
    if (c.folder) {
      for (int t = 0; t < 2; ++t) c.write(in / fmt::format("s_2024-01-{:02d}.tif", 10 + t));
    } else {
      c.write(in);
    }
    std::unique_ptr<DataSource> src = open_source(in);
    EXPECT_EQ(pixels_may_lack_data(*src, in, c.valid_range.has_value()), c.may_lack_data);
    src.reset();
    // The dry run reads the values only then.
    EncodeTiledOptions options = quick(c.valid_range);
    options.xy_tile_size = 16;  // a pass of several chunks says when it starts
    const std::string said = test::printed([&] { check_encode_run(in, dir / "x.vesk", options); });
    EXPECT_EQ(said.find("checking the values") != std::string::npos, c.may_lack_data) << said;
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
  // A value is the nodata value as GDAL's statistics take it: equal, or
  // less than two float32 epsilons of their float32 sum apart, so that near
  // the extreme, where the sum is an infinity, a nodata value written to six
  // or five digits marks the float32 extreme of its sign.
  const float six_digits = static_cast<float>(-3.40282e+38);
  const float five_digits = static_cast<float>(-3.4028e+38);
  ASSERT_NE(six_digits, kFloatMin);
  ASSERT_NE(five_digits, kFloatMin);
  struct Fill {
    float x, nodata;
    bool fill;
  };
  const Fill fills[] = {
      {kFloatMin, six_digits, true},
      {six_digits, six_digits, true},
      {six_digits, kFloatMin, true},
      {-kFloatMin, six_digits, false},
      {five_digits, six_digits, true},
      {kFloatMin, five_digits, true},
      {kFloatMin, -1e37f, true},
      {kFloatMin, -1e30f, false},
      {-9999.0f, -9999.0f, true},
      {-9998.0f, -9999.0f, false},
      {-9999.0005f, -9999.0f, true},
      {0.0f, 1e-30f, false},
      {std::numeric_limits<float>::infinity(), -kFloatMin, false},
      {-std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(), true},
      {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::quiet_NaN(), false},
  };
  for (const Fill& f : fills) EXPECT_EQ(is_float32_fill(f.x, f.nodata), f.fill) << f.x << " vs " << f.nodata;
  // An integer type whose whole range comes back, whose magnitudes stay
  // below 2^10 and whose pixels are all data needs no reading; one a scale
  // takes near float32 does, one of 16 bits or more (a fill of which may lie
  // a thousand times above a band's other values), one whose pixels may be
  // no data, a signed type or a negative scale under use_log (a value at or
  // below -1), and floating-point types always.
  struct Reading {
    const char* dtype;
    double scale;
    bool gaps;
    bool read;
    bool use_log = false;
  };
  const Reading readings[] = {
      {"uint8", 0.0001, false, false}, {"int8", 1.0, false, false},    {"uint8", 1e37, false, true},
      {"int16", 0.0001, false, true},  {"uint16", 1.0, false, true},   {"uint64", 1.0, false, true},
      {"int32", 1.0, false, true},     {"uint32", 0.0001, false, true}, {"uint8", 1.0, true, true},
      {"int8", 0.0001, true, true},    {"float32", 1.0, false, true},  {"float64", 0.0001, false, true},
      {"uint8", 1.0, false, false, true}, {"int8", 1.0, false, true, true}, {"uint8", -1.0, false, true, true},
  };
  for (const Reading& r : readings) {
    EXPECT_EQ(values_need_reading(r.dtype, {r.scale}, r.gaps, r.use_log), r.read)
        << r.dtype << " x " << r.scale << " " << r.gaps << " " << r.use_log;
  }
}

}  // namespace
}  // namespace vesk
