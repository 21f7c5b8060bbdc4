// A dry run refuses every folder the encoding would refuse, with the same
// message, and the message names the files: an undated file that borrowed a
// neighbour's date, two files of one date, a file that does not match the
// first one.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <string>
#include <vector>

#include "encoder/compressor_test_util.hpp"
#include "support/geotiff.hpp"
#include "support/temp_dir.hpp"
#include "vesk/core/errors.hpp"
#include "vesk/tiled/auto_encode.hpp"
#include "vesk/tiled/encoder.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using test::printed;
using ::testing::HasSubstr;

const test::GeoTiffSpec kSpec{.width = 6, .height = 5, .bands = 2, .type = test::PixelType::Int16};

void write_frame(const fs::path& file, const test::GeoTiffSpec& spec = kSpec, int t = 0) {
  test::write_geotiff(file, spec, [t](int b, int r, int c) { return 1000 + 100 * b + 10 * r + c + 7 * t; });
}

// Twelve monthly frames, as a user's folder holds them.
void write_year(const fs::path& folder) {
  for (int m = 1; m <= 12; ++m) write_frame(folder / fmt::format("scene_D2024{:02d}15_sr.tif", m), kSpec, m);
}

std::string refusal(const std::function<void()>& fn) {
  try {
    printed(fn);
  } catch (const ValueError& e) {
    return e.what();
  }
  return "(accepted)";
}

TEST(DryRunInputChecks, RefusesWhatTheEncodingRefusesAndNamesTheFiles) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> damage;
    std::vector<std::string> named;
  };
  const std::vector<Case> cases = {
      {"an undated file after the last dated one",
       [](const fs::path& f) { write_frame(f / "zz_extra.tif"); },
       {"files scene_D20241215_sr.tif and zz_extra.tif (frames 11 and 12) share the date 2024-12-15",
        "zz_extra.tif has no date in its name"}},
      {"an undated file sorted first",
       [](const fs::path& f) { write_frame(f / "extra.tif"); },
       {"files extra.tif and scene_D20240115_sr.tif", "extra.tif has no date in its name"}},
      {"two files of one date",
       [](const fs::path& f) { write_frame(f / "scene_D20240615_v2.tif"); },
       {"files scene_D20240615_sr.tif and scene_D20240615_v2.tif (frames 5 and 6) share the date 2024-06-15"}},
      {"a file of another size",
       [](const fs::path& f) {
         test::GeoTiffSpec small = kSpec;
         small.width = 4;
         write_frame(f / "scene_D20241225_sr.tif", small);
       },
       {"scene_D20241225_sr.tif: differs from scene_D20240115_sr.tif"}},
      {"a file with another band count",
       [](const fs::path& f) {
         test::GeoTiffSpec one = kSpec;
         one.bands = 1;
         write_frame(f / "scene_D20240301_sr.tif", one);
       },
       {"scene_D20240301_sr.tif: differs from scene_D20240115_sr.tif"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const fs::path in = dir / "tiles";
    write_year(in);
    c.damage(in);
    const std::string dry = refusal([&] { auto_encode(in, dir / "dry.vesk", {.dry_run = true}); });
    for (const std::string& text : c.named) EXPECT_THAT(dry, HasSubstr(text));
    EXPECT_FALSE(fs::exists(dir / "dry.vesk"));
    // The encoding itself stops with the same words, before anything trains.
    const std::string encode =
        refusal([&] { encode_tiled(in, dir / "out.vesk", {.xy_tile_size = -1, .t_tile_size = -1}); });
    EXPECT_EQ(encode, dry);
  }
}

TEST(DryRunInputChecks, AcceptsAFolderTheEncodingAccepts) {
  test::TempDir dir;
  write_year(dir / "tiles");
  std::optional<std::string> result = "unset";
  const std::string text = printed([&] { result = auto_encode(dir / "tiles", std::nullopt, {.dry_run = true}); });
  EXPECT_EQ(result, std::nullopt);
  EXPECT_TRUE(text.ends_with("\n\n(dry-run: not training)\n")) << text;
}

}  // namespace
}  // namespace vesk
