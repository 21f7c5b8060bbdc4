// The HLS tile source on a synthetic tile folder with the real naming scheme,
// and a table of hostile layouts that every source must refuse clearly.

#include <gmock/gmock.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <optional>

#include "fixtures.hpp"
#include "hls_granules.hpp"
#include "support/printed.hpp"
#include "support/temp_dir.hpp"
#include "support/tool_geotiffs.hpp"
#include "vesk/core/errors.hpp"
#include "vesk/sources/hls.hpp"
#include "vesk/sources/sources.hpp"
#include "vesk/utils/gtiff.hpp"

using namespace vesk;
using namespace vesk::test;
namespace fs = std::filesystem;
using ::testing::HasSubstr;


TEST(Hls, BandTableAndNames) {
  ASSERT_EQ(hls_bands().size(), 10u);
  EXPECT_EQ(l30_band_names().size(), 6u);
  EXPECT_EQ(s30_band_names(), canonical_band_names());
  EXPECT_EQ(hls_sensors()[0].source_assets->at("nir_narrow"), "B05");
  EXPECT_EQ(hls_sensors()[1].source_assets->at("red_edge_1"), "B05");
  EXPECT_EQ(channel_availability(SENSOR_L30)[5], true);
  EXPECT_EQ(channel_availability(SENSOR_L30)[6], false);
  expect_error<ValueError>([] { channel_availability(2); }, "unknown HLS sensor_id=2");

  const auto [s, tile, t] = parse_hls_granule_id("/data/x/HLS.S30.T33UUP.2021123T101559.v2.0");
  EXPECT_EQ(s, SENSOR_S30);
  EXPECT_EQ(tile, "T33UUP");
  EXPECT_EQ(t, DateTime(2021, 5, 3, 10, 15, 59));
  EXPECT_EQ(std::get<2>(parse_hls_granule_id("HLS.L30.T10SEG.2021366T000000")), DateTime(2022, 1, 1));
  for (const char* bad :
       {"HLS.S30.T33UUP.2021123T101559v2", "hls.S30.T33UUP.2021123T101559", "HLS.S30.33UUPX.2021123T101559",
        "HLS.X30.T33UUP.2021123T101559", "xHLS.S30.T33UUP.2021123T101559", "HLS.S30.T33UUP.2021000T101559"}) {
    EXPECT_THROW(parse_hls_granule_id(bad), ValueError) << bad;
  }
}

// Band and quality files in other stored types than the usual int16 and
// uint8 (signed bands: the fill value -9999 must fit) read as the same
// scaled, masked values.
TEST(Hls, StoredTypesReadAlike) {
  struct Case {
    PixelType band, mask;
  };
  for (const Case& k : {Case{PixelType::Int32, PixelType::UInt16}, Case{PixelType::Int32, PixelType::Int16},
                        Case{PixelType::Float32, PixelType::Float32}, Case{PixelType::Float64, PixelType::UInt32}}) {
    SCOPED_TRACE(static_cast<int>(k.band));
    TempDir tmp;
    make_granule(tmp.path(), "L30", "T33UUP", "2021123T101559", k.band, k.mask);
    HlsTileSource src(tmp.path(), HlsTileOptions{.year = 2021});
    const NDArray<float> win = src.read_window(0, 0, 6, 0, 6);
    const float scale = static_cast<float>(HLS_SCALE);
    const auto red = channel(win, 2);  // L30 red is asset B04
    for (int r = 0; r < 6; ++r)
      for (int c = 0; c < 6; ++c) {
        const float got = red[static_cast<std::size_t>(r * 6 + c)];
        const bool floating = k.band == PixelType::Float32 || k.band == PixelType::Float64;
        const bool none = (r == 0 && c != 1 && c < 3) || (r == 3 && c == 3) || (floating && r == 4 && c >= 4 && c <= 5);
        if (none) {
          EXPECT_TRUE(std::isnan(got)) << r << "," << c;
        } else {
          EXPECT_EQ(got, static_cast<float>(100 * 4 + r + c) * scale) << r << "," << c;
        }
      }
    for (std::size_t b = 6; b < 10; ++b) EXPECT_TRUE(std::isnan(channel(win, b)[10]));  // no such band on L30
  }
}

// A band file's own mask takes its pixels out of that band, as its fill value
// does; the Fmask file's own mask takes the pixel out of every band. The
// AppleDouble files a copy through a Mac leaves beside every asset are no
// second file of it.
TEST(Hls, MasksAndAppleDoubleFilesAsToolsLeaveThem) {
  TempDir tmp;
  const fs::path g = make_granule(tmp.path(), "L30", "T33UUP", "2021123T101559");
  std::vector<fs::path> assets;
  for (const fs::directory_entry& e : fs::directory_iterator(g)) assets.push_back(e.path());
  for (const fs::path& a : assets) write_apple_double(a);
  add_mask(hls_asset_path(g, "B04"), MaskPlace::internal, [](int r, int c) { return r == 5 && c == 5; });
  add_mask(hls_asset_path(g, "Fmask"), MaskPlace::beside, [](int r, int c) { return r == 5 && c == 1; });
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  std::optional<HlsTileSource> src;
  EXPECT_NO_THROW(src.emplace(tmp.path(), HlsTileOptions{.year = 2021}));
  const std::string said = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
  ASSERT_TRUE(src);
  EXPECT_THAT(said, HasSubstr(apple_double_note(assets.size())));
  const NDArray<float> win = src->read_window(0, 0, 6, 0, 6);
  const auto blue = channel(win, 0), red = channel(win, 2);
  EXPECT_TRUE(std::isnan(red[5 * 6 + 5]));
  EXPECT_EQ(blue[5 * 6 + 5], static_cast<float>(100 * 2 + 10) * static_cast<float>(HLS_SCALE));
  for (std::size_t b = 0; b < 6; ++b) EXPECT_TRUE(std::isnan(channel(win, b)[5 * 6 + 1])) << b;
  EXPECT_EQ(red[5 * 6 + 2], static_cast<float>(100 * 4 + 7) * static_cast<float>(HLS_SCALE));
}

// The alpha bands gdalwarp -dstalpha adds to the red band files of a tile
// are judged over every granule together: a granule whose alpha alone holds
// its maximum too seldom (ragged, resampled edges) is masked as the others.
TEST(Hls, AlphaBandsOfABandAreJudgedOverEveryGranule) {
  TempDir tmp;
  const std::vector<std::string> stamps{"2021123T101559", "2021150T101559"};
  std::vector<fs::path> red;
  for (std::size_t t = 0; t < stamps.size(); ++t) {
    const fs::path g = make_granule(tmp.path(), "L30", "T33UUP", stamps[t]);
    red.push_back(hls_asset_path(g, "B04"));
    write_geotiff_with_alpha(
        red.back(), {.width = kGrid, .height = kGrid, .bands = 1, .type = PixelType::Int16},
        [](int, int r, int c) { return 400.0 + r + c; },
        [t](int, int c) {
          if (t == 0) return c < 20 ? 0.0 : 32767.0;  // the swath edge
          return c < 120 ? 0.0 : (c < 200 ? 16000.0 : 32767.0);
        });
  }
  ASSERT_FALSE(judge_input_alpha({red[1]}).at(0).mask);  // alone, a band
  std::optional<HlsTileSource> src;
  printed([&] { src.emplace(tmp.path(), HlsTileOptions{.year = 2021}); });
  ASSERT_EQ(src->T, 2);
  const NDArray<float> win = src->read_window(1, 0, 6, 110, 130);
  const auto values = channel(win, 2);
  for (int r = 0; r < 6; ++r) {
    for (int c = 0; c < 20; ++c) {
      const float v = values[static_cast<std::size_t>(r * 20 + c)];
      if (c + 110 < 120) {
        EXPECT_TRUE(std::isnan(v)) << r << "," << c;
      } else if (r != 0) {  // row 0 carries the Fmask flags
        EXPECT_EQ(v, static_cast<float>(400 + r + c + 110) * static_cast<float>(HLS_SCALE)) << r << "," << c;
      }
    }
  }
}

// A folder that gives no granule says why, as far as the walk saw: granule
// files in one folder, as bulk downloads leave them, and granule folders
// skipped as incomplete downloads, with the one folder layout expected.
TEST(Hls, AFolderWithoutAGranuleSaysWhy) {
  TempDir tmp;
  const auto refusal = [](const fs::path& root) {
    try {
      HlsTileSource s(root);
    } catch (const FileNotFoundError& e) {
      return std::string(e.what());
    }
    ADD_FAILURE() << "no error for " << root;
    return std::string();
  };
  const fs::path flat = tmp / "flat", small = tmp / "small";
  const fs::path g = make_granule(flat / "x", "L30", "T33UUP", "2021125T101559");
  for (const fs::directory_entry& e : fs::directory_iterator(g)) fs::rename(e.path(), flat / e.path().filename());
  fs::remove_all(flat / "x");
  EXPECT_EQ(refusal(flat),
            "no HLS L30/S30 granules under " + flat.string() + "; 7 HLS file(s) lie in " + flat.string() +
                " outside any granule folder, as a bulk download leaves them: one folder per granule is expected, "
                "named as the granule and holding its files (" +
                (flat / "HLS.L30.T33UUP.2021125T101559.v2.0" / "HLS.L30.T33UUP.2021125T101559.v2.0.B02.tif").string() +
                ", say)");
  const fs::path s30 = make_granule(small, "S30", "T33UUP", "2021123T101559");
  fs::resize_file(s30 / "HLS.S30.T33UUP.2021123T101559.v2.0.B8A.tif", 1000);
  EXPECT_EQ(refusal(small),
            "no HLS L30/S30 granules under " + small.string() +
                "; 1 granule folder(s) were skipped as incomplete downloads, each holding a file smaller than 50000 "
                "bytes, the least size of a granule's file (" +
                (s30 / "HLS.S30.T33UUP.2021123T101559.v2.0.B8A.tif").string() + " holds 1000 bytes)");
  // A folder holding neither says no more than that.
  fs::create_directories(tmp / "empty");
  EXPECT_EQ(refusal(tmp / "empty"), "no HLS L30/S30 granules under " + (tmp / "empty").string());
}

// A granule folder that lacks a file its sensor needs is skipped, and one
// line names each such granule, its date and what it lacks: its date would
// otherwise be missing from the series unseen. A folder left with no
// granule says the same in its refusal.
TEST(Hls, GranulesLackingFilesAreNamedWithTheirDatesAndWhatTheyLack) {
  TempDir tmp;
  const fs::path root = tmp / "T33UUP";
  const fs::path whole = make_granule(root, "S30", "T33UUP", "2024005T101559");
  const fs::path s30 = make_granule(root, "S30", "T33UUP", "2024010T101559");
  fs::remove(s30 / "HLS.S30.T33UUP.2024010T101559.v2.0.B8A.tif");
  // Nested, lacking two files and holding a short one: named for what it lacks.
  const fs::path l30 = make_granule(root / "2024", "L30", "T33UUP", "2024012T101559");
  fs::remove(l30 / "HLS.L30.T33UUP.2024012T101559.v2.0.B05.tif");
  fs::remove(l30 / "HLS.L30.T33UUP.2024012T101559.v2.0.Fmask.tif");
  fs::resize_file(l30 / "HLS.L30.T33UUP.2024012T101559.v2.0.B02.tif", 1000);
  const std::string lacking = "HLS.S30.T33UUP.2024010T101559.v2.0 (2024-01-10) lacks B8A; " +
                              (fs::path("2024") / "HLS.L30.T33UUP.2024012T101559.v2.0").string() +
                              " (2024-01-12) lacks Fmask and B05";

  std::unique_ptr<DataSource> src;
  const std::string said = printed([&] { src = open_source(root, {.dataset_mode = "hls"}); });
  ASSERT_EQ(src->T, 1);
  EXPECT_EQ(*src->dates, std::vector<DateTime>{DateTime(2024, 1, 5, 10, 15, 59)});
  EXPECT_EQ(said, "Skipping 2 HLS granule(s) under " + root.string() + " that lack band files: " + lacking + ".\n");

  fs::remove_all(whole);
  expect_error<FileNotFoundError>(
      [&] { HlsTileSource s(root); },
      "no HLS L30/S30 granules under " + root.string() +
          "; 2 granule folder(s) were skipped as they lack band files: " + lacking);
}

// A folder of hundreds of partial downloads names a few of them and counts
// the rest, in the line of a run and in the refusal of a folder left with no
// granule alike: one line per run, not tens of kilobytes of names.
TEST(Hls, GranulesLackingFilesAreNamedUpToFiveAndCounted) {
  struct Case {
    int lacking;
    std::string rest;  // what follows the named granules
  };
  const std::vector<Case> cases = {{1, ""}, {5, ""}, {6, "; ... and 1 more"}, {300, "; ... and 295 more"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lacking);
    TempDir tmp;
    const fs::path root = tmp / "T33UUP";
    const fs::path whole = make_granule(root, "S30", "T33UUP", "2023005T101559");
    // Downloads that stopped before any file of the granule arrived.
    const auto granule = [](int day) { return fmt::format("HLS.S30.T33UUP.2024{:03d}T101559.v2.0", day); };
    for (int day = 1; day <= c.lacking; ++day) fs::create_directories(root / granule(day));

    std::unique_ptr<DataSource> src;
    const std::string said = printed([&] { src = open_source(root, {.dataset_mode = "hls"}); });
    ASSERT_EQ(src->T, 1);
    const std::string head =
        "Skipping " + std::to_string(c.lacking) + " HLS granule(s) under " + root.string() + " that lack band files: ";
    ASSERT_THAT(said, ::testing::StartsWith(head));
    EXPECT_THAT(said, ::testing::EndsWith(c.rest + ".\n"));
    const int named = std::min(c.lacking, 5);
    for (int day = 1; day <= c.lacking; ++day) {
      const bool listed = said.find(granule(day) + " (") != std::string::npos;
      EXPECT_EQ(listed, day <= named) << granule(day);
    }
    EXPECT_LT(said.size(), head.size() + 5 * 200u);

    fs::remove_all(whole);
    std::string refusal;
    try {
      HlsTileSource s(root);
    } catch (const FileNotFoundError& e) {
      refusal = e.what();
    }
    EXPECT_THAT(refusal, ::testing::HasSubstr("; " + std::to_string(c.lacking) +
                                              " granule folder(s) were skipped as they lack band files: " +
                                              granule(1) + " (2024-01-01) lacks Fmask"));
    EXPECT_THAT(refusal, ::testing::EndsWith(c.rest));
    EXPECT_LT(refusal.size(), 5 * 200u + 400u);
  }
}

TEST(Hls, TileSourceReadsL30AndS30Granules) {
  TempDir tmp;
  const fs::path root = tmp / "T33UUP";
  // Same second: L30 comes first. The walk reaches nested folders too.
  const fs::path s30 = make_granule(root / "2021", "S30", "T33UUP", "2021123T101559");
  const fs::path l30 = make_granule(root / "2021" / "deeper", "L30", "T33UUP", "2021123T101559");
  make_granule(root, "S30", "T33UUP", "2020200T101559");  // outside the range below
  fs::create_directories(root / "HLS.notagranule");
  // Asset extensions in any letter case.
  fs::rename(l30 / "HLS.L30.T33UUP.2021123T101559.v2.0.B05.tif", l30 / "HLS.L30.T33UUP.2021123T101559.v2.0.B05.TIF");
  fs::rename(l30 / "HLS.L30.T33UUP.2021123T101559.v2.0.B02.tif", l30 / "HLS.L30.T33UUP.2021123T101559.v2.0.B02.tiff");
  fs::rename(l30 / "HLS.L30.T33UUP.2021123T101559.v2.0.Fmask.tif",
             l30 / "HLS.L30.T33UUP.2021123T101559.v2.0.Fmask.TIFF");
  // An incomplete granule (short Fmask) is skipped, and one line says so.
  const fs::path partial = make_granule(root, "L30", "T33UUP", "2021150T101559");
  fs::resize_file(partial / "HLS.L30.T33UUP.2021150T101559.v2.0.Fmask.tif", 40000);

  std::unique_ptr<DataSource> src;
  const std::string said = printed([&] {
    src = open_source(root, {.dataset_mode = "hls",
                             .layout = json_loads(R"({"start": "2021-01-01", "end_date": "2021-12-31",
                                                      "spatial_window": [2, 12, 1, 9]})")});
  });
  EXPECT_THAT(said, HasSubstr("Skipping 1 HLS granule folder(s) under " + root.string() +
                              " as incomplete downloads, each holding a file smaller than 50000 bytes, the least "
                              "size of a granule's file (" +
                              (partial / "HLS.L30.T33UUP.2021150T101559.v2.0.Fmask.tif").string() +
                              " holds 40000 bytes).\n"));
  auto& hls = dynamic_cast<HlsTileSource&>(*src);
  ASSERT_EQ(src->T, 2);
  EXPECT_EQ(*src->sensor_ids, (std::vector<std::int64_t>{SENSOR_L30, SENSOR_S30}));
  EXPECT_EQ(hls.granules()[0].dir, l30);
  EXPECT_EQ(src->C, 10);
  EXPECT_EQ(src->H, 10);
  EXPECT_EQ(src->W, 8);
  EXPECT_TRUE(src->keep_channel_nan);
  EXPECT_FALSE(src->nodata);
  EXPECT_EQ(src->dtype, "int16");
  EXPECT_EQ(hls.tile, "T33UUP");
  // The transform moves to the window's corner.
  EXPECT_EQ((*src->transform)[2], 500000.0 + 30.0 * 1);
  EXPECT_EQ((*src->transform)[5], 4200000.0 - 30.0 * 2);

  // Source row 1 = tile row 3; the fill value sits at tile (3, 3) = source (1, 2).
  const NDArray<float> win = src->read_window(1, 0, 10, 0, 8);  // S30
  const float scale = static_cast<float>(HLS_SCALE);
  const char* s30_assets[] = {"B02", "B03", "B04", "B8A", "B11", "B12", "B05", "B06", "B07", "B08"};
  for (std::size_t k = 0; k < 10; ++k) {
    const auto direct = gdal_window(s30 / ("HLS.S30.T33UUP.2021123T101559.v2.0." + std::string(s30_assets[k]) + ".tif"),
                                    1, 2, 12, 1, 9);
    const auto got = channel(win, k);
    for (std::size_t i = 0; i < got.size(); ++i) {
      if (i == 1 * 8 + 2) {
        EXPECT_TRUE(std::isnan(got[i]));
      } else {
        EXPECT_EQ(got[i], direct[i] * scale) << k << " " << i;
      }
    }
  }
  const NDArray<float> l = src->read_window(0, 0, 10, 0, 8);  // L30
  const auto l_nir = channel(l, 3);
  EXPECT_EQ(l_nir[0], (100.0f * 5 + 2 + 1) * scale);  // L30 narrow NIR is asset B05
  EXPECT_EQ(channel(l, 0)[0], (100.0f * 2 + 2 + 1) * scale);
  for (std::size_t k = 6; k < 10; ++k) EXPECT_TRUE(std::isnan(channel(l, k)[0]));

  // Fmask: read the full grid's first row through a window of the whole tile.
  auto full = std::make_unique<HlsTileSource>(root, HlsTileOptions{.year = 2021});
  const NDArray<float> top = full->read_window(-1, 0, 1, 0, 4);
  for (std::size_t k = 0; k < 10; ++k) {
    EXPECT_TRUE(std::isnan(top.data()[0 * 10 + k]));   // cloud
    EXPECT_FALSE(std::isnan(top.data()[1 * 10 + k]));  // snow keeps the pixel
    EXPECT_TRUE(std::isnan(top.data()[2 * 10 + k]));   // fill
  }
  EXPECT_THROW(full->read_window(2, 0, 1, 0, 1), IndexError);

  const ProbeResult p = source_to_probe(*src, root);
  EXPECT_EQ(p.T, 2);
  EXPECT_EQ(p.n_bands, 10);
  EXPECT_EQ(p.dtype, "int16");
  EXPECT_EQ(p.input_files, std::vector<fs::path>{root});
  EXPECT_EQ(p.dates, *src->dates);
  EXPECT_FALSE(p.bounds);
  EXPECT_EQ(p.file_size_total, 0);
}

// The grid file read again (the first granule's B02) with no CRS from GDAL
// while its georeferencing keys name one: a CRS not read, not a difference
// from itself.
TEST(Hls, ACrsGdalGaveNoneForIsNotReadRatherThanDifferent) {
  TempDir tmp;
  const fs::path granule = make_granule(tmp / "T33UUP", "L30", "T33UUP", "2021123T101559");
  const fs::path grid = granule / "HLS.L30.T33UUP.2021123T101559.v2.0.B02.tif";
  auto src = open_source(tmp / "T33UUP", {.dataset_mode = "hls"});
  write_crs_sidecar(grid, "");
  std::string message;
  try {
    (void)src->read_window(0, 0, 1, 0, 1);
  } catch (const RuntimeError& e) {
    message = e.what();
  }
  EXPECT_EQ(
      message,
      grid.string() + ": its CRS could not be read now (GDAL gave none where its georeferencing keys name EPSG:32633)");
}

// Each case builds a layout in its own folder and opens or reads it.
TEST(HostileLayouts, ClearErrors) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> run;
    std::string message;
  };
  GeoTiffSpec small{.width = 4, .height = 3, .bands = 1, .type = PixelType::Int16};
  const auto v = [](int, int, int) { return 7.0; };
  const std::vector<Case> cases = {
      {"folder file of another size",
       [&](const fs::path& d) {
         write_geotiff(d / "a_2020-01-01.tif", small, v);
         write_geotiff(d / "b_2020-01-02.tif", GeoTiffSpec{.width = 5, .height = 3, .type = PixelType::Int16}, v);
         open_source(d)->read_window(1, 0, 1, 0, 1);
       },
       "b_2020-01-02.tif: differs from a_2020-01-01.tif: size 3x5 != 3x4"},
      {"folder file with another CRS",
       [&](const fs::path& d) {
         write_geotiff(d / "a_2020-01-01.tif", small, v);
         write_geotiff(d / "b_2020-01-02.tif",
                       GeoTiffSpec{.width = 4, .height = 3, .type = PixelType::Int16, .epsg = 4326}, v);
         open_source(d)->read_window(1, 0, 1, 0, 1);
       },
       "crs EPSG:4326 != EPSG:32633"},
      {"non-GeoTIFF named .tif",
       [&](const fs::path& d) {
         write_not_a_geotiff(d / "a.tif");
         open_source(d / "a.tif");
       },
       "a.tif: "},
      {"escaping subdir",
       [&](const fs::path& d) {
         DualVarMultibandSource(d, json_loads(R"({"variables": [{"subdir": "../elsewhere"}]})"));
       },
       "subdir '../elsewhere' leads outside"},
      {"subdir linked out of the root",
       [&](const fs::path& d) {
         write_geotiff(d / "elsewhere/x_2020.tif", small, v);
         fs::create_directories(d / "root");
         fs::create_directory_symlink(d / "elsewhere", d / "root" / "v");
         DualVarMultibandSource(d / "root", json_loads(R"({"variables": [{"subdir": "v"}]})"));
       },
       "subdir 'v' leads outside"},
      {"year file linked out of the root",
       [&](const fs::path& d) {
         write_geotiff(d / "elsewhere/x_2020.tif", small, v);
         write_geotiff(d / "root/v/x_2021.tif", small, v);
         fs::create_symlink(d / "elsewhere/x_2020.tif", d / "root/v/x_2020.tif");
         DualVarMultibandSource(d / "root", json_loads(R"({"variables": [{"subdir": "v"}]})"));
       },
       "file 'v/x_2020.tif' leads outside"},
      {"absolute subdir",
       [&](const fs::path& d) { DualVarMultibandSource(d, json_loads(R"({"variables": [{"subdir": "/etc"}]})")); },
       "must be a path relative to"},
      {"two year files of one variable",
       [&](const fs::path& d) {
         write_geotiff(d / "v/x_2004.tif", small, v);
         write_geotiff(d / "v/y_2004.tif", small, v);
         DualVarMultibandSource(d, json_loads(R"({"variables": [{"subdir": "v"}]})"));
       },
       "two files for the year 2004"},
      {"variable without a dated file",
       [&](const fs::path& d) {
         write_geotiff(d / "v/notes.TIF", small, v);
         DualVarMultibandSource(d, json_loads(R"({"variables": [{"subdir": "v"}]})"));
       },
       "v/*.tif (or .tiff, any letter case)"},
      {"bands_per_file zero",
       [&](const fs::path& d) {
         DualVarMultibandSource(d, json_loads(R"({"variables": [{"subdir": "v"}], "bands_per_file": 0})"));
       },
       "bands_per_file must be at least 1"},
      {"negative step_days",
       [&](const fs::path& d) {
         DualVarMultibandSource(d, json_loads(R"({"variables": [{"subdir": "v"}], "step_days": -5})"));
       },
       "step_days must not be negative"},
      {"window outside the raster",
       [&](const fs::path& d) {
         write_geotiff(d / "a.tif", small, v);
         open_source(d / "a.tif")->read_window(0, 0, 4, 0, 1);
       },
       "outside the 3x4 frame"},
      {"duplicate granule",
       [&](const fs::path& d) {
         make_granule(d / "one", "S30", "T33UUP", "2021123T101559");
         make_granule(d / "two", "S30", "T33UUP", "2021123T101559");
         HlsTileSource s(d);
       },
       "two granules for S30 T33UUP at 2021-05-03 10:15:59"},
      {"two assets for one band",
       [&](const fs::path& d) {
         const fs::path g = make_granule(d, "L30", "T33UUP", "2021123T101559");
         fs::copy_file(g / "HLS.L30.T33UUP.2021123T101559.v2.0.B02.tif", g / "copy.B02.tif");
         HlsTileSource s(d);
       },
       "two files for the asset B02"},
      {"symlink loop and no granule",
       [&](const fs::path& d) {
         fs::create_directories(d / "a");
         fs::create_directory_symlink(d, d / "a" / "loop");
         HlsTileSource s(d);
       },
       "no HLS L30/S30 granules under"},
      // Bulk downloads leave every granule's files in one folder.
      {"granule files in one folder",
       [&](const fs::path& d) {
         for (const fs::path& g : {make_granule(d / "x", "S30", "T33UUP", "2021123T101559"),
                                   make_granule(d / "x", "L30", "T33UUP", "2021125T101559")}) {
           for (const fs::directory_entry& e : fs::directory_iterator(g)) {
             fs::rename(e.path(), d / e.path().filename());
           }
         }
         fs::remove_all(d / "x");
         HlsTileSource s(d);
       },
       "; 18 HLS file(s) lie in "},
      {"only granules smaller than a granule is",
       [&](const fs::path& d) {
         for (const std::string stamp : {"2021123T101559", "2021125T101559"}) {
           const fs::path g = make_granule(d, "L30", "T33UUP", stamp);
           fs::resize_file(g / ("HLS.L30.T33UUP." + stamp + ".v2.0.B03.tif"), 1000);
         }
         HlsTileSource s(d);
       },
       "; 2 granule folder(s) were skipped as incomplete downloads, each holding a file smaller than 50000 bytes, the "
       "least size of a granule's file ("},
      {"granules of two tiles",
       [&](const fs::path& d) {
         make_granule(d, "L30", "T33UUP", "2021123T101559");
         make_granule(d, "L30", "T10SEG", "2021124T101559");
         HlsTileSource s(d);
       },
       "HlsTileSource requires one MGRS tile, found ['T10SEG', 'T33UUP']"},
      {"spatial window outside the tile",
       [&](const fs::path& d) {
         make_granule(d, "L30", "T33UUP", "2021123T101559");
         HlsTileSource s(d, {.spatial_window = std::vector<std::int64_t>{0, 300, 0, 10}});
       },
       "spatial_window (0, 300, 0, 10) outside 224x224"},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    try {
      c.run(tmp.path());
      ADD_FAILURE() << c.name << ": no error";
    } catch (const std::exception& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message)) << c.name;
    }
  }
}
