// What an input says of itself survives encode_tiled: band names from band
// descriptions, units and CF-style long and standard names into the band
// records; dates read from day-only file names are recorded as such; a grid
// without geotransform is stored without transform and CRS, and its overview
// places nothing.

#include <gdal_priv.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "encoder/compressor_test_util.hpp"
#include "support/fake_runtime.hpp"
#include "support/labelled_geotiff.hpp"
#include "support/temp_dir.hpp"
#include "support/tiny_network.hpp"
#include "vesk/dataset/dataset.hpp"
#include "vesk/format/container.hpp"
#include "vesk/interop/interop.hpp"
#include "vesk/sources/source_probe.hpp"
#include "vesk/sources/sources.hpp"
#include "vesk/tiled/encoder.hpp"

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
