// Settings of a tiled run that cannot mean what they say stop the run before
// anything is read or trained, naming the setting.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "encoder/compressor_test_util.hpp"
#include "support/temp_dir.hpp"
#include "tiled/fake_cube.hpp"
#include "vesk/core/errors.hpp"
#include "vesk/tiled/encoder_detail.hpp"
#include "vesk/tiled/input_checks.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using test::error_text;
using ::testing::HasSubstr;

using Tiles = std::vector<std::array<std::int64_t, 2>>;

TEST(EncodeTiledSettings, OutOfGridTilesAndReversedEndDateAreRefused) {
  struct Case {
    const char* name;
    EncodeTiledOptions options;
    std::string message;
  };
  // 2 frames of 32 x 48 in 16-pixel tiles: 2 rows x 3 columns.
  const Case cases[] = {
      {"row past the grid",
       {.xy_tile_size = 16, .only_tiles = Tiles{{0, 0}, {2, 0}}},
       "only_tiles entry [2, 0] is outside the chunk grid of 2 rows x 3 columns"},
      {"column past the grid",
       {.xy_tile_size = 16, .only_tiles = Tiles{{1, 3}}},
       "only_tiles entry [1, 3] is outside the chunk grid of 2 rows x 3 columns"},
      {"negative index", {.xy_tile_size = 16, .only_tiles = Tiles{{-1, 0}}}, "only_tiles entry [-1, 0] is outside"},
      {"end before the given start",
       {.xy_tile_size = 16, .global_start_date = DateTime(2023, 6, 1), .global_end_date = DateTime(2023, 5, 20)},
       "global_end_date 2023-05-20T00:00:00 is before the start of the run, 2023-06-01T00:00:00 (global_start_date)"},
      {"end before the first frame",
       {.xy_tile_size = 16, .global_end_date = DateTime(2023, 4, 1)},
       "global_end_date 2023-04-01T00:00:00 is before the start of the run, 2023-05-01T00:00:00 (the first frame's "
       "date)"},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    auto src = std::make_unique<test::FakeCube>(2, 32, 48, 1);
    src->dates = std::vector<DateTime>{DateTime(2023, 5, 1), DateTime(2023, 5, 9)};
    EXPECT_THAT(error_text<ValueError>(
                    [&] { tiled::encode_tiled_source(std::move(src), "/data/cube", dir / "x.vesk", c.options); }),
                HasSubstr(c.message))
        << c.name;
    EXPECT_FALSE(fs::exists(dir / "x.vesk.parts")) << c.name;
    EXPECT_FALSE(fs::exists(dir / "x.vesk")) << c.name;
  }
}

// A flag given as text would count as true ("false" and "no" included), and
// a network the native trainers cannot train would stop the run only after
// the first chunk was read: both are refused at the entry, naming key and
// value, before a frame is read.
TEST(EncodeTiledSettings, FlagsAsTextAndNetworksTheTrainersCannotRunAreRefused) {
  struct Case {
    const char* name;
    Json override_json;
    std::string message;
  };
  const Case cases[] = {
      {"deformation off as text", Json{{"enable_deformation", "false"}},
       "params_override \"enable_deformation\": expected true or false, got \"false\""},
      {"deformation off as no", Json{{"enable_deformation", "no"}},
       "params_override \"enable_deformation\": expected true or false, got \"no\""},
      {"log off as text", Json{{"use_log", "False"}}, "params_override \"use_log\": expected true or false, got \"False\""},
      {"early stop as a list", Json{{"early_stop", Json::array({true})}},
       "params_override \"early_stop\": expected true or false, got [true]"},
      {"deformation on", Json{{"enable_deformation", true}},
       "params_override {\"enable_deformation\": true}: Native V1 cannot interpret deformation network"},
      {"deformation on as a number", Json{{"enable_deformation", 1}},
       "params_override {\"enable_deformation\": 1}: Native V1 cannot interpret deformation network"},
      {"latent temporal grid", Json{{"temporal_mode", "latent"}},
       "params_override {\"temporal_mode\": \"latent\"}: Native V1 cannot interpret temporal_mode='latent'"},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    auto src = std::make_unique<test::FakeCube>(2, 32, 48, 1);
    src->dates = std::vector<DateTime>{DateTime(2023, 5, 1), DateTime(2023, 5, 9)};
    // The run takes the source and lets it go before it returns: count the
    // values it read through a counter that outlives it.
    auto values_read = std::make_shared<std::atomic<int>>(0);
    src->value = [values_read](std::int64_t, std::int64_t, std::int64_t, std::int64_t) {
      ++*values_read;
      return 0.25f;
    };
    const EncodeTiledOptions options{.xy_tile_size = 16, .params_override = c.override_json};
    EXPECT_THAT(error_text<ValueError>(
                    [&] { tiled::encode_tiled_source(std::move(src), "/data/cube", dir / "x.vesk", options); }),
                HasSubstr(c.message))
        << c.name;
    EXPECT_EQ(values_read->load(), 0) << c.name;
    EXPECT_FALSE(fs::exists(dir / "x.vesk.parts")) << c.name;
  }
  // Flags as flags, and numbers by their truth value, still run.
  EXPECT_NO_THROW(check_run_settings({.params_override = Json{{"enable_deformation", false}, {"use_log", 0}}}));
}

}  // namespace
}  // namespace vesk
