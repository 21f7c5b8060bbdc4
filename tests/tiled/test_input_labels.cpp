// What an input says of itself survives encode_tiled: band names from band
// descriptions, units and CF-style long and standard names into the band
// records; dates read from day-only file names are recorded as such; a grid
// without geotransform is stored without transform and CRS, and its overview
// places nothing; a band scale the files declare is the scale of the stored
// values, and their unit goes with that scale only.

#include <gdal_priv.h>
#include <gdal_utils.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "encoder/compressor_test_util.hpp"
#include "support/fake_runtime.hpp"
#include "support/geotiff.hpp"
#include "support/labelled_geotiff.hpp"
#include "support/temp_dir.hpp"
#include "support/tiny_network.hpp"
#include "vesk/dataset/dataset.hpp"
#include "vesk/format/container.hpp"
#include "vesk/interop/interop.hpp"
#include "vesk/sources/source_probe.hpp"
#include "vesk/sources/sources.hpp"
#include "vesk/tiled/encoder.hpp"
#include "vesk/tiled/input_checks.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;

Json small_override() { return test::tiny_network_override(); }

struct Fixture {
  test::RuntimeRegistryGuard one_thread;
  test::ScopedEnv cap{"VESKLIB_NATIVE_BATCH_CAP", "64"};
  test::TempDir dir;
};

fs::path encode_quietly(const fs::path& in, const fs::path& out) {
  testing::internal::CaptureStdout();
  fs::path written;
  try {
    written = encode_tiled(in, out, {.xy_tile_size = 32, .params_override = small_override()});
  } catch (...) {
    testing::internal::GetCapturedStdout();
    throw;
  }
  testing::internal::GetCapturedStdout();
  return written;
}

TEST(InputLabels, ReflectanceBandDescriptionsAndUnitsReachTheBandRecords) {
  Fixture fx;
  const std::vector<std::string> names{"blue", "green", "red", "nir"};
  test::LabelledGeoTiff spec{.width = 40, .height = 24, .bands = {}, .nodata = -9999.0};
  for (const auto& n : names) {
    spec.bands.push_back({.description = n,
                          .unit = "1",
                          .metadata = {{"long_name", n + " surface reflectance"},
                                       {"standard_name", "surface_bidirectional_reflectance"}}});
  }
  for (const char* day : {"2024-03-15", "2024-04-14"}) {
    test::write_labelled_geotiff(fx.dir / "in" / fmt::format("refl_{}.tif", day), spec, [](int b, int r, int c) {
      return r < 2 && c < 3 ? -9999.0 : 0.05 + 0.1 * b + 0.002 * r + 0.001 * c;
    });
  }
  const fs::path out = encode_quietly(fx.dir / "in", fx.dir / "refl.vesk");
  const Container box(out);
  ASSERT_EQ(box.meta.bands.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(box.meta.bands[i].name, names[i]);
    EXPECT_EQ(box.meta.bands[i].unit, "1");
    EXPECT_EQ(box.meta.bands[i].description, names[i] + " surface reflectance");
    EXPECT_EQ(box.meta.bands[i].standard_name, "surface_bidirectional_reflectance");
  }
  // The file names give days: the default time of day stays, and the
  // record says it is one.
  ASSERT_TRUE(box.meta.time && box.meta.time->values);
  EXPECT_EQ(box.meta.time->values->front(), "2024-03-15T10:30:00Z");
  EXPECT_TRUE(box.meta.time->dates_only);
  EXPECT_TRUE(box.meta.transform.has_value());

  // The viewer and the exports find the bands by these names.
  auto ds = vesk::open(out);
  EXPECT_EQ(ds->band_names(), names);
  testing::internal::CaptureStdout();
  const auto tifs = save_all_tifs(*ds, fx.dir / "tif", {.progress = false});
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(tifs.size(), 2u);
  EXPECT_EQ(tifs[0].filename(), "Frame_20240315.tif");
  std::unique_ptr<GDALDataset> t(GDALDataset::Open(tifs[0].c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY));
  ASSERT_TRUE(t);
  EXPECT_STREQ(t->GetRasterBand(4)->GetDescription(), "nir");
  EXPECT_STREQ(t->GetRasterBand(4)->GetUnitType(), "1");
}

TEST(InputLabels, FieldWithoutGeotransformIsStoredAsPixelsOnly) {
  Fixture fx;
  // An hourly precipitation field converted from a curvilinear NetCDF: a
  // CRS, no geotransform, the variable's attributes as metadata items.
  const test::LabelledGeoTiff spec{.width = 40,
                                   .height = 24,
                                   .bands = {{.metadata = {{"NETCDF_VARNAME", "pr"},
                                                           {"units", "kg m-2 s-1"},
                                                           {"long_name", "Precipitation"},
                                                           {"standard_name", "precipitation_flux"}}}},
                                   .geotransform = std::nullopt,
                                   .epsg = 4326};
  for (int h : {6, 7}) {
    test::write_labelled_geotiff(fx.dir / "in" / fmt::format("pr_D20240701T{:02d}0000_.tif", h), spec,
                                 [h](int, int r, int c) { return r % 5 == 0 ? 0.0 : 1e-4 * (r + c + h); });
  }
  const ProbeResult p = probe(fx.dir / "in");
  EXPECT_FALSE(p.bounds.has_value());
  EXPECT_FALSE(p.crs.has_value());

  const fs::path out = encode_quietly(fx.dir / "in", fx.dir / "pr.vesk");
  const Container box(out);
  EXPECT_FALSE(box.meta.transform.has_value());
  EXPECT_FALSE(box.meta.crs.has_value());
  ASSERT_EQ(box.meta.bands.size(), 1u);
  EXPECT_EQ(box.meta.bands[0].name, "pr");
  EXPECT_EQ(box.meta.bands[0].unit, "kg m-2 s-1");
  EXPECT_EQ(box.meta.bands[0].description, "Precipitation");
  EXPECT_EQ(box.meta.bands[0].standard_name, "precipitation_flux");
  ASSERT_TRUE(box.meta.time && box.meta.time->values);
  EXPECT_EQ(box.meta.time->values->front(), "2024-07-01T06:00:00Z");
  EXPECT_FALSE(box.meta.time->dates_only);

  // Its preview is placed nowhere either.
  ASSERT_TRUE(box.has_sidecar("overview.tif"));
  const std::string member = "/vsizip/{" + out.string() + "}/overview.tif";
  std::unique_ptr<GDALDataset> t(GDALDataset::Open(member.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY));
  ASSERT_TRUE(t);
  double gt[6];
  CPLPushErrorHandler(CPLQuietErrorHandler);
  EXPECT_NE(t->GetGeoTransform(gt), CE_None);
  CPLPopErrorHandler();
  EXPECT_EQ(t->GetSpatialRef(), nullptr);
}

TEST(InputLabels, TheFilesScaleWinsAndTheUnitGoesOnlyWithIt) {
  const double refused = std::nan("");
  struct Case {
    const char* what;
    std::optional<double> scale, offset;
    const char* unit;
    std::optional<std::vector<double>> data_scale;  // given to encode_tiled
    double band_scale;                              // NaN: the run is refused
    std::optional<std::string> stored_unit;
    std::string set_aside = {};  // the line that says what data_scale sets aside; empty: none
  };
  const std::vector<Case> cases = {
      {"hundredths of a degree", 0.01, std::nullopt, "degC", std::nullopt, 0.01, "degC"},
      {"a zero offset", 0.01, 0.0, "degC", std::nullopt, 0.01, "degC"},
      // The type's default is no scale of the files': their unit would label
      // other numbers.
      {"no declared scale", std::nullopt, std::nullopt, "degC", std::nullopt, 0.0001, std::nullopt},
      {"an offset", 0.01, 273.15, "K", std::nullopt, refused, std::nullopt},
      {"an offset under a given scale", 0.01, 273.15, "K", std::vector<double>{0.01}, 0.01, std::nullopt,
       "[encode_tiled] data_scale 0.01 sets aside the offset 273.15 and the unit \"K\" that the files declare\n"},
      {"a given scale other than the files'", 0.01, std::nullopt, "degC", std::vector<double>{0.001}, 0.001,
       std::nullopt,
       "[encode_tiled] data_scale 0.001 sets aside the band scale 0.01 and the unit \"degC\" that the files "
       "declare\n"},
      {"the files' scale given again", 0.01, std::nullopt, "degC", std::vector<double>{0.01}, 0.01, "degC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture fx;
    const test::GeoTiffSpec spec{.width = 32,
                                 .height = 32,
                                 .type = test::PixelType::Int16,
                                 .scale = c.scale,
                                 .offset = c.offset,
                                 .unit = c.unit};
    for (int t = 0; t < 4; ++t) {
      test::write_geotiff(fx.dir / "in" / fmt::format("tas_D202407{:02d}_.tif", t + 1), spec,
                          [t](int, int r, int col) { return 1797 + 2 * r - col + 3 * t; });
    }
    const EncodeTiledOptions options{
        .xy_tile_size = 32, .params_override = small_override(), .data_scale = c.data_scale, .bake_preview = false};
    if (std::isnan(c.band_scale)) {
      std::string out;
      const std::string err =
          test::error_text<ValueError>([&] { encode_tiled(fx.dir / "in", fx.dir / "t.vesk", options); }, &out);
      EXPECT_NE(err.find("tas_D20240701_.tif"), std::string::npos) << err;
      EXPECT_NE(err.find("offset 273.15"), std::string::npos) << err;
      EXPECT_FALSE(fs::exists(fx.dir / "t.vesk"));
      continue;
    }
    std::string text;
    fs::path out;
    text = test::printed([&] { out = encode_tiled(fx.dir / "in", fx.dir / "t.vesk", options); });
    EXPECT_NE(text.find(fmt::format("values and errors are the input's numbers x {:.6g}", c.band_scale)),
              std::string::npos)
        << text;
    // Said once when something is set aside, never otherwise.
    if (c.set_aside.empty()) {
      EXPECT_EQ(text.find("sets aside"), std::string::npos) << text;
    } else {
      EXPECT_NE(text.find(c.set_aside), std::string::npos) << text;
      EXPECT_EQ(text.find("sets aside"), text.rfind("sets aside")) << text;
    }
    const Container box(out);
    ASSERT_EQ(box.meta.bands.size(), 1u);
    EXPECT_EQ(box.meta.bands[0].scale_factor, c.band_scale);
    EXPECT_EQ(box.meta.bands[0].unit, c.stored_unit);
    // The values read are the stored numbers times that scale.
    auto ds = vesk::open(out);
    const NDArray<float> frame = ds->read(0);
    double sum = 0.0, want = 0.0;
    for (int r = 0; r < 32; ++r) {
      for (int col = 0; col < 32; ++col) {
        sum += frame[static_cast<std::size_t>(r * 32 + col)];
        want += (1797 + 2 * r - col) * c.band_scale;
      }
    }
    EXPECT_NEAR(sum / 1024.0, want / 1024.0, 0.02 * want / 1024.0);
  }
}

// CF-packed integers (a NetCDF variable's scale_factor 0.01 and add_offset
// 273.15, both kept by gdal_translate) are refused with the way out named,
// and that way out, taken as the words say, encodes the physical values.
TEST(InputLabels, AnOffsetIsRefusedNamingTheWayOutThatWorks) {
  Fixture fx;
  const test::GeoTiffSpec spec{
      .width = 32, .height = 32, .type = test::PixelType::Int16, .scale = 0.01, .offset = 273.15, .unit = "K"};
  const auto stored = [](int t, int r, int col) { return 1797 + 2 * r - col + 3 * t; };
  std::vector<fs::path> packed;
  for (int t = 0; t < 3; ++t) {
    packed.push_back(fx.dir / "packed" / fmt::format("tas_D202407{:02d}_.tif", t + 1));
    test::write_geotiff(packed.back(), spec, [&](int, int r, int col) { return stored(t, r, col); });
  }
  const EncodeTiledOptions options{.xy_tile_size = 32, .params_override = small_override(), .bake_preview = false};
  std::string out;
  const std::string err =
      test::error_text<ValueError>([&] { encode_tiled(fx.dir / "packed", fx.dir / "p.vesk", options); }, &out);
  // The words callers match come first, unchanged.
  EXPECT_NE(err.find("band 1 declares the offset 273.15, which a scale factor cannot express"), std::string::npos)
      << err;
  EXPECT_NE(err.find("`gdal_translate -unscale -ot Float32` writes the physical values"), std::string::npos) << err;
  EXPECT_NE(err.find("a data_scale of your own (data.data_scale) alone would read the stored numbers x that scale, "
                     "the offset set aside"),
            std::string::npos)
      << err;

  // gdal_translate -unscale -ot Float32, file by file.
  for (const fs::path& tif : packed) {
    const fs::path physical = fx.dir / "physical" / tif.filename();
    fs::create_directories(physical.parent_path());
    GDALDatasetH src = GDALOpen(tif.c_str(), GA_ReadOnly);
    ASSERT_NE(src, nullptr);
    const char* args[] = {"-unscale", "-ot", "Float32", nullptr};
    GDALTranslateOptions* t = GDALTranslateOptionsNew(const_cast<char**>(args), nullptr);
    int usage_error = 0;
    GDALDatasetH dst = GDALTranslate(physical.c_str(), src, t, &usage_error);
    GDALTranslateOptionsFree(t);
    ASSERT_NE(dst, nullptr);
    GDALClose(dst);
    GDALClose(src);
  }
  fs::path written;
  test::printed([&] { written = encode_tiled(fx.dir / "physical", fx.dir / "t.vesk", options); });
  const Container box(written);
  ASSERT_EQ(box.meta.bands.size(), 1u);
  // The physical values are stored as they are (gdal_translate -unscale
  // leaves no unit behind either).
  EXPECT_EQ(box.meta.bands[0].scale_factor, 1.0);
  auto ds = vesk::open(written);
  for (int t = 0; t < 3; ++t) {
    const NDArray<float> frame = ds->read(t);
    double sum = 0.0, want = 0.0;
    for (int r = 0; r < 32; ++r) {
      for (int col = 0; col < 32; ++col) {
        sum += frame[static_cast<std::size_t>(r * 32 + col)];
        want += stored(t, r, col) * 0.01 + 273.15;
      }
    }
    EXPECT_NEAR(sum / 1024.0, want / 1024.0, 0.5) << t;
  }
}

// A band without a scale beside one with a scale holds other numbers: no one
// scale reads both, so the files' scaling is refused, and a data_scale sets it
// aside with their unit, said once.
TEST(InputLabels, ABandWithoutAScaleBesideOneWithIsNoScaleOfBoth) {
  test::TempDir dir;
  const test::LabelledGeoTiff spec{.bands = {{.unit = "degC", .scale = 0.01}, {.unit = "degC"}}};
  for (const char* day : {"20240701", "20240702"}) {
    test::write_labelled_geotiff(dir / "in" / fmt::format("tas_D{}_.tif", day), spec,
                                 [](int b, int r, int c) { return 1800.0 + b + r + c; });
  }
  const std::string err =
      test::error_text<ValueError>([&] { check_encode_run(dir / "in", dir / "t.vesk", {.xy_tile_size = -1}); });
  EXPECT_NE(err.find("tas_D20240701_.tif: its bands declare different scales (0.01 and none)"), std::string::npos)
      << err;
  const std::string text = test::printed([&] {
    check_encode_run(dir / "in", dir / "t.vesk", {.xy_tile_size = -1, .data_scale = std::vector<double>{0.5}});
  });
  EXPECT_NE(text.find("[encode_tiled] data_scale 0.5 sets aside the band scale 0.01 and the unit \"degC\" that the "
                      "files declare\n"),
            std::string::npos)
      << text;
}

TEST(InputLabels, BandsThatAreFramesShareWhatEveryBandSays) {
  test::TempDir dir;
  test::LabelledGeoTiff spec{.bands = {}};
  for (int b = 0; b < 3; ++b) {
    spec.bands.push_back({.description = fmt::format("time={}", b), .unit = "K", .metadata = {}});
  }
  test::write_labelled_geotiff(dir / "tas.tif", spec, [](int b, int r, int c) { return 280.0 + b + r + c; });
  const auto src = open_source(dir / "tas.tif", {.bands_as_time = true});
  ASSERT_EQ(src->C, 1);
  ASSERT_TRUE(src->band_labels && src->band_names);
  EXPECT_EQ(src->band_labels->at(0).unit, "K");
  EXPECT_FALSE(src->band_labels->at(0).name.has_value());  // one per frame: no channel name
  EXPECT_EQ(*src->band_names, std::vector<std::string>{"B1"});
}

}  // namespace
}  // namespace vesk
