/*
 * Writes small GeoTIFF folders with computed pixel values, loads them through VESKDatasetLoader
 * and compares the volume, the no-data mask, the metadata, the printed lines and the error texts
 * with what the generators imply. Three kinds of folder are covered: scenes dated by file name,
 * yearly stacks whose bands are five-day frames, and paired LAI and FPAR tiles joined by year.
 * Each test makes its own temporary folder, so no files are shared between tests, and the small
 * helpers read pixels from either element type and capture what a load prints. Several tests add,
 * replace or remove files between loads, so the order of the steps inside them matters.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "support/geotiff.hpp"
#include "support/labelled_geotiff.hpp"
#include "support/printed.hpp"
#include "support/temp_dir.hpp"
#include "vesk/core/errors.hpp"
#include "vesk/encoder/loaders.hpp"
#include "vesk/utils/dates.hpp"

using namespace vesk;
using vesk::test::GeoTiffSpec;
using vesk::test::LabelledGeoTiff;
using vesk::test::PixelType;
using vesk::test::TempDir;
using vesk::test::write_geotiff;
using vesk::test::write_labelled_geotiff;
namespace fs = std::filesystem;

namespace {

// Reads a pixel from a float32 or a half volume. Widening half to float is exact, so callers can
// compare with == as long as their expected number has been rounded to half in the same way.
float value_at(const Volume& v, std::size_t t, std::size_t r, std::size_t c, std::size_t k) {
  if (const auto* f = std::get_if<NDArray<float>>(&v)) return (*f)(t, r, c, k);
  return std::get<NDArray<half>>(v)(t, r, c, k).to_float();
}

// Gives the keys in the order the object yields them. The tests compare this with ordered lists,
// so moving a metadata field fails them as surely as dropping one.
std::vector<std::string> keys_of(const Json& j) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  return keys;
}

bool contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

using vesk::test::printed;

// Runs fn with its output captured and returns the message of the error it throws. Only type E is
// handled: another type passes on and fails the test, so each call also fixes the class of the
// error. If nothing is thrown, a failure is recorded and the text is empty.
template <typename E, typename F>
std::string error_text(F&& fn) {
  try {
    printed(fn);
  } catch (const E& e) {
    return e.what();
  }
  ADD_FAILURE() << "expected error not thrown";
  return {};
}

// Value of band b at (r, c) in the dated fixtures: distinct per frame.
double dated_value(int frame, int b, int r, int c) { return 1000.0 * frame + 100.0 * b + 10.0 * r + c + 1; }

}  // namespace

// ---------------------------------------------------------------------------
// Dated GeoTIFF folders

class DatedFolder : public testing::Test {
 protected:
  // Five dated files in the date forms the loader understands, in an order
  // different from their dates, plus files that must not be picked up.
  void SetUp() override {
    // The number beside each name is its place in date order, 0 for 10 January up to 4 for 14
    // January, and it also decides the pixel values. Because files are written in another order,
    // and one sits two folders down, a load in directory order would put values in the wrong
    // frames.
    const std::vector<std::pair<std::string, int>> files = {
        {"scene_D20240112_b04.tif", 2},  {"scene_D20240110_b04.tif", 0}, {"sub/deeper/x_2024-01-11.tif", 1},
        {"y_D20240113T120000_z.tif", 3}, {"scene20240114.tif", 4},
    };
    for (const auto& [name, frame] : files) write_frame(name, frame);
    GeoTiffSpec ignored = spec;
    // These three are a scene in a hidden folder, a hidden file and a GeoTIFF with a .txt name.
    // Their dates, 15 to 17 January, would add timestamps after the expected five if one of them
    // were picked up.
    write_geotiff(dir / ".hidden/scene_D20240115_a.tif", ignored, [](int, int, int) { return 5.0; });
    write_geotiff(dir / ".scene_D20240116_a.tif", ignored, [](int, int, int) { return 5.0; });
    write_geotiff(dir / "scene_D20240117_a.txt", ignored, [](int, int, int) { return 5.0; });
  }

  void write_frame(const std::string& name, int frame) {
    // Frame 1 has two special pixels. At (0,0) only the second band is nodata while the others
    // hold 3, and at (0,1) all bands are 0, which separates "no data" from "zero".
    write_geotiff(dir / name, spec, [frame](int b, int r, int c) {
      if (frame == 1 && r == 0 && c == 0) return b == 1 ? -9999.0 : 3.0;  // one nodata band
      if (frame == 1 && r == 0 && c == 1) return 0.0;                     // all bands zero
      return dated_value(frame, b, r, c);
    });
  }

  TempDir dir;
  // Three bands are written while several loads ask for two, so surplus bands in a file must be
  // accepted.
  GeoTiffSpec spec{.width = 4, .height = 3, .bands = 3, .type = PixelType::Float32, .nodata = -9999.0};
};

TEST_F(DatedFolder, LoadsVolumeMaskAndMetadata) {
  const VESKDatasetLoader loader(VolumeDType::float32);
  LoadedDataset ds;
  const std::string out =
      printed([&] { ds = loader.load_folder(dir.path(), {.expected_bands = 2, .scale_factor = 0.5}); });

  // The axes are frame, row, column and band, and the mask has no band axis: a pixel is either
  // usable in all loaded bands or masked.
  EXPECT_EQ(volume_shape(ds.volume), (Shape{5, 3, 4, 2}));
  EXPECT_EQ(ds.nodata_mask.shape(), (Shape{5, 3, 4}));
  EXPECT_TRUE(ds.skipped_files.empty());

  const Json& m = ds.meta_info;
  // One name (the files' bands have no description) and one empty label
  // record per loaded band; one file gives a time of day, so no "dates_only".
  EXPECT_EQ(keys_of(m), (std::vector<std::string>{"timestamps", "t_norms", "crs", "transform", "width", "height",
                                                  "n_bands", "trans_matrix", "band_names", "band_labels", "bounds",
                                                  "src_dtype"}));
  EXPECT_EQ(m["band_names"], Json::array({"B1", "B2"}));
  EXPECT_EQ(m["band_labels"], Json::array({Json::object(), Json::object()}));
  // Names without a time of day are placed at 10:30. The one with T120000 keeps its own noon.
  EXPECT_EQ(m["timestamps"], Json::array({"2024-01-10 10:30:00", "2024-01-11 10:30:00", "2024-01-12 10:30:00",
                                          "2024-01-13 12:00:00", "2024-01-14 10:30:00"}));
  ASSERT_EQ(m["t_norms"].size(), 5u);
  // normalize_time with one argument uses the default range, the same one the load falls back on
  // when no dates are given.
  EXPECT_EQ(m["t_norms"][0].get<double>(), normalize_time(DateTime(2024, 1, 10, 10, 30)));
  EXPECT_EQ(m["t_norms"][3].get<double>(), normalize_time(DateTime(2024, 1, 13, 12, 0)));
  EXPECT_TRUE(contains(m["crs"].get<std::string>(), "UTM zone 33N")) << m["crs"];
  // The six numbers are pixel width, 0, left edge, 0, minus pixel height, top edge. The origin
  // therefore sits at positions 2 and 5, unlike in GDAL's own geotransform, which starts with it.
  EXPECT_EQ(m["transform"], Json::array({30.0, 0.0, 500000.0, 0.0, -30.0, 4200000.0}));
  EXPECT_EQ(m["trans_matrix"], m["transform"]);
  EXPECT_EQ(m["width"], 4);
  EXPECT_EQ(m["height"], 3);
  EXPECT_EQ(m["n_bands"], 2);
  // Left, bottom, right, top: four columns of 30 reach from 500000 to 500120, and three rows of 30
  // go down from 4200000 to 4199910.
  EXPECT_EQ(m["bounds"], Json::array({500000.0, 4199910.0, 500120.0, 4200000.0}));

  // Frames in date order, band k of the volume = band k+1 of the file, scaled.
  for (std::size_t t = 0; t < 5; ++t) {
    for (std::size_t k = 0; k < 2; ++k) {
      // For frame 4 and the second band the file holds 4000 + 100 + 20 + 3 + 1 = 4124, so the
      // volume must hold 2062. Halving is exact in float32, which allows the comparison by
      // equality.
      EXPECT_EQ(value_at(ds.volume, t, 2, 3, k), static_cast<float>(dated_value(int(t), int(k), 2, 3)) * 0.5f);
    }
  }
  // Frame of 11 January: a nodata band, and an all-zero pixel that is data.
  EXPECT_EQ(value_at(ds.volume, 1, 0, 0, 0), 1.5f);
  EXPECT_TRUE(std::isnan(value_at(ds.volume, 1, 0, 0, 1)));
  EXPECT_EQ(value_at(ds.volume, 1, 0, 1, 0), 0.0f);
  // One missing band is enough to mask the pixel, although its first band kept the value 3 x 0.5 =
  // 1.5.
  EXPECT_TRUE(ds.nodata_mask(1, 0, 0));
  EXPECT_FALSE(ds.nodata_mask(1, 0, 1));
  std::size_t masked = 0;
  for (bool b : ds.nodata_mask) masked += b;
  // Counting over the whole volume shows that no other pixel was masked, the all-zero one
  // included.
  EXPECT_EQ(masked, 1u);

  for (const char* line :
       {"Found 5 valid timestamps.\n", "Allocating Memory: (5, 3, 4, 2)\n", "Generating NoData mask...\n",
        "Extent: x[500000.0, 500120.0], y[4199910.0, 4200000.0] (projected CRS units)\n"}) {
    EXPECT_TRUE(contains(out, line)) << line << "\n" << out;
  }
  // rfind with position 0 can only match at the very start, so the scanning line has to be the
  // first thing printed.
  EXPECT_EQ(out.rfind("Scanning folder: " + dir.path().string() + "...\n", 0), 0u) << out;
}

TEST_F(DatedFolder, DateBoundsAreInclusive) {
  const VESKDatasetLoader loader(VolumeDType::float32);
  LoadedDataset ds;
  // The bounds equal the times of the second and fourth scene to the second, so both are kept only
  // if the comparison includes its ends.
  printed([&] {
    ds = loader.load_folder(dir.path(), {.global_start_date = DateTime(2024, 1, 11, 10, 30),
                                         .global_end_date = DateTime(2024, 1, 13, 12, 0)});
  });
  EXPECT_EQ(ds.meta_info["timestamps"],
            Json::array({"2024-01-11 10:30:00", "2024-01-12 10:30:00", "2024-01-13 12:00:00"}));
  // With both bounds given, they become 0 and 1 of the time axis. The middle scene lies 24 of 49.5
  // hours in, at about 0.485.
  EXPECT_EQ(ds.meta_info["t_norms"],
            Json::array({0.0,
                         normalize_time(DateTime(2024, 1, 12, 10, 30), DateTime(2024, 1, 11, 10, 30),
                                        DateTime(2024, 1, 13, 12, 0)),
                         1.0}));
  // Moving each bound inwards by one second drops both end scenes and leaves the one between them.
  printed([&] {
    ds = loader.load_folder(dir.path(), {.global_start_date = DateTime(2024, 1, 11, 10, 30, 1),
                                         .global_end_date = DateTime(2024, 1, 13, 11, 59, 59)});
  });
  EXPECT_EQ(ds.meta_info["timestamps"], Json::array({"2024-01-12 10:30:00"}));

  // Only a start: the default end applies, and a later file clamps to 1 with a warning.
  write_geotiff(dir / "late_D20260101_x.tif", spec, [](int, int, int) { return 1.0; });
  // This file stays on disk for the rest of the test. It lies beyond the default end of the range,
  // and only a given date leaves files out, so the load keeps it as a sixth frame.
  const std::string out =
      printed([&] { ds = loader.load_folder(dir.path(), {.global_start_date = DateTime(2020, 1, 1)}); });
  ASSERT_EQ(ds.meta_info["t_norms"].size(), 6u);
  EXPECT_EQ(ds.meta_info["t_norms"][5].get<double>(), 1.0);
  // The scene before it stays below 1, so the clamped frame shares its time with no other. A
  // second frame on the same end would stop the load.
  EXPECT_LT(ds.meta_info["t_norms"][4].get<double>(), 1.0);
  EXPECT_TRUE(contains(out, "Warning: Date 2026-01-01 10:30:00 is out of global bounds (2020-01-01 00:00:00 to "
                           "2025-01-01 10:30:00 (its end the default: no global_end_date was given)). Clamping it to "
                           "the end; give global_end_date 2026-01-01 10:30:00 (or later) to keep its place in time.\n"))
      << out;

  // All the scenes are earlier than 2030, so none remain. The same text is expected below for a
  // folder that does not exist and for one that holds only an undated file.
  const std::string none =
      error_text<ValueError>([&] { loader.load_folder(dir.path(), {.global_start_date = DateTime(2030, 1, 1)}); });
  // The message names the forms of a date the names are read in.
  const std::string no_files =
      "No valid files found with format *_DYYYYMMDD_*.tif (names holding a date as _D20240110_, "
      "_D20240110T103000_, 2024-01-10, 20240110 or A2024010)";
  EXPECT_EQ(none, no_files);
  EXPECT_EQ(error_text<ValueError>([&] { loader.load_folder(dir / "missing"); }), no_files);
  write_geotiff(dir / "undated" / "scene_sr.tif", spec, [](int, int, int) { return 1.0; });
  EXPECT_EQ(error_text<ValueError>([&] { loader.load_folder(dir / "undated"); }), no_files);
}

TEST_F(DatedFolder, ImpossibleDateInANameFailsTheLoad) {
  // 30 February has the form of a date but is none. Such a file must stop the load, even from a
  // subfolder, and not be passed over like a name without a date, because its scene would then go
  // missing from the series.
  write_geotiff(dir / "deep/er/scene_2024-02-30.tif", spec, [](int, int, int) { return 1.0; });
  const VESKDatasetLoader loader;
  const std::string err = error_text<ValueError>([&] { loader.load_folder(dir.path()); });
  EXPECT_TRUE(contains(err, "scene_2024-02-30.tif")) << err;
  EXPECT_TRUE(contains(err, "'2024-02-30'")) << err;
}

TEST_F(DatedFolder, UnreadableFilesAreNamedOrSkippedVisibly) {
  // Each case writes one bad file into an otherwise good folder, and `reason` is a part of the
  // message that tells it from the others.
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> write;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"not a GeoTIFF", [](const fs::path& p) { vesk::test::write_not_a_geotiff(p); }, "not recognized"},
      {"too few bands",
       [&](const fs::path& p) {
         GeoTiffSpec s = spec;
         s.bands = 1;
         write_geotiff(p, s, [](int, int, int) { return 1.0; });
       },
       "the file has 1 bands, 2 are needed"},
      {"another grid",
       [&](const fs::path& p) {
         // One column more than the other scenes. The message gives the folder's grid as rows by
         // columns, 3 x 4.
         GeoTiffSpec s = spec;
         s.width = 5;
         write_geotiff(p, s, [](int, int, int) { return 1.0; });
       },
       "differs from the 3 x 4 pixels"},
  };
  const VESKDatasetLoader loader(VolumeDType::float32);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Midnight of 11 January falls between the scenes of the 10th and of the 11th at 10:30. The
    // earliest scene stays good, so it can supply the grid the bad file is measured against.
    const fs::path bad = dir / "bad/scene_D20240111T000000_x.tif";  // second in date order
    c.write(bad);

    // The cases may fail with different error classes, so the base class is accepted here and the
    // text is what gets checked.
    const std::string err = error_text<std::exception>([&] { loader.load_folder(dir.path(), {.expected_bands = 2}); });
    EXPECT_TRUE(contains(err, bad.string())) << err;
    EXPECT_TRUE(contains(err, c.reason)) << err;

    LoadedDataset ds;
    const std::string out =
        printed([&] { ds = loader.load_folder(dir.path(), {.expected_bands = 2, .skip_unreadable_files = true}); });
    EXPECT_TRUE(contains(out, "\n[Critical] Could not open file: " + bad.string() + " (")) << out;
    ASSERT_EQ(ds.skipped_files, std::vector<fs::path>{bad});
    // A skipped file keeps its frame: six files give six frames, and the bad one is at index 1
    // with its own timestamp.
    ASSERT_EQ(volume_shape(ds.volume)[0], 6u);
    EXPECT_EQ(ds.meta_info["timestamps"][1], "2024-01-11 00:00:00");
    for (std::size_t r = 0; r < 3; ++r) {
      for (std::size_t col = 0; col < 4; ++col) {
        EXPECT_TRUE(std::isnan(value_at(ds.volume, 1, r, col, 0)) && std::isnan(value_at(ds.volume, 1, r, col, 1)));
        EXPECT_TRUE(ds.nodata_mask(1, r, col));
        // The last frame is unmasked throughout, so filling the skipped frame with NaN has not
        // spilled over to the others.
        EXPECT_FALSE(ds.nodata_mask(5, r, col));
      }
    }
    // No scale factor was given, so 0.1 applies: the raw 124 at this pixel becomes about 12.4.
    EXPECT_EQ(value_at(ds.volume, 0, 2, 3, 1), static_cast<float>(dated_value(0, 1, 2, 3)) * 0.1f);
    // The next case writes to the same path and expects one bad file, so this one has to go first.
    fs::remove(bad);
  }
}

// Every GeoTIFF of a folder is either loaded or named: in the error that
// stops the load, or on the one line that lists the files left out for one
// reason (no date, a date outside the range).
TEST(DatedFolderInputs, EveryFileIsLoadedOrNamed) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  // A file is described by its name, an optional change to its GeoTIFF settings and a pixel
  // function. The defaults give an ordinary two-band scene, so a case spells out only what is
  // special about it.
  struct File {
    std::string name;
    std::function<void(GeoTiffSpec&)> tweak = [](GeoTiffSpec&) {};
    std::function<double(int, int, int)> value = [](int b, int r, int c) { return 1.0 + b + r + c; };
  };
  // One folder and its expected outcome. When `frames` is 0 the names may appear in the error or
  // in the output; otherwise they must all be on the single line that lists the files left out.
  struct Case {
    const char* what;
    std::vector<File> files;
    std::size_t frames;              // 0: the load fails
    std::vector<std::string> named;  // in the error, or on the line of files left out
    // Runs after a successful load only, for what the frame count and the printed lines cannot
    // show.
    std::function<void(const LoadedDataset&)> check = [](const LoadedDataset&) {};
    std::optional<DateTime> start = std::nullopt, end = std::nullopt;
    std::string left_out = "with no date in the name";  // why the named files are left out
  };
  const std::vector<Case> cases = {
      {"extension in any case",
       {{"a_D20240101_x.TIF"}, {"b_D20240102_x.tiff"}, {"c_D20240103_x.TIFF"}, {"d_D20240104_x.tif"}},
       4,
       {}},
      {"undated and mixed-style names",
       {{"x_2024-01-05.tif"}, {"y20240106.TIF"}, {"notes_final.tif"}, {"sub/readme.tiff"}},
       2,
       {"notes_final.tif", "readme.tiff"},
       [](const LoadedDataset& ds) { EXPECT_EQ(ds.undated_files.size(), 2u); }},
      {"only undated files", {{"notes.tif"}, {"sub/summary.TIF"}}, 0, {"notes.tif", "summary.TIF", "No valid files"}},
      {"eight digits that are no date", {{"a_D20240101_x.tif"}, {"tile_20241345.tif"}}, 0, {"tile_20241345.tif"}},
      {"shifted geotransform",
       {{"a_D20240101_x.tif"}, {"b_D20240102_x.tif", [](GeoTiffSpec& s) { s.geotransform[3] += 30.0; }}},
       0,
       {"a_D20240101_x.tif", "b_D20240102_x.tif", "geotransform"}},
      {"another CRS",
       {{"a_D20240101_x.tif"}, {"b_D20240102_x.tif", [](GeoTiffSpec& s) { s.epsg = 32634; }}},
       0,
       {"a_D20240101_x.tif", "b_D20240102_x.tif", "CRS"}},
      {"no CRS beside a CRS",
       {{"a_D20240101_x.tif"}, {"b_D20240102_x.tif", [](GeoTiffSpec& s) { s.epsg = 0; }}},
       0,
       {"b_D20240102_x.tif", "CRS"}},
      {"duplicate date", {{"a_D20240101_x.tif"}, {"sub/b_2024-01-01.tif"}}, 0, {"a_D20240101_x.tif", "b_2024-01-01.tif"}},
      {"plus and minus infinity",
       {{"a_D20240101_x.tif", {}, [=](int b, int r, int c) { return r == 0 && c == 0 ? (b ? -kInf : kInf) : 2.0; }}},
       1,
       {},
       [](const LoadedDataset& ds) {
         // Infinities are counted by value and not by pixel: +inf in one band and -inf in the
         // other at (0,0) make two, but mask one pixel.
         EXPECT_EQ(ds.infinite_values, 2u);
         EXPECT_TRUE(std::isnan(value_at(ds.volume, 0, 0, 0, 0)) && std::isnan(value_at(ds.volume, 0, 0, 0, 1)));
         EXPECT_TRUE(ds.nodata_mask(0, 0, 0));
         EXPECT_FALSE(ds.nodata_mask(0, 0, 1));
       }},
      {"dates outside the range",
       {{"a_D20240101_x.tif"}, {"b_D20240105_x.tif"}, {"c_D20240110_x.tif"}},
       1,
       {"a_D20240101_x.tif", "c_D20240110_x.tif"},
       [](const LoadedDataset& ds) { EXPECT_EQ(ds.meta_info["timestamps"].size(), 1u);
         // The range runs from 2 to 6 January, so only the scene of the 5th is left. Those of the
         // 1st and the 10th are named together on one line, since both are outside it.
         EXPECT_EQ(ds.meta_info["timestamps"][0].get<std::string>().substr(0, 10), "2024-01-05"); },
       DateTime(2024, 1, 2),
       DateTime(2024, 1, 6),
       "dated outside 2024-01-02 00:00:00 to 2024-01-06 00:00:00"},
      {"dates before an open-ended range",
       {{"a_D20240101_x.tif"}, {"b_D20240105_x.tif"}},
       1,
       {"a_D20240101_x.tif"},
       {},
       DateTime(2024, 1, 2),
       std::nullopt,
       "dated before 2024-01-02 00:00:00"},
      {"every date outside the range",
       {{"a_D20240101_x.tif"}, {"b_D20240105_x.tif"}},
       0,
       {"Skipping 2 file(s) dated after 2023-12-31 00:00:00:", "a_D20240101_x.tif", "b_D20240105_x.tif",
        "No valid files"},
       {},
       std::nullopt,
       DateTime(2023, 12, 31)},
      {"NaN in one band",
       {{"a_D20240101_x.tif", {}, [=](int b, int r, int c) { return b == 1 && r == 1 && c == 1 ? kNaN : 2.0; }}},
       1,
       {},
       [](const LoadedDataset& ds) {
         // A NaN already in the file is no data but not an infinite value, so it leaves the count
         // at 0. The other band keeps its 2.0 although the pixel as a whole is masked.
         EXPECT_EQ(ds.infinite_values, 0u);
         EXPECT_EQ(value_at(ds.volume, 0, 1, 1, 0), 2.0f);
         EXPECT_TRUE(ds.nodata_mask(0, 1, 1));
       }},
  };
  const VESKDatasetLoader loader(VolumeDType::float32);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    for (const File& f : c.files) {
      GeoTiffSpec spec{.width = 3, .height = 2, .bands = 2};
      // A case that passes {} for the tweak replaces the default with an empty function, and
      // calling that would throw bad_function_call.
      if (f.tweak) f.tweak(spec);
      write_geotiff(dir / f.name, spec, f.value);
    }
    const LoadFolderOptions options{
        .expected_bands = 2, .scale_factor = 1.0, .global_start_date = c.start, .global_end_date = c.end};
    if (c.frames == 0) {
      // Named in the error, or (files without a date) on the printed line.
      std::string err;
      // Standard output is captured directly because both texts are needed here: error_text()
      // returns the message but drops what was printed before the throw, and that is where undated
      // files are listed.
      testing::internal::CaptureStdout();
      try {
        loader.load_folder(dir.path(), options);
      } catch (const std::exception& e) {
        err = e.what();
      }
      const std::string out = testing::internal::GetCapturedStdout();
      EXPECT_FALSE(err.empty()) << "the load did not fail";
      for (const auto& n : c.named) EXPECT_TRUE(contains(err + out, n)) << n << ": " << err << "\n" << out;
      continue;
    }
    LoadedDataset ds;
    const std::string out = printed([&] { ds = loader.load_folder(dir.path(), options); });
    EXPECT_EQ(volume_shape(ds.volume)[0], c.frames);
    if (!c.named.empty()) {
      // The expected number of files in the line is the number of names in the case, so a file
      // left out without being expected changes the text and the search fails.
      const auto at = out.find("Skipping " + std::to_string(c.named.size()) + " file(s) " + c.left_out + ":");
      ASSERT_NE(at, std::string::npos) << out;
      const std::string line = out.substr(at, out.find('\n', at) - at);
      for (const auto& n : c.named) EXPECT_TRUE(contains(line, n)) << n << ": " << line;
    } else {
      // When each file was loaded, not even an empty list of skipped files may be printed.
      EXPECT_FALSE(contains(out, "Skipping")) << out;
    }
    // The line about infinite values appears exactly when the count is above zero, and this is
    // checked for each case that loads.
    EXPECT_EQ(contains(out, "Infinite values set to no data: "), ds.infinite_values > 0) << out;
    // Guards against the cases that pass {} for the check, which leaves the function empty.
    if (c.check) c.check(ds);
  }
}

// A CRS GDAL reports it could not build is an error naming the file and
// GDAL's reason: not a file without CRS (the earliest), nor one whose CRS
// differs from the earliest's (a later one).
// The default range (2024) clamps the frames of other years onto its ends:
// several frames on one end would train at one time and decode as one, so
// the load stops before reading a file; one frame alone there is kept.
TEST(DatedFolderInputs, FramesTheRangeWouldFoldIntoOneTimeStopTheLoad) {
  // A case either fails with exactly `error`, or loads, prints `warning` and keeps its frames at
  // distinct times.
  struct Case {
    std::vector<std::string> names;
    std::string error;    // empty: loads
    std::string warning;  // printed when it loads
  };
  // In the first folder four scenes of 2019 lie before the default start, so the message names two
  // and counts two more. It proposes the dates of the earliest and the latest scene as a range
  // that fits them all. The second folder has one early scene, which is clamped with a warning.
  const std::vector<Case> cases = {
      {{"scene_D20190216_sr.tif", "scene_D20190517_sr.tif", "scene_D20190816_sr.tif", "scene_D20191115_sr.tif",
        "scene_D20240301_sr.tif"},
       "Frames of different dates would train as one frame: 2019-02-16 10:30:00, 2019-05-17 10:30:00 and 2 more lie "
       "before the start of the global range 2024-01-01 10:30:00 to 2025-01-01 10:30:00 (the default range: no "
       "global_start_date or global_end_date was given), which clamps them all to its start; give global_start_date "
       "2019-02-16 10:30:00 (or earlier) and global_end_date 2024-03-01 10:30:00 (or later) so that every frame keeps "
       "its own time",
       ""},
      {{"scene_D20231201_sr.tif", "scene_D20240201_sr.tif", "scene_D20240601_sr.tif"},
       "",
       "Warning: Date 2023-12-01 10:30:00 is out of global bounds (2024-01-01 10:30:00 to 2025-01-01 10:30:00 (the "
       "default range: no global_start_date or global_end_date was given)). Clamping it to the start; give "
       "global_start_date 2023-12-01 10:30:00 (or earlier) to keep its place in time.\n"},
  };
  const VESKDatasetLoader loader(VolumeDType::float32);
  const GeoTiffSpec spec{.width = 3, .height = 2, .bands = 1, .type = PixelType::Float32, .nodata = -9999.0};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.names.front());
    TempDir dir;
    for (std::size_t k = 0; k < c.names.size(); ++k) {
      write_geotiff(dir / c.names[k], spec, [k](int, int r, int col) { return double(100 * k + 10 * r + col); });
    }
    LoadedDataset ds;
    std::string out;
    std::string error;
    // Either outcome is legal here, so the error is kept instead of being required. It stays empty
    // when the load succeeds, and one comparison then serves both kinds of case.
    try {
      out = printed([&] { ds = loader.load_folder(dir.path(), {.expected_bands = 1}); });
    } catch (const ValueError& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.error);
    if (!c.error.empty()) continue;
    EXPECT_TRUE(contains(out, c.warning)) << out;
    const Json& t = ds.meta_info["t_norms"];
    ASSERT_EQ(t.size(), c.names.size());
    // Times must rise strictly. The scene of December 2023 is clamped to the start, and the scene
    // of February has to stay above it.
    for (std::size_t k = 1; k < t.size(); ++k) EXPECT_LT(t[k - 1].get<double>(), t[k].get<double>());
  }
}

TEST(DatedFolderInputs, ACrsGdalCouldNotBuildIsAnErrorNamingTheFile) {
  // The damaged file is once the earliest, which gives the folder its CRS, and once the later one,
  // which is compared with it. Each time the message has to be about reading the CRS.
  for (const char* broken : {"a_D20240101_x.tif", "b_D20240102_x.tif"}) {
    SCOPED_TRACE(broken);
    TempDir dir;
    const GeoTiffSpec spec{.width = 3, .height = 2};
    for (const char* name : {"a_D20240101_x.tif", "b_D20240102_x.tif"}) {
      write_geotiff(dir / name, spec, [](int, int, int) { return 1.0; });
    }
    test::write_unbuildable_crs_sidecar(dir / broken);
    const std::string err = error_text<RuntimeError>([&] { VESKDatasetLoader().load_folder(dir.path()); });
    EXPECT_TRUE(contains(err, "Could not load file: " + (dir / broken).string() + " (GDAL could not build its CRS: "))
        << err;
    // For the later file, a message about a differing CRS would send the user to reproject a scene
    // whose CRS was just not available.
    EXPECT_FALSE(contains(err, "differs")) << err;
  }
}

// GDAL may give a file no CRS without reporting a failure (the projection
// library unable to start under a tight memory limit): a later file whose
// georeferencing keys name the CRS has a CRS that could not be read, not
// another CRS than the earliest's.
TEST(DatedFolderInputs, ACrsGdalGaveNoneForIsNotReadRatherThanDifferent) {
  TempDir dir;
  const GeoTiffSpec spec{.width = 3, .height = 2};
  for (const char* name : {"a_D20240101_x.tif", "b_D20240102_x.tif"}) {
    write_geotiff(dir / name, spec, [](int, int, int) { return 1.0; });
  }
  // Only the later file gets the sidecar, so the earliest still supplies the CRS that the folder
  // is compared with.
  const fs::path later = dir / "b_D20240102_x.tif";
  test::write_crs_sidecar(later, "");
  const std::string err = error_text<RuntimeError>([&] { VESKDatasetLoader().load_folder(dir.path()); });
  EXPECT_EQ(err, "Could not load file: " + later.string() +
                     " (its CRS could not be read now (GDAL gave none where its georeferencing keys name EPSG:32633))");
}

// The earliest dated file declares the scale, and every other dated file must
// declare the same scaling: one factor reads them all.
TEST(DatedFolderInputs, DeclaredScaleFactor) {
  const std::optional<double> none;
  // Each case writes two scenes. `expected` is compared only when `refused` is empty; otherwise
  // each text in `refused` must occur in the error.
  struct Case {
    const char* what;
    std::optional<double> scale, offset;  // of the earliest file
    std::optional<double> later_scale;    // of the later file
    std::optional<double> expected;
    std::vector<std::string> refused;  // empty: not refused
  };
  // An offset of 0 is accepted because multiplying by one factor still reads the file correctly,
  // while an offset of 5 cannot be expressed by a factor. In the messages about two files, the
  // later file's value stands before the earliest's.
  const std::vector<Case> cases = {
      {"none declared", none, none, none, none, {}},
      {"a scale and a zero offset", 1e-4, 0.0, 1e-4, 1e-4, {}},
      {"an offset", 1e-4, 5.0, 1e-4, none, {"a_D20240101_x.tif", "offset 5"}},
      {"a later file of another scale",
       1e-4,
       none,
       0.5,
       none,
       {"b_D20240102_x.tif", "a_D20240101_x.tif", "band 1 scale 0.5 != 0.0001"}},
      {"a later file with a scale where the earliest has none",
       none,
       none,
       0.5,
       none,
       {"b_D20240102_x.tif", "a_D20240101_x.tif", "band 1 scale 0.5 != none"}},
      {"a later file without the earliest's scale",
       1e-4,
       none,
       none,
       none,
       {"b_D20240102_x.tif", "a_D20240101_x.tif", "band 2 scale none != 0.0001"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    GeoTiffSpec spec{.width = 2, .height = 2, .bands = 2, .type = PixelType::Int16, .scale = c.scale, .offset = c.offset};
    write_geotiff(dir / "a_D20240101_x.tif", spec, [](int, int, int) { return 1.0; });
    GeoTiffSpec later = spec;
    later.scale = c.later_scale;
    // The later file has no offset in any case. In the case of a zero offset this also shows that
    // 0 and "not declared" count as the same scaling.
    later.offset = std::nullopt;
    write_geotiff(dir / "b_D20240102_x.tif", later, [](int, int, int) { return 1.0; });
    if (!c.refused.empty()) {
      const std::string err = error_text<ValueError>([&] { declared_scale_factor(dir.path(), 2); });
      for (const std::string& text : c.refused) EXPECT_TRUE(contains(err, text)) << text << ": " << err;
    } else {
      EXPECT_EQ(declared_scale_factor(dir.path(), 2), c.expected);
    }
  }
  TempDir empty;
  // A folder without scenes declares nothing, and that is an answer here, not an error, unlike in
  // load_folder().
  EXPECT_EQ(declared_scale_factor(empty.path()), std::nullopt);

  // A band without a scale beside one with a scale: no one factor reads both.
  TempDir mixed;
  const LabelledGeoTiff two{.bands = {{.scale = 0.01}, {}}};
  write_labelled_geotiff(mixed / "a_D20240101_x.tif", two, [](int, int, int) { return 1.0; });
  const std::string err = error_text<ValueError>([&] { declared_scale_factor(mixed.path(), 2); });
  EXPECT_TRUE(contains(err, "a_D20240101_x.tif")) << err;
  EXPECT_TRUE(contains(err, "its bands declare different scales (0.01 and none)")) << err;
  // Only the bands that will be read have to agree: asked about the first band alone, the same
  // file gives 0.01.
  EXPECT_EQ(declared_scale_factor(mixed.path(), 1), 0.01);
}

TEST(DatedFolderValues, HalfPrecisionRangeAndPercentile) {
  TempDir dir;
  // 60 x 50 pixels of 1.0 with one outlier, a nodata value and its float16 twin,
  // values on and beyond the range bounds and one value beyond half precision.
  GeoTiffSpec s{.width = 60, .height = 50, .bands = 1, .type = PixelType::Float32, .nodata = -9999.0};
  // Each special value has its own pixel in row 0. At this size half precision steps by 8, so
  // -9999 and -10001 both round to -10000. Nodata must therefore be recognised before the
  // conversion, or the second pixel would be lost.
  write_geotiff(dir / "a_D20240101_b.tif", s, [](int, int r, int c) {
    if (r == 0 && c == 0) return -9999.0;
    if (r == 0 && c == 1) return -10001.0;  // the same float16 number as -9999, but data
    if (r == 0 && c == 2) return 70.0;      // 7.0 after scaling: on the upper bound
    if (r == 0 && c == 3) return 75.0;      // 7.5: beyond it
    if (r == 0 && c == 4) return 100000.0;  // infinite in float16
    if (r == 0 && c == 5) return 0.0;       // on the lower bound
    if (r == 0 && c == 6) return -5.0;      // below it
    return 10.0;
  });
  const VESKDatasetLoader loader;  // float16
  EXPECT_EQ(loader.dtype_np(), VolumeDType::float16);

  LoadedDataset ds;
  printed([&] { ds = loader.load_folder(dir.path()); });
  // The float16 nearest to 0.1 lies below it.
  EXPECT_EQ(value_at(ds.volume, 0, 1, 1, 0), half(10.0f * 0.0999755859375f).to_float());
  EXPECT_TRUE(std::isnan(value_at(ds.volume, 0, 0, 0, 0)));
  EXPECT_FALSE(std::isnan(value_at(ds.volume, 0, 0, 1, 0)));
  EXPECT_FALSE(ds.nodata_mask(0, 0, 1));
  // Beyond half precision is infinite, and infinite is no data.
  EXPECT_TRUE(std::isnan(value_at(ds.volume, 0, 0, 4, 0)));
  // The order of steps shows here. 100000 x 0.1 would fit in half precision, but the raw value is
  // converted before it is scaled, and it exceeds the largest finite half, 65504.
  EXPECT_TRUE(ds.nodata_mask(0, 0, 4));
  // Just the one overflow counts as infinite; the nodata pixel became NaN in another way.
  EXPECT_EQ(ds.infinite_values, 1u);
  EXPECT_FALSE(ds.nodata_mask(0, 0, 5));  // a zero is a measurement

  // The range applies to scaled values and includes its ends. With the factor rounded to half, 70
  // becomes about 6.998 and stays, 75 becomes about 7.498 and goes, 0 stays on the lower bound,
  // and -5 becomes about -0.5 and goes.
  std::string out = printed([&] { ds = loader.load_folder(dir.path(), {.valid_range = std::pair{0.0, 7.0}}); });
  EXPECT_TRUE(contains(out, "Masking values outside range (0.0, 7.0)...\n")) << out;
  EXPECT_FALSE(std::isnan(value_at(ds.volume, 0, 0, 2, 0)));
  EXPECT_TRUE(std::isnan(value_at(ds.volume, 0, 0, 3, 0)));
  EXPECT_TRUE(std::isnan(value_at(ds.volume, 0, 0, 4, 0)));
  EXPECT_EQ(value_at(ds.volume, 0, 0, 5, 0), 0.0f);
  EXPECT_TRUE(std::isnan(value_at(ds.volume, 0, 0, 6, 0)));

  // Whatever the random sample, the threshold lies between the common value
  // and the single outlier: the common values stay, the outlier goes.
  TempDir outlier;
  write_geotiff(outlier / "a_D20240101_b.tif", GeoTiffSpec{.width = 60, .height = 50},
                [](int, int r, int c) { return r == 7 && c == 9 ? 1000.0 : 10.0; });
  // The 99th percentile is estimated from a random sample, so the number itself is not compared,
  // only that the line with it was printed.
  out = printed([&] { ds = loader.load_folder(outlier.path(), {.scale_factor = 1.0, .p99_removal = true}); });
  EXPECT_TRUE(contains(out, "Calculating P99...\nP99 Threshold: ")) << out;
  EXPECT_TRUE(std::isnan(value_at(ds.volume, 0, 7, 9, 0)));
  EXPECT_TRUE(ds.nodata_mask(0, 7, 9));
  std::size_t kept = 0;
  for (bool masked : ds.nodata_mask) kept += !masked;
  // 60 x 50 pixels less the one outlier. A threshold that removed values equal to itself could
  // take the common value with it, and the count would fall far below 2999.
  EXPECT_EQ(kept, 2999u);

  // Nothing to sample: the threshold is NaN and removes nothing.
  TempDir empty;
  // Both pixels hold the nodata value, so no valid number is left from which a percentile could be
  // taken.
  GeoTiffSpec tiny{.width = 2, .height = 1, .bands = 1, .nodata = 7.0};
  write_geotiff(empty / "a_D20240101_b.tif", tiny, [](int, int, int) { return 7.0; });
  out = printed([&] { loader.load_folder(empty.path(), {.p99_removal = true}); });
  EXPECT_TRUE(contains(out, "P99 Threshold: nan\n")) << out;
}

// ---------------------------------------------------------------------------
// Kelvra yearly stacks

namespace {

// The default of 73 bands covers a year in steps of five days, 73 x 5 = 365. The parameter lets
// tests write stacks that are too long or too short.
GeoTiffSpec year_spec(int bands = 73) {
  return GeoTiffSpec{
      .width = 3, .height = 2, .bands = bands, .type = PixelType::Int16, .epsg = 4326, .nodata = -9999.0};
}

// Band b of a year file holds year*1000 + b*10 + row*3 + col (nodata at one pixel of band 5).
void write_year(const fs::path& path, int year, GeoTiffSpec spec = year_spec()) {
  // Only the last two digits of the year are used, which keeps the values inside Int16: band 72 of
  // 2021 reaches 21725, while 2021 x 1000 would overflow. Bands count from 0, so the nodata pixel
  // is in the sixth band, frame 5 of its year.
  write_geotiff(path, spec, [year](int b, int r, int c) {
    if (b == 5 && r == 1 && c == 2) return -9999.0;
    return static_cast<double>((year % 100) * 1000 + b * 10 + r * 3 + c);
  });
}

}  // namespace

TEST(Kelvra, LoadsYearFilesIntoFiveDayFrames) {
  TempDir dir;
  // The later year is written first, so the frames must be ordered by the year in the name and not
  // by creation.
  write_year(dir / "Kelvra_LAI_h25v05_2021_v1.tif", 2021);
  GeoTiffSpec first = year_spec(74);  // a 74th band is ignored
  first.epsg = 0;                     // no CRS: reported as EPSG:4326
  write_year(dir / "Kelvra_LAI_h25v05_2020_v1.tif", 2020, first);
  // The next three names are near misses. The first two match the listing pattern but have no year
  // as a whole fourth token, so they are reported as invalid. The last starts with a small k and
  // must not be mentioned at all.
  write_year(dir / "Kelvra_LAI_2020.tif", 2020);          // three tokens
  write_year(dir / "Kelvra_LAI_500m_2020.tif", 2020);     // fourth token "2020.tif"
  write_year(dir / "kelvra_LAI_500m_2020_v1.tif", 2020);  // not listed at all

  const VESKDatasetLoader loader(VolumeDType::float32);
  LoadedDataset ds;
  const std::string out = printed([&] { ds = loader.load_folder_Kelvra(dir.path()); });

  // Two years of 73 frames make 146. The 74th band of the 2020 file must not add a frame or shift
  // those of 2021.
  EXPECT_EQ(volume_shape(ds.volume), (Shape{146, 2, 3, 1}));
  EXPECT_EQ(ds.nodata_mask.shape(), (Shape{146, 2, 3}));
  const Json& m = ds.meta_info;
  // Yearly stacks have no band names or labels in their metadata, since their bands are frames.
  EXPECT_EQ(keys_of(m), (std::vector<std::string>{"crs", "transform", "width", "height", "trans_matrix", "timestamps",
                                                  "t_norms", "n_bands", "bounds", "src_dtype"}));
  EXPECT_EQ(m["crs"], "EPSG:4326");
  EXPECT_EQ(m["n_bands"], 1);
  const Json& ts = m["timestamps"];
  ASSERT_EQ(ts.size(), 146u);
  // Each year starts again on 1 January and steps by five days. Frame 12 is 60 days in, which is 1
  // March in the leap year 2020, but the same step in 2021, frame 85, is 2 March. In the same way
  // the last frames fall on 26 and 27 December.
  EXPECT_EQ(ts[0], "2020-01-01 00:00:00");
  EXPECT_EQ(ts[1], "2020-01-06 00:00:00");
  EXPECT_EQ(ts[11], "2020-02-25 00:00:00");
  EXPECT_EQ(ts[12], "2020-03-01 00:00:00");
  EXPECT_EQ(ts[72], "2020-12-26 00:00:00");
  EXPECT_EQ(ts[73], "2021-01-01 00:00:00");
  EXPECT_EQ(ts[85], "2021-03-02 00:00:00");
  EXPECT_EQ(ts[145], "2021-12-27 00:00:00");
  const Json& tn = m["t_norms"];
  // Without given dates the first and the last frame themselves are the ends of the time axis.
  EXPECT_EQ(tn[0].get<double>(), 0.0);
  EXPECT_EQ(tn[145].get<double>(), 1.0);
  // The series spans 726 days, so frame 72 lies at 360/726 and frame 73 at 366/726. The gap
  // between the years is six days here because 2020 has 366.
  EXPECT_EQ(tn[72].get<double>(), 0.49586776859504134);
  EXPECT_EQ(tn[73].get<double>(), 0.5041322314049587);

  EXPECT_EQ(value_at(ds.volume, 0, 0, 0, 0), 20000.0f);
  // Band 72 adds 720, and row 1, column 1 adds 3 + 1.
  EXPECT_EQ(value_at(ds.volume, 72, 1, 1, 0), 20000.0f + 720 + 4);
  EXPECT_EQ(value_at(ds.volume, 73 + 3, 0, 2, 0), 21000.0f + 30 + 2);
  EXPECT_TRUE(std::isnan(value_at(ds.volume, 5, 1, 2, 0)));
  EXPECT_TRUE(ds.nodata_mask(5, 1, 2));
  // The nodata pixel comes back in the second year at 73 + 5 = 78.
  EXPECT_TRUE(ds.nodata_mask(78, 1, 2));
  EXPECT_FALSE(ds.nodata_mask(0, 0, 0));  // a 0 is data here
  EXPECT_EQ(m["bounds"], Json::array({500000.0, 4199940.0, 500090.0, 4200000.0}));

  for (const char* line :
       {"Skipping invalid filename: Kelvra_LAI_2020.tif\n", "Skipping invalid filename: Kelvra_LAI_500m_2020.tif\n",
        "Found 2 Kelvra year-files.\n", "Allocating Memory for Kelvra: (146, 2, 3, 1)\n", "Generating NoData mask...\n",
        "Geographic Extent: lon[500000.0, 500090.0], lat[4199940.0, 4200000.0]\n"}) {
    EXPECT_TRUE(contains(out, line)) << line << "\n" << out;
  }
  // No factor was given, so the values stay raw and no scaling is announced, unlike in
  // load_folder(), which falls back on 0.1.
  EXPECT_FALSE(contains(out, "Applying Scale Factor"));
  EXPECT_FALSE(contains(out, "kelvra_LAI"));

  // Given dates that would clamp several frames onto one end fold them into
  // one time: refused, naming the range. One frame clamped alone is kept.
  const std::string folded = error_text<ValueError>([&] {
    // Given dates do not leave out yearly frames; they only set the time axis. Frames up to 30 May
    // lie before 1 June, at day offsets 0, 5 and so on to 150. That makes 31 of them, two named
    // and 29 more.
    loader.load_folder_Kelvra(dir.path(),
                              {.global_start_date = DateTime(2020, 6, 1), .global_end_date = DateTime(2020, 12, 31)});
  });
  EXPECT_TRUE(contains(folded,
                       "Frames of different dates would train as one frame: 2020-01-01 00:00:00, 2020-01-06 00:00:00 "
                       "and 29 more lie before the start of the global range 2020-06-01 00:00:00 to 2020-12-31 "
                       "00:00:00, which clamps them all to its start; give global_start_date 2020-01-01 00:00:00 (or "
                       "earlier) and global_end_date 2021-12-27 00:00:00 (or later)"))
      << folded;
  // Only 1 January lies before the 3rd, so one frame is clamped to 0 and the next, on the 6th,
  // keeps a time of its own. No end was given, so the last frame's date is used, as the warning
  // says.
  const std::string warned =
      printed([&] { ds = loader.load_folder_Kelvra(dir.path(), {.global_start_date = DateTime(2020, 1, 3)}); });
  EXPECT_EQ(ds.meta_info["t_norms"].size(), 146u);
  EXPECT_EQ(ds.meta_info["t_norms"][0].get<double>(), 0.0);
  EXPECT_GT(ds.meta_info["t_norms"][1].get<double>(), 0.0);
  EXPECT_TRUE(contains(warned, "Warning: Date 2020-01-01 00:00:00 is out of global bounds (2020-01-03 00:00:00 to "
                               "2021-12-27 00:00:00"))
      << warned;
}

TEST(Kelvra, ScaleRangeInfinityAndHalfPrecision) {
  TempDir dir;
  GeoTiffSpec s = year_spec();
  s.type = PixelType::UInt16;
  s.nodata = 65535.0;
  // 65535 is above the half maximum of 65504 and is also the nodata value, so this pixel must end
  // up as no data and not as an infinity in the volume.
  write_geotiff(dir / "Kelvra_X_t_2020_v.tif", s, [](int b, int r, int c) {
    if (b == 0 && r == 0 && c == 0) return 65535.0;  // infinite in float16, equal to the nodata there
    if (b == 0 && r == 0 && c == 1) return 70.0;     // 7.0 after scaling (0.1 in float16: 6.99...)
    if (b == 0 && r == 0 && c == 2) return 75.0;
    return 30.0;
  });
  const VESKDatasetLoader loader;  // float16
  LoadedDataset ds;
  const std::string out = printed([&] {
    // The same two values as in the dated folders decide the upper bound here: 70 gives about
    // 6.998 and stays, 75 gives about 7.498 and goes.
    ds = loader.load_folder_Kelvra(dir.path(), {.scale_factor = 0.1, .valid_range = std::pair{0.0, 7.0}});
  });
  EXPECT_TRUE(contains(out, "Applying Scale Factor: 0.1\n")) << out;
  EXPECT_TRUE(contains(out, "Masking values outside range (0.0, 7.0)...\n")) << out;
  EXPECT_TRUE(std::isnan(value_at(ds.volume, 0, 0, 0, 0)));
  EXPECT_TRUE(ds.nodata_mask(0, 0, 0));
  EXPECT_EQ(value_at(ds.volume, 0, 1, 1, 0), half(30.0f * 0.0999755859375f).to_float());
  EXPECT_FALSE(std::isnan(value_at(ds.volume, 0, 0, 1, 0)));
  EXPECT_TRUE(std::isnan(value_at(ds.volume, 0, 0, 2, 0)));
}

// A given range whose end lies before its start would place every frame at
// one of its ends: every folder loader refuses it before it looks at a file
// (the folder here does not even exist).
TEST(FolderLoaders, AGivenRangeEndingBeforeItsStartIsRefusedBeforeAnyFileIsRead) {
  TempDir dir;
  const VESKDatasetLoader loader(VolumeDType::float32);
  const DateTime start(2021, 1, 1), end(2020, 1, 1);
  // Both dates have to be in the message, so that the user can see which way round they were
  // given.
  const std::string want = "global_end_date 2020-01-01 00:00:00 is before global_start_date 2021-01-01 00:00:00";
  // The three loaders take different arguments, so each call is wrapped in a function without
  // parameters and the loop can treat them alike. The folder "none" does not exist, so an error
  // about files would mean the dates were checked too late.
  const std::pair<const char*, std::function<void()>> loads[] = {
      {"standard", [&] { loader.load_folder(dir / "none", {.global_start_date = start, .global_end_date = end}); }},
      {"kelvra",
       [&] { loader.load_folder_Kelvra(dir / "none", {.global_start_date = start, .global_end_date = end}); }},
      {"kelvra_lai_fpar",
       [&] {
         loader.load_folder_Kelvra_LAI_FPAR(dir / "none", "h12v04",
                                            {.global_start_date = start, .global_end_date = end});
       }},
  };
  for (const auto& [name, load] : loads) {
    const std::string err = error_text<ValueError>(load);
    EXPECT_NE(err.find(want), std::string::npos) << name << ": " << err;
  }
}

TEST(Kelvra, Failures) {
  const VESKDatasetLoader loader;
  {
    TempDir dir;
    EXPECT_EQ(error_text<ValueError>([&] { loader.load_folder_Kelvra(dir.path()); }), "No 'Kelvra_*.tif' files found.");
    EXPECT_EQ(error_text<ValueError>([&] { loader.load_folder_Kelvra(dir / "missing"); }),
              "No 'Kelvra_*.tif' files found.");
    // The file passes the listing, so this is not the empty-folder case, but its name has too few
    // tokens and is skipped. With no stack left, the error is an IndexError.
    write_year(dir / "Kelvra_LAI_2020.tif", 2020);
    EXPECT_THROW(printed([&] { loader.load_folder_Kelvra(dir.path()); }), IndexError);
    // This name has enough tokens, but 0000 is no year a date can have. The short name from before
    // is still in the folder and is skipped again.
    write_year(dir / "Kelvra_LAI_h1_0000_v1.tif", 2020);
    EXPECT_THROW(printed([&] { loader.load_folder_Kelvra(dir.path()); }), ValueError);
  }
  {
    TempDir dir;
    write_year(dir / "Kelvra_LAI_h1_2020_v1.tif", 2020);
    GeoTiffSpec wide = year_spec();
    // The 2020 file, three columns wide, sets the grid; the four columns of 2021 do not fit, and
    // the message must name the 2021 file.
    wide.width = 4;
    write_year(dir / "Kelvra_LAI_h1_2021_v1.tif", 2021, wide);
    const std::string err = error_text<ValueError>([&] { loader.load_folder_Kelvra(dir.path()); });
    EXPECT_TRUE(contains(err, "Kelvra_LAI_h1_2021_v1.tif")) << err;
    // The mismatched file has to be removed before the next load, or it would cause the error and
    // hide the one about the unreadable file.
    fs::remove(dir / "Kelvra_LAI_h1_2021_v1.tif");
    vesk::test::write_not_a_geotiff(dir / "Kelvra_LAI_h1_2022_v1.tif");
    // A file that cannot be opened raises RuntimeError, while a readable one with the wrong grid
    // raises ValueError.
    const std::string bad = error_text<RuntimeError>([&] { loader.load_folder_Kelvra(dir.path()); });
    EXPECT_TRUE(contains(bad, "Kelvra_LAI_h1_2022_v1.tif")) << bad;
  }
  {
    // A short stack keeps its frames at their dates; the frames it lacks are no data.
    TempDir dir;
    write_year(dir / "Kelvra_LAI_h1_2020_v1.tif", 2020, year_spec(70));
    write_year(dir / "Kelvra_LAI_h1_2021_v1.tif", 2021);
    LoadedDataset ds;
    const std::string out = printed([&] { ds = loader.load_folder_Kelvra(dir.path()); });
    EXPECT_TRUE(contains(out, "holds 70 bands instead of 73")) << out;
    // With 70 bands the frames 70 to 72 have no source. They remain in the volume as no data, from
    // the first missing one to the last.
    EXPECT_TRUE(ds.nodata_mask(70, 0, 0) && ds.nodata_mask(72, 1, 2));
    EXPECT_FALSE(ds.nodata_mask(69, 0, 0));
    // Frame 73 is still the first of 2021, so the short year has not moved it. The expected value
    // passes through half because numbers of this size are stored in steps of 16, and 21000 is not
    // a multiple of 16.
    EXPECT_EQ(value_at(ds.volume, 73, 0, 0, 0), half(21000.0f).to_float());
  }
}

TEST(Kelvra, FilesWithYear) {
  TempDir dir;
  const GeoTiffSpec tiny{.width = 1, .height = 1};
  // A year counts only as a whole four-digit token between underscores. So 20011, 201, A2003001
  // and a year right before the extension are refused, as are 1899 and 2105, which lie outside the
  // accepted years. In x_1999_2003_y.tif the first year wins.
  for (const char* name : {"LAI_h25v05_2003_001.tif", "LAI_h25v05_2003_002.tif", "x_1899_y.tif", "x_2105_y.tif",
                           "x_1999_2003_y.tif", "LAI_2003.tif", "FPAR_A2003001_h25.tif", "y_1987_z.tif", "y_2099_z.tif",
                           "y_20011_z.tif", "y_201_z.tif", ".x_2010_y.tif", "DATA_2011_X.TIF", "data_2012.tiff"}) {
    write_geotiff(dir / name, tiny, [](int, int, int) { return 1.0; });
  }
  // A matching name with another extension must be left out on account of the name, whatever the
  // file contains.
  vesk::test::write_not_a_geotiff(dir / "notes_2013_.txt");
  const auto years = VESKDatasetLoader::get_files_with_year(dir.path());
  // Only file names are compared here, which keeps the table short; the full path is checked once
  // below, for 2003. Two files carry that year, and the one ending in 002 is kept.
  std::map<int, std::string> names;
  for (const auto& [y, p] : years) names[y] = p.filename().string();
  // Upper-case extensions count like lower-case ones.
  EXPECT_EQ(names, (std::map<int, std::string>{{1987, "y_1987_z.tif"},
                                               {1999, "x_1999_2003_y.tif"},
                                               {2011, "DATA_2011_X.TIF"},
                                               {2003, "LAI_h25v05_2003_002.tif"},
                                               {2099, "y_2099_z.tif"}}));
  EXPECT_EQ(years.at(2003), dir / "LAI_h25v05_2003_002.tif");
  // A folder that does not exist gives an empty map and no exception, so a caller has to check for
  // it separately.
  EXPECT_TRUE(VESKDatasetLoader::get_files_with_year(dir / "missing").empty());
}

// ---------------------------------------------------------------------------
// Paired LAI and FPAR tiles

namespace {

// LAI values 3 (raw, with nodata 255 at one pixel of band 0), FPAR values 50 + band.
void write_pair_tree(const fs::path& root, const std::vector<int>& lai_years, const std::vector<int>& fpar_years) {
  // Both products share a grid and 73 bands, but only LAI declares a nodata value. Gaps in one
  // channel can then be told from gaps in the other.
  GeoTiffSpec lai{.width = 2, .height = 2, .bands = 73, .type = PixelType::UInt8, .nodata = 255.0};
  GeoTiffSpec fpar = lai;
  fpar.nodata.reset();
  for (int y : lai_years) {
    write_geotiff(root / "LAI/h12v04" / ("LAI_h12v04_" + std::to_string(y) + "_v1.tif"), lai, [](int b, int r, int c) {
      if (b == 0 && r == 0 && c == 0) return 255.0;
      // The 125 in the second band is ordinary data unless a valid range is given. One load below
      // uses a range ending at 100 to remove it.
      if (b == 1 && r == 1 && c == 1) return 125.0;
      return 3.0;
    });
  }
  for (int y : fpar_years) {
    write_geotiff(root / "FPAR/h12v04" / ("FPAR_h12v04_" + std::to_string(y) + "_v1.tif"), fpar,
                  [](int b, int, int) { return 50.0 + b; });
  }
}

}  // namespace

TEST(KelvraPair, LoadsTheCommonYearsAsTwoChannels) {
  TempDir dir;
  // Each product has one year the other lacks, 2001 and 2005, so three years are in common, giving
  // 3 x 73 = 219 frames.
  write_pair_tree(dir.path(), {2001, 2002, 2003, 2004}, {2002, 2003, 2004, 2005});
  // A name without a whole-token year is no year file.
  write_geotiff(dir / "LAI/h12v04/LAI_h12v04_2003.tif", GeoTiffSpec{.width = 9, .height = 9},
                [](int, int, int) { return 1.0; });

  const VESKDatasetLoader loader;  // float16
  LoadedDataset ds;
  const std::string out = printed([&] {
    // The first factor is for LAI and the second for FPAR. The list must have at least two
    // entries, and the third one here has no effect.
    ds = loader.load_folder_Kelvra_LAI_FPAR(dir.path(), "h12v04", {.scale_factor = std::vector<double>{0.1, 0.01, 5}});
  });
  EXPECT_EQ(volume_shape(ds.volume), (Shape{219, 2, 2, 2}));
  const Json& m = ds.meta_info;
  EXPECT_EQ(keys_of(m), (std::vector<std::string>{"crs", "transform", "width", "height", "trans_matrix", "timestamps",
                                                  "t_norms", "n_bands", "bounds", "src_dtype"}));
  EXPECT_EQ(m["n_bands"], 2);
  EXPECT_EQ(m["timestamps"][0], "2002-01-01 00:00:00");
  EXPECT_EQ(m["timestamps"][218], "2004-12-26 00:00:00");
  EXPECT_EQ(m["t_norms"][0].get<double>(), 0.0);
  EXPECT_EQ(m["t_norms"][218].get<double>(), 1.0);
  EXPECT_TRUE(contains(m["crs"].get<std::string>(), "UTM zone 33N"));
  EXPECT_EQ(m["bounds"], Json::array({500000.0, 4199940.0, 500060.0, 4200000.0}));

  // 3 x 0.0999755859375 is 0.2999267578125, exactly midway between two half values, and rounds to
  // the even one, 0.2998046875. With 0.1 in full precision the product would round to another
  // number.
  EXPECT_EQ(value_at(ds.volume, 3, 0, 0, 0), 0.2998046875f);  // raw 3 x float16(0.1)
  EXPECT_EQ(value_at(ds.volume, 3, 0, 0, 1), half(53.0f * half(0.01f).to_float()).to_float());
  // LAI nodata 255: NaN in channel 0 and in the mask, channel 1 keeps its value.
  EXPECT_TRUE(std::isnan(value_at(ds.volume, 0, 0, 0, 0)));
  EXPECT_EQ(value_at(ds.volume, 0, 0, 0, 1), half(50.0f * half(0.01f).to_float()).to_float());
  // The mask is the union of both channels: it is set here although the FPAR value beside the gap
  // is valid and kept.
  EXPECT_TRUE(ds.nodata_mask(0, 0, 0));
  // The same gap at the start of the third year, at 2 x 73 = 146.
  EXPECT_TRUE(ds.nodata_mask(146, 0, 0));
  EXPECT_FALSE(ds.nodata_mask(1, 0, 0));

  for (const char* line :
       {"Scanning Kelvra Pair (LAI + FPAR) for Tile: h12v04...\n",
        " -> Using separate scale factors: LAI=0.1, FPAR=0.01\n", "Found 3 matched years: [2002, 2003, 2004]\n",
        "Allocating Memory: (219, 2, 2, 2)\n", "Generating Union Mask...\n"}) {
    EXPECT_TRUE(contains(out, line)) << line << "\n" << out;
  }

  // One year selected; one number as a unified factor; a valid range.
  const std::string one = printed([&] {
    // Equal ends select a single year, so the year range includes both of them.
    ds = loader.load_folder_Kelvra_LAI_FPAR(
        dir.path(), "h12v04",
        {.scale_factor = 1.0, .valid_range = std::pair{0.0, 100.0}, .year_range = std::pair{2003, 2003}});
  });
  EXPECT_TRUE(contains(one, " -> Using unified scale factor: 1.0\n")) << one;
  EXPECT_TRUE(contains(one, "Found 1 matched years: [2003]\n")) << one;
  EXPECT_EQ(volume_shape(ds.volume)[0], 73u);
  EXPECT_EQ(ds.meta_info["timestamps"][0], "2003-01-01 00:00:00");
  EXPECT_TRUE(std::isnan(value_at(ds.volume, 1, 1, 1, 0)));  // raw 125 is above the range
  // FPAR at this pixel is 50 + 1 and within the range, so only the LAI channel is emptied, while
  // the mask covers the pixel.
  EXPECT_EQ(value_at(ds.volume, 1, 1, 1, 1), 51.0f);
  EXPECT_TRUE(ds.nodata_mask(1, 1, 1));
}

TEST(KelvraPair, Failures) {
  TempDir dir;
  // Both products have files, but no year occurs in both.
  write_pair_tree(dir.path(), {2001, 2003}, {2002});
  const VESKDatasetLoader loader;
  EXPECT_EQ(error_text<ValueError>([&] {
              // The folder does not exist either, so this text shows that the factors are checked
              // before the directories.
              loader.load_folder_Kelvra_LAI_FPAR(dir / "nowhere", "h12v04", {.scale_factor = std::vector<double>{0.1}});
            }),
            "scale_factor list must have at least 2 elements [scale_lai, scale_fpar].");
  EXPECT_EQ(error_text<FileNotFoundError>([&] { loader.load_folder_Kelvra_LAI_FPAR(dir.path(), "h99v99"); }),
            "LAI directory not found: " + (dir / "LAI" / "h99v99").string());
  // With the LAI directory in place the check gets as far as the FPAR one. The directory can stay
  // empty, as the load stops before it looks for files.
  fs::create_directories(dir / "LAI/h00v00");
  EXPECT_EQ(error_text<FileNotFoundError>([&] { loader.load_folder_Kelvra_LAI_FPAR(dir.path(), "h00v00"); }),
            "FPAR directory not found: " + (dir / "FPAR" / "h00v00").string());
  EXPECT_EQ(error_text<ValueError>([&] { loader.load_folder_Kelvra_LAI_FPAR(dir.path(), "h12v04"); }),
            "No matching years found between LAI and FPAR for tile h12v04.");
  // Adds the missing FPAR years, so 2001 and 2003 now match. The failures from here on no longer
  // come from a lack of common years.
  write_pair_tree(dir.path(), {}, {2001, 2003});
  EXPECT_EQ(error_text<ValueError>([&] {
              // There are matching years, but none in the chosen range. This has its own message,
              // so that the user looks at the range and not at the files.
              loader.load_folder_Kelvra_LAI_FPAR(dir.path(), "h12v04", {.year_range = std::pair{1990, 1995}});
            }),
            "year_range=(1990, 1995) excludes all years on disk.");
  // Years 2001 and 2003 only: frame 73 follows 2001-12-27 directly.
  LoadedDataset ds;
  printed([&] { ds = loader.load_folder_Kelvra_LAI_FPAR(dir.path(), "h12v04"); });
  EXPECT_EQ(ds.meta_info["timestamps"][72], "2001-12-27 00:00:00");
  EXPECT_EQ(ds.meta_info["timestamps"][73], "2003-01-01 00:00:00");
  const Json& tn = ds.meta_info["t_norms"];
  const double jump = tn[73].get<double>() - tn[72].get<double>();
  const double step = tn[72].get<double>() - tn[71].get<double>();
  // From 27 December 2001 to 1 January 2003 is 5 + 365 = 370 days, against 5 days for an ordinary
  // step. The ratio of 74 shows that the missing year leaves a gap on the time axis and is not
  // closed up.
  EXPECT_NEAR(jump / step, 370.0 / 5.0, 1e-9);
  // A year file with another grid than the first LAI file fails, naming it.
  write_geotiff(dir / "FPAR/h12v04/FPAR_h12v04_2003_v1.tif",
                GeoTiffSpec{.width = 3, .height = 2, .bands = 73, .type = PixelType::UInt8},
                [](int, int, int) { return 1.0; });
  // The replaced file belongs to the second matched year and to the second product, so the grid
  // check has to cover more than the first pair of files.
  const std::string err = error_text<ValueError>([&] { loader.load_folder_Kelvra_LAI_FPAR(dir.path(), "h12v04"); });
  EXPECT_TRUE(contains(err, "FPAR_h12v04_2003_v1.tif")) << err;
}
