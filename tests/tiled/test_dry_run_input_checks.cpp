// A dry run refuses every folder the encoding would refuse, with the same
// message, and the message names the files: an undated file that borrowed a
// neighbour's date, undated files that all got one date, two files of one
// date, a file that does not match the first one.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "encoder/compressor_test_util.hpp"
#include "support/fake_runtime.hpp"
#include "support/geotiff.hpp"
#include "support/temp_dir.hpp"
#include "support/tiny_network.hpp"
#include "vesk/core/errors.hpp"
#include "vesk/tiled/auto_encode.hpp"
#include "vesk/tiled/encoder.hpp"
#include "vesk/tiled/encoder_detail.hpp"
#include "vesk/tiled/input_checks.hpp"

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
    std::vector<std::string> unsaid = {};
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
      // No neighbour to borrow a date from: every file got the same one.
      {"a folder where no file has a date",
       [](const fs::path& f) {
         fs::remove_all(f);
         write_frame(f / "north.tif");
         write_frame(f / "south.tif");
         write_frame(f / "west.tif");
       },
       {"files north.tif and south.tif (frames 0 and 1) share the date 2025-01-01T00:00:00; no file in the folder "
        "has a date in its name, so each was given the date 2025-01-01T00:00:00; every frame needs its own time"}},
      // A bulk download's HLS files carry their dates as days of the year,
      // which the HLS mode reads from one folder per granule.
      {"the files of an HLS granule in one folder",
       [](const fs::path& f) {
         fs::remove_all(f);
         for (const char* asset : {"B02", "B03", "Fmask"}) {
           write_frame(f / fmt::format("HLS.S30.T33UUP.2024005T101559.v2.0.{}.tif", asset));
         }
       },
       {"files HLS.S30.T33UUP.2024005T101559.v2.0.B02.tif and HLS.S30.T33UUP.2024005T101559.v2.0.B03.tif (frames 0 "
        "and 1) share the date 2025-01-01T00:00:00; no file in the folder has a date in its name, so each was given "
        "the date 2025-01-01T00:00:00; every frame needs its own time: they are files of HLS granules, and an HLS "
        "tile is read with dataset_mode: \"hls\", from one folder per granule named as the granule and holding its "
        "files"},
       {"give each file a date in its name"}},
      // A date that is none is named, not called absent.
      {"an impossible date in a name",
       [](const fs::path& f) { write_frame(f / "scene_2024-02-30_sr.tif"); },
       {"files scene_2024-02-30_sr.tif and scene_D20240115_sr.tif (frames 0 and 1) share the date 2024-01-15",
        "scene_2024-02-30_sr.tif: the date '2024-02-30' in the file name is impossible (day is out of range for "
        "month), so it was given the date of a neighbouring file"},
       {"has no date in its name"}},
      // Both names were read, to one day: the times in them are no form the
      // rules read, and the advice says which form is.
      {"times of day the rules do not read",
       [](const fs::path& f) {
         fs::remove_all(f);
         write_frame(f / "x_20240110T120000.tif", kSpec, 1);
         write_frame(f / "x_20240110T130000.tif", kSpec, 2);
       },
       {"files x_20240110T120000.tif and x_20240110T130000.tif (frames 0 and 1) share the date 2024-01-10T10:30:00; "
        "every frame needs its own time: a time of day is read from a name only in the form _DYYYYMMDDTHHMMSS_"},
       {"give each file a date in its name", "has no date"}},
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
    for (const std::string& text : c.unsaid) EXPECT_THAT(dry, ::testing::Not(HasSubstr(text)));
    EXPECT_FALSE(fs::exists(dir / "dry.vesk"));
    // The encoding itself stops with the same words, before anything trains.
    const std::string encode =
        refusal([&] { encode_tiled(in, dir / "out.vesk", {.xy_tile_size = -1, .t_tile_size = -1}); });
    EXPECT_EQ(encode, dry);
  }
}

// The frames of a folder are read under one scale and stored under one unit:
// a frame whose file declares another scaling or unit than the first frame's
// is refused by the encoding and its dry run, naming both files and both
// values, also under the scale a plan gives (auto_encode) or a data_scale
// equal to the files' own; a data_scale of the caller's own sets the files'
// scaling and unit aside, said once. Frames that agree pass.
TEST(DryRunInputChecks, AFrameDeclaringAnotherScalingThanTheFirstIsRefused) {
  const std::optional<double> none;
  struct Frame {
    std::optional<double> scale, offset;
    std::string unit = "degC";  // empty: none
  };
  struct Case {
    std::string what;
    std::vector<Frame> frames;
    std::optional<std::vector<double>> data_scale;
    std::string message;  // empty: accepted
    std::string said;     // printed once when accepted
  };
  const std::vector<Case> cases = {
      {"hundredths, then tenths",
       {{0.01, none}, {0.1, none}, {0.1, none}, {0.1, none}},
       std::nullopt,
       "tas_D20240702_.tif: differs from tas_D20240701_.tif: band 1 scale 0.1 != 0.01",
       ""},
      {"a frame without a scale among frames with one",
       {{0.01, none}, {0.01, none}, {none, none}, {0.01, none}},
       std::nullopt,
       "tas_D20240703_.tif: differs from tas_D20240701_.tif: band 1 scale none != 0.01",
       ""},
      {"a frame with a scale among frames without",
       {{none, none}, {none, none}, {0.1, none}, {none, none}},
       std::nullopt,
       "tas_D20240703_.tif: differs from tas_D20240701_.tif: band 1 scale 0.1 != none",
       ""},
      {"a frame with an offset",
       {{0.01, none}, {0.01, 0.0}, {0.01, 5.0}, {0.01, none}},
       std::nullopt,
       "tas_D20240703_.tif: differs from tas_D20240701_.tif: band 1 offset 5.0 != none",
       ""},
      {"the files' scale given as data_scale",
       {{0.01, none}, {0.1, none}, {0.1, none}, {0.1, none}},
       std::vector<double>{0.01},
       "tas_D20240702_.tif: differs from tas_D20240701_.tif: band 1 scale 0.1 != 0.01",
       ""},
      {"a data_scale of the caller's own",
       {{0.01, none}, {0.1, none}, {0.1, none}, {0.1, none}},
       std::vector<double>{0.1},
       "",
       "[encode_tiled] data_scale 0.1 sets aside the band scale 0.01 and the unit \"degC\" that the files declare\n"},
      {"a frame in another unit",
       {{0.01, none}, {0.01, none, "K"}, {0.01, none, "K"}, {0.01, none, "K"}},
       std::nullopt,
       "tas_D20240702_.tif: differs from tas_D20240701_.tif: band 1 unit K != degC",
       ""},
      {"a frame without a unit among frames with one",
       {{0.01, none}, {0.01, none}, {0.01, none, ""}, {0.01, none}},
       std::nullopt,
       "tas_D20240703_.tif: differs from tas_D20240701_.tif: band 1 unit none != degC",
       ""},
      {"a frame in another scale and unit",
       {{0.01, none}, {0.1, none, "K"}, {0.01, none}, {0.01, none}},
       std::nullopt,
       "tas_D20240702_.tif: differs from tas_D20240701_.tif: band 1 scale 0.1 != 0.01, band 1 unit K != degC",
       ""},
      {"frames of two units under a data_scale of the caller's own",
       {{0.01, none}, {0.01, none, "K"}, {0.01, none, "K"}, {0.01, none}},
       std::vector<double>{0.1},
       "",
       "[encode_tiled] data_scale 0.1 sets aside the band scale 0.01 and the unit \"degC\" that the files declare\n"},
      {"one scale and one unit in every frame",
       {{0.01, none}, {0.01, none}, {0.01, none}, {0.01, none}},
       std::nullopt,
       "",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    const fs::path in = dir / "tas";
    for (std::size_t t = 0; t < c.frames.size(); ++t) {
      const test::GeoTiffSpec spec{.width = 8,
                                   .height = 8,
                                   .type = test::PixelType::Int16,
                                   .scale = c.frames[t].scale,
                                   .offset = c.frames[t].offset,
                                   .unit = c.frames[t].unit};
      write_frame(in / fmt::format("tas_D202407{:02d}_.tif", t + 1), spec, static_cast<int>(t));
    }
    const EncodeTiledOptions options{.xy_tile_size = -1, .data_scale = c.data_scale};
    if (c.message.empty()) {
      const std::string text = printed([&] { check_encode_run(in, dir / "dry.vesk", options); });
      if (c.said.empty()) {
        EXPECT_THAT(text, ::testing::Not(HasSubstr("sets aside")));
      } else {
        EXPECT_THAT(text, HasSubstr(c.said));
        EXPECT_EQ(text.find(c.said), text.rfind(c.said)) << text;
      }
      continue;
    }
    const std::string dry = refusal([&] { check_encode_run(in, dir / "dry.vesk", options); });
    EXPECT_THAT(dry, HasSubstr(c.message));
    EXPECT_THAT(dry, HasSubstr(in.string()));
    // The encoding stops with the same words, and auto_encode (whose plan
    // gives the first frame's scale) too.
    EXPECT_EQ(refusal([&] { encode_tiled(in, dir / "out.vesk", options); }), dry);
    if (!c.data_scale) {
      EXPECT_EQ(refusal([&] { auto_encode(in, dir / "auto.vesk", {.dry_run = true}); }), dry);
    }
  }
}

// An input that names no file or folder is refused in one line naming it, on
// every road, before anything opens it (a FIFO would hold the open until a
// writer came).
TEST(DryRunInputChecks, AnInputThatIsNoFileOrFolderIsRefusedInOneLineNamingIt) {
  test::TempDir dir;
  const fs::path base = fs::weakly_canonical(dir.path());
  ASSERT_EQ(::mkfifo((base / "fifo.tif").c_str(), 0600), 0);
  fs::create_symlink(base / "loop_b", base / "loop_a");
  fs::create_symlink(base / "loop_a", base / "loop_b");
  const std::pair<fs::path, std::string> cases[] = {
      {"", "the input path is empty (\"\"): give a GeoTIFF file or a folder of them"},
      {base / "fifo.tif", (base / "fifo.tif").string() + ": not a regular file or a folder (a FIFO)"},
      {base / "loop_a", (base / "loop_a").string() + ": its symbolic links loop, so it names no file or folder"},
      // Named as given: made absolute it would read ".../https:/example.org/store.zarr".
      {"https://example.org/store.zarr",
       "https://example.org/store.zarr not found: inputs are read from local paths only; remote stores (URLs, "
       "object storage) are not read"},
      {"s3://bucket/cube.zarr",
       "s3://bucket/cube.zarr not found: inputs are read from local paths only; remote stores (URLs, object "
       "storage) are not read"},
  };
  for (const auto& [given, message] : cases) {
    const fs::path& input = given;
    SCOPED_TRACE(input.string());
    const std::function<void()> roads[] = {
        [&] { auto_encode(input, dir / "dry.vesk", {.dry_run = true}); },
        [&] { (void)estimate_config(input, dir / "o.vesk"); },
        [&] { encode_tiled(input, dir / "o.vesk", {.xy_tile_size = -1, .t_tile_size = -1}); },
        [&] { check_encode_run(input, dir / "o.vesk", {}); },
    };
    for (const auto& road : roads) {
      std::string what = "(accepted)";
      try {
        printed(road);
      } catch (const std::exception& e) {
        what = e.what();
      }
      EXPECT_THAT(what, HasSubstr(message));
      EXPECT_EQ(what.find('\n'), std::string::npos) << what;
    }
  }
  EXPECT_FALSE(fs::exists(dir / "o.vesk.parts"));
  // The planning roads name a path where nothing is as it was given.
  for (const std::function<void()>& road :
       std::vector<std::function<void()>>{[&] { (void)estimate_config("nowhere/cube", dir / "o.vesk"); },
                                          [&] { auto_encode("nowhere/cube", dir / "dry.vesk", {.dry_run = true}); }}) {
    std::string what = "(accepted)";
    try {
      printed(road);
    } catch (const FileNotFoundError& e) {
      what = e.what();
    }
    EXPECT_EQ(what, "nowhere/cube not found");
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

const fs::path kData = fs::path(VESK_SOURCE_DIR) / "tests" / "tiled" / "data";

// Three frames of 552 bytes each declaring 10^6 x 10^6 pixels of 6 int16 bands.
void write_declared_giant(const fs::path& folder) {
  fs::create_directories(folder);
  for (const char* d : {"20240108", "20240124", "20240209"}) {
    fs::copy_file(kData / "geotiff-1e6x1e6-declared-552B.tif", folder / fmt::format("big_D{}_sr.tif", d));
  }
}

// The plan and the settings the encoding refuses before it writes are
// refused by the dry run's checks with the same words, and neither leaves the
// output's new folder behind.
TEST(DryRunInputChecks, RefusesThePlansAndSettingsTheEncodingRefuses) {
  test::TempDir dir;
  const fs::path big = dir / "big", year = dir / "tiles";
  write_declared_giant(big);
  write_year(year);
  struct Case {
    std::string what;
    fs::path in;
    EncodeTiledOptions options;
    std::optional<std::string> cap;  // VESKLIB_NATIVE_BATCH_CAP
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a manifest no reader takes", big, {.xy_tile_size = 64}, std::nullopt,
       "this plan has 244140625 chunks (1 t-seg x 15625 row x 15625 col): its manifest would take"},
      {"a chunk beyond the machine's memory", big, {.xy_tile_size = -1}, std::nullopt, "of memory of this machine"},
      {"blobs no file system holds", big, {.xy_tile_size = 2500, .params_override = test::large_network_override()}, std::nullopt,
       "this plan's 160000 chunks hold"},
      {"a cap that is no number", year, {.xy_tile_size = -1}, "abc",
       "VESKLIB_NATIVE_BATCH_CAP must be an integer, got 'abc'"},
      {"a cap with a suffix", year, {.xy_tile_size = -1}, "4096x",
       "VESKLIB_NATIVE_BATCH_CAP must be an integer, got '4096x'"},
      {"a negative cap", year, {.xy_tile_size = -1}, "-5", "VESKLIB_NATIVE_BATCH_CAP must be positive"},
      {"a zero cap", year, {.xy_tile_size = -1}, "0", "VESKLIB_NATIVE_BATCH_CAP must be positive"},
      {"a flag given as text", year, {.xy_tile_size = -1, .params_override = Json{{"enable_deformation", "false"}}},
       std::nullopt, "params_override \"enable_deformation\": expected true or false, got \"false\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const test::ScopedEnv cap("VESKLIB_NATIVE_BATCH_CAP", c.cap);
    const std::string dry = refusal([&] { check_encode_run(c.in, dir / "new" / "dry.vesk", c.options); });
    EXPECT_THAT(dry, HasSubstr(c.message));
    const std::string encode = refusal([&] { encode_tiled(c.in, dir / "new" / "out.vesk", c.options); });
    EXPECT_EQ(encode, dry);
    EXPECT_FALSE(fs::exists(dir / "new"));
  }
  // The dry run of auto_encode makes these checks.
  EXPECT_THAT(refusal([&] { auto_encode(big, dir / "new" / "big.vesk", {.dry_run = true, .xy_tile_size = 64}); }),
              HasSubstr("its manifest would take"));
  {
    const test::ScopedEnv cap("VESKLIB_NATIVE_BATCH_CAP", "abc");
    EXPECT_THAT(refusal([&] { auto_encode(year, dir / "new" / "y.vesk", {.dry_run = true}); }),
                HasSubstr("VESKLIB_NATIVE_BATCH_CAP must be an integer, got 'abc'"));
  }
  EXPECT_FALSE(fs::exists(dir / "new"));
}

// A frame cut short after it was checked fails the chunk read with one
// mention of its file (GDAL's message already begins with it).
TEST(DryRunInputChecks, AFrameCutShortIsNamedOnce) {
  test::TempDir dir;
  const fs::path in = dir / "tiles";
  const test::GeoTiffSpec spec{.width = 64, .height = 64, .bands = 2, .type = test::PixelType::Int16};
  for (int m = 1; m <= 3; ++m) write_frame(in / fmt::format("scene_D2024{:02d}15_sr.tif", m), spec, m);
  const fs::path cut = in / "scene_D20240315_sr.tif";
  fs::resize_file(cut, 3000);  // the header stays, the pixels go
  std::string message;
  try {
    printed([&] { encode_tiled(in, dir / "out.vesk", {.xy_tile_size = -1}); });
  } catch (const std::exception& e) {
    message = e.what();
  }
  EXPECT_THAT(message, HasSubstr(cut.string()));
  EXPECT_EQ(message.find(cut.string()), message.rfind(cut.string())) << message;
}

// A working folder with a record of this very run is accepted by the dry run
// (the run takes it over) and left as it is; the same folder with a folder
// where the lock file goes is refused by the dry run with the run's words,
// and neither touches it.
TEST(DryRunInputChecks, AWorkingFolderIsCheckedAsTheRunChecksIt) {
  const test::RuntimeRegistryGuard one_thread;
  const test::ScopedEnv cap("VESKLIB_NATIVE_BATCH_CAP", "64");
  test::TempDir dir;
  const fs::path in = dir / "tiles";
  write_year(in);
  const fs::path out = dir / "out.vesk";
  const fs::path parts = dir / "out.vesk.parts";
  const EncodeTiledOptions options{.params_override = test::tiny_network_override({.epochs = 2})};
  // A run stopped as it starts removing its folder leaves it with its record.
  struct Stopped : std::runtime_error {
    Stopped() : std::runtime_error("stopped") {}
  };
  struct HookGuard {
    ~HookGuard() { tiled::set_working_folder_removal_hook({}); }
  } guard;
  tiled::set_working_folder_removal_hook([](const std::string&) { throw Stopped(); });
  EXPECT_THROW(printed([&] { encode_tiled(in, out, options); }), Stopped);
  tiled::set_working_folder_removal_hook({});
  ASSERT_TRUE(fs::is_regular_file(parts / "run.json"));
  ASSERT_TRUE(fs::is_regular_file(parts / "run.lock"));
  const auto listing = [&] {
    std::map<std::string, fs::file_type> names;
    for (const auto& e : fs::directory_iterator(parts)) names[e.path().filename().string()] = e.symlink_status().type();
    return names;
  };
  const auto kept = listing();
  const auto message = [](const std::function<void()>& fn) {
    try {
      printed(fn);
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::string("(accepted)");
  };
  EXPECT_EQ(message([&] { check_encode_run(in, out, options); }), "(accepted)");
  EXPECT_EQ(listing(), kept);

  fs::remove(parts / "run.lock");
  fs::create_directory(parts / "run.lock");
  auto refused = kept;
  refused["run.lock"] = fs::file_type::directory;
  const std::string dry = message([&] { check_encode_run(in, out, options); });
  EXPECT_EQ(dry, fmt::format("{} is a folder, not the lock file of an encoding run; it is left as it is: move it away "
                             "or choose another output",
                             (fs::weakly_canonical(parts) / "run.lock").string()));
  EXPECT_EQ(message([&] { encode_tiled(in, out, options); }), dry);
  EXPECT_EQ(listing(), refused);

  // Without it, the run takes the folder over.
  fs::remove(parts / "run.lock");
  EXPECT_EQ(message([&] { encode_tiled(in, out, options); }), "(accepted)");
  EXPECT_FALSE(fs::exists(parts));
}

}  // namespace
}  // namespace vesk
