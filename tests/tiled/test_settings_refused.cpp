// Settings of a tiled run that cannot mean what they say stop the run before
// anything is read or trained, naming the setting.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "encoder/compressor_test_util.hpp"
#include "support/temp_dir.hpp"
#include "tiled/fake_cube.hpp"
#include "vesk/core/errors.hpp"
#include "vesk/tiled/encoder_detail.hpp"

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

}  // namespace
}  // namespace vesk
